#pragma once

// The shared state of the terminal session: when the user last did something, the slot that holds the one
// live session, and the session counter. AppState owns one SessionManager for the whole run; every output
// pump holds a shared reference to it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velto::session {

// One side of the connection to the Agent. The session keeps two of these on the same underlying connection:
// the writing side in the slot and the reading side in the output pump.
using connection = boost::asio::local::stream_protocol::socket;

// Milliseconds since a fixed origin on the monotonic clock, and the time of the user's last activity on that
// scale. Every member may be used from any thread.
class ActivityClock {
  public:
    using time_source = std::function<std::chrono::steady_clock::time_point()>;

    // The origin is the moment of construction on the steady clock.
    ActivityClock();
    // Reads the time from `source` instead of the steady clock, so that tests can move time themselves. The
    // origin is `source()` at construction.
    explicit ActivityClock(time_source source);

    // Whole milliseconds since the origin; 0 if the clock reads earlier than the origin.
    std::uint64_t now_ms() const;
    // Stores now_ms() as the time of the last activity: one atomic store.
    void record_activity();
    // now_ms() minus the last activity, or 0 when that would be negative.
    std::uint64_t idle_ms() const;

    std::chrono::steady_clock::time_point origin() const { return m_origin; }
    std::uint64_t last_activity_ms() const { return m_last_activity_ms.load(); }

  private:
    time_source m_source;
    std::chrono::steady_clock::time_point m_origin;
    std::atomic<std::uint64_t> m_last_activity_ms{0};
};

struct stop_state;

// The sending end of a one-shot stop signal without a value. Sending it, or releasing the sender without
// sending, both read as "stop" to the receiver. Move-only; any thread.
class stop_sender {
  public:
    stop_sender() = default;
    explicit stop_sender(std::shared_ptr<stop_state> state) : m_state(std::move(state)) {}
    stop_sender(stop_sender&&) noexcept = default;
    stop_sender& operator=(stop_sender&& other) noexcept;
    stop_sender(const stop_sender&) = delete;
    stop_sender& operator=(const stop_sender&) = delete;
    ~stop_sender();

    // Signals the receiver. Harmless when the receiver is gone or the signal was already given.
    void send();

  private:
    std::shared_ptr<stop_state> m_state;
};

// The receiving end. Move-only.
class stop_receiver {
  public:
    stop_receiver() = default;
    explicit stop_receiver(std::shared_ptr<stop_state> state) : m_state(std::move(state)) {}

    // Completes once the signal was sent or its sender released; at once if that has already happened. Never
    // throws, so that it can take part in asio's `||`, which only lets an operation that succeeded win.
    // Cancellable: a cancelled wait completes quietly and leaves the signal untouched.
    boost::asio::awaitable<void> wait();

  private:
    std::shared_ptr<stop_state> m_state;
};

// A new stop signal whose waits complete on `executor`.
std::pair<stop_sender, stop_receiver> make_stop_signal(const boost::asio::any_io_executor& executor);

// An asynchronous lock that may be held across waits and is granted strictly in the order it was asked for,
// whatever thread asks. It has one extra: a waiter may ask the holder to cut its wait short (preempt); the
// holder learns of it through the hook it registered on its guard. Any thread.
class fifo_lock {
  public:
    enum class urgency {
        normal,
        // The holder, and every holder granted before this waiter, is asked to finish its wait early.
        preempt,
    };

    // Holds the lock until destroyed (or released). Move-only.
    class guard {
      public:
        guard() = default;
        explicit guard(fifo_lock* lock) : m_lock(lock) {}
        guard(guard&& other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
        guard& operator=(guard&& other) noexcept;
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;
        ~guard() { release(); }

        // Called (from the thread of a preempting waiter, and never under any lock) when a preempting waiter
        // is queued while this guard holds the lock; at once if one is already queued. Cleared on release.
        void on_preempt(std::function<void()> hook);
        void release();
        bool owns_lock() const { return m_lock != nullptr; }

      private:
        fifo_lock* m_lock = nullptr;
    };

    fifo_lock();
    fifo_lock(const fifo_lock&) = delete;
    fifo_lock& operator=(const fifo_lock&) = delete;
    // Waiters still queued are dropped with their coroutines.
    ~fifo_lock();

    // Completes holding the lock, after every earlier waiter has had it. The awaiting coroutine resumes on
    // its own executor. A waiter cannot be cancelled: it keeps its place until granted, so it must not be
    // raced against a timeout.
    boost::asio::awaitable<guard> lock(urgency how = urgency::normal);

    // A queued request for the lock (defined with the implementation).
    struct waiter;

  private:
    void enqueue(std::unique_ptr<waiter> w);
    void release();
    void set_preempt_hook(std::function<void()> hook);

    std::mutex m_mutex; // guards the members below, never held while user code runs
    bool m_held = false;
    std::deque<std::unique_ptr<waiter>> m_waiters;
    std::size_t m_preempting_waiters = 0;
    std::function<void()> m_preempt_hook;
};

// A value reachable only while holding its fifo_lock.
template <class T> class guarded {
  public:
    class locked {
      public:
        locked(fifo_lock::guard guard, T& value) : m_guard(std::move(guard)), m_value(&value) {}
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }
        void on_preempt(std::function<void()> hook) { m_guard.on_preempt(std::move(hook)); }

      private:
        fifo_lock::guard m_guard;
        T* m_value;
    };

    boost::asio::awaitable<locked> lock(fifo_lock::urgency how = fifo_lock::urgency::normal) {
        fifo_lock::guard guard = co_await m_lock.lock(how);
        co_return locked(std::move(guard), m_value);
    }

  private:
    fifo_lock m_lock;
    T m_value{};
};

// The occupant of the active-session slot.
struct ActiveSession {
    // Where keystroke bytes go.
    connection writer;
    std::uint64_t session_id = 0;
    // Tells the session's output pump to finish.
    stop_sender stop;
};

struct SessionManager {
    // The program's values: a clock on the steady clock starting now, an empty slot, the counter at 1.
    SessionManager();
    // Tests pass a clock whose time they control.
    explicit SessionManager(std::shared_ptr<ActivityClock> clock);

    const std::shared_ptr<ActivityClock> activity;
    // The active-session slot: at most one session, under the program's one asynchronous lock.
    guarded<std::optional<ActiveSession>> active;
    // Number given to the next accepted session.
    std::atomic<std::uint64_t> next_id{1};
};

} // namespace velto::session
