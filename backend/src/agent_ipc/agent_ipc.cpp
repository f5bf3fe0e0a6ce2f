#include "agent_ipc/agent_ipc.hpp"

#include "common/os_error.hpp"
#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace velto::agent_ipc {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string without_trailing_slashes(std::string value) {
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    return value;
}

io_error_kind kind_of_errno(int errno_value) {
    switch (errno_value) {
    case ENOENT:
        return io_error_kind::not_found;
    case EACCES:
    case EPERM:
        return io_error_kind::permission_denied;
    case ECONNREFUSED:
        return io_error_kind::connection_refused;
    default:
        return io_error_kind::other;
    }
}

// The one place where asio's error codes become io_errors.
io_error from_error_code(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return os_error(ec.value());
    if (ec == asio::error::eof)
        return {io_error_kind::unexpected_eof, "agent closed the connection before responding"};
    return {io_error_kind::other, ec.message()};
}

// RAII for a descriptor not yet handed to asio.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the place of the socket at `path` guarantees that only trusted users could have put a listener
// there, so that whoever listens may be given the token. The path is resolved first, every symbolic link
// followed (the socket's own name included), so the directories that were really used decide. The socket's
// own directory must belong to root, to this user or to `listener` (a service that keeps its socket in a
// directory of its own), and every directory above it, up to "/", to root or to this user; none of them may
// be writable by group or others, since a sticky world-writable directory such as /tmp still lets anyone
// create entries in it. Anything that cannot be resolved or examined does not vouch, which only means the
// listener's user is checked. A change of the directories between this walk and the connect is not guarded
// against.
bool location_is_vouched_for(const std::string& path, uid_t listener) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return false;
    std::string directory = parent_of(resolved.get());
    const uid_t self = ::geteuid();
    for (bool own_directory = true;; own_directory = false) {
        struct stat info {};
        if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return false;
        bool trusted_owner =
            info.st_uid == 0 || info.st_uid == self || (own_directory && info.st_uid == listener);
        if (!trusted_owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (directory == "/")
            return true;
        directory = parent_of(directory);
    }
}

// The session token travels in the request, and a socket in a place that other users can write to (such as
// the default in /tmp, or a directory someone made there) may have been created by any local user. A
// listener that runs as this user or as root is always accepted; any other only when its socket's location is
// vouched for.
result<void, io_error> check_listener(int fd, const std::string& path) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return os_error(errno);
    if (credentials.uid == ::geteuid() || credentials.uid == 0)
        return {};
    if (location_is_vouched_for(path, credentials.uid))
        return {};
    return io_error{io_error_kind::permission_denied, "the listening process belongs to another user (uid " +
                                                          std::to_string(credentials.uid) + ")"};
}

std::string describe_duration(std::chrono::milliseconds limit) {
    auto count = limit.count();
    if (count % 1000 == 0)
        return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
    return std::to_string(count) + (count == 1 ? " millisecond" : " milliseconds");
}

asio::awaitable<result<void, io_error>> write_all(connection& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        auto [ec, written] =
            co_await stream.async_write_some(asio::buffer(bytes.data(), bytes.size()), as_result);
        if (ec)
            co_return from_error_code(ec);
        if (written == 0)
            co_return io_error{io_error_kind::write_zero, "write zero"};
        bytes.remove_prefix(written);
    }
    co_return result<void, io_error>{};
}

// One byte per read, so that nothing past the line feed leaves the socket: what follows an accepted start is
// the terminal stream and belongs to the session.
asio::awaitable<result<std::string, io_error>> read_reply_line(connection& stream) {
    std::string line;
    char byte = 0;
    for (;;) {
        auto [ec, count] = co_await stream.async_read_some(asio::buffer(&byte, 1), as_result);
        if (ec)
            co_return from_error_code(ec);
        if (count == 0)
            co_return io_error{io_error_kind::unexpected_eof,
                               "agent closed the connection before responding"};
        if (byte == '\n')
            co_return line;
        if (line.size() >= MAX_AGENT_LINE)
            co_return io_error{io_error_kind::invalid_data,
                               "response line from agent exceeded the maximum length"};
        line += byte;
    }
}

asio::awaitable<result<agent_reply, io_error>> exchange(std::string path, const AgentRequest& request) {
    auto connected = co_await agent_connect(path);
    if (!connected)
        co_return std::move(connected).error();
    connection stream = std::move(connected).value();

    std::string line = encode_request(request);
    auto written = co_await write_all(stream, line);
    if (!written)
        co_return std::move(written).error();

    auto reply_line = co_await read_reply_line(stream);
    if (!reply_line)
        co_return std::move(reply_line).error();

    auto response = decode_response(reply_line.value());
    if (!response)
        co_return io_error{io_error_kind::invalid_data, std::move(response).error().message};
    co_return agent_reply{std::move(stream), std::move(response).value()};
}

// Enroll and status are done with their connection once the reply is read; closing cannot fail in a way that
// matters to the caller.
void close_quietly(connection& stream) {
    boost::system::error_code ignored;
    stream.close(ignored);
}

} // namespace

io_error os_error(int errno_value) {
    return {kind_of_errno(errno_value), os_error_text(errno_value)};
}

std::string agent_socket_path() {
    for (const char* name : {"VELTO_AGENT_SOCKET", "IPC_SOCKET_PATH"}) {
        if (auto value = utf8_env(name); value && !value->empty())
            return *value;
    }
    if (auto data_dir = utf8_env("DATA_DIR"); data_dir && !data_dir->empty())
        return without_trailing_slashes(*data_dir) + "/agent.sock";
    // USERPROFILE stands in only for a HOME that is unset (or not UTF-8); an empty HOME means no home at all.
    auto home = utf8_env("HOME");
    if (!home)
        home = utf8_env("USERPROFILE");
    if (home && !home->empty())
        return without_trailing_slashes(*home) + "/.velto-agent/agent.sock";
    return DEFAULT_AGENT_SOCKET;
}

asio::awaitable<result<connection, io_error>> agent_connect(std::string path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        co_return io_error{io_error_kind::invalid_input, "path must be shorter than SUN_LEN"};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    fd_guard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0)
        co_return os_error(errno);
    bool in_progress = false;
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        if (errno != EINPROGRESS)
            co_return os_error(errno);
        in_progress = true;
    }

    auto executor = co_await asio::this_coro::executor;
    connection stream(executor);
    boost::system::error_code ec;
    stream.assign(asio::local::stream_protocol(), fd.fd, ec);
    if (ec)
        co_return from_error_code(ec);
    int native = fd.release();

    if (in_progress) {
        auto [wait_ec] = co_await stream.async_wait(connection::wait_write, as_result);
        if (wait_ec)
            co_return from_error_code(wait_ec);
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(native, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            co_return os_error(errno);
        if (pending != 0)
            co_return os_error(pending);
    }

    auto allowed = check_listener(native, path);
    if (!allowed)
        co_return std::move(allowed).error();
    co_return std::move(stream);
}

std::string agent_failure_message(std::string_view path, const io_error& error) {
    switch (error.kind) {
    case io_error_kind::not_found:
    case io_error_kind::connection_refused:
        return "Could not reach the Velto Agent (nothing is listening on " + std::string(path) +
               "). Is the Velto Agent running?";
    case io_error_kind::permission_denied:
        return "Not allowed to talk to the Velto Agent socket at " + std::string(path) + ": " + error.text;
    default:
        return "Velto Agent error: " + error.text;
    }
}

asio::awaitable<result<agent_reply>> agent_request(const AgentRequest& request) {
    return agent_request(request, exchange_options{});
}

namespace {

// The exchange raced against its deadline. Returned as an optional only because co_spawn needs a value it can
// default-construct; it always holds the outcome.
asio::awaitable<std::optional<result<agent_reply>>>
bounded_exchange(std::string path, const AgentRequest& request, exchange_options options) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.time_limit);
    auto outcome = co_await (exchange(path, request) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1)
        co_return make_error(agent_failure_message(
            path, {io_error_kind::timed_out,
                   "the Velto Agent did not answer within " + describe_duration(options.time_limit)}));
    auto& exchanged = std::get<0>(outcome);
    if (!exchanged)
        co_return make_error(agent_failure_message(path, exchanged.error()));
    co_return std::move(exchanged).value();
}

} // namespace

asio::awaitable<result<agent_reply>> agent_request(const AgentRequest& request, exchange_options options) {
    std::string path = agent_socket_path();
    // On a multi-threaded executor both sides of the race must run on one strand; otherwise the winner's
    // cancellation of the loser races the loser's own completion.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto outcome = co_await asio::co_spawn(strand, bounded_exchange(std::move(path), request, options),
                                           asio::use_awaitable);
    co_return std::move(*outcome);
}

asio::awaitable<result<Response>> enroll_agent(std::string sessionJwt, std::string identityId,
                                               std::string deviceLabel) {
    return enroll_agent(std::move(sessionJwt), std::move(identityId), std::move(deviceLabel),
                        exchange_options{});
}

asio::awaitable<result<Response>> enroll_agent(std::string sessionJwt, std::string identityId,
                                               std::string deviceLabel, exchange_options options) {
    AgentRequest request;
    request.cmd = "enroll";
    request.sessionJwt = std::move(sessionJwt);
    request.identityId = std::move(identityId);
    request.deviceLabel = std::move(deviceLabel);
    auto reply = co_await agent_request(request, options);
    if (!reply)
        co_return std::move(reply).error();
    close_quietly(reply.value().stream);
    Response response = std::move(reply.value().response);
    if (!response.ok)
        co_return make_error(std::move(response.error));
    co_return response;
}

asio::awaitable<result<Response>> agent_status() {
    return agent_status(exchange_options{});
}

asio::awaitable<result<Response>> agent_status(exchange_options options) {
    AgentRequest request;
    request.cmd = "status";
    auto reply = co_await agent_request(request, options);
    if (!reply)
        co_return std::move(reply).error();
    close_quietly(reply.value().stream);
    co_return std::move(reply.value().response);
}

} // namespace velto::agent_ipc
