#pragma once

// Shared pieces of the Agent link tests: a temporary directory per test, a guard over the environment
// variables that locate the socket, a way to run a coroutine to completion, and a fake Agent that accepts on
// a real Unix socket.

#include "agent_ipc/agent_ipc.hpp"

#include "run_to_completion.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace velto::agent_ipc::testing {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using velto::test::run_to_completion;

inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A fresh directory under the system's temporary directory, removed with everything in it.
class temp_dir {
  public:
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-agent-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

// Clears the variables that locate the socket and puts the original values back afterwards, so that tests
// running in one process do not see each other's settings.
class env_guard {
  public:
    static constexpr std::array<const char*, 5> names = {"VELTO_AGENT_SOCKET", "IPC_SOCKET_PATH", "DATA_DIR",
                                                         "HOME", "USERPROFILE"};
    env_guard() {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (const char* value = std::getenv(names[i]))
                m_saved[i] = value;
            ::unsetenv(names[i]);
        }
    }
    ~env_guard() {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (m_saved[i])
                ::setenv(names[i], m_saved[i]->c_str(), 1);
            else
                ::unsetenv(names[i]);
        }
    }
    env_guard(const env_guard&) = delete;
    env_guard& operator=(const env_guard&) = delete;

  private:
    std::array<std::optional<std::string>, 5> m_saved;
};

// What the fake Agent does once it has accepted a connection.
enum class after_reply {
    close,        // close at once
    wait_for_eof, // keep the connection until the client closes it
};

struct fake_agent_script {
    bool read_request = true; // read one request line before replying
    std::string reply;        // bytes written in one write, after the request line
    after_reply then = after_reply::close;
};

// What the fake Agent saw: the request line (with its line feed) and, when it waited, whether the client
// closed its side.
struct fake_agent_record {
    bool accepted = false;
    std::string request;
    bool saw_eof = false;
};

// A fake Agent serving one connection on `acceptor`, following `script`. Never throws: failures show up as a
// record that the test then checks.
inline asio::awaitable<void> serve_once(stream_protocol::acceptor& acceptor, fake_agent_script script,
                                        fake_agent_record& record) {
    auto [accept_ec, peer] = co_await acceptor.async_accept(as_result);
    if (accept_ec)
        co_return;
    record.accepted = true;
    std::string buffer;
    if (script.read_request) {
        auto [ec, n] = co_await asio::async_read_until(peer, asio::dynamic_buffer(buffer), '\n', as_result);
        if (ec)
            co_return;
        record.request = buffer.substr(0, n);
        buffer.erase(0, n);
    }
    if (!script.reply.empty()) {
        auto [ec, n] = co_await asio::async_write(peer, asio::buffer(script.reply), as_result);
        (void)n;
        if (ec)
            co_return;
    }
    if (script.then == after_reply::wait_for_eof) {
        char byte;
        for (;;) {
            auto [ec, n] = co_await peer.async_read_some(asio::buffer(&byte, 1), as_result);
            if (ec) {
                record.saw_eof = ec == asio::error::eof;
                break;
            }
            record.request += byte;
        }
    }
}

// A listener bound at `path` on `io`.
inline stream_protocol::acceptor listen_at(asio::io_context& io, const std::string& path) {
    return stream_protocol::acceptor(io, stream_protocol::endpoint(path));
}

} // namespace velto::agent_ipc::testing
