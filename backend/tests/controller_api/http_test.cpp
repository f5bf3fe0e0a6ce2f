#include "controller_api/controller_api.hpp"

#include "test_servers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velto::controller_api {
namespace {

namespace asio = boost::asio;
using test::http_response;
using test::redirect_response;
using test::reply;
using test::request_record;
using test::test_server;

const std::string WHOAMI_BODY =
    R"({"tenantId":"t-1","identityId":"i-1","role":"admin","email":"a@b.c","displayName":null})";
const std::string DEVICES_BODY =
    R"([{"id":"d1","name":"web","ssh_enabled":true},["d2","db",null,"online",1,0]])";
const std::string TOKEN = "eyJhbGciOi.payload.signature";

constexpr const char* ENVIRONMENT[] = {
    "VELTO_CONTROLLER_URL",
    "HTTP_PROXY",
    "http_proxy",
    "HTTPS_PROXY",
    "https_proxy",
    "ALL_PROXY",
    "all_proxy",
    "NO_PROXY",
    "no_proxy",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
};

// Every case starts and ends with none of the variables the client reads.
class ControllerHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : ENVIRONMENT)
            unsetenv(name);
    }
    void TearDown() override { SetUp(); }

    static void set_base(const std::string& base) { setenv("VELTO_CONTROLLER_URL", base.c_str(), 1); }

    // Options trusting the throwaway CA, with a limit short enough for tests that wait it out.
    static client_options test_ca(std::chrono::milliseconds limit = CONTROLLER_REQUEST_TIMEOUT) {
        client_options o;
        o.trusted_roots_pem = test::throwaway_pki().ca_pem;
        o.timeout = limit;
        return o;
    }
};

using test::run;

std::string whoami_failure(const std::string& token = TOKEN, client_options o = {}) {
    auto r = run(whoami(token, std::move(o)));
    EXPECT_FALSE(r) << "unexpected success";
    return r ? std::string("<success>") : r.error().message;
}

test::handler always(std::string bytes) {
    return [bytes](const request_record&) { return reply{bytes, false, std::nullopt}; };
}

// A port on which nothing listens.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(ControllerHttp, WhoamiSendsExactlyOneGetWithOurThreeHeaders) {
    test_server server(always(http_response(200, "OK", WHOAMI_BODY)));
    set_base(server.origin());
    auto r = run(whoami(TOKEN));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->tenantId, "t-1");
    EXPECT_EQ(r->email, "a@b.c");
    EXPECT_EQ(r->displayName, std::nullopt);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, "GET /api/whoami HTTP/1.1\r\n"
                                "host: 127.0.0.1:" +
                                    std::to_string(server.port()) +
                                    "\r\n"
                                    "accept: */*\r\n"
                                    "authorization: Bearer " +
                                    TOKEN +
                                    "\r\n"
                                    "\r\n");
}

TEST_F(ControllerHttp, ListDevicesOverTlsReadsTheBareArray) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server server(always(http_response(200, "OK", DEVICES_BODY)), {"127.0.0.1", ctx.get()});
    set_base(server.origin("localhost"));
    auto r = run(list_devices(TOKEN, test_ca()));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(
        to_json(*r),
        R"([{"id":"d1","name":"web","os":null,"observed_status":null,"ssh_enabled":true,"rdp_enabled":false},)"
        R"({"id":"d2","name":"db","os":null,"observed_status":"online","ssh_enabled":true,"rdp_enabled":false}])");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, "GET /api/devices HTTP/1.1\r\n"
                                "host: localhost:" +
                                    std::to_string(server.port()) +
                                    "\r\n"
                                    "accept: */*\r\n"
                                    "authorization: Bearer " +
                                    TOKEN +
                                    "\r\n"
                                    "\r\n");
    // HTTP/1.1 only: nothing else is offered during the handshake.
    EXPECT_EQ(server.offered_alpn(), std::vector<std::string>{"http/1.1"});
}

TEST_F(ControllerHttp, EveryCallOpensItsOwnConnection) {
    test_server server(always(http_response(200, "OK", WHOAMI_BODY, {"Connection: keep-alive"})));
    set_base(server.origin());
    ASSERT_TRUE(run(whoami(TOKEN)));
    ASSERT_TRUE(run(whoami(TOKEN)));
    EXPECT_EQ(server.connections(), 2u);
}

TEST_F(ControllerHttp, BaseUrlFormsGiveTheRequestPath) {
    test_server server(always(http_response(200, "OK", WHOAMI_BODY)));
    const struct {
        std::string suffix;
        std::string path;
    } cases[] = {
        {"", "/api/whoami"},
        {"/", "/api/whoami"},
        {"///", "/api/whoami"},
        {"/prefix", "/prefix/api/whoami"},
        {"/prefix//", "/prefix/api/whoami"},
        {"/a b/%7e/./x/../y", "/a%20b/%7e/y/api/whoami"},
    };
    for (const auto& c : cases) {
        set_base(server.origin() + c.suffix);
        auto r = run(whoami(TOKEN));
        ASSERT_TRUE(r) << c.suffix << ": " << r.error().message;
        EXPECT_EQ(server.requests().back().request_line(), "GET " + c.path + " HTTP/1.1") << c.suffix;
    }
    // Upper-case scheme and host, and the default port written out, normalise away.
    set_base("HTTP://LOCALHOST:" + std::to_string(server.port()));
    ASSERT_TRUE(run(whoami(TOKEN)));
    EXPECT_EQ(server.requests().back().header("host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(ControllerHttp, UnusableBaseUrlsFailBeforeAnythingIsSent) {
    test_server server(always(http_response(200, "OK", WHOAMI_BODY)));
    const std::string port = std::to_string(server.port());
    const struct {
        std::string base;
        std::string failure;
    } cases[] = {
        // Not a URL at all: no suffix.
        {"localhost", "request failed: builder error"},
        {"127.0.0.1:" + port, "request failed: builder error"},
        {"127.0.0.1", "request failed: builder error"},
        {"[::1]:" + port, "request failed: builder error"},
        {"http://exa mple.com", "request failed: builder error"},
        {"http://127.0.0.1:99999", "request failed: builder error"},
        // A URL, but not one with an http(s) host: the suffix shows it as parsed.
        {"localhost:" + port, "request failed: builder error for url (localhost:" + port + "/api/whoami)"},
        {"Controller.Example:8443/",
         "request failed: builder error for url (controller.example:8443/api/whoami)"},
        {"mailto:ops@example.com",
         "request failed: builder error for url (mailto:ops@example.com/api/whoami)"},
        {"ftp://127.0.0.1:" + port,
         "request failed: builder error for url (ftp://127.0.0.1:" + port + "/api/whoami)"},
        {"file:///tmp", "request failed: builder error for url (file:///tmp/api/whoami)"},
        // Plain HTTP carries the token in clear: only to this machine.
        {"http://192.0.2.1:" + port,
         "request failed: builder error for url (http://192.0.2.1:" + port + "/api/whoami)"},
        {"http://controller.example",
         "request failed: builder error for url (http://controller.example/api/whoami)"},
        {"http://localhost.", "request failed: builder error for url (http://localhost./api/whoami)"},
    };
    for (const auto& c : cases) {
        set_base(c.base);
        EXPECT_EQ(whoami_failure(), c.failure) << c.base;
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ControllerHttp, LoopbackHostsMayUsePlainHttp) {
    test_server v4(always(http_response(200, "OK", WHOAMI_BODY)));
    test_server other(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.2", nullptr});
    test_server v6(always(http_response(200, "OK", WHOAMI_BODY)), {"::1", nullptr});
    for (const auto& base : {v4.origin(), v4.origin("localhost"), other.origin(), v6.origin(),
                             "http://0x7f.0.0.1:" + std::to_string(v4.port())}) {
        set_base(base);
        auto r = run(whoami(TOKEN));
        EXPECT_TRUE(r) << base << ": " << (r ? "" : r.error().message);
    }
}

TEST_F(ControllerHttp, TokensThatCannotBeAHeaderValueAreRefusedUnsent) {
    test_server server(always(http_response(200, "OK", WHOAMI_BODY)));
    set_base(server.origin());
    for (std::string token : {std::string("abc\n"), std::string("a\r\nx-injected: 1"), std::string("a\0b", 3),
                              std::string("\x7f"), std::string("a\x1b[31m"), std::string("\n")}) {
        EXPECT_EQ(whoami_failure(token), "request failed: builder error");
    }
    EXPECT_EQ(server.connections(), 0u);

    // Tab, non-ASCII bytes and the empty token are valid header values and travel unchanged.
    for (std::string token : {std::string("a\tb"), std::string("t\xc3\xa9st"), std::string("")}) {
        auto r = run(whoami(token));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_NE(server.requests().back().head.find("\r\nauthorization: Bearer " + token + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(ControllerHttp, FailureTextsNeverContainTheToken) {
    const std::string secret = "sekret-token-value";
    test_server server([](const request_record& r) {
        if (r.request_line().find("/api/") != std::string::npos)
            return reply{redirect_response(302, "/moved/sekret-token-value-free"), false, std::nullopt};
        return reply{http_response(401, "Unauthorized", "sekret-token-value"), false, std::nullopt};
    });
    set_base(server.origin());
    auto text = whoami_failure(secret);
    EXPECT_EQ(text, "controller returned status 401 Unauthorized");
    set_base("localhost:1");
    EXPECT_EQ(whoami_failure(secret).find(secret), std::string::npos);
    set_base(server.origin());
    EXPECT_EQ(whoami_failure(secret + "\n").find(secret), std::string::npos);
}

TEST_F(ControllerHttp, CredentialsInTheBaseUrlAreNeitherSentNorShown) {
    test_server server(always(http_response(200, "OK", WHOAMI_BODY)));
    const std::string port = std::to_string(server.port());
    set_base("http://user:pa55word@127.0.0.1:" + port);
    ASSERT_TRUE(run(whoami(TOKEN)));
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(server.requests().back().head.find("pa55word"), std::string::npos);

    set_base("http://user:pa55word@127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_EQ(whoami_failure().find("pa55word"), std::string::npos);
    set_base("ftp://user:pa55word@127.0.0.1:" + port);
    EXPECT_EQ(whoami_failure(),
              "request failed: builder error for url (ftp://127.0.0.1:" + port + "/api/whoami)");
}

TEST_F(ControllerHttp, StatusesOutside2xxNameTheCodeAndItsPhraseWithoutReadingTheBody) {
    const struct {
        int status;
        std::string failure;
    } cases[] = {
        {401, "controller returned status 401 Unauthorized"},
        {403, "controller returned status 403 Forbidden"},
        {404, "controller returned status 404 Not Found"},
        {418, "controller returned status 418 I'm a teapot"},
        {500, "controller returned status 500 Internal Server Error"},
        {503, "controller returned status 503 Service Unavailable"},
        {599, "controller returned status 599 <unknown status code>"},
        {299 + 1, "controller returned status 300 Multiple Choices"},
        {304, "controller returned status 304 Not Modified"},
        {302, "controller returned status 302 Found"}, // a redirect without Location is an answer
        {203, ""},                                     // 2xx: success
    };
    for (const auto& c : cases) {
        // The head promises a body that never comes: reading it would run into the time limit.
        std::string head =
            "HTTP/1.1 " + std::to_string(c.status) + " Whatever\r\nContent-Length: 100000\r\n\r\n";
        test_server server([&](const request_record&) {
            return reply{c.status / 100 == 2 ? http_response(c.status, "X", WHOAMI_BODY) : head, true,
                         std::nullopt};
        });
        set_base(server.origin());
        auto r = run(whoami(TOKEN, test_ca(std::chrono::milliseconds(5000))));
        if (c.failure.empty())
            EXPECT_TRUE(r) << c.status;
        else
            EXPECT_EQ(r ? "<success>" : r.error().message, c.failure);
    }
}

TEST_F(ControllerHttp, BodiesThatAreNotTheRecordFailToDecode) {
    const struct {
        std::string response;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n"},
        {http_response(200, "OK", "")},
        {http_response(200, "OK", "   ")},
        {http_response(200, "OK", "not json")},
        {http_response(200, "OK", WHOAMI_BODY + "x")},
        {http_response(200, "OK", R"({"tenantId":"t","identityId":"i"})")},
        // Shorter than announced, then closed.
        {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n" + WHOAMI_BODY},
        // Broken chunked encoding.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n" + WHOAMI_BODY},
    };
    for (const auto& c : cases) {
        test_server server(always(c.response));
        set_base(server.origin());
        EXPECT_EQ(whoami_failure(), "decode response: error decoding response body")
            << c.response.substr(0, 40);
    }
}

TEST_F(ControllerHttp, ContentTypeAndTransferFramingDoNotMatter) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n"
                                "Connection: close\r\n\r\n" +
                                [] {
                                    std::string body;
                                    for (char c : WHOAMI_BODY) {
                                        body += "1\r\n";
                                        body += c;
                                        body += "\r\n";
                                    }
                                    return body + "0\r\n\r\n";
                                }();
    const std::string until_close = "HTTP/1.0 200 OK\r\n\r\n  " + WHOAMI_BODY + "\n";
    for (const auto& response : {chunked, until_close}) {
        test_server server(always(response));
        set_base(server.origin());
        auto r = run(whoami(TOKEN));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->role, "admin");
    }
}

TEST_F(ControllerHttp, TransportFailuresNameTheUrl) {
    const std::string port = std::to_string(closed_port());
    set_base("http://127.0.0.1:" + port + "/");
    EXPECT_EQ(whoami_failure(),
              "request failed: error sending request for url (http://127.0.0.1:" + port + "/api/whoami)");

    // A server that closes without answering.
    test_server rude(always(""));
    set_base(rude.origin());
    EXPECT_EQ(whoami_failure(),
              "request failed: error sending request for url (" + rude.origin() + "/api/whoami)");

    // An answer that is not HTTP.
    test_server garbage(always("SSH-2.0-OpenSSH\r\n\r\n"));
    set_base(garbage.origin());
    EXPECT_EQ(whoami_failure(),
              "request failed: error sending request for url (" + garbage.origin() + "/api/whoami)");
}

TEST_F(ControllerHttp, ASilentControllerFailsAfterTheLimitWithTheUrl) {
    test_server server([](const request_record&) { return reply{"", true, std::nullopt}; });
    set_base(server.origin() + "//");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(whoami_failure(TOKEN, test_ca(std::chrono::milliseconds(400))),
              "request failed: error sending request for url (" + server.origin() + "/api/whoami)");
    // Timers may round a little; what matters is that the call waited for the limit, not that it failed at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));
}

TEST_F(ControllerHttp, TheLimitRunningOutDuringTheBodyIsADecodeFailure) {
    test_server server([](const request_record&) {
        return reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"tenantId\":", true, std::nullopt};
    });
    set_base(server.origin());
    EXPECT_EQ(whoami_failure(TOKEN, test_ca(std::chrono::milliseconds(400))),
              "decode response: error decoding response body");
}

TEST_F(ControllerHttp, TheLimitCoversTheWholeRedirectChain) {
    // Every hop answers at once, but the chain never ends before the limit... because the last hop is silent.
    test_server server([](const request_record& r) {
        if (r.request_line().starts_with("GET /api/"))
            return reply{redirect_response(307, "/silent"), false, std::nullopt};
        return reply{"", true, std::nullopt};
    });
    set_base(server.origin());
    EXPECT_EQ(whoami_failure(TOKEN, test_ca(std::chrono::milliseconds(400))),
              "request failed: error sending request for url (" + server.origin() + "/silent)");
}

// Two calls waiting on a silent Controller must leave the caller's only thread free for other work.
TEST_F(ControllerHttp, WaitingCallsDoNotHoldTheCallersThread) {
    test_server server([](const request_record&) { return reply{"", true, std::nullopt}; });
    set_base(server.origin());
    asio::io_context io; // one thread: the test's own
    std::vector<std::string> order;
    std::vector<std::string> failures;
    auto call = [&](std::string name) -> asio::awaitable<void> {
        auto r = co_await whoami(TOKEN, test_ca(std::chrono::milliseconds(1500)));
        failures.push_back(r ? "<success>" : r.error().message);
        order.push_back(name);
    };
    auto tick = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        order.push_back("tick");
    };
    auto rethrow = [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
    };
    asio::co_spawn(io, call("first"), rethrow);
    asio::co_spawn(io, call("second"), rethrow);
    asio::co_spawn(io, tick(), rethrow);
    io.run();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "tick");
    for (const auto& f : failures)
        EXPECT_EQ(f, "request failed: error sending request for url (" + server.origin() + "/api/whoami)");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ControllerHttp, TlsAccepts1_2And1_3Only) {
    for (auto [versions, succeeds] :
         {std::pair{test::tls_versions::only_1_2, true}, std::pair{test::tls_versions::only_1_3, true},
          std::pair{test::tls_versions::legacy_1_1, false}}) {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(versions),
                                                              SSL_CTX_free);
        test_server server(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
        set_base(server.origin());
        auto r = run(whoami(TOKEN, test_ca()));
        if (succeeds)
            EXPECT_TRUE(r) << r.error().message;
        else
            EXPECT_EQ(r ? "<success>" : r.error().message,
                      "request failed: error sending request for url (" + server.origin() + "/api/whoami)");
    }
}

TEST_F(ControllerHttp, TlsTrustsOnlyTheGivenRootsNeverTheEnvironment) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server server(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
    set_base(server.origin());
    const auto& pki = test::throwaway_pki();
    // Pointing the usual variables at the throwaway CA changes nothing: the built-in roots alone decide.
    setenv("SSL_CERT_FILE", (pki.dir + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", pki.dir.c_str(), 1);
    setenv("CURL_CA_BUNDLE", (pki.dir + "/ca.pem").c_str(), 1);
    EXPECT_EQ(whoami_failure(),
              "request failed: error sending request for url (" + server.origin() + "/api/whoami)");
    EXPECT_EQ(server.requests().size(), 0u);

    // With the CA given, the same server is fine, and the name must match the certificate.
    EXPECT_TRUE(run(whoami(TOKEN, test_ca())));
    test_server wrong_name(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.3", ctx.get()});
    set_base(wrong_name.origin());
    EXPECT_EQ(whoami_failure(TOKEN, test_ca()),
              "request failed: error sending request for url (" + wrong_name.origin() + "/api/whoami)");
}

TEST_F(ControllerHttp, TlsSessionKeysAreNotWrittenToSslkeylogfile) {
    // Effective when this case runs in a process of its own (as the test runner does): the TLS library is
    // initialised by the first call below, with the variable set.
    char path_template[] = "/tmp/velto-keylog-XXXXXX";
    int fd = ::mkstemp(path_template);
    ASSERT_GE(fd, 0);
    ::close(fd);
    setenv("SSLKEYLOGFILE", path_template, 1);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server server(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
    set_base(server.origin());
    EXPECT_TRUE(run(whoami(TOKEN, test_ca())));
    std::ifstream log(path_template);
    std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "");
    unsetenv("SSLKEYLOGFILE");
    ::unlink(path_template);
}

TEST_F(ControllerHttp, TlsSettingsAreNotTakenFromOpensslConf) {
    // Effective when this case runs in a process of its own, as the test runner does: the configuration below
    // would make every TLS handshake in the process impossible if the TLS library read it.
    char path_template[] = "/tmp/velto-openssl-conf-XXXXXX";
    int fd = ::mkstemp(path_template);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path_template)
        << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
           "[tls]\nMinProtocol = TLSv1.3\nMaxProtocol = TLSv1.2\nCipherString = eNULL\n";
    setenv("OPENSSL_CONF", path_template, 1);
    // The client initialises the TLS library first, as it does in the application.
    ASSERT_TRUE(build_http_client());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server server(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
    set_base(server.origin());
    auto r = run(whoami(TOKEN, test_ca()));
    EXPECT_TRUE(r) << r.error().message;
    unsetenv("OPENSSL_CONF");
    ::unlink(path_template);
}

// ---- Redirects
// ------------------------------------------------------------------------------------------------

reply answer(std::string bytes) {
    return reply{std::move(bytes), false, std::nullopt};
}

TEST_F(ControllerHttp, SameOriginRedirectsKeepTheTokenAndResolveRelativeLocations) {
    test_server server([](const request_record& r) {
        auto line = r.request_line();
        if (line == "GET /base/api/whoami HTTP/1.1")
            return answer(redirect_response(301, "../../v2/whoami?x=1#frag"));
        if (line == "GET /v2/whoami?x=1 HTTP/1.1")
            return answer(redirect_response(303, "//127.0.0.1:" + std::to_string(r.local_port) + "/final"));
        if (line == "GET /final HTTP/1.1")
            return answer(http_response(200, "OK", WHOAMI_BODY));
        return answer(http_response(404, "Not Found", ""));
    });
    set_base(server.origin() + "/base/");
    auto r = run(whoami(TOKEN));
    ASSERT_TRUE(r) << r.error().message;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& q : requests) {
        EXPECT_EQ(q.header("authorization"), "Bearer " + TOKEN) << q.request_line();
        EXPECT_EQ(q.header_names(), (std::vector<std::string>{"host", "accept", "authorization"}));
    }
}

TEST_F(ControllerHttp, LeavingTheHostOrPortDropsTheTokenForGood) {
    // 127.0.0.1:A -> 127.0.0.2:B -> back to 127.0.0.1:A -> localhost:A -> 127.0.0.1:D (other port) -> answer.
    std::atomic<std::uint16_t> port_a{0}, port_b{0}, port_d{0};
    auto to = [](std::string host, const std::atomic<std::uint16_t>& port, std::string path) {
        return "http://" + host + ":" + std::to_string(port.load()) + path;
    };
    test_server a([&](const request_record& r) {
        auto line = r.request_line();
        if (line == "GET /api/whoami HTTP/1.1")
            return answer(redirect_response(302, to("127.0.0.2", port_b, "/away")));
        if (line == "GET /back HTTP/1.1")
            return answer(redirect_response(307, to("localhost", port_a, "/by-name")));
        if (line == "GET /by-name HTTP/1.1")
            return answer(redirect_response(308, to("127.0.0.1", port_d, "/other-port")));
        return answer(http_response(404, "Not Found", ""));
    });
    test_server b(
        [&](const request_record&) {
            return answer(redirect_response(301, to("127.0.0.1", port_a, "/back")));
        },
        {"127.0.0.2", nullptr});
    test_server d(always(http_response(200, "OK", WHOAMI_BODY)));
    port_a = a.port();
    port_b = b.port();
    port_d = d.port();

    set_base(a.origin());
    auto r = run(whoami(TOKEN));
    ASSERT_TRUE(r) << r.error().message;

    auto at_a = a.requests();
    ASSERT_EQ(at_a.size(), 3u);
    EXPECT_EQ(at_a[0].header("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(at_a[1].request_line(), "GET /back HTTP/1.1");
    EXPECT_EQ(at_a[1].header("authorization"), std::nullopt) << "the token came back with the chain";
    EXPECT_EQ(at_a[2].header("host"), "localhost:" + std::to_string(a.port()));
    EXPECT_EQ(at_a[2].header("authorization"), std::nullopt);
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(b.requests()[0].header("authorization"), std::nullopt);
    EXPECT_EQ(b.requests()[0].header_names(), (std::vector<std::string>{"host", "accept"}));
    ASSERT_EQ(d.requests().size(), 1u);
    EXPECT_EQ(d.requests()[0].header("authorization"), std::nullopt);
}

TEST_F(ControllerHttp, AChangeOfPortAloneDropsTheToken) {
    std::atomic<std::uint16_t> port_b{0};
    test_server a([&](const request_record&) {
        return answer(redirect_response(302, "http://127.0.0.1:" + std::to_string(port_b.load()) + "/x"));
    });
    test_server b(always(http_response(200, "OK", WHOAMI_BODY)));
    port_b = b.port();
    set_base(a.origin());
    ASSERT_TRUE(run(whoami(TOKEN)));
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(b.requests()[0].header("authorization"), std::nullopt);
}

TEST_F(ControllerHttp, TenRedirectsAreFollowedAndTheEleventhFails) {
    for (int chain : {10, 11}) {
        test_server server([chain](const request_record& r) {
            // "GET /rN HTTP/1.1" -> N; the first request is /api/whoami (N = 0).
            auto line = r.request_line();
            int n = line.starts_with("GET /r") ? std::stoi(line.substr(6)) : 0;
            if (n < chain)
                return answer(redirect_response(302, "/r" + std::to_string(n + 1)));
            return answer(http_response(200, "OK", WHOAMI_BODY));
        });
        set_base(server.origin());
        auto r = run(whoami(TOKEN));
        if (chain == 10) {
            EXPECT_TRUE(r) << r.error().message;
            EXPECT_EQ(server.requests().size(), 11u);
        } else {
            EXPECT_EQ(r ? "<success>" : r.error().message,
                      "request failed: error following redirect for url (" + server.origin() + "/r10)");
            EXPECT_EQ(server.requests().size(), 11u);
        }
    }
}

TEST_F(ControllerHttp, RedirectsThatCannotBeFollowed) {
    const struct {
        std::string location;
        std::string failure; // {origin} is the server's origin
    } cases[] = {
        {"ftp://127.0.0.1/x", "request failed: error following redirect for url ({origin}/api/whoami)"},
        {"file:///etc/passwd", "request failed: error following redirect for url ({origin}/api/whoami)"},
        {"mailto:a@b", "request failed: error following redirect for url ({origin}/api/whoami)"},
        {"http://", "request failed: error following redirect for url ({origin}/api/whoami)"},
        {"http://exa mple/", "request failed: error following redirect for url ({origin}/api/whoami)"},
        {"http://h\xff/", "request failed: error following redirect for url ({origin}/api/whoami)"},
        // Plain HTTP away from this machine would carry the token in clear.
        {"http://192.0.2.7/x", "request failed: builder error for url (http://192.0.2.7/x)"},
        {"http://controller.example:8080/x",
         "request failed: builder error for url (http://controller.example:8080/x)"},
    };
    for (const auto& c : cases) {
        test_server server(always(redirect_response(302, c.location)));
        set_base(server.origin());
        std::string expected = c.failure;
        if (auto at = expected.find("{origin}"); at != std::string::npos)
            expected.replace(at, 8, server.origin());
        EXPECT_EQ(whoami_failure(), expected) << c.location;
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(ControllerHttp, AnHttpsControllerMayNotRedirectToPlainHttpElsewhereButToLoopback) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server plain(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.2", nullptr});
    test_server secure(always(redirect_response(302, plain.origin() + "/plain")), {"127.0.0.1", ctx.get()});
    set_base(secure.origin());
    ASSERT_TRUE(run(whoami(TOKEN, test_ca())));
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].header("authorization"), std::nullopt);
}

// ---- Proxies
// ----------------------------------------------------------------------------------------------------

// A forward proxy that answers plain requests itself (role "via-proxy") and relays CONNECT tunnels to
// `tunnel`.
test::handler proxy_handler(std::uint16_t tunnel = 0) {
    return [tunnel](const request_record& r) {
        if (r.request_line().starts_with("CONNECT "))
            return reply{"", false, tunnel};
        return answer(http_response(200, "OK", R"({"tenantId":"t","identityId":"i","role":"via-proxy"})"));
    };
}

TEST_F(ControllerHttp, HttpsRequestsGoThroughTheProxyTheEnvironmentNames) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server target(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
    test_server upper(proxy_handler(target.port()));
    test_server lower(proxy_handler(target.port()));
    test_server all(proxy_handler(target.port()));
    const struct {
        std::vector<std::pair<const char*, std::string>> env;
        test_server* expected; // nullptr: direct
    } cases[] = {
        {{{"HTTPS_PROXY", upper.origin()}}, &upper},
        {{{"https_proxy", lower.origin()}}, &lower},
        {{{"HTTPS_PROXY", upper.origin()}, {"https_proxy", lower.origin()}}, &upper},
        {{{"ALL_PROXY", all.origin()}}, &all},
        {{{"all_proxy", all.origin()}}, &all},
        {{{"ALL_PROXY", all.origin()}, {"https_proxy", lower.origin()}}, &lower},
        {{{"HTTP_PROXY", upper.origin()}}, nullptr},
        {{{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(upper.port())}}, &upper}, // no scheme: an HTTP proxy
        {{{"HTTPS_PROXY", ""}, {"https_proxy", lower.origin()}}, &lower},
        {{{"HTTPS_PROXY", "::not a proxy::"}}, nullptr},
        {{{"HTTPS_PROXY", upper.origin()}, {"NO_PROXY", "127.0.0.1"}}, nullptr},
        {{{"HTTPS_PROXY", upper.origin()}, {"no_proxy", "127.0.0.0/8"}}, nullptr},
        {{{"HTTPS_PROXY", upper.origin()}, {"NO_PROXY", "example.com, *"}}, nullptr},
        {{{"HTTPS_PROXY", upper.origin()}, {"NO_PROXY", "127.0.0.3,10.0.0.0/8"}}, &upper},
        {{{"HTTPS_PROXY", upper.origin()}, {"NO_PROXY", ""}, {"no_proxy", "*"}}, &upper},
    };
    const std::string authority = "127.0.0.1:" + std::to_string(target.port());
    for (const auto& c : cases) {
        SetUp();
        std::string description;
        for (const auto& [name, value] : c.env) {
            setenv(name, value.c_str(), 1);
            description += std::string(name) + "=" + value + " ";
        }
        set_base(target.origin());
        std::size_t before_target = target.requests().size();
        std::vector<std::size_t> before;
        for (auto* p : {&upper, &lower, &all})
            before.push_back(p->requests().size());

        auto r = run(whoami(TOKEN, test_ca()));
        ASSERT_TRUE(r) << description << r.error().message;
        // The request itself always reaches the Controller, through the tunnel or not.
        ASSERT_EQ(target.requests().size(), before_target + 1) << description;
        EXPECT_EQ(target.requests().back().header("authorization"), "Bearer " + TOKEN) << description;
        int i = 0;
        for (auto* p : {&upper, &lower, &all}) {
            EXPECT_EQ(p->requests().size(), before[static_cast<std::size_t>(i)] + (p == c.expected ? 1 : 0))
                << description;
            ++i;
        }
        // The proxy sees only where the tunnel goes, never the token.
        if (c.expected) {
            EXPECT_EQ(c.expected->requests().back().head,
                      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")
                << description;
        }
    }
}

TEST_F(ControllerHttp, NoProxyNamesMatchWholeLabelsWithoutRegardToCase) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server target(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
    test_server proxy(proxy_handler(target.port()));
    const struct {
        std::string no_proxy;
        bool direct;
    } cases[] = {
        {"localhost", true},
        {".localhost", true},
        {"LocalHost", true},
        {" other.example , localhost ", true},
        {"calhost", false},
        {"host", false},
        {"localhost.example", false},
        {"127.0.0.1", false},
        {"::1", false},
        {"example.com", false},
        {",,", false},
    };
    for (const auto& c : cases) {
        SetUp();
        setenv("HTTPS_PROXY", proxy.origin().c_str(), 1);
        setenv("NO_PROXY", c.no_proxy.c_str(), 1);
        set_base(target.origin("localhost"));
        const std::size_t before = proxy.requests().size();
        auto r = run(whoami(TOKEN, test_ca()));
        ASSERT_TRUE(r) << c.no_proxy << ": " << r.error().message;
        EXPECT_EQ(proxy.requests().size(), before + (c.direct ? 0 : 1)) << "NO_PROXY=" << c.no_proxy;
    }
}

TEST_F(ControllerHttp, HttpsRequestsTunnelThroughTheHttpsProxy) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server target(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
    test_server proxy(proxy_handler(target.port()));
    test_server unused(proxy_handler(target.port()));
    setenv("HTTPS_PROXY", proxy.origin().c_str(), 1);
    setenv("HTTP_PROXY", unused.origin().c_str(), 1);
    set_base(target.origin("localhost"));
    auto r = run(whoami(TOKEN, test_ca()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->role, "admin");
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string authority = "localhost:" + std::to_string(target.port());
    EXPECT_EQ(proxy.requests()[0].head,
              "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].header("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(unused.requests().size(), 0u);
}

// A plain-HTTP request carries the token in clear: any proxy on the way, an https one included (it ends TLS
// itself), would read it. So it is always sent straight to the loopback Controller, whatever proxy the
// environment names, and so is a redirect hop to plain HTTP.
TEST_F(ControllerHttp, PlainHttpIsSentDirectlyNeverThroughAnyProxy) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server target(always(http_response(200, "OK", WHOAMI_BODY)));
    test_server plain_proxy(proxy_handler());
    test_server tls_proxy(proxy_handler(), {"127.0.0.1", ctx.get()});
    const std::string proxies[] = {plain_proxy.origin(), tls_proxy.origin("localhost"),
                                   "127.0.0.1:" + std::to_string(plain_proxy.port()), "http://192.0.2.1:3128",
                                   "https://192.0.2.1:3128"};
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        for (const auto& proxy : proxies) {
            SetUp();
            setenv(name, proxy.c_str(), 1);
            set_base(target.origin());
            const std::size_t before = target.requests().size();
            auto r = run(whoami(TOKEN, test_ca()));
            ASSERT_TRUE(r) << name << "=" << proxy << ": " << r.error().message;
            EXPECT_EQ(r->role, "admin") << name << "=" << proxy;
            ASSERT_EQ(target.requests().size(), before + 1) << name << "=" << proxy;
            EXPECT_EQ(target.requests().back().header("authorization"), "Bearer " + TOKEN);
        }
    }
    EXPECT_EQ(plain_proxy.connections(), 0u);
    EXPECT_EQ(tls_proxy.connections(), 0u);

    // An https Controller redirecting to plain HTTP on loopback: the https hop may use the proxy (a tunnel),
    // the plain hop never does.
    test_server secure(always(redirect_response(302, target.origin() + "/plain")), {"127.0.0.1", ctx.get()});
    test_server tunnel(proxy_handler(secure.port()));
    for (const auto& [name, proxy, tunnelled] :
         {std::tuple{"ALL_PROXY", tunnel.origin(), true}, std::tuple{"all_proxy", tunnel.origin(), true},
          std::tuple{"HTTP_PROXY", tls_proxy.origin("localhost"), false},
          std::tuple{"HTTP_PROXY", plain_proxy.origin(), false}}) {
        SetUp();
        setenv(name, proxy.c_str(), 1);
        set_base(secure.origin("localhost"));
        const std::size_t before = target.requests().size();
        const std::size_t tunnels = tunnel.requests().size();
        auto r = run(whoami(TOKEN, test_ca()));
        ASSERT_TRUE(r) << name << "=" << proxy << ": " << r.error().message;
        EXPECT_EQ(r->role, "admin") << name << "=" << proxy;
        ASSERT_EQ(target.requests().size(), before + 1) << name << "=" << proxy;
        EXPECT_EQ(target.requests().back().request_line(), "GET /plain HTTP/1.1");
        ASSERT_EQ(tunnel.requests().size(), tunnels + (tunnelled ? 1 : 0)) << name << "=" << proxy;
        if (tunnelled) {
            EXPECT_TRUE(tunnel.requests().back().request_line().starts_with("CONNECT "));
        }
    }
    EXPECT_EQ(plain_proxy.connections(), 0u);
    EXPECT_EQ(tls_proxy.connections(), 0u);
}

TEST_F(ControllerHttp, AnUnreachableProxyIsASendingFailure) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server target(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
    set_base(target.origin());
    EXPECT_EQ(whoami_failure(TOKEN, test_ca()),
              "request failed: error sending request for url (" + target.origin() + "/api/whoami)");
    EXPECT_EQ(target.connections(), 0u);
}

TEST_F(ControllerHttp, TheEnvironmentIsReadAgainOnEveryCall) {
    test_server first(always(http_response(200, "OK", WHOAMI_BODY)));
    test_server second(always(http_response(401, "Unauthorized", "")));
    set_base(first.origin());
    EXPECT_TRUE(run(whoami(TOKEN)));
    set_base(second.origin());
    EXPECT_EQ(whoami_failure(), "controller returned status 401 Unauthorized");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(test::make_server_context(), SSL_CTX_free);
    test_server third(always(http_response(200, "OK", WHOAMI_BODY)), {"127.0.0.1", ctx.get()});
    test_server proxy(proxy_handler(third.port()));
    set_base(third.origin());
    setenv("https_proxy", proxy.origin().c_str(), 1);
    EXPECT_TRUE(run(whoami(TOKEN, test_ca())));
    EXPECT_EQ(proxy.requests().size(), 1u);
}

} // namespace
} // namespace velto::controller_api
