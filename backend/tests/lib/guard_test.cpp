#include "lib/guard.hpp"

#include "lib/app.hpp"

#include "session/harness.hpp"
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

namespace velto {
namespace {

using namespace velto::test;

// Counts the guard's checks so that a test can let a few go by instead of sleeping.
class check_counter {
  public:
    // Called by the guard after each check; parks the guard there while the test holds it.
    void tick() {
        std::unique_lock lock(m_mutex);
        ++m_checks;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_hold; });
    }

    // Returns once the guard has finished a check and is parked before its next one, so that the test can
    // change things without a check running halfway through them.
    bool hold() {
        std::unique_lock lock(m_mutex);
        m_hold = true;
        const std::uint64_t target = m_checks + 1;
        return m_changed.wait_for(lock, hang_limit, [&] { return m_checks >= target; });
    }

    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        m_changed.notify_all();
    }

    // Waits for `n` more checks to finish.
    bool wait_more(std::uint64_t n) {
        std::unique_lock lock(m_mutex);
        const std::uint64_t target = m_checks + n;
        return m_changed.wait_for(lock, hang_limit, [&] { return m_checks >= target; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_checks = 0;
    bool m_hold = false;
};

struct guarded_harness {
    explicit guarded_harness(
        std::uint64_t idle_lock_ms, std::function<bool()> tracer = [] { return false; })
        : h(std::make_shared<session::SessionManager>(
              std::make_shared<session::ActivityClock>(clock.source()))) {
        guard_settings settings;
        settings.idle_lock_ms = idle_lock_ms;
        settings.check_period = std::chrono::milliseconds(1);
        settings.tracer_attached = std::move(tracer);
        settings.after_check = [this] { checks.tick(); };
        boost::asio::co_spawn(h.pool, run_session_guard(h.app, std::move(settings)),
                              [](std::exception_ptr failure) {
                                  if (failure)
                                      ADD_FAILURE() << "the guard ended with an exception";
                              });
    }

    // A parked guard would keep the pool from stopping.
    ~guarded_harness() { checks.release(); }

    // Begins a session while the guard is parked between checks. A check that read the clock just before the
    // session's activity was recorded would otherwise end the new session on a decision taken without it.
    result<void> begin_between_checks(socket_pair& pair) {
        if (!checks.hold())
            return make_error("the guard did not park");
        auto begun = begin(pair);
        checks.release();
        return begun;
    }

    result<void> begin(socket_pair& pair) {
        return h.run(session::begin_session(h.app, h.sessions, pair.take_client(h.pool.get_executor())));
    }

    manual_clock clock;
    check_counter checks;
    harness h;
};

std::string encode(std::string_view text) {
    return base64_encode(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The guard as the program runs it ends a session after fifteen minutes without a keystroke, not a moment
// before.
TEST(SessionGuard, ProgramLimitEndsASessionAfterFifteenIdleMinutes) {
    guarded_harness g(guard_settings{}.idle_lock_ms);
    socket_pair agent;
    ASSERT_TRUE(g.begin(agent));

    g.clock.set_ms(15 * 60 * 1000 - 1);
    ASSERT_TRUE(g.checks.wait_more(3));
    EXPECT_EQ(g.h.sink->count("terminal-idle-locked"), 0u);
    EXPECT_EQ(g.h.active_id(), 1u);

    g.clock.set_ms(15 * 60 * 1000);
    ASSERT_TRUE(g.h.sink->wait_for_count("terminal-idle-locked", 1));
    EXPECT_EQ(g.h.active_id(), 0u);
}

TEST(SessionGuard, IdleLockFiresOnceAtTheLimitCountedFromTheLastKeystroke) {
    guarded_harness g(1000);
    socket_pair agent;
    ASSERT_TRUE(g.begin(agent));

    g.clock.set_ms(800);
    ASSERT_TRUE(g.h.run(session::send_terminal_input(g.h.sessions, encode("hi"))));
    EXPECT_EQ(read_fd(agent.agent, 2), "hi");

    // Output is not activity: it does not postpone the lock.
    write_all_fd(agent.agent, "busy output");
    g.clock.set_ms(1799);
    ASSERT_TRUE(g.checks.wait_more(3));
    EXPECT_EQ(g.h.sink->count("terminal-idle-locked"), 0u);
    EXPECT_EQ(g.h.active_id(), 1u);

    g.clock.set_ms(1800);
    ASSERT_TRUE(g.h.sink->wait_for_count("terminal-idle-locked", 1));
    EXPECT_EQ(g.h.active_id(), 0u);
    ASSERT_TRUE(g.checks.wait_more(5));
    EXPECT_EQ(g.h.sink->count("terminal-idle-locked"), 1u);
    EXPECT_EQ(g.h.sink->count("terminal-ended"), 0u);
    for (const auto& e : g.h.sink->events()) {
        if (e.name == "terminal-idle-locked") {
            EXPECT_EQ(e.payload, "null");
        }
    }
    EXPECT_TRUE(wait_peer_gone(agent.agent));

    auto written = g.h.run(session::send_terminal_input(g.h.sessions, encode("late")));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "no active session");
}

TEST(SessionGuard, TerminalReportsDoNotKeepAnUnattendedSessionOpen) {
    struct input_case {
        std::string_view name;
        std::string_view bytes;
        bool is_activity;
    };
    const input_case cases[] = {
        {"device attributes answer", "\x1b[?1;2c", false},
        {"cursor report and colour answer", "\x1b[24;80R\x1b]11;rgb:0000/0000/0000\x1b\\", false},
        {"setting report", "\x1bP1$r0m\x1b\\", false},
        {"typed key", "a", true},
        {"arrow key", "\x1b[A", true},
        {"shift+F3", "\x1b[1;2R", true},
        {"report followed by a key", "\x1b[0nq", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guarded_harness g(1000);
        socket_pair agent;
        ASSERT_TRUE(g.begin(agent));

        g.clock.set_ms(800);
        ASSERT_TRUE(g.h.run(session::send_terminal_input(g.h.sessions, encode(c.bytes))));
        // Reports reach the remote program all the same.
        EXPECT_EQ(read_fd(agent.agent, c.bytes.size()), c.bytes);

        g.clock.set_ms(1500);
        if (!c.is_activity) {
            ASSERT_TRUE(g.h.sink->wait_for_count("terminal-idle-locked", 1));
            EXPECT_EQ(g.h.active_id(), 0u);
            continue;
        }
        ASSERT_TRUE(g.checks.wait_more(3));
        EXPECT_EQ(g.h.sink->count("terminal-idle-locked"), 0u);
        EXPECT_EQ(g.h.active_id(), 1u);
        g.clock.set_ms(1800);
        ASSERT_TRUE(g.h.sink->wait_for_count("terminal-idle-locked", 1));
        EXPECT_EQ(g.h.active_id(), 0u);
    }
}

TEST(SessionGuard, WithoutASessionAKeyCountsAndAReportDoesNot) {
    guarded_harness g(IDLE_LOCK_MS);
    g.clock.set_ms(500);
    auto key = g.h.run(session::send_terminal_input(g.h.sessions, encode("k")));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "no active session");
    EXPECT_EQ(g.h.sessions->activity->idle_ms(), 0u);

    g.clock.set_ms(900);
    auto report = g.h.run(session::send_terminal_input(g.h.sessions, encode("\x1b[?1;2c")));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message, "no active session");
    EXPECT_EQ(g.h.sessions->activity->idle_ms(), 400u);
}

TEST(SessionGuard, SessionBegunAfterTheIdlePeriodIsNotLockedAtOnce) {
    guarded_harness g(1000);
    g.clock.set_ms(5000);
    ASSERT_TRUE(g.checks.wait_more(3));
    EXPECT_TRUE(g.h.sink->events().empty()) << "an idle lock with no session emits nothing";

    socket_pair agent;
    ASSERT_TRUE(g.begin_between_checks(agent));
    ASSERT_TRUE(g.checks.wait_more(5));
    EXPECT_EQ(g.h.sink->count("terminal-idle-locked"), 0u);
    EXPECT_EQ(g.h.active_id(), 1u);

    g.clock.set_ms(5999);
    ASSERT_TRUE(g.checks.wait_more(3));
    EXPECT_EQ(g.h.sink->count("terminal-idle-locked"), 0u);
    g.clock.set_ms(6000);
    ASSERT_TRUE(g.h.sink->wait_for_count("terminal-idle-locked", 1));
    EXPECT_EQ(g.h.active_id(), 0u);
}

TEST(SessionGuard, EndSessionDuringTheIdlePeriodPreventsTheLockEvent) {
    guarded_harness g(1000);
    socket_pair agent;
    ASSERT_TRUE(g.begin(agent));
    g.h.run(session::end_session(g.h.sessions));
    g.clock.set_ms(3000);
    ASSERT_TRUE(g.checks.wait_more(5));
    EXPECT_TRUE(g.h.sink->events().empty());
}

TEST(SessionGuard, KeepsGuardingAfterAnEventSinkThrows) {
    guarded_harness g(1000);
    g.h.sink->outcome = [](std::string_view event) -> result<void> {
        if (event == "terminal-idle-locked")
            throw std::runtime_error("sink broke");
        return {};
    };
    socket_pair first;
    ASSERT_TRUE(g.begin(first));
    g.clock.set_ms(1000);
    ASSERT_TRUE(g.h.sink->wait_for_count("terminal-idle-locked", 1));

    socket_pair second;
    ASSERT_TRUE(g.begin_between_checks(second));
    EXPECT_EQ(g.h.active_id(), 2u);
    g.clock.set_ms(2000);
    ASSERT_TRUE(g.h.sink->wait_for_count("terminal-idle-locked", 2));
    EXPECT_EQ(g.h.active_id(), 0u);
}

TEST(SessionGuard, TracerProbeEndsOnlyALiveSession) {
    std::atomic<bool> traced{false};
    guarded_harness g(IDLE_LOCK_MS, [&traced] { return traced.load(); });
    traced = true;
    ASSERT_TRUE(g.checks.wait_more(3));
    EXPECT_TRUE(g.h.sink->events().empty()) << "no session, nothing to end";
    traced = false;

    socket_pair agent;
    ASSERT_TRUE(g.begin(agent));
    ASSERT_TRUE(g.checks.wait_more(3));
    EXPECT_EQ(g.h.active_id(), 1u);
    traced = true;
    ASSERT_TRUE(g.h.sink->wait_for_count("terminal-debugger-detected", 1));
    ASSERT_TRUE(g.checks.wait_more(3));
    EXPECT_EQ(g.h.sink->count("terminal-debugger-detected"), 1u);
    EXPECT_EQ(g.h.sink->events().size(), 1u);
    EXPECT_EQ(g.h.sink->events()[0].payload, "null");
    EXPECT_EQ(g.h.active_id(), 0u);
}

// A real debugger: a child process attaches to this one with ptrace while a session is live.
void real_tracer_attaching_ends_the_session() {
    if (process_is_traced())
        GTEST_SKIP() << "the test process is already being traced";
    guarded_harness g(IDLE_LOCK_MS, process_is_traced);
    socket_pair agent;
    ASSERT_TRUE(g.begin(agent));
    ASSERT_TRUE(g.checks.wait_more(3));
    EXPECT_EQ(g.h.active_id(), 1u);

    int go[2];
    int report[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on: this is a fork of a threaded process.
        ::close(go[1]);
        ::close(report[0]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(1);
        int outcome = ::ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0 ? 0 : errno;
        if (::write(report[1], &outcome, sizeof outcome) != sizeof outcome)
            ::_exit(1);
        // Hold the attachment until told to let go; exiting detaches.
        (void)::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(report[1]);
    // Where Yama restricts ptrace to ancestors, the child needs this process's leave.
    (void)::prctl(PR_SET_PTRACER, child, 0, 0, 0);
    char byte = 1;
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    int outcome = -1;
    ASSERT_EQ(::read(report[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));

    auto release_child = [&] {
        char release = 0;
        (void)::write(go[1], &release, 1);
        ::close(go[1]);
        ::close(report[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
    };
    if (outcome == EPERM) {
        release_child();
        GTEST_SKIP() << "ptrace is not permitted here";
    }
    ASSERT_EQ(outcome, 0) << "ptrace attach failed";
    const bool seen_traced = process_is_traced();
    const bool detected = g.h.sink->wait_for_count("terminal-debugger-detected", 1);
    release_child();

    EXPECT_TRUE(seen_traced);
    ASSERT_TRUE(detected);
    EXPECT_EQ(g.h.active_id(), 0u);
    EXPECT_TRUE(wait_peer_gone(agent.agent));
    EXPECT_FALSE(process_is_traced()) << "the tracer is gone";
    EXPECT_EQ(g.h.sink->count("terminal-debugger-detected"), 1u);
}

TEST(SessionGuard, RealTracerAttachingEndsTheSession) {
    real_tracer_attaching_ends_the_session();
}

// The application marks itself not dumpable at start, which keeps a tracer of the same user out; one with the
// right to trace anything (root) still gets in, and the guard still sees it.
TEST(SessionGuard, RealTracerAttachingANonDumpableProcessEndsTheSession) {
    keep_memory_private();
    // The other tests of this executable expect an ordinary process again.
    struct dumpable_again {
        ~dumpable_again() { ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }
    } restore;
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    real_tracer_attaching_ends_the_session();
}

} // namespace
} // namespace velto
