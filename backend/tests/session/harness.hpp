#pragma once

// Shared pieces of the session tests: a recording event sink, an application over a thread pool, a clock the
// test moves by hand, the Agent's end of a real Unix socket and a stand-in Agent listening on one.

#include "common/result.hpp"
#include "lib/app_state.hpp"
#include "platform/app.hpp"
#include "session/session_manager.hpp"

#include "run_to_completion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velto::test {

using namespace std::chrono_literals;

struct recorded_event {
    std::string name;
    std::string payload;
};

class recording_sink : public platform::event_sink {
  public:
    // Decides the outcome of each emit (after it is recorded); by default every emit succeeds.
    std::function<result<void>(std::string_view event)> outcome;

    result<void> emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), std::move(payload_json)});
        }
        m_changed.notify_all();
        if (outcome)
            return outcome(event);
        return {};
    }

    std::vector<recorded_event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::size_t count(std::string_view name) const {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& e : m_events)
            n += e.name == name;
        return n;
    }

    // Waits until `done(events)` holds; false if it still does not after hang_limit.
    bool wait_until(const std::function<bool(const std::vector<recorded_event>&)>& done) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, hang_limit, [&] { return done(m_events); });
    }

    bool wait_for_count(std::string_view name, std::size_t n) const {
        return wait_until([&](const std::vector<recorded_event>& events) {
            std::size_t seen = 0;
            for (const auto& e : events)
                seen += e.name == name;
            return seen >= n;
        });
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<recorded_event> m_events;
};

// A clock that moves only when the test says so.
struct manual_clock {
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_ms{0};

    session::ActivityClock::time_source source() {
        return [this] { return base + std::chrono::milliseconds(offset_ms.load()); };
    }
    void set_ms(std::int64_t ms) { offset_ms.store(ms); }
};

// An application over a thread pool with a recording sink and AppState registered, as the program has them.
struct harness {
    explicit harness(
        std::shared_ptr<session::SessionManager> manager = std::make_shared<session::SessionManager>(),
        std::size_t threads = 4)
        : pool(threads), sink(std::make_shared<recording_sink>()), sessions(std::move(manager)),
          app(make_context(pool, sink, sessions)) {
        // The program ignores SIGPIPE; the tests must behave like it.
        std::signal(SIGPIPE, SIG_IGN);
    }

    ~harness() {
        pool.stop();
        pool.join();
    }

    // Runs `task` on the pool and returns its result; fails the test on a hang.
    template <class T> T run(boost::asio::awaitable<T> task) {
        return run_to_completion(pool, std::move(task));
    }

    template <class T> std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
    }

    // The session number in the slot, or 0 when it is empty.
    std::uint64_t active_id() { return run(active_id_of(sessions)); }

    static boost::asio::awaitable<std::uint64_t>
    active_id_of(std::shared_ptr<session::SessionManager> sessions) {
        auto slot = co_await sessions->active.lock();
        co_return *slot ? (*slot)->session_id : 0;
    }

    boost::asio::thread_pool pool;
    std::shared_ptr<recording_sink> sink;
    std::shared_ptr<session::SessionManager> sessions;
    platform::app_handle app;

  private:
    static platform::app_handle make_context(boost::asio::thread_pool& pool,
                                             std::shared_ptr<recording_sink> sink,
                                             std::shared_ptr<session::SessionManager> sessions) {
        auto context = std::make_shared<platform::app_context>();
        context->executor = pool.get_executor();
        context->events = sink;
        context->states.manage(AppState{std::move(sessions)});
        return platform::app_handle(context);
    }
};

// A connected pair of Unix stream sockets: `client` becomes the session's connection, `agent` stays with the
// test (blocking, closed on destruction).
struct socket_pair {
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        client = fds[0];
        agent = fds[1];
    }
    ~socket_pair() {
        if (client >= 0)
            ::close(client);
        if (agent >= 0)
            ::close(agent);
    }
    socket_pair(const socket_pair&) = delete;
    socket_pair& operator=(const socket_pair&) = delete;

    // Hands the client end over as an asio connection on `executor`.
    session::connection take_client(const boost::asio::any_io_executor& executor) {
        session::connection c(executor, boost::asio::local::stream_protocol(), client);
        client = -1;
        return c;
    }

    void close_agent() {
        ::close(agent);
        agent = -1;
    }

    int client = -1;
    int agent = -1;
};

// Waits for `events` on `fd`; false after hang_limit.
inline bool wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(hang_limit).count())) == 1;
}

inline void write_all_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        ASSERT_GT(n, 0) << "agent write failed";
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads exactly `n` bytes (or until the end of the stream); fails the test on a hang.
inline std::string read_fd(int fd, std::size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        if (!wait_fd(fd, POLLIN)) {
            ADD_FAILURE() << "agent read timed out after " << out.size() << " bytes";
            break;
        }
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// True when the peer has released its end of the connection entirely (every descriptor closed): drains what
// is still queued up to the end of the stream, then waits for the hang-up, which poll reports unasked.
inline bool wait_peer_gone(int fd) {
    const int limit = static_cast<int>(std::chrono::milliseconds(hang_limit).count());
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limit) != 1)
            return false;
        if (p.revents & POLLHUP)
            return true;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            break;
    }
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, limit) == 1 && (p.revents & POLLHUP);
}

// A stand-in for the Velto Agent listening on a real socket in a private temporary directory, found through
// VELTO_AGENT_SOCKET.
class fake_agent {
  public:
    struct accepted {
        int fd = -1;
        std::string request;
    };

    fake_agent() {
        char pattern[] = "/tmp/velto-session-test-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (!dir)
            throw std::runtime_error("mkdtemp failed");
        m_dir = dir;
        m_path = m_dir + "/agent.sock";
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 8) != 0)
            throw std::runtime_error("listen failed");
        ::setenv("VELTO_AGENT_SOCKET", m_path.c_str(), 1);
    }

    ~fake_agent() {
        for (int fd : m_connections)
            ::close(fd);
        ::close(m_listener);
        std::filesystem::remove_all(m_dir);
    }

    const std::string& path() const { return m_path; }

    // Accepts one connection, reads its request line and answers `reply` (raw bytes, in one write).
    accepted serve_one(const std::string& reply) {
        accepted result;
        if (!wait_fd(m_listener, POLLIN)) {
            ADD_FAILURE() << "no connection to the fake Agent";
            return result;
        }
        result.fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        m_connections.push_back(result.fd);
        char c = 0;
        while (wait_fd(result.fd, POLLIN) && ::read(result.fd, &c, 1) == 1 && c != '\n')
            result.request += c;
        write_all_fd(result.fd, reply);
        return result;
    }

  private:
    std::string m_dir;
    std::string m_path;
    int m_listener = -1;
    std::vector<int> m_connections;
};

} // namespace velto::test
