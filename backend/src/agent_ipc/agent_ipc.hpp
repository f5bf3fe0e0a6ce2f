#pragma once

// The link to the local Velto Agent: where its socket is, how a connection is opened, the one-line JSON
// request/response exchange, the words in which a failed exchange is shown, and the two commands that are
// nothing but one request (enroll, status).
//
// Every coroutine here runs on the executor of the coroutine that awaits it and blocks no thread. Nothing is
// shared between calls: each resolves the path anew and opens its own connection.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velto::agent_ipc {

// The longest reply line accepted, not counting its line feed.
inline constexpr std::size_t MAX_AGENT_LINE = 65536;
inline constexpr const char* DEFAULT_AGENT_SOCKET = "/tmp/velto-agent.sock";
// How long connect, request write and reply line may take together before the exchange is abandoned.
inline constexpr std::chrono::milliseconds AGENT_EXCHANGE_TIME_LIMIT{60000};

using connection = boost::asio::local::stream_protocol::socket;

// The failure kinds that change the words shown to the user; every other kind is worded alike, but keeping
// them apart lets tests and callers see what happened.
enum class io_error_kind {
    not_found,
    permission_denied,
    connection_refused,
    invalid_input,
    invalid_data,
    unexpected_eof,
    write_zero,
    timed_out,
    other,
};

// The failure of one step of an exchange: its kind and its text ("{} (os error {})" for an operating-system
// error, otherwise the step's own message).
struct io_error {
    io_error_kind kind = io_error_kind::other;
    std::string text;
};

// An operating-system error number as an io_error: ENOENT is not-found, EACCES and EPERM permission-denied,
// ECONNREFUSED connection-refused; the text is the C library's description and the number.
io_error os_error(int errno_value);

struct AgentRequest {
    std::string cmd;
    std::optional<std::string> sessionJwt, identityId, deviceLabel, deviceId, targetUsername;
    bool mfa = false;
    bool sourceHealthy = false;
};

struct Response {
    bool ok = false;
    std::string error;
    bool enrolled = false;
    std::string userAgentId;
    std::string gatewayAddress;

    bool operator==(const Response&) const = default;
};

// A finished exchange: the still-open connection, positioned just after the reply's line feed (nothing past
// it has been read), and the decoded reply.
struct agent_reply {
    connection stream;
    Response response;
};

// Knobs that tests turn; production code uses the defaults.
struct exchange_options {
    std::chrono::milliseconds time_limit = AGENT_EXCHANGE_TIME_LIMIT;
};

// The socket path from the environment (VELTO_AGENT_SOCKET, IPC_SOCKET_PATH, DATA_DIR, HOME, USERPROFILE,
// then DEFAULT_AGENT_SOCKET). Values that are not valid UTF-8 count as unset. Reads the environment on every
// call; cannot fail. Any thread.
std::string agent_socket_path();

// Opens a Unix stream socket (non-blocking, close-on-exec) to `path` on the awaiting coroutine's executor.
// A path of 108 bytes or more fails as invalid-input before any socket exists. The path is connected to
// exactly as given. Because the request carries the user's token, the listener is then checked: one that runs
// as this user or as root is accepted; any other is accepted only when its socket's location is vouched for,
// and otherwise refused as permission-denied ("the listening process belongs to another user (uid {})")
// before a byte is written. The location is vouched for when, with the path resolved (relative to the working
// directory, every symbolic link followed, the socket's own name included), the directory holding the socket
// is owned by root, this user or the listener's user, every directory above it up to "/" is owned by root or
// this user, and none of them is writable by group or others (a sticky /tmp does not vouch). A path that
// cannot be resolved or a directory that cannot be examined does not vouch.
boost::asio::awaitable<result<connection, io_error>> agent_connect(std::string path);

// The words shown to the user for a failed exchange with the Agent at `path`; chosen by the error's kind.
std::string agent_failure_message(std::string_view path, const io_error& error);

// The request as one line of compact JSON ending in "\n".
std::string encode_request(const AgentRequest& request);

// Decodes one reply line (without its line feed). Fails with "malformed response from agent: {}" holding the
// reader's description of the fault and its line and column.
result<Response> decode_response(std::string_view line);

// The reply as the page sees it: all five keys, in declaration order.
std::string to_json(const Response& response);

// The one exchange: path, connect, write the request line, read the reply line, decode. Never looks at `ok`.
// On failure the connection is closed and the error is the user-facing message of agent_failure_message.
// `request` is borrowed until the awaitable completes.
boost::asio::awaitable<result<agent_reply>> agent_request(const AgentRequest& request);
boost::asio::awaitable<result<agent_reply>> agent_request(const AgentRequest& request,
                                                          exchange_options options);

// The enroll_agent command: fails with the Agent's error text exactly (even empty) when `ok` is false.
boost::asio::awaitable<result<Response>> enroll_agent(std::string sessionJwt, std::string identityId,
                                                      std::string deviceLabel);
boost::asio::awaitable<result<Response>> enroll_agent(std::string sessionJwt, std::string identityId,
                                                      std::string deviceLabel, exchange_options options);

// The agent_status command: the reply whatever its `ok` says.
boost::asio::awaitable<result<Response>> agent_status();
boost::asio::awaitable<result<Response>> agent_status(exchange_options options);

} // namespace velto::agent_ipc
