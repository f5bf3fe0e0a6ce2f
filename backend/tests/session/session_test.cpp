/*
 * Drives the session layer over real Unix sockets: begin_session attaches a connection, a pump
 * turns bytes from the Agent into "terminal-output" events carrying Base64, send_terminal_input
 * decodes keystrokes and writes them back, end_session and end_active_session tear down, and
 * start_ssh_session talks to a fake Agent first. The helpers here decode the recorded event
 * payloads back into raw bytes so tests can compare whole streams. Each test builds its own
 * harness, so the pool, sink and session manager are never shared between tests. Output and input
 * only flow after a successful begin or start, which puts a connection in the manager's active
 * slot.
 */
#include "session/session.hpp"

#include "session/harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

namespace velto {
namespace {

using namespace velto::test;

// The Base64 text of a terminal-output payload, checking that the payload is exactly {"dataBase64":"..."}.
std::string payload_data(const recorded_event& e) {
    // The payload must be exactly this wrapper. For the payload {"dataBase64":"AQ=="} the result
    // is AQ==.
    const std::string prefix = "{\"dataBase64\":\"";
    const std::string suffix = "\"}";
    EXPECT_TRUE(e.payload.starts_with(prefix) && e.payload.ends_with(suffix)) << e.payload;
    // Without this guard, a payload shorter than prefix plus suffix would make the length below
    // underflow. The failed expectation above is reported and an empty string is returned instead.
    if (e.payload.size() < prefix.size() + suffix.size())
        return {};
    return e.payload.substr(prefix.size(), e.payload.size() - prefix.size() - suffix.size());
}

std::string decode(std::string_view text) {
    auto bytes = base64_decode(text);
    // A decoding failure counts against the test but yields an empty string, so output_bytes keeps
    // going and the later stream comparison shows the gap.
    EXPECT_TRUE(bytes) << text;
    if (!bytes)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Joins the decoded bytes of every terminal-output event in recorded order and skips the other
// events, such as terminal-ended, so one string can be compared with all that the Agent wrote.
std::string output_bytes(const std::vector<recorded_event>& events) {
    std::string out;
    for (const auto& e : events)
        if (e.name == "terminal-output")
            out += decode(payload_data(e));
    return out;
}

bool wait_output(harness& h, std::size_t n) {
    // Re-decodes the whole recorded list each time the sink signals a new emit. It returns false
    // if fewer than n raw bytes have arrived by hang_limit.
    return h.sink->wait_until(
        [n](const std::vector<recorded_event>& events) { return output_bytes(events).size() >= n; });
}

std::string encode(std::string_view text) {
    // Reinterprets chars as unsigned bytes, so any byte value, including zero, reaches the session
    // unchanged.
    return base64_encode(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

result<void> begin(harness& h, socket_pair& pair) {
    // take_client sets the pair's client descriptor to -1, so from here the connection owns that
    // end and socket_pair's destructor closes only the Agent's end.
    return h.run(session::begin_session(h.app, h.sessions, pair.take_client(h.pool.get_executor())));
}

result<void> send(harness& h, std::string_view text) {
    // Goes through the same Base64 path as real input, so encode here and the session's decoder
    // must agree.
    return h.run(session::send_terminal_input(h.sessions, encode(text)));
}

// Reads what the Agent's end has received until the end of the stream (the session half-closed it).
std::string read_until_end(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        if (!wait_fd(fd, POLLIN)) {
            ADD_FAILURE() << "no end of stream";
            return out;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read of 0 is the end of the stream and a read below 0 is an error; either returns what
        // was gathered so far.
        if (got <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(Session, FirstSessionIsNumberOneAndOutputArrivesInOrderAsExactBase64) {
    harness h;
    socket_pair agent;
    // Byte i holds i*7+3 truncated to a char. That walks through every byte value, zero included,
    // so no byte is lost or altered unnoticed.
    std::string first(8192, '\0');
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>(i * 7 + 3);
    // Queued before the pump exists, so its first read takes all 8192 bytes at once.
    write_all_fd(agent.agent, first);

    ASSERT_TRUE(begin(h, agent));
    EXPECT_EQ(h.active_id(), 1u);
    // The first session takes number 1 and the counter then points at the next number to hand out.
    EXPECT_EQ(h.sessions->next_id.load(), 2u);

    ASSERT_TRUE(h.sink->wait_for_count("terminal-output", 1));
    auto events = h.sink->events();
    ASSERT_EQ(events.size(), 1u);
    const std::string chunk = payload_data(events[0]);
    // Base64 turns each 3 bytes into 4 characters: 8192 bytes are 2731 groups (the last one
    // padded), and 2731 × 4 = 10924.
    EXPECT_EQ(chunk.size(), 10924u);
    EXPECT_EQ(decode(chunk), first);

    write_all_fd(agent.agent, "\x01");
    ASSERT_TRUE(h.sink->wait_for_count("terminal-output", 2));
    // The single byte 0x01 encodes to the characters A and Q plus two padding characters.
    EXPECT_EQ(payload_data(h.sink->events()[1]), "AQ==");

    // A long stream in uneven writes arrives whole and in order, never more than one chunk per event.
    std::mt19937 rng(7);
    std::string stream(300000, '\0');
    for (auto& c : stream)
        c = static_cast<char>(rng());
    std::size_t sent = 0;
    while (sent < stream.size()) {
        // Writes between 1 and 20000 bytes each, so the pump's reads rarely line up with the
        // writes.
        const std::size_t n = std::min<std::size_t>(1 + rng() % 20000, stream.size() - sent);
        write_all_fd(agent.agent, std::string_view(stream).substr(sent, n));
        sent += n;
    }
    ASSERT_TRUE(wait_output(h, first.size() + 1 + stream.size()));
    events = h.sink->events();
    EXPECT_EQ(output_bytes(events), first + "\x01" + stream);
    for (const auto& e : events) {
        EXPECT_EQ(e.name, "terminal-output");
        // 10924 is the Base64 length of 8192 bytes, so this bounds each event to 8192 raw bytes.
        EXPECT_LE(payload_data(e).size(), 10924u);
    }
}

TEST(Session, AgentClosingEndsTheSessionWithOneEventAfterAllOutput) {
    harness h;
    socket_pair agent;
    ASSERT_TRUE(begin(h, agent));
    write_all_fd(agent.agent, "last words");
    agent.close_agent();

    ASSERT_TRUE(h.sink->wait_for_count("terminal-ended", 1));
    const auto events = h.sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "terminal-ended");
    // The ended event carries a JSON null payload and comes after the last output.
    EXPECT_EQ(events.back().payload, "null");
    EXPECT_EQ(output_bytes(events), "last words");
    EXPECT_EQ(h.active_id(), 0u);

    // Once the pump has cleared the slot, input has nowhere to go.
    auto written = send(h, "hi");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "no active session");
    h.run(session::end_session(h.sessions));
    // An end_session after the pump already ended the session emits no second terminal-ended.
    EXPECT_EQ(h.sink->count("terminal-ended"), 1u);
}

TEST(Session, EndSessionEndsWithoutAnyEvent) {
    harness h;
    socket_pair agent;
    ASSERT_TRUE(begin(h, agent));
    write_all_fd(agent.agent, "hello");
    ASSERT_TRUE(wait_output(h, 5));

    // Ending on request emits nothing; the one event seen later is the earlier output.
    h.run(session::end_session(h.sessions));
    // The Agent sees the end of its input, then the whole connection go once the pump has let go.
    EXPECT_EQ(read_until_end(agent.agent), "");
    EXPECT_TRUE(wait_peer_gone(agent.agent));
    // A second end_session with the slot already empty must neither fail nor emit anything.
    h.run(session::end_session(h.sessions));

    EXPECT_EQ(h.active_id(), 0u);
    const auto events = h.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "terminal-output");
}

TEST(Session, EndingWithNoSessionReportsNothingEnded) {
    harness h;
    // With an empty slot there is nothing to end, and the report of it is false.
    EXPECT_FALSE(h.run(session::end_active_session(h.sessions)));
    h.run(session::end_session(h.sessions));
    EXPECT_TRUE(h.sink->events().empty());
}

TEST(Session, ReplacingStartEndsTheOldSessionSilently) {
    harness h;
    socket_pair one;
    socket_pair two;
    ASSERT_TRUE(begin(h, one));
    write_all_fd(one.agent, "one");
    ASSERT_TRUE(wait_output(h, 3));

    ASSERT_TRUE(begin(h, two));
    // The replacing session takes the next number, 2, from the same counter.
    EXPECT_EQ(h.active_id(), 2u);
    // The replaced session's connection is half-closed and then released just like one ended by
    // end_session.
    EXPECT_EQ(read_until_end(one.agent), "");
    EXPECT_TRUE(wait_peer_gone(one.agent));

    write_all_fd(two.agent, "two");
    ASSERT_TRUE(wait_output(h, 6));
    ASSERT_TRUE(send(h, "to two"));
    EXPECT_EQ(read_fd(two.agent, 6), "to two");
    // Replacing emits no terminal-ended for the old session; only the later Agent close below
    // does.
    EXPECT_EQ(h.sink->count("terminal-ended"), 0u);

    two.close_agent();
    ASSERT_TRUE(h.sink->wait_for_count("terminal-ended", 1));
    EXPECT_EQ(output_bytes(h.sink->events()), "onetwo");
}

TEST(Session, KeystrokesReachTheAgentInOrder) {
    harness h;
    socket_pair agent;
    ASSERT_TRUE(begin(h, agent));

    std::vector<std::string> keys;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        keys.push_back("key-" + std::to_string(i) + ";");
        expected += keys.back();
    }
    // Small writes use much more socket buffer than their size, so the Agent reads while they arrive.
    std::string received;
    // The reader thread is started before any send, so each send can complete while the buffer
    // drains.
    std::thread reader([&] { received = read_fd(agent.agent, expected.size()); });
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(send(h, keys[i]));
        // An empty batch succeeds and writes nothing.
        if (i % 100 == 0) {
            // An empty string decodes to zero bytes, which must still count as a success.
            ASSERT_TRUE(h.run(session::send_terminal_input(h.sessions, "")));
        }
    }
    reader.join();
    EXPECT_EQ(received, expected);

    // A paste far larger than the socket buffer goes through whole while the Agent reads.
    std::mt19937 rng(3);
    // 3 << 20 is 3145728 bytes.
    std::string paste(3 << 20, '\0');
    for (auto& c : paste)
        c = static_cast<char>(rng());
    // start is used rather than run because run would block this thread while the write waits for
    // the reader below.
    auto written = h.start(session::send_terminal_input(h.sessions, encode(paste)));
    EXPECT_EQ(read_fd(agent.agent, paste.size()), paste);
    ASSERT_EQ(written.wait_for(hang_limit), std::future_status::ready);
    EXPECT_TRUE(written.get());
}

TEST(Session, UndecodableInputFailsWithTheDecoderTextAndRecordsNoActivity) {
    manual_clock clock;
    harness h(
        std::make_shared<session::SessionManager>(std::make_shared<session::ActivityClock>(clock.source())));
    socket_pair agent;
    ASSERT_TRUE(begin(h, agent));
    // Taken while the manual clock is still at offset 0, as the baseline each failed decode is
    // checked against.
    const auto begun_at = h.sessions->activity->last_activity_ms();
    // Moving the clock means any activity recorded from now on would show as a change from
    // begun_at.
    clock.set_ms(5000);

    struct example {
        std::string_view input;
        std::string_view message;
    };
    const example table[] = {
        {"aGk", "Invalid padding"},
        {"aGk=\n", "Invalid symbol 10, offset 4."},
        {"aGl=", "Invalid last symbol 108, offset 2."},
        {"a", "Invalid input length: 1"},
        {"aG-_", "Invalid symbol 45, offset 2."},
    };
    for (const auto& e : table) {
        auto written = h.run(session::send_terminal_input(h.sessions, std::string(e.input)));
        ASSERT_FALSE(written) << e.input;
        // The message text comes straight from the Base64 decoder and is passed through as it is.
        EXPECT_EQ(written.error().message, e.message);
        EXPECT_EQ(h.sessions->activity->last_activity_ms(), begun_at) << e.input;
    }

    // A keystroke that decodes counts as activity, even with no session to take it.
    h.run(session::end_session(h.sessions));
    auto written = send(h, "hi");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "no active session");
    // A keystroke that decodes records the clock's current 5000 ms, although the write itself then
    // fails.
    EXPECT_EQ(h.sessions->activity->last_activity_ms(), 5000u);
}

TEST(Session, WriteToAConnectionTheAgentClosedFailsWithBrokenPipeAndKeepsTheSession) {
    harness h;
    socket_pair agent;
    ASSERT_TRUE(begin(h, agent));
    // The Agent stops taking input but still holds the stream open, so the pump sees no end yet.
    ASSERT_EQ(::shutdown(agent.agent, SHUT_RD), 0);

    auto written = send(h, "ls\r");
    ASSERT_FALSE(written);
    // With the Agent's read side shut down, the write fails with EPIPE. It comes back as an error
    // rather than killing the process, because the harness ignores SIGPIPE.
    EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
    // A failed write leaves the session in the slot; only the pump ends it.
    EXPECT_EQ(h.active_id(), 1u);

    // The session ends when the pump sees the end of the stream, and the process is still here to see it.
    agent.close_agent();
    ASSERT_TRUE(h.sink->wait_for_count("terminal-ended", 1));
    EXPECT_EQ(h.active_id(), 0u);
}

TEST(Session, PumpThatCannotReachThePageEndsItsOwnSession) {
    enum class fault { failure, exception };
    for (const fault how : {fault::failure, fault::exception}) {
        SCOPED_TRACE(how == fault::failure ? "emit fails" : "emit throws");
        harness h;
        // The sink records each event before consulting this outcome, so the failed output still
        // shows in the list. Other events, such as terminal-ended, succeed.
        h.sink->outcome = [how](std::string_view event) -> result<void> {
            if (event != "terminal-output")
                return {};
            if (how == fault::exception)
                throw std::runtime_error("sink broke");
            return make_error("no page");
        };
        socket_pair agent;
        ASSERT_TRUE(begin(h, agent));
        write_all_fd(agent.agent, "x");

        ASSERT_TRUE(h.sink->wait_for_count("terminal-ended", 1));
        const auto events = h.sink->events();
        // Exactly two events, in this order, means one failed output ends the session once and
        // emits nothing more.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name, "terminal-output");
        EXPECT_EQ(events[1].name, "terminal-ended");
        EXPECT_EQ(h.active_id(), 0u);
        EXPECT_EQ(read_until_end(agent.agent), "");
        EXPECT_TRUE(wait_peer_gone(agent.agent));
    }
}

TEST(Session, EndSessionIsNotHeldUpByAWriteToAnAgentThatStoppedReading) {
    harness h;
    socket_pair agent;
    ASSERT_TRUE(begin(h, agent));

    // Far more than the socket buffers hold; the Agent reads none of it.
    const std::string paste(8 << 20, 'p');
    // 8 << 20 is 8388608 bytes, far beyond what the socket buffers hold, so this write cannot
    // finish while the Agent reads nothing.
    auto written = h.start(session::send_terminal_input(h.sessions, encode(paste)));
    // Bytes arriving at the Agent mean the write holds the slot lock.
    ASSERT_TRUE(wait_fd(agent.agent, POLLIN));

    // end_session is started while the write is still in progress. It must finish within
    // hang_limit rather than wait for the write.
    auto ended = h.start(session::end_session(h.sessions));
    ASSERT_EQ(ended.wait_for(hang_limit), std::future_status::ready) << "end_session hung behind the write";
    ended.get();
    ASSERT_EQ(written.wait_for(hang_limit), std::future_status::ready);
    auto outcome = written.get();
    ASSERT_FALSE(outcome);
    // Ending the session cancels the stalled write, and the write reports ECANCELED as its error.
    EXPECT_EQ(outcome.error().message, "Operation canceled (os error 125)");
    EXPECT_EQ(h.active_id(), 0u);
    EXPECT_TRUE(wait_peer_gone(agent.agent));
    // No events at all: the Agent sent no output and end_session emits none.
    EXPECT_TRUE(h.sink->events().empty());
}

TEST(StartSession, AcceptedStartCarriesTheRequestAndForwardsBytesSentWithTheReply) {
    harness h;
    fake_agent agent;
    fake_agent::accepted connection;
    std::thread server(
        [&] { connection = agent.serve_one("{\"ok\":true,\"userAgentId\":\"u1\"}\nwelcome\r\n"); });
    // serve_one runs on its own thread because this call blocks until the Agent replies.
    auto started = h.run(session::start_ssh_session(h.app, h.sessions,
                                                    {.sessionJwt = "jwt-1",
                                                     .deviceId = "dev-9",
                                                     .targetUsername = "root",
                                                     .mfa = false,
                                                     .sourceHealthy = true}));
    server.join();
    ASSERT_TRUE(started) << started.error().message;
    // false booleans are left out of the request (mfa here), while true ones such as sourceHealthy
    // are written.
    EXPECT_EQ(
        connection.request,
        R"({"cmd":"start_session","sessionJwt":"jwt-1","deviceId":"dev-9","targetUsername":"root","sourceHealthy":true})");
    // The bytes after the reply line arrived in the same write. They are still forwarded as
    // output: "welcome\r\n" is 9 bytes.
    ASSERT_TRUE(wait_output(h, 9));
    EXPECT_EQ(output_bytes(h.sink->events()), "welcome\r\n");
    EXPECT_EQ(h.active_id(), 1u);

    ASSERT_TRUE(send(h, "whoami\r"));
    EXPECT_EQ(read_fd(connection.fd, 7), "whoami\r");
}

TEST(StartSession, RefusedOrFailedStartLeavesTheRunningSessionFlowing) {
    harness h;
    fake_agent agent;
    fake_agent::accepted running;
    {
        std::thread server([&] { running = agent.serve_one("{\"ok\":true}\n"); });
        auto started = h.run(session::start_ssh_session(h.app, h.sessions,
                                                        {.sessionJwt = "jwt",
                                                         .deviceId = "dev",
                                                         .targetUsername = "me",
                                                         .mfa = true,
                                                         .sourceHealthy = false}));
        server.join();
        ASSERT_TRUE(started) << started.error().message;
        // The reverse of the first test: mfa true is written and a false sourceHealthy is left
        // out.
        EXPECT_EQ(
            running.request,
            R"({"cmd":"start_session","sessionJwt":"jwt","deviceId":"dev","targetUsername":"me","mfa":true})");
    }

    struct example {
        std::string reply;
        std::string message;
    };
    // The error text is taken from the reply's error field, or from the second element of an array
    // reply. A missing or empty error field falls back to the fixed refusal message.
    const example table[] = {
        {"{\"ok\":false,\"error\":\"device is offline\"}\n", "device is offline"},
        {"{\"ok\":false}\n", "the Velto Agent refused to start the session"},
        {"{\"ok\":false,\"error\":\"\"}\n", "the Velto Agent refused to start the session"},
        {"[false,\"quota reached\"]\n", "quota reached"},
    };
    std::string expected_output;
    int round = 0;
    for (const auto& e : table) {
        SCOPED_TRACE(e.reply);
        fake_agent::accepted refused;
        // One accepted connection per round, on the same listener as the running session.
        std::thread server([&] { refused = agent.serve_one(e.reply); });
        auto started = h.run(session::start_ssh_session(h.app, h.sessions,
                                                        {.sessionJwt = "jwt",
                                                         .deviceId = "dev2",
                                                         .targetUsername = "me",
                                                         .mfa = false,
                                                         .sourceHealthy = false}));
        server.join();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, e.message);
        // The refused connection is closed at once.
        EXPECT_TRUE(wait_peer_gone(refused.fd));

        // A refused start leaves session 1 in place, with output and input still flowing both ways
        // each round.
        EXPECT_EQ(h.active_id(), 1u);
        // The round number keeps each line distinct, so a line lost or repeated would show in the
        // joined output.
        const std::string line = "still here " + std::to_string(round++) + "\n";
        write_all_fd(running.fd, line);
        expected_output += line;
        ASSERT_TRUE(wait_output(h, expected_output.size()));
        ASSERT_TRUE(send(h, line));
        EXPECT_EQ(read_fd(running.fd, line.size()), line);
    }

    // An Agent that cannot be reached at all is no different.
    ::setenv("VELTO_AGENT_SOCKET", (agent.path() + ".missing").c_str(), 1);
    // Nothing listens at this path, so the connect itself fails before any request is sent.
    auto started = h.run(session::start_ssh_session(h.app, h.sessions,
                                                    {.sessionJwt = "jwt",
                                                     .deviceId = "dev2",
                                                     .targetUsername = "me",
                                                     .mfa = false,
                                                     .sourceHealthy = false}));
    ASSERT_FALSE(started);
    // The message names the path that was tried.
    EXPECT_EQ(started.error().message, "Could not reach the Velto Agent (nothing is listening on " +
                                           agent.path() + ".missing). Is the Velto Agent running?");
    EXPECT_EQ(h.active_id(), 1u);
    write_all_fd(running.fd, "end");
    ASSERT_TRUE(wait_output(h, expected_output.size() + 3));
    EXPECT_EQ(output_bytes(h.sink->events()), expected_output + "end");
    // Neither refusals nor the connect failure emitted an ended event for the running session.
    EXPECT_EQ(h.sink->count("terminal-ended"), 0u);
}

} // namespace
} // namespace velto
