#pragma once

// Small loopback servers for the Controller client's tests: a scripted HTTP server (optionally TLS, with a
// throwaway CA made by the openssl tool), which can also act as an HTTP proxy (absolute-form requests
// answered by the script, CONNECT relayed to a loopback port). Each connection runs on a thread of its own
// with plain blocking I/O; stopping the server shuts every socket down, which ends those threads.

#include "run_to_completion.hpp"

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto::test {

// One request head as it arrived: request line and headers, up to and including the empty line.
struct request_record {
    std::string head;
    std::uint16_t local_port = 0; // the port of the server that received it

    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    // Value of the first header with this name (compared without case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // All header names in arrival order, as sent (case kept).
    std::vector<std::string> header_names() const;
};

struct reply {
    std::string bytes; // written once the request head is read
    bool hang = false; // then keep the connection open and silent until the server stops
    std::optional<std::uint16_t> tunnel_port; // CONNECT: answer 200 and relay bytes to 127.0.0.1:tunnel_port
};

using handler = std::function<reply(const request_record&)>;

// A complete HTTP/1.1 response with Content-Length (unless the extra headers set Transfer-Encoding).
std::string http_response(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::string>& extra_headers = {});
// A redirect to `location`.
std::string redirect_response(int status, std::string_view location);

class test_server {
  public:
    struct options {
        std::string address = "127.0.0.1"; // an IPv4 or IPv6 literal
        SSL_CTX* tls = nullptr;            // borrowed; serve TLS with it when set
    };

    explicit test_server(handler h);
    test_server(handler h, options o);
    ~test_server();
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    std::uint16_t port() const { return m_port; }
    // scheme://host:port, with brackets around an IPv6 address.
    std::string origin(std::string_view host_override = {}) const;
    std::vector<request_record> requests() const;
    std::size_t connections() const;
    // ALPN protocols the client offered on the last TLS connection, in wire order.
    std::vector<std::string> offered_alpn() const;

    void stop();

  private:
    void accept_loop();
    void serve(int fd);

    handler m_handler;
    options m_options;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopping_cv;
    bool m_stopping = false;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_workers;
    std::vector<request_record> m_requests;
    std::size_t m_connections = 0;
    std::vector<std::string> m_alpn;
};

// A certificate authority made for this test process, and a server certificate it signed for localhost,
// 127.0.0.1, 127.0.0.2 and ::1.
struct test_pki {
    std::string dir;
    std::string ca_pem;    // the CA certificate, PEM
    std::string cert_file; // server certificate chain file
    std::string key_file;  // server key file
};
const test_pki& throwaway_pki();

enum class tls_versions { modern, only_1_2, only_1_3, legacy_1_1 };

// A server context serving the throwaway certificate. The caller owns the result (SSL_CTX_free).
SSL_CTX* make_server_context(tls_versions versions = tls_versions::modern);

// Runs an awaitable to completion on a fresh single-threaded loop and returns its result.
template <class T> T run(boost::asio::awaitable<T> task) {
    return run_to_completion(std::move(task));
}

} // namespace velto::test
