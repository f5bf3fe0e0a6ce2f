// The question before the window closes: asked only over a live session, and a confirmed close ends the
// session as end_session does, with a real Unix socket standing for the Agent's connection.

#include "lib/close_question.hpp"
#include "session/harness.hpp"
#include "session/session.hpp"

#include <future>
#include <optional>
#include <string>

namespace velto::test {
namespace {

// Asks as the window does when the user closes it, and waits for the answer.
std::optional<std::string> ask(harness& h, const platform::close_guard& guard) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    guard.question(h.app,
                   [answer](std::optional<std::string> question) { answer->set_value(std::move(question)); });
    if (future.wait_for(hang_limit) != std::future_status::ready) {
        ADD_FAILURE() << "the close question was never answered";
        std::abort();
    }
    return future.get();
}

void confirm(harness& h, const platform::close_guard& guard) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    guard.confirmed(h.app, [done] { done->set_value(); });
    if (future.wait_for(hang_limit) != std::future_status::ready) {
        ADD_FAILURE() << "the confirmed close never let the window go";
        std::abort();
    }
}

TEST(CloseQuestion, AskedOnlyOverALiveSessionWhichAConfirmedCloseEndsSilently) {
    harness h;
    // The limit is never reached here: every answer comes from the slot itself.
    const auto guard = session_close_guard(hang_limit);
    EXPECT_EQ(ask(h, guard), std::nullopt);

    socket_pair agent;
    ASSERT_TRUE(h.run(session::begin_session(h.app, h.sessions, agent.take_client(h.pool.get_executor()))));
    EXPECT_EQ(ask(h, guard), std::optional<std::string>(CLOSE_QUESTION));
    // Asking changes nothing: the session still runs.
    EXPECT_NE(h.active_id(), 0u);

    confirm(h, guard);
    EXPECT_EQ(h.active_id(), 0u);
    // The Agent sees the end of its input and then the connection go; the page is told nothing.
    char byte;
    ASSERT_TRUE(wait_fd(agent.agent, POLLIN));
    EXPECT_EQ(::read(agent.agent, &byte, 1), 0);
    EXPECT_TRUE(wait_peer_gone(agent.agent));
    EXPECT_TRUE(h.sink->events().empty());
    EXPECT_EQ(ask(h, guard), std::nullopt);
}

TEST(CloseQuestion, ASlotHeldPastTheLimitCountsAsALiveSession) {
    harness h;
    const auto guard = session_close_guard(std::chrono::milliseconds(50));
    // The slot is empty but held, as by a keystroke write stuck on an Agent that stopped reading: the
    // question must not wait for it.
    using slot_lock = std::optional<velto::guarded<std::optional<session::ActiveSession>>::locked>;
    auto held =
        h.run([](std::shared_ptr<session::SessionManager> sessions) -> boost::asio::awaitable<slot_lock> {
            co_return slot_lock(co_await sessions->active.lock());
        }(h.sessions));
    EXPECT_EQ(ask(h, guard), std::optional<std::string>(CLOSE_QUESTION));
}

} // namespace
} // namespace velto::test
