// The HTTP side of a Controller call: the client's settings, one GET with our own redirect handling, and the
// translation of every curl outcome into the four failure texts.
//
// Transfers run on curl's multi interface, driven by one thread of this module's own, so a request that waits
// twenty seconds on a silent server holds neither a thread of the async runtime nor a slot that another call
// needs. The caller's coroutine is resumed on its own executor when the transfer ends.
//
// Redirects are followed here rather than by curl: curl decides whether to keep the authorization header by
// comparing with the first URL of the chain, so a chain that leaves a host and comes back would get the token
// again; here it is dropped for good at the first change of host or port. Every hop's URL is parsed by the
// WHATWG rules (url.cpp) and handed to curl in its normalised form.

#include "controller_api/controller_api.hpp"
#include "controller_api/detail.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace velto::controller_api {
namespace {

namespace asio = boost::asio;

// Adopts the handle: the deleter frees it.
using easy_ptr = std::unique_ptr<CURL, decltype([](CURL* c) { curl_easy_cleanup(c); })>;
using slist_ptr = std::unique_ptr<curl_slist, decltype([](curl_slist* l) { curl_slist_free_all(l); })>;

constexpr int MAX_REDIRECTS = 10;
constexpr long TCP_KEEPALIVE_IDLE_S = 15;
constexpr long TCP_KEEPALIVE_INTERVAL_S = 15;
constexpr int TCP_KEEPALIVE_PROBES = 3;
constexpr unsigned TCP_USER_TIMEOUT_MS = 30000;
constexpr long IDLE_CONNECTION_MAX_S = 90;

const std::string BUILDER_ERROR = "builder error";
const std::string SEND_ERROR = "error sending request";
const std::string REDIRECT_ERROR = "error following redirect";
const std::string BODY_ERROR = "error decoding response body";

// A URL as requests and failure texts use it: user name and password are never sent (the request carries its
// own authorization) and never shown.
parsed_url without_credentials(parsed_url url) {
    url.username.clear();
    url.password.clear();
    return url;
}

std::string for_url(const std::string& description, const parsed_url& url) {
    return description + " for url (" + without_credentials(url).href() + ")";
}

error request_failed(const std::string& description) {
    return make_error("request failed: " + description);
}
error decode_failed() {
    return make_error("decode response: " + BODY_ERROR);
}

// The reason phrases of the standard status codes, as HTTP client libraries spell them.
std::string_view reason_phrase(long code) {
    switch (code) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return "<unknown status code>";
    }
}

bool is_redirect_status(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// ---- Environment
// -------------------------------------------------------------------------------------------

// An environment variable that is set and valid UTF-8; anything else reads as unset.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !detail::valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

struct proxy {
    std::string url; // as curl takes it: scheme://[user:pass@]host:port
    parsed_url parsed;
};

// A proxy variable's value as a proxy, or nothing when it is empty or not a proxy URL (then it is ignored, as
// an unusable proxy setting always has been). A value without a scheme means an HTTP proxy.
std::optional<proxy> read_proxy(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        auto value = env_text(name);
        if (!value || value->empty())
            continue;
        std::string text = value->find("://") == std::string::npos ? "http://" + *value : *value;
        auto parsed = parse_url(text);
        if (!parsed || !parsed->host || parsed->host->empty())
            continue;
        const auto& s = parsed->scheme;
        if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h")
            continue;
        return proxy{text, std::move(*parsed)};
    }
    return std::nullopt;
}

// NO_PROXY: comma-separated entries, each "*" (every host), an IP address, an IP network (a.b.c.d/n, x::y/n),
// or a domain that matches itself and its subdomains (a leading '.' matches subdomains and the bare domain
// alike). Entries are compared without regard to case.
class no_proxy_list {
  public:
    static no_proxy_list from_env() {
        no_proxy_list list;
        auto raw = env_text("NO_PROXY");
        if (!raw)
            raw = env_text("no_proxy");
        if (!raw)
            return list;
        std::size_t start = 0;
        while (start <= raw->size()) {
            auto end = raw->find(',', start);
            if (end == std::string::npos)
                end = raw->size();
            std::string entry = raw->substr(start, end - start);
            auto first = entry.find_first_not_of(" \t\r\n");
            auto last = entry.find_last_not_of(" \t\r\n");
            entry = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
            std::transform(entry.begin(), entry.end(), entry.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
            if (!entry.empty())
                list.add(entry);
            start = end + 1;
        }
        return list;
    }

    // `host` is a serialised URL host: a domain, dotted IPv4, or bracketed IPv6.
    bool contains(std::string_view host) const {
        if (m_everything)
            return true;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (auto address = parse_address(host)) {
            for (const auto& net : m_networks)
                if (net.contains(*address))
                    return true;
            return false;
        }
        for (const auto& d : m_domains) {
            if (d == host)
                return true;
            if (d.front() == '.') {
                if (host == std::string_view(d).substr(1) || host.ends_with(d))
                    return true;
            } else if (host.size() > d.size() && host.ends_with(d) &&
                       host[host.size() - d.size() - 1] == '.') {
                return true;
            }
        }
        return false;
    }

  private:
    struct address {
        int family;
        std::array<unsigned char, 16> bytes{};
    };
    struct network {
        address base;
        int prefix;
        bool contains(const address& a) const {
            if (a.family != base.family)
                return false;
            int full = prefix / 8, rest = prefix % 8;
            if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, base.bytes.begin()))
                return false;
            if (rest == 0)
                return true;
            auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
            return (a.bytes[static_cast<std::size_t>(full)] & mask) ==
                   (base.bytes[static_cast<std::size_t>(full)] & mask);
        }
    };

    static std::optional<address> parse_address(std::string_view text) {
        std::string s(text);
        address a{};
        if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
            a.family = AF_INET;
            return a;
        }
        if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
            a.family = AF_INET6;
            return a;
        }
        return std::nullopt;
    }

    void add(const std::string& entry) {
        if (entry == "*") {
            m_everything = true;
            return;
        }
        auto slash = entry.find('/');
        if (slash != std::string::npos) {
            auto base = parse_address(std::string_view(entry).substr(0, slash));
            auto bits = entry.substr(slash + 1);
            if (base && !bits.empty() && bits.size() <= 3 &&
                std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                int prefix = std::stoi(bits);
                if (prefix <= (base->family == AF_INET ? 32 : 128)) {
                    m_networks.push_back({*base, prefix});
                    return;
                }
            }
        } else if (auto a = parse_address(entry)) {
            m_networks.push_back({*a, a->family == AF_INET ? 32 : 128});
            return;
        } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
            if (auto a6 = parse_address(std::string_view(entry).substr(1, entry.size() - 2))) {
                m_networks.push_back({*a6, 128});
                return;
            }
        }
        m_domains.push_back(entry);
    }

    bool m_everything = false;
    std::vector<network> m_networks;
    std::vector<std::string> m_domains;
};

// Loopback: 127.0.0.0/8, ::1 and the name localhost. Only these may see the token over plain HTTP.
bool is_loopback_host(const std::optional<std::string>& host) {
    if (!host)
        return false;
    if (*host == "localhost" || *host == "[::1]")
        return true;
    in_addr a{};
    return inet_pton(AF_INET, host->c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// A token travels in the header value; a byte that cannot be in a header value (control characters other than
// tab) would end or split the header, so such a token is refused before anything is sent.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

// ---- curl, process-wide
// ----------------------------------------------------------------------------------------

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The TLS library must not take its settings from the environment (OPENSSL_CONF may name a
        // configuration that weakens verification or protocols). Initialising it first without a
        // configuration fixes that for the whole process; curl's own initialisation then finds it done.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// Resumes a waiting coroutine on its own executor, keeping that executor busy until then.
struct completion {
    virtual ~completion() = default;
    virtual void complete() = 0;
};

template <class Handler> struct completion_for final : completion {
    explicit completion_for(Handler h)
        : handler(std::move(h)), work(asio::prefer(asio::get_associated_executor(handler),
                                                   asio::execution::outstanding_work.tracked)) {}
    // Runs on the engine's thread. The handler may run, and destroy this object, before post() has returned;
    // the work guard is therefore moved to this frame and released only after post() is done with the
    // executor, so that the executor's context cannot finish (and be destroyed) while post() still uses it.
    void complete() override {
        asio::any_io_executor keep_busy = std::move(work);
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    }
    Handler handler;
    asio::any_io_executor work;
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

// Drives every transfer of the process on one thread. Never destroyed: the thread may still be waiting in
// curl when the process exits, and a destructor joining it would hang the exit.
class transfer_engine {
  public:
    static transfer_engine& instance() {
        static transfer_engine* engine = new transfer_engine();
        return *engine;
    }

    void submit(transfer* t) {
        if (!m_multi) {
            t->code = CURLE_FAILED_INIT;
            t->done->complete();
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back(t);
        }
        curl_multi_wakeup(m_multi);
    }

  private:
    transfer_engine() : m_multi(curl_multi_init()) {
        if (m_multi)
            std::thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            std::vector<transfer*> incoming;
            {
                std::lock_guard lock(m_mutex);
                incoming.swap(m_incoming);
            }
            for (auto* t : incoming) {
                curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
                if (auto rc = curl_multi_add_handle(m_multi, t->easy); rc != CURLM_OK) {
                    t->code = CURLE_FAILED_INIT;
                    t->done->complete();
                }
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                t->code = msg->data.result;
                curl_multi_remove_handle(m_multi, msg->easy_handle);
                t->done->complete();
            }
            curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* m_multi;
    std::mutex m_mutex;
    std::vector<transfer*> m_incoming;
};

// Runs one transfer on the engine and waits for its end without blocking the caller's thread.
asio::awaitable<void> run_transfer(transfer& t) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&t](auto handler) {
            t.done = std::make_unique<completion_for<decltype(handler)>>(std::move(handler));
            transfer_engine::instance().submit(&t);
        },
        asio::use_awaitable);
}

// ---- curl callbacks
// ------------------------------------------------------------------------------------------

// The callbacks run inside curl, which is C: an exception must never leave them. Each body is wrapped; an
// allocation failure stops the transfer (by returning a count other than the one given) and is reported as
// such.

std::size_t header_line(transfer* t, char* data, std::size_t length) {
    std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) {
            // An informational head; the final one follows.
            t->location.reset();
            return length;
        }
        t->head_done = true;
        t->status = code;
        // Only a 2xx body is read; stopping here leaves any other body unread.
        return code >= 200 && code <= 299 ? length : 0;
    }
    if (line.starts_with("HTTP/")) {
        t->location.reset();
        return length;
    }
    constexpr std::string_view name = "location:";
    if (line.size() >= name.size() && !t->location) {
        bool match = std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return a == ((b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : b);
        });
        if (match) {
            auto value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                                      value.back() == '\n'))
                value.remove_suffix(1);
            t->location = std::string(value);
        }
    }
    return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<transfer*>(user);
    try {
        return header_line(t, data, size * count);
    } catch (...) {
        t->refused = refusal::out_of_memory;
        return 0;
    }
}

// Gathers the body up to the cap. Past the cap (or once the announced length is over it) the transfer is
// stopped at once and what was gathered is released, so a body that never ends costs no more than the cap.
// The time limit is checked here too, so that a body that keeps arriving cannot outlive it whatever curl's
// own timer does.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<transfer*>(user);
    const std::size_t length = size * count;
    try {
        curl_off_t announced = -1;
        if (t->body.empty() &&
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) > t->max_body) {
            t->refused = refusal::body_too_large;
            return 0;
        }
        if (length > t->max_body - t->body.size()) {
            t->refused = refusal::body_too_large;
            std::string().swap(t->body);
            return 0;
        }
        if (std::chrono::steady_clock::now() >= t->deadline) {
            std::string().swap(t->body);
            return 0;
        }
        t->body.append(data, length);
        return length;
    } catch (...) {
        t->refused = refusal::out_of_memory;
        std::string().swap(t->body);
        return 0;
    }
}

int on_socket(void*, curl_socket_t fd, curlsocktype purpose) noexcept {
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKOPT_OK;
    int probes = TCP_KEEPALIVE_PROBES;
    unsigned user_timeout = TCP_USER_TIMEOUT_MS;
    // A socket that is not TCP (a Unix proxy socket) refuses these; that is harmless.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    return CURL_SOCKOPT_OK;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) noexcept {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // curl installs a key-logging callback when SSLKEYLOGFILE is set; the session keys must not leave the
    // process.
    SSL_CTX_set_keylog_callback(ctx, nullptr);
    if (SSL_CTX_get_security_level(ctx) < 2)
        SSL_CTX_set_security_level(ctx, 2);
    return CURLE_OK;
}

} // namespace

// ---- The client
// -------------------------------------------------------------------------------------------------

struct http_client::impl {
    easy_ptr easy;
    std::chrono::milliseconds timeout{};
    std::size_t max_body = CONTROLLER_MAX_BODY_BYTES;
    std::optional<proxy> https_proxy;
    no_proxy_list no_proxy;

    // The proxy for a request to `url`, if any. A plain-HTTP request carries the token in clear, so it never
    // goes through a proxy, whatever the environment says: any proxy (an https one too, which ends TLS
    // itself) would read the authorization header. Such requests are only made to this machine.
    const proxy* proxy_for(const parsed_url& url) const {
        if (url.scheme != "https" || !url.host || no_proxy.contains(*url.host))
            return nullptr;
        return https_proxy ? &*https_proxy : nullptr;
    }
};

http_client::http_client(std::unique_ptr<impl> impl) : m_impl(std::move(impl)) {}
http_client::http_client(http_client&&) noexcept = default;
http_client& http_client::operator=(http_client&&) noexcept = default;
http_client::~http_client() = default;

result<http_client> build_http_client(const client_options& options) {
    global_init();
    auto client = std::make_unique<http_client::impl>();
    client->timeout = options.timeout;
    client->max_body = options.max_body_bytes;

    // HTTPS_PROXY wins over ALL_PROXY; upper case wins over lower case. HTTP_PROXY is not read: plain-HTTP
    // requests never use a proxy (see proxy_for).
    client->https_proxy = read_proxy("HTTPS_PROXY", "https_proxy");
    if (!client->https_proxy)
        client->https_proxy = read_proxy("ALL_PROXY", "all_proxy");
    client->no_proxy = no_proxy_list::from_env();

    client->easy.reset(curl_easy_init());
    CURL* c = client->easy.get();
    if (!c)
        return make_error(BUILDER_ERROR);

    std::string_view roots = options.trusted_roots_pem ? std::string_view(*options.trusted_roots_pem)
                                                       : detail::builtin_roots_pem();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};

    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(c, option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTPGET, 1L);
    // Each call has its own connections and its own name lookups; nothing carries over to the next call.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    set(CURLOPT_MAXAGE_CONN, IDLE_CONNECTION_MAX_S);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, TCP_KEEPALIVE_IDLE_S);
    set(CURLOPT_TCP_KEEPINTVL, TCP_KEEPALIVE_INTERVAL_S);
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket);
    // TLS: 1.2 or 1.3, chain and name verified against the roots given here only. Clearing the file and
    // directory options keeps curl from falling back to the system store.
    for (auto [version, verify_peer, verify_host, cainfo, capath, ca_blob] :
         {std::tuple{CURLOPT_SSLVERSION, CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST, CURLOPT_CAINFO,
                     CURLOPT_CAPATH, CURLOPT_CAINFO_BLOB},
          std::tuple{CURLOPT_PROXY_SSLVERSION, CURLOPT_PROXY_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYHOST,
                     CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH, CURLOPT_PROXY_CAINFO_BLOB}}) {
        set(version,
            static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
        set(verify_peer, 1L);
        set(verify_host, 2L);
        set(cainfo, static_cast<char*>(nullptr));
        set(capath, static_cast<char*>(nullptr));
        set(ca_blob, &blob);
    }
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    if (!ok)
        return make_error(BUILDER_ERROR);
    return http_client(std::move(client));
}

// ---- The request procedure
// ------------------------------------------------------------------------------------

namespace {

// The outcome of one request: a 2xx body, or the failure text.
struct hop_outcome {
    enum class kind { body, redirect, failed } what;
    std::string body;
    parsed_url next;
    std::optional<error> failure;
};

// Sends one GET for `url` and waits for the final head (and for a 2xx, the whole body).
asio::awaitable<hop_outcome> send_one(http_client::impl& client, const parsed_url& url,
                                      bool send_authorization, const std::string& token,
                                      std::chrono::steady_clock::time_point deadline,
                                      int redirects_followed) {
    auto failed = [](error e) { return hop_outcome{hop_outcome::kind::failed, {}, {}, std::move(e)}; };

    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        co_return failed(request_failed(for_url(SEND_ERROR, url)));

    // Over plain HTTP the token may only travel to this machine, and straight there: proxy_for never names
    // a proxy for it. This holds for every hop, so a redirect to plain HTTP is sent directly too.
    const bool plain = url.scheme == "http";
    if (plain && !is_loopback_host(url.host))
        co_return failed(request_failed(for_url(BUILDER_ERROR, url)));
    const proxy* via = plain ? nullptr : client.proxy_for(url);

    // curl is given the URL without credentials and without fragment.
    parsed_url target = without_credentials(url);
    target.fragment.reset();
    std::string authority = *url.host + (url.port ? ":" + std::to_string(*url.port) : "");

    slist_ptr headers;
    auto append = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown) {
            headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    // Lower-case names, and nothing of ours beyond these. curl writes its own Host header with a capital
    // letter (even when given one), so its own is switched off with an empty "Host:" and ours is sent as a
    // custom header; an empty "Proxy-Connection:" likewise stops curl adding that one.
    bool built = append("Host:") && append("host: " + authority) && append("accept: */*") &&
                 (!send_authorization || append("authorization: Bearer " + token)) &&
                 append("Proxy-Connection:");
    slist_ptr proxy_headers(curl_slist_append(nullptr, "Proxy-Connection:"));
    if (!built || !proxy_headers)
        co_return failed(request_failed(BUILDER_ERROR));

    transfer t;
    t.easy = client.easy.get();
    t.max_body = client.max_body;
    t.deadline = deadline;
    CURL* c = t.easy;
    std::string href = target.href();
    bool ok = curl_easy_setopt(c, CURLOPT_URL, href.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROXYHEADER, proxy_headers.get()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROXY, via ? via->url.c_str() : "") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOPROXY, plain ? "*" : "") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
    if (!ok)
        co_return failed(request_failed(for_url(SEND_ERROR, url)));

    co_await run_transfer(t);

    // The header lists (and the token inside one) are released at the end of this hop; curl keeps no copy.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXYHEADER, nullptr);

    switch (t.refused) {
    case refusal::none:
        break;
    case refusal::body_too_large:
        co_return failed(request_failed(
            for_url("response body larger than " + std::to_string(t.max_body) + " bytes", url)));
    case refusal::out_of_memory:
        co_return failed(request_failed(for_url("out of memory reading the response", url)));
    }
    if (!t.head_done)
        co_return failed(request_failed(for_url(SEND_ERROR, url)));
    if (is_redirect_status(t.status) && t.location) {
        if (redirects_followed >= MAX_REDIRECTS)
            co_return failed(request_failed(for_url(REDIRECT_ERROR, url)));
        auto next = parse_url(*t.location, &url);
        if (!next || (next->scheme != "http" && next->scheme != "https") || !next->host ||
            next->host->empty())
            co_return failed(request_failed(for_url(REDIRECT_ERROR, url)));
        co_return hop_outcome{
            hop_outcome::kind::redirect, {}, without_credentials(std::move(*next)), std::nullopt};
    }
    if (t.status < 200 || t.status > 299)
        co_return failed(make_error("controller returned status " + std::to_string(t.status) + " " +
                                    std::string(reason_phrase(t.status))));
    if (t.code != CURLE_OK)
        co_return failed(decode_failed());
    co_return hop_outcome{hop_outcome::kind::body, std::move(t.body), {}, std::nullopt};
}

// Steps 3 to 7: join, parse, check the token, send with redirects, read the body.
asio::awaitable<result<std::string>> fetch_body(http_client& client, const std::string& base,
                                                std::string_view path, const std::string& token,
                                                std::chrono::steady_clock::time_point deadline) {
    auto url = parse_url(join_url(base, path));
    if (!url)
        co_return request_failed(BUILDER_ERROR);
    if (!url->host)
        co_return request_failed(for_url(BUILDER_ERROR, *url));
    if (!valid_header_value(token))
        co_return request_failed(BUILDER_ERROR);
    if ((url->scheme != "http" && url->scheme != "https") || url->host->empty())
        co_return request_failed(for_url(BUILDER_ERROR, *url));

    parsed_url current = without_credentials(std::move(*url));
    bool send_authorization = true;
    for (int redirects = 0;; ++redirects) {
        auto outcome =
            co_await send_one(client.get(), current, send_authorization, token, deadline, redirects);
        switch (outcome.what) {
        case hop_outcome::kind::failed:
            co_return std::move(*outcome.failure);
        case hop_outcome::kind::body:
            co_return std::move(outcome.body);
        case hop_outcome::kind::redirect:
            // Once the chain has left the first host or port the token stays behind, even if it comes back.
            if (outcome.next.host != current.host ||
                outcome.next.port_or_default() != current.port_or_default())
                send_authorization = false;
            current = std::move(outcome.next);
            break;
        }
    }
}

} // namespace

template <class Record>
asio::awaitable<result<Record>> controller_get(std::string session_token, std::string path,
                                               client_options options) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::string base = controller_base_url();
    auto client = build_http_client(options);
    if (!client)
        co_return make_error("http client: " + client.error().message);
    auto body = co_await fetch_body(*client, base, path, session_token, deadline);
    if (!body)
        co_return std::move(body).error();
    if constexpr (std::is_same_v<Record, Whoami>) {
        auto decoded = decode_whoami(*body);
        if (!decoded)
            co_return decode_failed();
        co_return std::move(*decoded);
    } else {
        auto decoded = decode_devices(*body);
        if (!decoded)
            co_return decode_failed();
        co_return std::move(*decoded);
    }
}

template asio::awaitable<result<Whoami>> controller_get<Whoami>(std::string, std::string, client_options);
template asio::awaitable<result<std::vector<Device>>>
    controller_get<std::vector<Device>>(std::string, std::string, client_options);

} // namespace velto::controller_api
