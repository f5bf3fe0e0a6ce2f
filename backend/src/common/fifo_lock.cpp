/*
 * Grants an asynchronous lock in arrival order by turning each request into a heap waiter that
 * owns its coroutine's completion handler. The waiter is granted at once when the lock is free, or
 * queued until holders release. The shared state is a held flag, a deque of waiters, a count of
 * queued preempting waiters and the current holder's preempt hook, all under one mutex. Every
 * grant and every hook call happens after that mutex is dropped. On release, the lock passes
 * straight to the head waiter without clearing the held flag, so a newcomer cannot slip in
 * between. Each release also clears the holder's preempt hook.
 */
#include "common/fifo_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto {

namespace asio = boost::asio;

struct fifo_lock::waiter {
    virtual ~waiter() = default;
    // Resumes the waiter on its own executor, never inside the caller's stack, so that a release never runs
    // the next holder's code on the releasing thread.
    virtual void grant() = 0;
    // Set by lock() before enqueue reads it under the mutex. It decides whether the waiter counts
    // toward m_preempting_waiters while queued.
    urgency how = urgency::normal;
};

namespace {

// Keeps the handler's own type, so that posting it goes to the executor it was started on.
template <class Handler> struct typed_waiter final : fifo_lock::waiter {
    explicit typed_waiter(Handler h) : handler(std::move(h)) {}
    void grant() override {
        auto executor = asio::get_associated_executor(handler);
        // Because the handler is posted rather than invoked, even the immediate grant in enqueue
        // resumes the coroutine later on its executor, not inside async_initiate.
        asio::post(executor, std::move(handler));
    }
    Handler handler;
};

} // namespace

fifo_lock::fifo_lock() = default;

fifo_lock::~fifo_lock() = default;

fifo_lock::guard& fifo_lock::guard::operator=(guard&& other) noexcept {
    if (this != &other) {
        // Drops any lock this guard already holds before taking over the other guard's lock, so
        // assignment never leaves a lock held with no guard to release it.
        release();
        m_lock = std::exchange(other.m_lock, nullptr);
    }
    return *this;
}

void fifo_lock::guard::on_preempt(std::function<void()> hook) {
    if (m_lock)
        m_lock->set_preempt_hook(std::move(hook));
}

void fifo_lock::guard::release() {
    if (auto* lock = std::exchange(m_lock, nullptr))
        lock->release();
}

asio::awaitable<fifo_lock::guard> fifo_lock::lock(urgency how) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, how](auto handler) {
            auto w = std::make_unique<typed_waiter<decltype(handler)>>(std::move(handler));
            w->how = how;
            enqueue(std::move(w));
        },
        asio::use_awaitable);
    // Resumes only after grant posted the handler. By then m_held is true on this caller's behalf,
    // so the guard owns the lock.
    co_return guard(this);
}

void fifo_lock::enqueue(std::unique_ptr<waiter> w) {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        // The caller of enqueue already holds the lock, so the request is queued. Otherwise the
        // lock is free and is taken here.
        if (m_held) {
            if (w->how == urgency::preempt) {
                ++m_preempting_waiters;
                // The hook is copied under the mutex but called only after unlocking, so user code
                // never runs with m_mutex held.
                hook = m_preempt_hook;
            }
            m_waiters.push_back(std::move(w));
        } else {
            m_held = true;
        }
    }
    // After push_back, w is empty because it was moved. A non-empty w therefore means the lock was
    // free and is granted at once.
    if (w)
        w->grant();
    else if (hook)
        hook();
}

void fifo_lock::release() {
    std::unique_ptr<waiter> next;
    std::function<void()> old_hook;
    {
        std::lock_guard lock(m_mutex);
        // Every release takes the hook away, so the next holder never sees the previous holder's
        // hook. The old one is destroyed after the mutex is dropped.
        old_hook = std::move(m_preempt_hook);
        m_preempt_hook = nullptr;
        if (m_waiters.empty()) {
            // m_held is cleared only when nobody waits. When a waiter exists, it stays true and
            // ownership passes to that waiter.
            m_held = false;
        } else {
            next = std::move(m_waiters.front());
            m_waiters.pop_front();
            if (next->how == urgency::preempt)
                --m_preempting_waiters;
        }
    }
    if (next)
        next->grant();
}

void fifo_lock::set_preempt_hook(std::function<void()> hook) {
    bool preempted = false;
    {
        std::lock_guard lock(m_mutex);
        // A preempting waiter that is already queued fires a newly set hook at once. For example,
        // a holder registers its hook while one preempt waiter is queued: the count is 1, so the
        // hook runs immediately.
        preempted = m_preempting_waiters > 0;
        m_preempt_hook = hook;
    }
    if (preempted && hook)
        hook();
}

} // namespace velto
