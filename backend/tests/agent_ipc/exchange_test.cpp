/*
 * Tests the Velto Agent client over Unix sockets: the exact request bytes, how replies are parsed
 * and defaulted, which errors come back for unreachable paths, over-long or malformed lines,
 * silence and early closes, and that bytes after the reply line stay on the handed-over
 * connection. The fixture points VELTO_AGENT_SOCKET at a fresh temporary path, and with_agent
 * spawns a fake agent for one connection on the same io_context that runs the client coroutine.
 * The tests that run as root fork children that drop to other uids and report back as text through
 * pipes. These check which listeners the client accepts, depending on the listener's uid and on
 * who owns the directories that lead to its socket.
 */
#include "agent_ipc/agent_ipc.hpp"

#include "test_support.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto::agent_ipc {
namespace {

using namespace velto::agent_ipc::testing;

// Used both as a listener and as a client uid; the expected message in
// TokenNeverReachesARefusedListener spells out 65534 literally, so the two must change together.
constexpr uid_t NOBODY = 65534;

// Tests compare the whole message for equality, so this text must match the client's wording
// exactly, including the path it was given.
std::string unreachable(const std::string& path) {
    return "Could not reach the Velto Agent (nothing is listening on " + path +
           "). Is the Velto Agent running?";
}

// Every field is set so the tests can check the serialized order: cmd, sessionJwt, deviceId,
// targetUsername, sourceHealthy.
AgentRequest start_request() {
    AgentRequest request;
    request.cmd = "start_session";
    request.sessionJwt = "jwt";
    request.deviceId = "dev";
    request.targetUsername = "root";
    request.sourceHealthy = true;
    return request;
}

// One test's world: a temporary directory, the socket variable pointing into it, and an io_context.
class AgentExchange : public ::testing::Test {
  protected:
    // Overwrites any earlier value, so a test or a loop case can point the client somewhere else
    // halfway through; a failed ASSERT here returns only from this helper, not from the test.
    void use_socket(const std::string& path) {
        ASSERT_EQ(::setenv("VELTO_AGENT_SOCKET", path.c_str(), 1), 0);
    }

    // Serves one connection at the socket path with `script`, runs `task` to completion, returns its value.
    template <class T> T with_agent(fake_agent_script script, asio::awaitable<T> task) {
        // The listener exists before the task starts, so the client's connect finds it, and it
        // stays open until with_agent returns.
        auto acceptor = listen_at(io, socket_path);
        // serve_once runs detached on the same io_context and records what it saw in the fixture's
        // record; run_to_completion drives both coroutines.
        asio::co_spawn(io, serve_once(acceptor, std::move(script), record), asio::detached);
        return run_to_completion(io, std::move(task));
    }

    // Each test starts with the variable naming a socket path that does not exist yet, inside its
    // own fresh directory.
    void SetUp() override { use_socket(socket_path); }

    env_guard env;
    temp_dir dir;
    // Initialized from dir, so it must stay declared after dir: members are initialized in
    // declaration order.
    std::string socket_path = dir.file("agent.sock");
    asio::io_context io;
    fake_agent_record record;
};

// {"cmd":"status"} is 16 bytes, and the LF makes 17. The reply names only ok, yet to_json shows
// the other four fields at their defaults: empty strings and false.
TEST_F(AgentExchange, StatusSendsSeventeenBytesAndFillsDefaults) {
    auto status = with_agent({.reply = "{\"ok\":true}\n", .then = after_reply::wait_for_eof}, agent_status());
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(record.request, "{\"cmd\":\"status\"}\n");
    EXPECT_EQ(record.request.size(), 17u);
    EXPECT_EQ(to_json(status.value()),
              "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}");
    // The command closed its connection once the reply was read.
    EXPECT_TRUE(record.saw_eof);
}

// Covers JSON escaping of a quote in the token, an empty identityId sent as "", UTF-8 passed
// through unescaped, and the extra reply field "x" ignored without error and dropped from to_json.
TEST_F(AgentExchange, EnrollSendsItsArgumentsAndReturnsTheReply) {
    auto enrolled = with_agent(
        {.reply =
             R"({"ok":true,"error":"","enrolled":true,"userAgentId":"ua-7","gatewayAddress":"gw:443","x":[1]})"
             "\n",
         .then = after_reply::wait_for_eof},
        enroll_agent("tok\"en", "", "laptop \xC3\xA9"));
    ASSERT_TRUE(enrolled) << enrolled.error().message;
    EXPECT_EQ(record.request, "{\"cmd\":\"enroll\",\"sessionJwt\":\"tok\\\"en\",\"identityId\":\"\","
                              "\"deviceLabel\":\"laptop \xC3\xA9\"}\n");
    EXPECT_EQ(to_json(enrolled.value()), "{\"ok\":true,\"error\":\"\",\"enrolled\":true,\"userAgentId\":\"ua-"
                                         "7\",\"gatewayAddress\":\"gw:443\"}");
    EXPECT_TRUE(record.saw_eof);
}

// For enroll, ok:false becomes an error whose message is the agent's error text with no prefix; a
// missing error field and an empty one both yield "", and escaped quotes and \n arrive decoded.
TEST_F(AgentExchange, EnrollRefusedFailsWithTheAgentsTextExactly) {
    struct refusal {
        std::string reply;
        std::string expected;
    };
    const refusal cases[] = {
        {"{\"ok\":false}\n", ""},
        {"{\"ok\":false,\"error\":\"\"}\n", ""},
        {"{\"ok\":false,\"error\":\"token \\\"expired\\\"\\nretry\"}\n", "token \"expired\"\nretry"},
    };
    // Each case binds a new socket in a new directory because a closed listener leaves its socket
    // file behind (see SocketLeftByAClosedListenerIsUnreachable); record is reset so saw_eof
    // belongs to this case.
    for (const auto& c : cases) {
        temp_dir case_dir;
        socket_path = case_dir.file("agent.sock");
        use_socket(socket_path);
        record = {};
        auto enrolled =
            with_agent({.reply = c.reply, .then = after_reply::wait_for_eof}, enroll_agent("t", "i", "d"));
        ASSERT_FALSE(enrolled) << c.reply;
        EXPECT_EQ(enrolled.error().message, c.expected);
        EXPECT_TRUE(record.saw_eof);
    }
}

// Unlike enroll, status hands an ok:false reply back as a success; the caller has to look at ok
// itself.
TEST_F(AgentExchange, StatusReturnsARefusalAsAReply) {
    auto status = with_agent(
        {.reply = "{\"ok\":false,\"error\":\"not enrolled\"}\n", .then = after_reply::wait_for_eof},
        agent_status());
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_FALSE(status.value().ok);
    EXPECT_EQ(status.value().error, "not enrolled");
    EXPECT_TRUE(record.saw_eof);
}

TEST_F(AgentExchange, MissingSocketFileIsUnreachable) {
    // Nothing ever listens here, so the socket file does not exist.
    auto status = run_to_completion(io, agent_status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, unreachable(socket_path));
}

TEST_F(AgentExchange, MissingDirectoryIsUnreachable) {
    // A missing parent directory gives the same message as a missing file, and names the path
    // exactly as configured.
    std::string path = dir.file("no-such-dir/agent.sock");
    use_socket(path);
    auto status = run_to_completion(io, agent_status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, unreachable(path));
}

// The inner scope closes the listener at once but leaves its socket file; connecting to it must
// still read as unreachable, not as some other error.
TEST_F(AgentExchange, SocketLeftByAClosedListenerIsUnreachable) {
    { auto acceptor = listen_at(io, socket_path); }
    ASSERT_TRUE(std::filesystem::exists(socket_path));
    auto status = run_to_completion(io, agent_status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, unreachable(socket_path));
}

TEST_F(AgentExchange, PlainFileAtThePathIsUnreachable) {
    { std::ofstream(socket_path) << "not a socket"; }
    auto status = run_to_completion(io, agent_status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, unreachable(socket_path));
}

// sun_path holds 108 bytes and one of them is the terminating NUL, so 107 is the longest path that
// fits. With a base of length N, the padding is 107 - N or 108 - N letters.
TEST_F(AgentExchange, PathOfSunLenBytesFailsBeforeConnecting) {
    std::string base = dir.path().string() + "/";
    std::string longest = base + std::string(107 - base.size(), 'a');
    std::string too_long = base + std::string(108 - base.size(), 'b');
    ASSERT_EQ(longest.size(), 107u);
    ASSERT_EQ(too_long.size(), 108u);

    // 107 bytes still fit: a listener there is reached.
    socket_path = longest;
    use_socket(longest);
    // with_agent listens at socket_path, which is why socket_path was set to longest just before.
    auto status = with_agent({.reply = "{\"ok\":true}\n"}, agent_status());
    ASSERT_TRUE(status) << status.error().message;

    // The length check comes before any filesystem lookup: even a longer path under a directory
    // that doesn't exist fails with the length message, not as unreachable.
    for (const std::string& path : {too_long, too_long + "/more/path"}) {
        use_socket(path);
        auto failed = run_to_completion(io, agent_status());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "Velto Agent error: path must be shorter than SUN_LEN");
    }

    // Called directly, agent_connect reports the same refusal as io_error_kind::invalid_input.
    auto connected = run_to_completion(io, agent_connect(too_long));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, io_error_kind::invalid_input);
}

// Builds a line of exactly length bytes with no LF: head is 20 bytes and tail 2, so length 30
// gives 8 'x'. A length below 22 wraps the unsigned subtraction.
std::string reply_of_length(std::size_t length) {
    std::string head = "{\"ok\":true,\"error\":\"";
    std::string tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// MAX_AGENT_LINE is 65536, and the limit counts the line without its LF: 65536 bytes plus LF pass,
// leaving 65536 - 22 bytes of error text.
TEST_F(AgentExchange, ReplyOfExactlyTheMaximumIsAccepted) {
    std::string line = reply_of_length(MAX_AGENT_LINE);
    ASSERT_EQ(line.size(), 65536u);
    auto status = with_agent({.reply = line + "\n"}, agent_status());
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status.value().error.size(), MAX_AGENT_LINE - 22);
}

TEST_F(AgentExchange, ReplyOneByteOverTheMaximumIsRefused) {
    // 65537 bytes before the LF is one byte too many.
    auto status = with_agent({.reply = reply_of_length(MAX_AGENT_LINE + 1) + "\n"}, agent_status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message,
              "Velto Agent error: response line from agent exceeded the maximum length");
}

TEST_F(AgentExchange, EndlessReplyWithoutLineFeedIsRefused) {
    // 196608 spaces without a LF: the client reports the length limit rather than a close, so it
    // stops at the limit instead of reading until the peer closes.
    auto status = with_agent({.reply = std::string(MAX_AGENT_LINE * 3, ' ')}, agent_status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message,
              "Velto Agent error: response line from agent exceeded the maximum length");
}

TEST_F(AgentExchange, CarriageReturnBeforeLineFeedIsAccepted) {
    // A CRLF line ending is accepted, and the fields still parse.
    auto status = with_agent({.reply = "{\"ok\":true,\"userAgentId\":\"u\"}\r\n"}, agent_status());
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status.value().userAgentId, "u");
}

TEST_F(AgentExchange, CloseBeforeTheLineFeedFails) {
    // An empty reply, a truncated object and a full maximum-length object without its LF all count
    // as closing before responding; a complete JSON object is not enough without the LF.
    const std::string partial_replies[] = {"", "{\"ok\":tr", reply_of_length(MAX_AGENT_LINE)};
    for (const auto& reply : partial_replies) {
        temp_dir case_dir;
        socket_path = case_dir.file("agent.sock");
        use_socket(socket_path);
        auto status = with_agent({.reply = reply}, agent_status());
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, "Velto Agent error: agent closed the connection before responding");
    }
}

TEST_F(AgentExchange, CloseWithoutReadingTheRequestFails) {
    // The fake closes without reading the request, so the failure may come from the write or from
    // the read.
    auto status = with_agent({.read_request = false, .reply = ""}, agent_status());
    ASSERT_FALSE(status);
    // Depending on whether the request was written before the close, the write or the read notices it.
    const std::string& message = status.error().message;
    EXPECT_TRUE(message == "Velto Agent error: agent closed the connection before responding" ||
                message == "Velto Agent error: Broken pipe (os error 32)" ||
                message == "Velto Agent error: Connection reset by peer (os error 104)")
        << message;
}

// Messages carry the parser's own wording with line and column; the parser rejects an empty line,
// duplicate keys, null for a string field and a missing ok.
TEST_F(AgentExchange, MalformedReplyNamesTheFault) {
    struct malformed {
        std::string reply;
        std::string expected;
    };
    const malformed cases[] = {
        {"\n",
         "Velto Agent error: malformed response from agent: EOF while parsing a value at line 1 column 0"},
        {"{\"ok\":true,\"ok\":true}\n",
         "Velto Agent error: malformed response from agent: duplicate field `ok` at line 1 column 15"},
        {"{\"ok\":true,\"error\":null}\n", "Velto Agent error: malformed response from agent: invalid type: "
                                           "null, expected a string at line 1 column 23"},
        {"{\"error\":\"x\"}\n",
         "Velto Agent error: malformed response from agent: missing field `ok` at line 1 column 13"},
    };
    for (const auto& c : cases) {
        temp_dir case_dir;
        socket_path = case_dir.file("agent.sock");
        use_socket(socket_path);
        auto status = with_agent({.reply = c.reply}, agent_status());
        ASSERT_FALSE(status) << c.reply;
        EXPECT_EQ(status.error().message, c.expected);
    }
}

// Reads everything left on `stream` until the peer closes it.
asio::awaitable<std::string> drain(connection& stream) {
    std::string rest;
    // With a dynamic buffer, async_read ends only on an error; eof is the expected one, meaning
    // the peer closed after sending everything.
    auto [ec, n] = co_await asio::async_read(stream, asio::dynamic_buffer(rest), as_result);
    (void)n;
    // Any other error is appended as a visible marker, so the test's string comparison shows it
    // instead of passing on partial data.
    if (ec != asio::error::eof)
        rest += "<unexpected error: " + ec.message() + ">";
    co_return rest;
}

// Returns the parsed reply together with everything the peer sent after it; on failure a default
// Response plus a marker holding the message, so EXPECTs print the cause.
asio::awaitable<std::pair<Response, std::string>> start_and_drain(AgentRequest request) {
    auto reply = co_await agent_request(request);
    if (!reply)
        co_return std::pair{Response{}, "<failed: " + reply.error().message + ">"};
    std::string rest = co_await drain(reply.value().stream);
    co_return std::pair{reply.value().response, rest};
}

TEST_F(AgentExchange, BytesAfterTheReplyLineStayOnTheConnection) {
    // The reply line is 13 bytes long, a prime, so reading in any larger unit would swallow stream bytes.
    std::string stream_bytes = "\x1b[1;1Hlogin: \n\r\n{\"ok\":false}\n\xFF";
    auto [response, rest] =
        with_agent({.reply = "{\"ok\":true} \n" + stream_bytes}, start_and_drain(start_request()));
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(rest, stream_bytes);
    EXPECT_EQ(
        record.request,
        "{\"cmd\":\"start_session\",\"sessionJwt\":\"jwt\",\"deviceId\":\"dev\",\"targetUsername\":\"root\","
        "\"sourceHealthy\":true}\n");
}

// agent_request passes ok:false through as a response and still hands over the connection with the
// bytes that follow ("after").
TEST_F(AgentExchange, AgentRequestDoesNotLookAtOk) {
    auto [response, rest] =
        with_agent({.reply = "{\"ok\":false,\"error\":\"no\"}\nafter"}, start_and_drain(start_request()));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, "no");
    EXPECT_EQ(rest, "after");
}

TEST_F(AgentExchange, SilentAgentIsAbandonedAfterTheTimeLimit) {
    // The fake sends nothing and waits for EOF, so this test finishes only because the client
    // closes its connection when the 200 ms limit runs out.
    auto status = with_agent({.reply = "", .then = after_reply::wait_for_eof},
                             agent_status(exchange_options{.time_limit = std::chrono::milliseconds(200)}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message,
              "Velto Agent error: the Velto Agent did not answer within 200 milliseconds");
    // The request went out, and the connection was closed when the exchange was abandoned.
    EXPECT_EQ(record.request, "{\"cmd\":\"status\"}\n");
    EXPECT_TRUE(record.saw_eof);
}

// A listener that never accepts: whether the wait happens in connect or in the read, the limit
// ends it, and the message says "1 second" in the singular, unlike "200 milliseconds".
TEST_F(AgentExchange, ListenerThatNeverAcceptsIsAbandonedAfterTheTimeLimit) {
    auto acceptor = listen_at(io, socket_path);
    auto status =
        run_to_completion(io, agent_status(exchange_options{.time_limit = std::chrono::seconds(1)}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "Velto Agent error: the Velto Agent did not answer within 1 second");
}

TEST_F(AgentExchange, StreamPhaseHasNoTimeLimit) {
    // The bound covers the exchange only: a connection handed over stays usable after the limit has passed.
    auto scenario = []() -> asio::awaitable<std::string> {
        auto reply = co_await agent_request(start_request(),
                                            exchange_options{.time_limit = std::chrono::milliseconds(50)});
        if (!reply)
            co_return "<failed: " + reply.error().message + ">";
        // 200 ms is four times the 50 ms limit, so any timer left running on the exchange would
        // have fired by then.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
        co_return co_await drain(reply.value().stream);
    };
    auto acceptor = listen_at(io, socket_path);
    // The fake Agent sends its stream bytes only after the exchange's limit is long past.
    auto agent = [&]() -> asio::awaitable<void> {
        auto [ec, peer] = co_await acceptor.async_accept(as_result);
        if (ec)
            co_return;
        std::string request;
        // The fake reads the request up to its LF before replying, as the client expects.
        co_await asio::async_read_until(peer, asio::dynamic_buffer(request), '\n', as_result);
        co_await asio::async_write(peer, asio::buffer(std::string("{\"ok\":true}\n")), as_result);
        // The late bytes go out 150 ms after the reply, well past the 50 ms limit.
        asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
        co_await later.async_wait(as_result);
        co_await asio::async_write(peer, asio::buffer(std::string("late output")), as_result);
    };
    asio::co_spawn(io, agent, asio::detached);
    // "late output" arrives only if the exchange's timer did not close or cancel the connection it
    // handed over.
    EXPECT_EQ(run_to_completion(io, scenario()), "late output");
}

TEST_F(AgentExchange, EachRequestResolvesThePathAnew) {
    temp_dir other;
    std::string other_path = other.file("other.sock");
    // Two listeners, each serving a single connection with its own userAgentId, so the reply shows
    // which one was reached.
    auto first = listen_at(io, socket_path);
    auto second = listen_at(io, other_path);
    fake_agent_record first_record, second_record;
    asio::co_spawn(io,
                   serve_once(first, {.reply = "{\"ok\":true,\"userAgentId\":\"first\"}\n"}, first_record),
                   asio::detached);
    asio::co_spawn(io,
                   serve_once(second, {.reply = "{\"ok\":true,\"userAgentId\":\"second\"}\n"}, second_record),
                   asio::detached);
    auto both = [&]() -> asio::awaitable<std::string> {
        auto a = co_await agent_status();
        ::setenv("VELTO_AGENT_SOCKET", other_path.c_str(), 1);
        auto b = co_await agent_status();
        co_return (a ? a.value().userAgentId : a.error().message) + "," +
            (b ? b.value().userAgentId : b.error().message);
    };
    EXPECT_EQ(run_to_completion(io, both()), "first,second");
}

// Two serve_once coroutines share one acceptor, and each takes one connection. Which request pairs
// with which is unspecified, so both orders pass.
TEST_F(AgentExchange, ConcurrentRequestsUseTheirOwnConnections) {
    auto acceptor = listen_at(io, socket_path);
    fake_agent_record a, b;
    asio::co_spawn(io, serve_once(acceptor, {.reply = "{\"ok\":true,\"userAgentId\":\"one\"}\n"}, a),
                   asio::detached);
    asio::co_spawn(io, serve_once(acceptor, {.reply = "{\"ok\":true,\"userAgentId\":\"two\"}\n"}, b),
                   asio::detached);
    auto both = [&]() -> asio::awaitable<std::string> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator runs both requests at once and waits for both, so the two connections
        // overlap in time.
        auto [x, y] = co_await (agent_status() && agent_status());
        if (!x || !y)
            co_return "<failed>";
        co_return x.value().userAgentId + "," + y.value().userAgentId;
    };
    std::string ids = run_to_completion(io, both());
    EXPECT_TRUE(ids == "one,two" || ids == "two,one") << ids;
    EXPECT_EQ(a.request, "{\"cmd\":\"status\"}\n");
    EXPECT_EQ(b.request, "{\"cmd\":\"status\"}\n");
}

// ---------------------------------------------------------------------------------------------------------
// Tests that need other users. They run as root and fork children that drop to other uids.

constexpr uid_t CLIENT = 61001; // a non-root user running the client
// Exists only for directory ownership, never as a listener or client.
constexpr uid_t THIRD = 61002;  // a user that is neither the client nor the listener

// pid -1 and output -1 mean the pipe could not be made.
struct child_process {
    pid_t pid = -1;
    int output = -1; // what the child wrote, until it exits
};

// Runs `body(fd)` in a forked child that first becomes uid/gid `uid` (root stays root); `body` writes its
// findings to `fd`.
template <class Body> child_process fork_as(uid_t uid, Body body) {
    // fds[0] is the parent's read end and fds[1] the child's write end; body writes its findings
    // to fds[1].
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    // The child ends with _exit, so neither the destructors nor the exit handlers inherited from
    // the test process run in it.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(30); // a child waiting for a parent that failed must not outlive the test
        // Supplementary groups and the gid have to go before setuid: once the uid is not root, the
        // later calls would fail. Exit code 90 reports a failed drop.
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(90);
        int status = 0;
        try {
            // body's return value becomes the exit status; an exception becomes 91.
            status = body(fds[1]);
        } catch (...) {
            status = 91;
        }
        ::_exit(status);
    }
    ::close(fds[1]);
    // The parent closes its copy of the write end so that reading reaches EOF once the child
    // exits.
    return {pid, fds[0]};
}

template <class Body> child_process fork_as_nobody(Body body) {
    return fork_as(NOBODY, std::move(body));
}

// Loops over partial writes and gives up silently on an error or a zero-length write.
void write_text(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until the child closes its end (when it exits), then reaps it. Returns the text and the exit status.
std::pair<std::string, int> finish(child_process child) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(child.output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(child.output);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// A blocking listener for the child side, with plain system calls: the child must not touch the parent's
// io_context.
int blocking_listener(const std::string& path) {
    // address is zero-initialized, and the memcpy copies no NUL, so the path must be shorter than
    // sun_path for the name to stay terminated. Returns -1 when socket, bind or listen fails.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

// A listener of uid `uid` bound at `path`: it signals readiness, accepts one connection, answers `reply`
// after a request line, and reports how many bytes it received before the client closed.
child_process agent_as(uid_t uid, const std::string& path, std::string reply) {
    int ready[2];
    if (::pipe(ready) != 0)
        return {};
    // The lambda captures path and reply by reference, which holds only while it runs inside the
    // forked child's copy of this frame.
    auto child = fork_as(uid, [&](int out) {
        ::close(ready[0]);
        int listener = blocking_listener(path);
        if (listener < 0)
            return 92;
        write_text(ready[1], "r");
        ::close(ready[1]);
        int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0)
            return 93;
        std::string received;
        char byte;
        bool answered = false;
        // Reads one byte at a time, answers after the first LF only, and counts every byte until
        // the client closes: "17" for a status request, "0" when the client closed without
        // writing.
        while (::read(peer, &byte, 1) == 1) {
            received += byte;
            if (!answered && byte == '\n') {
                write_text(peer, reply);
                answered = true;
            }
        }
        write_text(out, std::to_string(received.size()));
        return 0;
    });
    ::close(ready[1]);
    char signal = 0;
    ssize_t n = ::read(ready[0], &signal, 1);
    ::close(ready[0]);
    EXPECT_EQ(n, 1) << "the listener did not start";
    return child;
}

// A fresh directory whose whole chain up to "/" is owned by root and writable by nobody else (a base that
// vouches, unlike anything under the sticky /tmp), removed with everything in it. Empty when this machine has
// no such place.
class root_owned_dir {
  public:
    root_owned_dir() {
        for (const char* chain : {"/", "/run"}) {
            struct stat info {};
            if (::stat(chain, &info) != 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return;
        }
        std::string pattern = "/run/velto-agent-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        m_path = pattern;
        if (::chown(m_path.c_str(), 0, 0) != 0 || ::chmod(m_path.c_str(), 0755) != 0)
            m_path.clear();
    }
    ~root_owned_dir() {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    // Not copyable, so the destructor removes each directory once.
    root_owned_dir(const root_owned_dir&) = delete;
    root_owned_dir& operator=(const root_owned_dir&) = delete;

    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

class OtherUser : public AgentExchange {
  protected:
    // GTEST_SKIP in SetUp skips the test body. The chmod lets children running as other uids reach
    // the fixture's directory.
    void SetUp() override {
        AgentExchange::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "changing to another uid needs root";
        // The child must be able to reach the directories below.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }
};

TEST_F(OtherUser, SocketTheUserMayNotOpenIsPermissionDenied) {
    // Root may open any socket, so the client runs as another user; the socket is root's and not writable by
    // others.
    auto acceptor = listen_at(io, socket_path);
    // The test runs as root, so the socket is root's; with mode 0600, nobody's connect fails with
    // EACCES. That gives a message distinct from the unreachable one.
    ASSERT_EQ(::chmod(socket_path.c_str(), 0600), 0);
    auto child = fork_as_nobody([&](int out) {
        asio::io_context child_io;
        auto status = run_to_completion(child_io, agent_status());
        write_text(out, status ? std::string("<succeeded>") : status.error().message);
        return 0;
    });
    auto [message, exit_status] = finish(child);
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(message, "Not allowed to talk to the Velto Agent socket at " + socket_path +
                           ": Permission denied (os error 13)");
}

// One arrangement of directories, a listener and a client. Paths starting with "V/" lie under a fresh
// root-owned 0755 directory in /run (a chain that vouches), paths starting with "T/" under a fresh root-owned
// 0755 directory in the sticky, world-writable /tmp (a chain that does not).
struct directory_spec {
    // In the "V/" or "T/" notation; the base is chosen by the first letter.
    std::string path;
    uid_t owner;
    mode_t mode;
};
struct link_spec {
    // path is where the link is made, target what it points to, both in the same notation.
    std::string path;
    std::string target;
};
// One row of the placement table: accepted says whether the client must reach the listener, or
// refuse it and send nothing.
struct placement_case {
    std::string name;
    std::vector<directory_spec> directories; // made in this order
    std::vector<link_spec> links;
    std::string socket; // where the listener's socket file ends up
    uid_t listener;
    uid_t client;
    bool accepted;
    std::string path = "";              // what the client is given; the socket's place when empty
    std::string working_directory = ""; // the client's, for a relative path
};

// For each case: build the directories and links, start a listener of the given uid, move its
// socket into place, run the client as the given uid, then compare the client's outcome and the
// number of bytes the listener received.
TEST_F(OtherUser, ListenerIsTrustedOnlyWhereItsSocketsPlaceIsVouchedFor) {
    const placement_case cases[] = {
        // The squat: a directory of the listener's own inside the sticky /tmp.
        {"own directory inside /tmp", {{"T/own", NOBODY, 0755}}, {}, "T/own/agent.sock", NOBODY, 0, false},
        {"own directory of a service under root's",
         {{"V/velto", NOBODY, 0755}},
         {},
         "V/velto/agent.sock",
         NOBODY,
         0,
         true},
        {"root's private directory", {{"V/root", 0, 0755}}, {}, "V/root/agent.sock", NOBODY, 0, true},
        {"sticky world-writable directory",
         {{"V/shared", 0, 01777}},
         {},
         "V/shared/agent.sock",
         NOBODY,
         0,
         false},
        {"group-writable own directory",
         {{"V/group", NOBODY, 0775}},
         {},
         "V/group/agent.sock",
         NOBODY,
         0,
         false},
        {"directory of a third user", {{"V/third", THIRD, 0755}}, {}, "V/third/agent.sock", NOBODY, 0, false},
        {"listener owns a directory above",
         {{"V/velto", NOBODY, 0755}, {"V/velto/run", NOBODY, 0755}},
         {},
         "V/velto/run/agent.sock",
         NOBODY,
         0,
         false},
        {"sticky directory above",
         {{"V/shared", 0, 01777}, {"V/shared/own", NOBODY, 0755}},
         {},
         "V/shared/own/agent.sock",
         NOBODY,
         0,
         false},
        // A non-root client: its own directories vouch like root's.
        {"the client's home",
         {{"V/home", CLIENT, 0755}, {"V/home/.velto-agent", CLIENT, 0700}},
         {},
         "V/home/.velto-agent/agent.sock",
         NOBODY,
         CLIENT,
         true},
        {"the client's directory inside /tmp",
         {{"T/mine", CLIENT, 0700}},
         {},
         "T/mine/agent.sock",
         NOBODY,
         CLIENT,
         false},
        // Symbolic links: the resolved chain decides.
        {"link in /tmp to a vouched directory",
         {{"V/velto", NOBODY, 0755}},
         {{"T/link", "V/velto"}},
         "V/velto/agent.sock",
         NOBODY,
         0,
         true,
         "T/link/agent.sock"},
        {"link in a vouched directory into /tmp",
         {{"T/own", NOBODY, 0755}},
         {{"V/link", "T/own"}},
         "T/own/agent.sock",
         NOBODY,
         0,
         false,
         "V/link/agent.sock"},
        {"socket name linked into /tmp",
         {{"V/root", 0, 0755}, {"T/own", NOBODY, 0755}},
         {{"V/root/agent.sock", "T/own/agent.sock"}},
         "T/own/agent.sock",
         NOBODY,
         0,
         false,
         "V/root/agent.sock"},
        // Relative paths are resolved against the client's working directory.
        {"relative name in a vouched directory",
         {{"V/velto", NOBODY, 0755}},
         {},
         "V/velto/agent.sock",
         NOBODY,
         0,
         true,
         "agent.sock",
         "V/velto"},
        {"relative name inside /tmp",
         {{"T/own", NOBODY, 0755}},
         {},
         "T/own/agent.sock",
         NOBODY,
         0,
         false,
         "./agent.sock",
         "T/own"},
        {"relative path inside /tmp",
         {{"T/own", NOBODY, 0755}},
         {},
         "T/own/agent.sock",
         NOBODY,
         0,
         false,
         "own/agent.sock",
         "T"},
        // Listeners of the client's own user or of root are trusted anywhere.
        {"this user in a shared directory", {{"T/shared", 0, 01777}}, {}, "T/shared/agent.sock", 0, 0, true},
        {"the same non-root user in a shared directory",
         {{"T/shared", 0, 01777}},
         {},
         "T/shared/agent.sock",
         CLIENT,
         CLIENT,
         true},
        {"root in another user's directory inside /tmp",
         {{"T/own", NOBODY, 0755}},
         {},
         "T/own/agent.sock",
         0,
         CLIENT,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root_owned_dir vouched;
        if (vouched.path().empty())
            GTEST_SKIP() << "no root-owned directory chain to build on (/run)";
        temp_dir sticky;
        ASSERT_EQ(::chmod(sticky.path().c_str(), 0755), 0);
        // Swaps the first letter for the base: "V/velto" becomes the vouched path followed by
        // "/velto".
        auto at = [&](const std::string& relative) {
            return (relative.starts_with("V") ? vouched.path() : sticky.path().string()) + relative.substr(1);
        };
        for (const auto& d : c.directories) {
            // mkdir with 0700 and a separate chmod set the exact mode, sticky bit included,
            // regardless of umask; the chown comes between them.
            ASSERT_EQ(::mkdir(at(d.path).c_str(), 0700), 0) << d.path;
            ASSERT_EQ(::chown(at(d.path).c_str(), d.owner, d.owner), 0);
            ASSERT_EQ(::chmod(at(d.path).c_str(), d.mode), 0);
        }
        for (const auto& l : c.links)
            ASSERT_EQ(::symlink(at(l.target).c_str(), at(l.path).c_str()), 0) << l.path;

        // The listener binds in a private directory of its own next to the final place, and the socket is
        // then moved there: a connection follows the socket file, and this way any directory can hold it.
        std::string stage = at(c.socket.substr(0, 1) + "/stage");
        ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
        ASSERT_EQ(::chown(stage.c_str(), c.listener, c.listener), 0);
        auto listener =
            agent_as(c.listener, stage + "/agent.sock", "{\"ok\":true,\"userAgentId\":\"agent\"}\n");
        ASSERT_EQ(::rename((stage + "/agent.sock").c_str(), at(c.socket).c_str()), 0);
        // 0666 keeps file permission out of the decision, so only the ownership rule can refuse.
        ASSERT_EQ(::chmod(at(c.socket).c_str(), 0666), 0);

        // An empty c.path uses the socket's real place. A c.path without a working directory is
        // translated through at(). A c.path with a working directory stays relative, and only the
        // working directory is translated: "own/agent.sock" with cwd at("T").
        std::string path = c.path.empty() ? at(c.socket) : c.working_directory.empty() ? at(c.path) : c.path;
        std::string working_directory = c.working_directory.empty() ? "" : at(c.working_directory);
        auto client = fork_as(c.client, [&](int out) {
            if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0)
                return 94;
            ::setenv("VELTO_AGENT_SOCKET", path.c_str(), 1);
            asio::io_context child_io;
            auto status = run_to_completion(child_io, agent_status());
            write_text(out, status ? "accepted by " + status.value().userAgentId : status.error().message);
            return 0;
        });
        auto [outcome, client_status] = finish(client);
        // A listener status of 0 means the listener accepted a connection and saw it close; a
        // client that never connected would leave it in accept until the alarm kills it.
        auto [received, listener_status] = finish(listener);
        EXPECT_EQ(client_status, 0);
        EXPECT_EQ(listener_status, 0);
        if (c.accepted) {
            EXPECT_EQ(outcome, "accepted by agent");
            EXPECT_EQ(received, "17");
        } else {
            EXPECT_EQ(outcome, "Not allowed to talk to the Velto Agent socket at " + path +
                                   ": the listening process belongs to another user (uid " +
                                   std::to_string(c.listener) + ")");
            // "0" means the client connected and closed without writing a single byte of the
            // request.
            EXPECT_EQ(received, "0") << "the token must not reach a listener whose place nobody vouches for";
        }
    }
}

// The same group-writable, nobody-owned directory as in the placement table, but the client is
// root in this process and sends enroll with a token; the listener must still receive zero bytes.
TEST_F(OtherUser, TokenNeverReachesARefusedListener) {
    // Enroll carries the token too; a refused listener reads nothing at all.
    root_owned_dir vouched;
    if (vouched.path().empty())
        GTEST_SKIP() << "no root-owned directory chain to build on (/run)";
    std::string group = vouched.path() + "/group";
    ASSERT_EQ(::mkdir(group.c_str(), 0775), 0);
    ASSERT_EQ(::chown(group.c_str(), NOBODY, NOBODY), 0);
    // Set again after mkdir because the umask can strip the group-write bit from 0775.
    ASSERT_EQ(::chmod(group.c_str(), 0775), 0);
    socket_path = group + "/agent.sock";
    use_socket(socket_path);
    auto child = agent_as(NOBODY, socket_path, "{\"ok\":true}\n");
    auto enrolled = run_to_completion(io, enroll_agent("secret-token", "id", "label"));
    auto [received, exit_status] = finish(child);
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error().message, "Not allowed to talk to the Velto Agent socket at " + socket_path +
                                            ": the listening process belongs to another user (uid 65534)");
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(received, "0");
}

} // namespace
} // namespace velto::agent_ipc
