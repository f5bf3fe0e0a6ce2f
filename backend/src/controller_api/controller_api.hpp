#pragma once

// The Controller client: where the Controller is, how one authorised GET is made and checked, and the two
// calls
// (`whoami`, `list_devices`) with their records. This is the only module that talks HTTP; curl stays in its
// .cpp.
//
// Every call is independent: it reads the environment again, builds its own client, makes one request
// (following redirects) and drops everything. Failures are the four texts "http client: {}", "request failed:
// {}", "controller returned status {}" and "decode response: {}"; the session token never appears in any of
// them.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::controller_api {

// The production Controller's origin, fixed when the application is built (VELTO_DEFAULT_CONTROLLER_URL in
// the build's cache). Any thread.
std::string_view default_controller_url();

// The one time limit of a Controller request: name resolution through the last byte of the body, redirects
// included.
inline constexpr std::chrono::milliseconds CONTROLLER_REQUEST_TIMEOUT{20000};

// The largest response body a Controller call reads (32 MiB). A device record takes a few hundred bytes, so
// this is far above any real answer; it bounds what a faulty or hostile Controller can make the application
// hold. A larger body is refused with "request failed: response body larger than 33554432 bytes for url
// (...)" as soon as its length is known or the bytes received pass the cap, and what was gathered is freed.
inline constexpr std::size_t CONTROLLER_MAX_BODY_BYTES = std::size_t{32} << 20;

inline constexpr std::string_view WHOAMI_PATH = "/api/whoami";
inline constexpr std::string_view DEVICES_PATH = "/api/devices";

// The identity behind a session token. JSON keys are the field names, in this order.
struct Whoami {
    std::string tenantId;
    std::string identityId;
    std::string role;
    std::optional<std::string> email;
    std::optional<std::string> displayName;

    bool operator==(const Whoami&) const = default;
};

// One device the user may reach. JSON keys are the field names, in this order.
struct Device {
    std::string id;
    std::string name;
    std::optional<std::string> os;
    std::optional<std::string> observed_status;
    bool ssh_enabled = false;
    bool rdp_enabled = false;

    bool operator==(const Device&) const = default;
};

// `VELTO_CONTROLLER_URL` when it is set, valid UTF-8 and not empty (exactly as it stands); otherwise
// default_controller_url(). Reads the environment on every call. Any thread.
std::string controller_base_url();

// The base with every trailing '/' removed, one '/', then the path with every leading '/' removed. Pure text;
// parsing happens when the request is made.
std::string join_url(std::string_view base, std::string_view path);

// Settings a test may replace; production calls use the defaults.
struct client_options {
    // PEM certificates to trust instead of the built-in roots (tests pass a throwaway CA).
    std::optional<std::string> trusted_roots_pem;
    // Covers the whole exchange, as CONTROLLER_REQUEST_TIMEOUT does.
    std::chrono::milliseconds timeout = CONTROLLER_REQUEST_TIMEOUT;
    // The body cap, as CONTROLLER_MAX_BODY_BYTES.
    std::size_t max_body_bytes = CONTROLLER_MAX_BODY_BYTES;
};

// A configured HTTP client for one call: settings, trusted roots and the proxy environment as read when it
// was built. Move-only; holds no connection until a request is made.
class http_client {
  public:
    struct impl; // defined where curl is
    explicit http_client(std::unique_ptr<impl> impl);
    http_client(http_client&&) noexcept;
    http_client& operator=(http_client&&) noexcept;
    ~http_client();

    impl& get() { return *m_impl; }

  private:
    std::unique_ptr<impl> m_impl;
};

// Builds the client of one call. Fails with the client's description ("builder error"). Any thread.
result<http_client> build_http_client(const client_options& options = {});

// The request procedure: base URL, client, join, one GET (redirects followed), status check, body read whole
// and decoded as Record. Record is Whoami or std::vector<Device>. Fails with one of the four texts. The
// transfer runs off the caller's executor, so the caller's threads stay free while it waits.
template <class Record>
boost::asio::awaitable<result<Record>> controller_get(std::string session_token, std::string path,
                                                      client_options options = {});

extern template boost::asio::awaitable<result<Whoami>> controller_get<Whoami>(std::string, std::string,
                                                                              client_options);
extern template boost::asio::awaitable<result<std::vector<Device>>>
    controller_get<std::vector<Device>>(std::string, std::string, client_options);

// The commands' work: GET "/api/whoami" and GET "/api/devices" with the token as a bearer credential.
boost::asio::awaitable<result<Whoami>> whoami(std::string sessionJwt);
boost::asio::awaitable<result<std::vector<Device>>> list_devices(std::string sessionJwt);
boost::asio::awaitable<result<Whoami>> whoami(std::string sessionJwt, client_options options);
boost::asio::awaitable<result<std::vector<Device>>> list_devices(std::string sessionJwt,
                                                                 client_options options);

// The JSON the page receives: every key of the record in declared order, absent texts as null. Compact.
std::string to_json(const Whoami& whoami);
std::string to_json(const Device& device);
std::string to_json(const std::vector<Device>& devices);

// Body decoding by the records' reading rules (object or array form, loose flags, unknown keys skipped,
// duplicate keys refused). Fails with "error decoding response body".
result<Whoami> decode_whoami(std::string_view body);
result<std::vector<Device>> decode_devices(std::string_view body);

// The same decoding with the reader's own fault text kept ("missing field `id` at line 1 column 9"), which
// the two above replace; for the reader's tests and the fuzzers.
result<Whoami> read_whoami_body(std::string_view body);
result<std::vector<Device>> read_devices_body(std::string_view body);

// A URL parsed by the WHATWG URL Standard: the request URL and redirect targets go through it, and its
// serialisation is the "for url (...)" text. Exposed for tests and fuzzing.
struct parsed_url {
    std::string scheme;                  // lower case, without ':'
    std::string username;                // percent-encoded
    std::string password;                // percent-encoded
    std::optional<std::string> host;     // serialised: domain (ASCII), dotted IPv4, or "[...]" IPv6
    std::optional<std::uint16_t> port;   // absent when it is the scheme's default
    std::string path;                    // serialised path ("/a/b", or the opaque path)
    std::optional<std::string> query;    // without '?'
    std::optional<std::string> fragment; // without '#'

    // The URL's serialisation (href).
    std::string href() const;
    // The port, or the scheme's default port (80, 443, 21, 80/443 for ws/wss); absent for other schemes.
    std::optional<std::uint16_t> port_or_default() const;
    bool is_special() const;
};

// Parses `input`, relative to `base` when one is given. Fails (without detail) when the Standard says
// failure.
result<parsed_url> parse_url(std::string_view input, const parsed_url* base = nullptr);

} // namespace velto::controller_api
