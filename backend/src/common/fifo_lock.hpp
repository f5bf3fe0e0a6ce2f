#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace velto {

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

} // namespace velto
