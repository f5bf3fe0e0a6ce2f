#include "session/session.hpp"

#include "session/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velto {
namespace {

using namespace velto::test;

// The largest terminal-output payload: {"dataBase64":"..."} around the Base64 of a full read.
constexpr std::size_t MAX_OUTPUT_PAYLOAD = 17 + 4 * ((session::OUTPUT_CHUNK_SIZE + 2) / 3);

// A page that takes events in only when the test says so. Like the window's event sink, it counts every
// payload byte into the application's page backlog and gives it back once taken in.
class slow_page final : public platform::event_sink {
  public:
    explicit slow_page(platform::flow_gate& gate) : m_gate(gate), m_behind(::eventfd(0, EFD_CLOEXEC)) {}
    ~slow_page() override { ::close(m_behind); }

    result<void> emit(std::string_view event, std::string payload_json) override {
        bool behind = false;
        {
            std::lock_guard lock(m_mutex);
            m_gate.add(payload_json.size());
            const std::size_t in_flight = m_gate.in_flight();
            m_peak = std::max(m_peak, in_flight);
            behind = in_flight > platform::PAGE_BACKLOG_HIGH;
            m_ended = m_ended || event == "terminal-ended";
            m_emitted.push_back(payload_json.size());
            m_waiting.push_back({std::string(event), std::move(payload_json)});
        }
        m_changed.notify_all();
        if (behind) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto ignored = ::write(m_behind, &one, sizeof one);
        }
        return {};
    }

    // Readable once the page has been sent more than the high watermark without taking it in.
    int behind_fd() const { return m_behind; }

    // Takes in everything waiting: the backlog drops by its payload bytes.
    std::vector<recorded_event> take_in() {
        std::lock_guard lock(m_mutex);
        std::vector<recorded_event> taken;
        taken.swap(m_waiting);
        std::size_t bytes = 0;
        for (const auto& e : taken)
            bytes += e.payload.size();
        m_gate.release(bytes);
        return taken;
    }

    // The page is gone with everything it was sent; the shell then forgets the backlog.
    std::vector<recorded_event> lose() {
        std::lock_guard lock(m_mutex);
        std::vector<recorded_event> taken;
        taken.swap(m_waiting);
        m_gate.reset();
        return taken;
    }

    // Waits until the page is behind (more than the high watermark waiting) or the session has ended.
    bool wait_behind_or_ended() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, hang_limit, [&] { return m_ended || m_gate.in_flight() > platform::PAGE_BACKLOG_HIGH; });
    }

    // The payload sizes of every event emitted so far, in order.
    std::vector<std::size_t> emitted() const {
        std::lock_guard lock(m_mutex);
        return m_emitted;
    }
    std::size_t peak() const {
        std::lock_guard lock(m_mutex);
        return m_peak;
    }
    bool ended() const {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

  private:
    platform::flow_gate& m_gate;
    const int m_behind;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<recorded_event> m_waiting;
    std::vector<std::size_t> m_emitted;
    std::size_t m_peak = 0;
    bool m_ended = false;
};

// An application over a thread pool whose page is a slow_page, with AppState registered as the program has
// it.
struct flow_harness {
    flow_harness()
        : pool(4), context(std::make_shared<platform::app_context>()),
          page(std::make_shared<slow_page>(context->page_backlog)),
          sessions(std::make_shared<session::SessionManager>()), app(context) {
        std::signal(SIGPIPE, SIG_IGN);
        context->executor = pool.get_executor();
        context->events = page;
        context->states.manage(AppState{sessions});
    }
    ~flow_harness() {
        pool.stop();
        pool.join();
    }

    template <class T> T run(boost::asio::awaitable<T> task) {
        return run_to_completion(pool, std::move(task));
    }

    // Starts a session on `pair`; returns the descriptor number of the pump's reading side, still open while
    // the pump lives.
    int begin(socket_pair& pair) {
        const int reader = pair.client;
        auto started = run(session::begin_session(app, sessions, pair.take_client(pool.get_executor())));
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        return reader;
    }

    boost::asio::thread_pool pool;
    std::shared_ptr<platform::app_context> context;
    std::shared_ptr<slow_page> page;
    std::shared_ptr<session::SessionManager> sessions;
    platform::app_handle app;
};

// Big-endian 32-bit counters: any byte lost, doubled or moved shows as a mismatch at a known offset.
std::string counter_pattern(std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::uint32_t n = static_cast<std::uint32_t>(i / 4);
        out[i] = static_cast<char>(n >> (8 * (3 - i % 4)));
    }
    return out;
}

std::string decode_output(const recorded_event& e) {
    const std::string prefix = "{\"dataBase64\":\"";
    EXPECT_TRUE(e.payload.starts_with(prefix) && e.payload.ends_with("\"}")) << e.payload.substr(0, 40);
    if (e.payload.size() < prefix.size() + 2)
        return {};
    auto bytes = base64_decode(
        std::string_view(e.payload).substr(prefix.size(), e.payload.size() - prefix.size() - 2));
    EXPECT_TRUE(bytes);
    if (!bytes)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Appends the output carried by `events` to `out`; counts the end events.
void collect(const std::vector<recorded_event>& events, std::string& out, int& ended) {
    for (const auto& e : events) {
        if (e.name == "terminal-output") {
            EXPECT_EQ(ended, 0) << "output after terminal-ended";
            out += decode_output(e);
        } else if (e.name == "terminal-ended") {
            EXPECT_EQ(e.payload, "null");
            ++ended;
        } else {
            ADD_FAILURE() << "unexpected event " << e.name;
        }
    }
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes as much of `data` as the socket takes now; returns how much that was.
std::size_t write_what_fits(int fd, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            ADD_FAILURE() << "agent write failed: " << std::strerror(errno);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

// Bytes the Agent sent that wait in the socket, unread by the pump.
std::size_t unread(int reader) {
    int n = 0;
    EXPECT_EQ(::ioctl(reader, FIONREAD, &n), 0);
    return static_cast<std::size_t>(n);
}

// Feeds `data` to the session (the Agent's end non-blocking) until the page has fallen behind, then until the
// socket takes no more. Returns the number of bytes written.
std::size_t feed_until_paused(flow_harness& h, int agent, std::string_view data) {
    set_nonblocking(agent);
    std::size_t written = 0;
    for (;;) {
        written += write_what_fits(agent, data.substr(written));
        pollfd fds[2] = {{agent, POLLOUT, 0}, {h.page->behind_fd(), POLLIN, 0}};
        if (written == data.size() ||
            ::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(hang_limit).count())) <= 0) {
            ADD_FAILURE() << "the page never fell behind; " << written << " bytes written";
            return written;
        }
        if (fds[1].revents & POLLIN)
            break;
    }
    // The pump has paused (or pauses once its emit returns); what follows stays in the socket.
    return written + write_what_fits(agent, data.substr(written));
}

// How long a paused session is watched for a read that must not happen. Nothing is awaited here: the check is
// that nothing happens.
constexpr int QUIET_WINDOW_MS = 200;

TEST(FlowControl, PumpStopsReadingAboveTheHighMarkAndResumesOnceThePageCatchesUp) {
    flow_harness h;
    socket_pair pair;
    const int reader = h.begin(pair);
    const std::string data = counter_pattern(6 << 20);

    const std::size_t written = feed_until_paused(h, pair.agent, data);
    const auto at_pause = h.page->emitted();
    ASSERT_FALSE(at_pause.empty());

    // It read while the page was within the high mark, and not once more after going over it.
    std::size_t before_last = 0;
    for (std::size_t i = 0; i + 1 < at_pause.size(); ++i)
        before_last += at_pause[i];
    EXPECT_LE(before_last, platform::PAGE_BACKLOG_HIGH);
    EXPECT_GT(before_last + at_pause.back(), platform::PAGE_BACKLOG_HIGH);

    // The Agent's writes block: the socket stays full, and every byte not yet emitted is still in it.
    pollfd writable{pair.agent, POLLOUT, 0};
    EXPECT_EQ(::poll(&writable, 1, QUIET_WINDOW_MS), 0) << "the socket drained while the page was behind";
    EXPECT_EQ(h.page->emitted().size(), at_pause.size());
    const std::size_t in_socket = unread(reader);
    std::string out;
    int ended = 0;
    collect(h.page->take_in(), out, ended);
    EXPECT_EQ(out.size() + in_socket, written);
    EXPECT_GT(in_socket, 0u);
    EXPECT_LT(written, data.size());

    // The page caught up: the rest flows (the page now taking everything in as it comes), in order, whole,
    // and the end comes after it.
    std::thread agent([&] {
        int flags = ::fcntl(pair.agent, F_GETFL);
        ::fcntl(pair.agent, F_SETFL, flags & ~O_NONBLOCK);
        write_all_fd(pair.agent, std::string_view(data).substr(written));
        ::shutdown(pair.agent, SHUT_WR);
    });
    while (ended == 0 && h.page->wait_behind_or_ended())
        collect(h.page->take_in(), out, ended);
    agent.join();
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(out.size(), data.size());
    EXPECT_TRUE(out == data) << "output differs from what the Agent sent";
    EXPECT_LE(h.page->peak(), platform::PAGE_BACKLOG_HIGH + MAX_OUTPUT_PAYLOAD);
}

// A page that takes output in only once it is behind, and returns the bytes only after it has checked them
// (as the terminal does once it has parsed them): 20 MB pass through dozens of pauses.
TEST(FlowControl, TwentyMegabytesThroughRepeatedPausesArriveWholeAndInOrder) {
    flow_harness h;
    socket_pair pair;
    h.begin(pair);
    const std::string data = counter_pattern(20 << 20);

    std::thread agent([&] {
        write_all_fd(pair.agent, data);
        ::shutdown(pair.agent, SHUT_WR);
    });

    std::size_t checked = 0;
    std::size_t first_mismatch = std::string::npos;
    int ended = 0;
    int pauses = 0;
    while (ended == 0) {
        if (!h.page->wait_behind_or_ended()) {
            ADD_FAILURE() << "stalled after " << checked << " bytes";
            break;
        }
        pauses += !h.page->ended();
        std::string out;
        collect(h.page->take_in(), out, ended);
        if (first_mismatch == std::string::npos) {
            const std::size_t n = std::min(out.size(), data.size() - std::min(checked, data.size()));
            auto [a, b] = std::mismatch(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                                        data.begin() + static_cast<std::ptrdiff_t>(checked));
            if (a != out.begin() + static_cast<std::ptrdiff_t>(n) || n != out.size())
                first_mismatch = checked + static_cast<std::size_t>(a - out.begin());
        }
        checked += out.size();
    }
    agent.join();

    EXPECT_EQ(ended, 1);
    EXPECT_EQ(checked, data.size());
    EXPECT_EQ(first_mismatch, std::string::npos) << "first wrong byte at offset " << first_mismatch;
    EXPECT_LE(h.page->peak(), platform::PAGE_BACKLOG_HIGH + MAX_OUTPUT_PAYLOAD);
    // Every pause carried at most the high mark and one more chunk.
    std::size_t payload = 0;
    for (std::size_t size : h.page->emitted())
        payload += size;
    EXPECT_GE(static_cast<std::size_t>(pauses), payload / (platform::PAGE_BACKLOG_HIGH + MAX_OUTPUT_PAYLOAD));
}

// Ending a session whose pump waits for the page: the pump finishes at once and silently, although the page
// never catches up; a replacing start likewise, and the new session's output then waits its turn.
TEST(FlowControl, SessionEndedWhilePausedFinishesSilentlyWithoutThePageCatchingUp) {
    enum class ending { end_session, replacing_start };
    for (ending how : {ending::end_session, ending::replacing_start}) {
        SCOPED_TRACE(how == ending::end_session ? "end_session" : "replacing start");
        flow_harness h;
        socket_pair pair;
        h.begin(pair);
        feed_until_paused(h, pair.agent, counter_pattern(6 << 20));
        const std::size_t at_pause = h.page->emitted().size();
        const std::size_t backlog = h.context->page_backlog.in_flight();
        ASSERT_GT(backlog, platform::PAGE_BACKLOG_HIGH);

        socket_pair next;
        if (how == ending::end_session)
            h.run(session::end_session(h.sessions));
        else
            h.begin(next);

        // Both sides of the old connection are released: the pump has finished.
        EXPECT_TRUE(wait_peer_gone(pair.agent));
        EXPECT_EQ(h.page->emitted().size(), at_pause) << "the old session emitted after its end";
        EXPECT_FALSE(h.page->ended());
        EXPECT_EQ(h.context->page_backlog.in_flight(), backlog);

        if (how == ending::replacing_start) {
            write_all_fd(next.agent, "after");
            next.close_agent();
            // What the old session had sent goes first; the new session's output waited behind it.
            std::string old_output;
            int ended = 0;
            collect(h.page->take_in(), old_output, ended);
            std::string out;
            while (ended == 0 && h.page->wait_behind_or_ended())
                collect(h.page->take_in(), out, ended);
            EXPECT_EQ(ended, 1);
            EXPECT_EQ(out, "after");
        }
    }
}

// The page is lost (its process died) while the pump waits: the shell forgets the backlog, and output flows
// again to the page that replaces it.
TEST(FlowControl, LosingThePageLetsAPausedPumpGoOn) {
    flow_harness h;
    socket_pair pair;
    h.begin(pair);
    const std::string data = counter_pattern(3 << 20);
    const std::size_t written = feed_until_paused(h, pair.agent, data);

    std::string out;
    int ended = 0;
    collect(h.page->lose(), out, ended);
    std::thread agent([&] {
        ::fcntl(pair.agent, F_SETFL, ::fcntl(pair.agent, F_GETFL) & ~O_NONBLOCK);
        write_all_fd(pair.agent, std::string_view(data).substr(written));
        ::shutdown(pair.agent, SHUT_WR);
    });
    while (ended == 0 && h.page->wait_behind_or_ended())
        collect(h.page->take_in(), out, ended);
    agent.join();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(out == data) << "output differs from what the Agent sent (" << out.size() << " of "
                             << data.size() << " bytes)";
}

} // namespace
} // namespace velto
