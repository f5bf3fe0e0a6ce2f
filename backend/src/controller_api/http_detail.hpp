#pragma once

// What the three files of the Controller client's HTTP side share: the request (http.cpp), the proxy
// environment (http_proxy.cpp) and the transfer engine with curl's callbacks (http_transfer.cpp). For this
// module's files only.

#include "controller_api/controller_api.hpp"

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::controller_api::http_detail {

// ---- The proxy environment

struct proxy {
    std::string url; // as curl takes it: scheme://[user:pass@]host:port
    parsed_url parsed;
};

// A proxy variable's value as a proxy, or nothing when it is empty or not a proxy URL (then it is ignored, as
// an unusable proxy setting always has been). A value without a scheme means an HTTP proxy.
std::optional<proxy> read_proxy(const char* upper, const char* lower);

// NO_PROXY: comma-separated entries, each "*" (every host), an IP address, an IP network (a.b.c.d/n, x::y/n),
// or a domain that matches itself and its subdomains (a leading '.' matches subdomains and the bare domain
// alike). Entries are compared without regard to case.
class no_proxy_list {
  public:
    static no_proxy_list from_env();
    // `host` is a serialised URL host: a domain, dotted IPv4, or bracketed IPv6.
    bool contains(std::string_view host) const;

  private:
    struct address {
        int family;
        std::array<unsigned char, 16> bytes{};
    };
    struct network {
        address base;
        int prefix;
        bool contains(const address& a) const;
    };

    static std::optional<address> parse_address(std::string_view text);
    void add(const std::string& entry);

    bool m_everything = false;
    std::vector<network> m_networks;
    std::vector<std::string> m_domains;
};

// ---- The transfer engine

// curl's process-wide initialisation, done once, before the first client is built. Any thread.
void global_init();

// Resumes a waiting coroutine on its own executor, keeping that executor busy until then.
struct completion {
    virtual ~completion() = default;
    virtual void complete() = 0;
};

// Why a callback stopped a transfer itself, when it did.
enum class refusal { none, body_too_large, out_of_memory };

// One request of a call, from submission to the end of the transfer.
struct transfer {
    CURL* easy = nullptr;
    std::unique_ptr<completion> done;
    CURLcode code = CURLE_OK;
    bool head_done = false;
    long status = 0;
    std::optional<std::string> location;
    std::string body;
    std::size_t max_body = CONTROLLER_MAX_BODY_BYTES;
    std::chrono::steady_clock::time_point deadline;
    refusal refused = refusal::none;
};

// Runs one transfer on the engine and waits for its end without blocking the caller's thread.
boost::asio::awaitable<void> run_transfer(transfer& t);

// The callbacks a client gives curl; `user` is the transfer. They never throw.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept;
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;
int on_socket(void*, curl_socket_t fd, curlsocktype purpose) noexcept;
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) noexcept;

} // namespace velto::controller_api::http_detail
