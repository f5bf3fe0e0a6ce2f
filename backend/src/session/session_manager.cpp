#include "session/session_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::session {

namespace asio = boost::asio;

ActivityClock::ActivityClock() : ActivityClock([] { return std::chrono::steady_clock::now(); }) {}

ActivityClock::ActivityClock(time_source source) : m_source(std::move(source)), m_origin(m_source()) {}

std::uint64_t ActivityClock::now_ms() const {
    const auto elapsed = m_source() - m_origin;
    if (elapsed < std::chrono::steady_clock::duration::zero())
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void ActivityClock::record_activity() {
    m_last_activity_ms.store(now_ms());
}

std::uint64_t ActivityClock::idle_ms() const {
    const std::uint64_t now = now_ms();
    const std::uint64_t last = m_last_activity_ms.load();
    return now > last ? now - last : 0;
}

// The signal is a channel that never carries a message: closing it is the signal. A concurrent channel,
// because the sender closes it from whatever thread ends the session while the pump waits on another.
struct stop_state {
    explicit stop_state(const asio::any_io_executor& executor) : channel(executor, 0) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

stop_sender& stop_sender::operator=(stop_sender&& other) noexcept {
    if (this != &other) {
        send();
        m_state = std::move(other.m_state);
    }
    return *this;
}

stop_sender::~stop_sender() {
    send();
}

void stop_sender::send() {
    if (m_state)
        m_state->channel.close();
}

asio::awaitable<void> stop_receiver::wait() {
    if (!m_state)
        co_return;
    // A closed channel completes the receive with an error; as_tuple keeps that from becoming an exception.
    auto [ignored] = co_await m_state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
}

std::pair<stop_sender, stop_receiver> make_stop_signal(const asio::any_io_executor& executor) {
    auto state = std::make_shared<stop_state>(executor);
    return {stop_sender(state), stop_receiver(state)};
}

struct fifo_lock::waiter {
    virtual ~waiter() = default;
    // Resumes the waiter on its own executor, never inside the caller's stack, so that a release never runs
    // the next holder's code on the releasing thread.
    virtual void grant() = 0;
    urgency how = urgency::normal;
};

namespace {

// Keeps the handler's own type, so that posting it goes to the executor it was started on.
template <class Handler> struct typed_waiter final : fifo_lock::waiter {
    explicit typed_waiter(Handler h) : handler(std::move(h)) {}
    void grant() override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
    }
    Handler handler;
};

} // namespace

fifo_lock::fifo_lock() = default;

fifo_lock::~fifo_lock() = default;

fifo_lock::guard& fifo_lock::guard::operator=(guard&& other) noexcept {
    if (this != &other) {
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
    co_return guard(this);
}

void fifo_lock::enqueue(std::unique_ptr<waiter> w) {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        if (m_held) {
            if (w->how == urgency::preempt) {
                ++m_preempting_waiters;
                hook = m_preempt_hook;
            }
            m_waiters.push_back(std::move(w));
        } else {
            m_held = true;
        }
    }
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
        old_hook = std::move(m_preempt_hook);
        m_preempt_hook = nullptr;
        if (m_waiters.empty()) {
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
        preempted = m_preempting_waiters > 0;
        m_preempt_hook = hook;
    }
    if (preempted && hook)
        hook();
}

SessionManager::SessionManager() : SessionManager(std::make_shared<ActivityClock>()) {}

SessionManager::SessionManager(std::shared_ptr<ActivityClock> clock) : activity(std::move(clock)) {}

} // namespace velto::session
