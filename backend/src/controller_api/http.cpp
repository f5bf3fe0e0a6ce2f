// The HTTP side of a Controller call: the client's settings, one GET with our own redirect handling, and the
// translation of every curl outcome into the four failure texts.
//
// The proxy environment is read in http_proxy.cpp; transfers run on the engine of http_transfer.cpp.
//
// Redirects are followed here rather than by curl: curl decides whether to keep the authorization header by
// comparing with the first URL of the chain, so a chain that leaves a host and comes back would get the token
// again; here it is dropped for good at the first change of host or port. Every hop's URL is parsed by the
// WHATWG rules (url.cpp) and handed to curl in its normalised form.

#include "common/utf8.hpp"
#include "controller_api/controller_api.hpp"
#include "controller_api/detail.hpp"
#include "controller_api/http_detail.hpp"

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
using namespace http_detail;

// Adopts the handle: the deleter frees it.
using easy_ptr = std::unique_ptr<CURL, decltype([](CURL* c) { curl_easy_cleanup(c); })>;
using slist_ptr = std::unique_ptr<curl_slist, decltype([](curl_slist* l) { curl_slist_free_all(l); })>;

constexpr int MAX_REDIRECTS = 10;
constexpr long TCP_KEEPALIVE_IDLE_S = 15;
constexpr long TCP_KEEPALIVE_INTERVAL_S = 15;
constexpr long IDLE_CONNECTION_MAX_S = 90;

const std::string BUILDER_ERROR = "builder error";
const std::string SEND_ERROR = "error sending request";
const std::string REDIRECT_ERROR = "error following redirect";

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
    return make_error("decode response: " + detail::BODY_ERROR);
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

// Everything of one Controller call after the client is built: the path joined to the base and parsed, the
// token checked for a header, the GET sent with its redirects followed, and the body read.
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
