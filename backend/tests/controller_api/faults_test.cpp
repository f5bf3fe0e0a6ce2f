#include "controller_api/controller_api.hpp"

#include "test_servers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A Controller that misbehaves at the transport level: resets, truncates, trickles, floods. Every call must
// end with one of the client's failure texts (or succeed), within its time limit, and leave nothing behind.

namespace velto::controller_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string TOKEN = "fault-token.payload.signature";
const std::string WHOAMI_BODY = R"({"tenantId":"t-1","identityId":"i-1","role":"admin"})";
const std::string SEND_FAILURE_PREFIX = "request failed: error sending request for url (";
const std::string DECODE_FAILURE = "decode response: error decoding response body";

// Writes all of `bytes`; false once the peer is gone or the server is stopping.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        long n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes with a reset (RST) instead of an orderly end of stream.
void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// A loopback HTTP server that reads each request head and then hands the connection to `behave`, which owns
// the descriptor from then on (it closes or resets it). `behave` gets a flag that turns true when the server
// stops; connections still waiting for their request head are shut down then.
class fault_server {
  public:
    using behaviour = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit fault_server(behaviour behave) : m_behave(std::move(behave)) {
        m_listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen_fd, 16) != 0)
            std::abort();
        socklen_t len = sizeof a;
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~fault_server() {
        m_stopping = true;
        ::shutdown(m_listen_fd, SHUT_RDWR);
        m_acceptor.join();
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : m_workers)
            t.join();
        ::close(m_listen_fd);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::size_t requests() const { return m_requests; }

  private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(m_listen_fd, nullptr, nullptr);
            if (fd < 0 || m_stopping) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            std::lock_guard lock(m_mutex);
            m_open.push_back(fd);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            long n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
            ++m_requests;
            // Forget the descriptor before the behaviour closes it, so that stopping never shuts down a
            // number the system has handed out again. A behaviour ends by itself once the client is gone or
            // `stopping` turns true.
            {
                std::lock_guard lock(m_mutex);
                m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
            }
            m_behave(fd, m_stopping);
            return;
        }
        std::lock_guard lock(m_mutex);
        m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
        ::close(fd);
    }

    behaviour m_behave;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_requests{0};
    std::mutex m_mutex;
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
};

using test::run;

client_options limit(std::chrono::milliseconds ms) {
    client_options o;
    o.timeout = ms;
    return o;
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM"), or -1.
long status_mib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(std::string(field) + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10) / 1024;
    return -1;
}

// The process's peak resident size since the last reset_peak_rss_mib(), in MiB.
long peak_rss_mib() {
    return status_mib("VmHWM");
}

// Starts a new peak at the current resident size (Linux: "5" to clear_refs) and returns that size in MiB.
long reset_peak_rss_mib() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_mib("VmRSS");
}

class ControllerFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"VELTO_CONTROLLER_URL", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                 "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            unsetenv(name);
    }
    void TearDown() override { SetUp(); }

    static void use(const fault_server& server) {
        setenv("VELTO_CONTROLLER_URL", server.origin().c_str(), 1);
    }
};

TEST_F(ControllerFaults, ResetsAndTruncationsEndInTheRightFailure) {
    const std::string head_1000 = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    enum class ending { close, reset };
    const struct {
        const char* what;
        std::string sent;
        ending how;
        bool before_head_done; // the head never completed: a sending failure, else a body failure
    } cases[] = {
        {"reset before a byte", "", ending::reset, true},
        {"reset inside the status line", "HTTP/1.1 20", ending::reset, true},
        {"reset inside the head", "HTTP/1.1 200 OK\r\nContent-Len", ending::reset, true},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", ending::close, true},
        {"reset right after the head", head_1000, ending::reset, false},
        {"reset inside the body", head_1000 + WHOAMI_BODY.substr(0, 20), ending::reset, false},
        {"a whole record, then a reset short of the length", head_1000 + WHOAMI_BODY, ending::reset, false},
        {"a whole record, then closed short of the length", head_1000 + WHOAMI_BODY, ending::close, false},
        {"closed after one byte of a long body", head_1000 + "{", ending::close, false},
        {"chunked, closed inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + WHOAMI_BODY, ending::close, false},
        {"chunked, reset before the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [] {
                 std::string size(8, '\0');
                 size.resize(std::snprintf(size.data(), size.size(), "%zx", WHOAMI_BODY.size()));
                 return size + "\r\n" + WHOAMI_BODY + "\r\n";
             }(),
         ending::reset, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fault_server server([&](int fd, const std::atomic<bool>&) {
            send_all(fd, c.sent);
            if (c.how == ending::reset)
                reset(fd);
            else
                ::close(fd);
        });
        use(server);
        for (bool devices : {false, true}) {
            auto started = std::chrono::steady_clock::now();
            std::string failure;
            if (devices) {
                auto r = run(list_devices(TOKEN, limit(10s)));
                failure = r ? "<success>" : r.error().message;
            } else {
                auto r = run(whoami(TOKEN, limit(10s)));
                failure = r ? "<success>" : r.error().message;
            }
            const std::string path = devices ? "/api/devices" : "/api/whoami";
            if (c.before_head_done)
                EXPECT_EQ(failure, SEND_FAILURE_PREFIX + server.origin() + path + ")");
            else
                EXPECT_EQ(failure, DECODE_FAILURE);
            EXPECT_EQ(failure.find(TOKEN), std::string::npos);
            // A connection that is gone is noticed at once, not when the limit runs out.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        }
        // Nothing is retried: one request per call.
        EXPECT_EQ(server.requests(), 2u);
    }
}

// A Controller that keeps sending, a byte at a time, never lets the call go idle; the whole-exchange limit
// must still end it, whether the head or the body is what never ends.
TEST_F(ControllerFaults, ATrickleThatOutlastsTheLimitIsCutOffAtTheLimit) {
    const struct {
        const char* what;
        std::string head;
        std::string drip;
        std::string expected; // empty: the sending failure with the URL
    } cases[] = {
        {"body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", " ", DECODE_FAILURE},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\n \r\n",
         DECODE_FAILURE},
        {"head", "HTTP/1.1 200 OK\r\n", "X-Drip: y\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<std::size_t> dripped{0};
        fault_server server([&](int fd, const std::atomic<bool>& stopping) {
            if (send_all(fd, c.head)) {
                while (!stopping && send_all(fd, c.drip)) {
                    ++dripped;
                    std::this_thread::sleep_for(20ms);
                }
            }
            ::close(fd);
        });
        use(server);
        const auto started = std::chrono::steady_clock::now();
        auto r = run(whoami(TOKEN, limit(700ms)));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  c.expected.empty() ? SEND_FAILURE_PREFIX + server.origin() + "/api/whoami)" : c.expected);
        // It really was trickling when it was cut off, and it was cut off by the limit, not long after it.
        EXPECT_GT(dripped.load(), 5u);
        EXPECT_GE(took, 650ms);
        EXPECT_LT(took, 700ms + 5s);
    }
}

// The Controller's answer is read whole and decoded; a body as large as the cap allows must either be taken
// or refused cleanly. How much memory each takes is printed for the record: the resident size before the call
// (the test's own copy of the body included) and the peak during it.
// Under the sanitizers these cases check the same code paths at a third of the volume: the instrumented build
// runs them many times slower, and the volume itself is what the plain build measures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTO_SANITIZED 1
constexpr std::size_t BIG_BODY = 10u << 20;
#else
constexpr std::size_t BIG_BODY = CONTROLLER_MAX_BODY_BYTES;
#endif

enum class record { whoami, devices };

// Serves `body` whole and calls the Controller for `what`; returns the devices read (or 0) and the outcome
// text.
std::pair<std::size_t, std::string> call_with_body(const std::string& body, record what, const char* label) {
    fault_server server([&](int fd, const std::atomic<bool>&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        send_all(fd, body);
        ::close(fd);
    });
    setenv("VELTO_CONTROLLER_URL", server.origin().c_str(), 1);
    const long before = reset_peak_rss_mib();
    const auto started = std::chrono::steady_clock::now();
    std::pair<std::size_t, std::string> out;
    if (what == record::devices) {
        auto r = run(list_devices(TOKEN, limit(60s)));
        out = r ? std::pair{r->size(), std::to_string(r->size()) + " devices"}
                : std::pair{std::size_t{0}, r.error().message};
        if (r && !r->empty())
            out.second += ", the last named " + r->back().name;
    } else {
        auto r = run(whoami(TOKEN, limit(60s)));
        out = {0, r ? "identity of tenant " + r->tenantId : r.error().message};
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[   info   ] " << label << " (" << body.size() << " bytes): " << out.second << " in "
              << took.count() << " ms; resident " << before << " MiB before, peak " << peak_rss_mib()
              << " MiB" << std::endl;
    return out;
}

TEST_F(ControllerFaults, AListOfDevicesAsLargeAsTheCapIsAllRead) {
    // Records up to just short of the cap, then white space up to exactly the cap.
    std::string list = "[";
    std::size_t devices = 0;
    while (list.size() + 200 < BIG_BODY) {
        if (devices)
            list += ',';
        list += R"({"id":"d)" + std::to_string(devices) + R"(","name":"device )" + std::to_string(devices) +
                R"(","os":"linux","observed_status":"online","ssh_enabled":true,"rdp_enabled":false})";
        ++devices;
    }
    list += "]";
    list.resize(BIG_BODY, ' ');
    auto [count, outcome] = call_with_body(list, record::devices, "a list of devices");
    EXPECT_EQ(outcome,
              std::to_string(devices) + " devices, the last named device " + std::to_string(devices - 1));
    EXPECT_EQ(count, devices);
}

TEST_F(ControllerFaults, MegabytesAroundOneIdentityAreReadAndDropped) {
    // One identity whose unknown member holds a single string of nearly the cap: skipped, not kept.
    std::string padded = R"({"tenantId":"t","identityId":"i","role":"r","padding":")";
    padded.append(BIG_BODY - padded.size() - 2, 'x');
    padded += "\"}";
    EXPECT_EQ(call_with_body(padded, record::whoami, "an identity with one huge unknown member").second,
              "identity of tenant t");

    std::string spacious(BIG_BODY, ' ');
    spacious.replace(BIG_BODY / 2, WHOAMI_BODY.size(), WHOAMI_BODY);
    EXPECT_EQ(call_with_body(spacious, record::whoami, "white space around an identity").second,
              "identity of tenant t-1");
}

TEST_F(ControllerFaults, MegabytesOfNestingAreRefused) {
    // Refused at the nesting limit, long before the end, whichever record was asked for.
    const std::string deep(BIG_BODY, '[');
    EXPECT_EQ(call_with_body(deep, record::whoami, "opening brackets for an identity").second,
              DECODE_FAILURE);
    EXPECT_EQ(call_with_body(deep, record::devices, "opening brackets for devices").second, DECODE_FAILURE);
}

// ---- The body cap
// ------------------------------------------------------------------------------------------------

std::string chunk_of(std::string_view bytes) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + std::string(bytes) + "\r\n";
}

std::string cap_failure(std::size_t cap, const fault_server& server, std::string_view path) {
    return "request failed: response body larger than " + std::to_string(cap) + " bytes for url (" +
           server.origin() + std::string(path) + ")";
}

// An identity padded with white space to exactly `size` bytes: valid JSON, so only the cap can refuse it.
std::string identity_of_size(std::size_t size) {
    std::string body = WHOAMI_BODY;
    body.resize(size, ' ');
    return body;
}

// A body one byte over the cap is refused, however it is framed, and one exactly at the cap is read.
TEST_F(ControllerFaults, ABodyOverTheCapIsRefusedAndOneAtTheCapIsRead) {
    constexpr std::size_t cap = 4096;
    enum class framing { length, chunked, until_close };
    for (auto how : {framing::length, framing::chunked, framing::until_close}) {
        for (std::size_t size : {cap, cap + 1}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(how)) + " framing, " + std::to_string(size) +
                         " bytes");
            const std::string body = identity_of_size(size);
            fault_server server([&](int fd, const std::atomic<bool>&) {
                std::string head = "HTTP/1.1 200 OK\r\n";
                if (how == framing::length)
                    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
                if (how == framing::chunked)
                    head += "Transfer-Encoding: chunked\r\n";
                send_all(fd, head + "\r\n");
                if (how == framing::chunked) {
                    for (std::size_t at = 0; at < body.size(); at += 1000)
                        send_all(fd, chunk_of(std::string_view(body).substr(at, 1000)));
                    send_all(fd, "0\r\n\r\n");
                } else {
                    send_all(fd, body);
                }
                ::close(fd);
            });
            use(server);
            client_options o = limit(10s);
            o.max_body_bytes = cap;
            auto r = run(whoami(TOKEN, o));
            if (size <= cap) {
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(r->tenantId, "t-1");
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message, cap_failure(cap, server, "/api/whoami"));
                EXPECT_EQ(r.error().message.find(TOKEN), std::string::npos);
            }
        }
    }

    // The real cap: a length announced over it is refused as soon as the body starts, before it is read.
    std::atomic<std::size_t> sent{0};
    fault_server server([&](int fd, const std::atomic<bool>& stopping) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(CONTROLLER_MAX_BODY_BYTES + 1) +
                         "\r\n\r\n");
        const std::string piece(64 * 1024, ' ');
        while (!stopping && sent < CONTROLLER_MAX_BODY_BYTES && send_all(fd, piece))
            sent += piece.size();
        ::close(fd);
    });
    use(server);
    auto r = run(list_devices(TOKEN, limit(10s)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, cap_failure(CONTROLLER_MAX_BODY_BYTES, server, "/api/devices"));
    EXPECT_EQ(r.error().message.find(TOKEN), std::string::npos);
}

// Device records sent as chunks for ever. `pause` between chunks (zero: as fast as the socket takes them).
fault_server::behaviour endless_devices(std::atomic<std::size_t>& sent, std::chrono::milliseconds pause) {
    return [&sent, pause](int fd, const std::atomic<bool>& stopping) {
        std::string records;
        while (records.size() < 8000)
            records += R"({"id":"d","name":"n","os":"linux","observed_status":"online","ssh_enabled":true},)";
        const std::string piece = chunk_of(records);
        if (send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of("["))) {
            while (!stopping && send_all(fd, piece)) {
                sent += piece.size();
                if (pause.count() > 0)
                    std::this_thread::sleep_for(pause);
            }
        }
        ::close(fd);
    };
}

// A body that never ends but stays under the cap is ended by the time limit, with the limit's text for the
// body; one that floods is refused at the cap. Either way the call ends while the Controller is still
// sending.
TEST_F(ControllerFaults, AnEndlessBodyEndsAtTheLimitOrTheCap) {
    {
        std::atomic<std::size_t> sent{0};
        fault_server server(endless_devices(sent, 2ms));
        use(server);
        auto r = run(list_devices(TOKEN, limit(700ms)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, DECODE_FAILURE);
        EXPECT_GT(sent.load(), 0u);
        EXPECT_LT(sent.load(), CONTROLLER_MAX_BODY_BYTES);
    }
    {
        std::atomic<std::size_t> sent{0};
        fault_server server(endless_devices(sent, 0ms));
        use(server);
        auto r = run(list_devices(TOKEN, limit(60s)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, cap_failure(CONTROLLER_MAX_BODY_BYTES, server, "/api/devices"));
        EXPECT_EQ(r.error().message.find(TOKEN), std::string::npos);
        EXPECT_GT(sent.load(), CONTROLLER_MAX_BODY_BYTES / 2);
    }
}

// While a flood is refused, the client holds no more than the cap's buffer: its peak resident size grows by a
// bounded amount (the buffer doubles as it grows, so up to three times the cap while it is copied, plus
// slack), not by what the Controller sent. The flood runs long enough to send many times the cap before the
// time limit would end it. Under the sanitizers freed memory is held back on purpose, so the size is not
// measured there.
TEST_F(ControllerFaults, MemoryStaysBoundedWhileAnEndlessBodyIsRefused) {
#ifdef VELTO_SANITIZED
    GTEST_SKIP() << "resident size is not meaningful under the sanitizers";
#else
    std::atomic<std::size_t> sent{0};
    fault_server server(endless_devices(sent, 0ms));
    use(server);
    const long before = reset_peak_rss_mib();
    auto r = run(list_devices(TOKEN, limit(8s)));
    const long peak = peak_rss_mib();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, cap_failure(CONTROLLER_MAX_BODY_BYTES, server, "/api/devices"));
    constexpr long cap_mib = static_cast<long>(CONTROLLER_MAX_BODY_BYTES >> 20);
    EXPECT_LT(peak - before, 3 * cap_mib + 32) << "sent " << (sent.load() >> 20) << " MiB";
#endif
}

// An allocation that fails while the body is gathered ends the call with a clear text instead of an exception
// thrown through curl (which would end the process, and a core file would hold the token). Run in a child
// process whose address space is limited to a little more than it uses, with the cap out of the way.
TEST_F(ControllerFaults, RunningOutOfMemoryWhileReadingIsARefusalNotACrash) {
#ifdef VELTO_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve address space beyond any limit that could be set";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        std::atomic<std::size_t> sent{0};
        fault_server server(endless_devices(sent, 0ms));
        setenv("VELTO_CONTROLLER_URL", server.origin().c_str(), 1);
        long vm_mib = status_mib("VmSize");
        rlimit l{};
        l.rlim_cur = l.rlim_max = static_cast<rlim_t>(vm_mib + 384) << 20;
        if (vm_mib <= 0 || setrlimit(RLIMIT_AS, &l) != 0)
            std::_Exit(2);
        client_options o = limit(60s);
        o.max_body_bytes = std::size_t{64} << 30;
        auto r = run(list_devices(TOKEN, o));
        const std::string text = r ? std::string("<success>") : r.error().message;
        std::fprintf(stderr, "outcome: %s\n", text.c_str());
        std::_Exit(text == "request failed: out of memory reading the response for url (" + server.origin() +
                               "/api/devices)"
                       ? 0
                       : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "outcome: request failed: out of memory");
#endif
}

} // namespace
} // namespace velto::controller_api
