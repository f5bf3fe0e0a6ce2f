#include "lib/commands.hpp"

#include "session/harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velto::test {
namespace {

// The page's call as the shell hands it over: the command found by name, run on the pool with the call's
// arguments. Short values matter: they live inside the strings themselves, where a byte-for-byte copy of the
// request between coroutine frames would leave them pointing at the caller's frame.
TEST(StartSshSessionCommand, ThePagesArgumentsReachTheAgentAndTheSessionRuns) {
    harness h;
    fake_agent agent;
    fake_agent::accepted connection;
    std::thread server([&] { connection = agent.serve_one("{\"ok\":true}\nhi\r\n"); });
    const command* start = find_command("start_ssh_session");
    ASSERT_NE(start, nullptr);
    auto outcome = h.run(start->run(
        h.app, command_args("start_ssh_session",
                            R"({"sessionJwt":"jwt","deviceId":"d-1","targetUsername":"me","mfa":true,)"
                            R"("sourceHealthy":false})")));
    server.join();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, "null");
    EXPECT_EQ(
        connection.request,
        R"({"cmd":"start_session","sessionJwt":"jwt","deviceId":"d-1","targetUsername":"me","mfa":true})");
    EXPECT_EQ(h.active_id(), 1u);
}

} // namespace
} // namespace velto::test
