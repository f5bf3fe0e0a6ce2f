#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velto::platform {

// Event payload bytes handed to the page and not yet taken in by its handlers. Producers (the output pumps)
// wait here while the page is behind, so that a program printing faster than the terminal can draw fills the
// kernel's socket buffer and slows down, instead of queueing without bound in the UI and web processes.
//
// Thread-safe. Waiters complete on their own executors, never inside add/release.
class flow_gate {
  public:
    // Once more than `high` bytes are in flight, waiters are held until fewer than `low` are.
    flow_gate(std::size_t high, std::size_t low) : m_high(high), m_low(low) {}

    flow_gate(const flow_gate&) = delete;
    flow_gate& operator=(const flow_gate&) = delete;

    void add(std::size_t bytes) {
        std::lock_guard lock(m_mutex);
        m_in_flight += bytes;
    }

    // The page has taken in `bytes` of what was added.
    void release(std::size_t bytes) {
        std::vector<pending> ready;
        {
            std::lock_guard lock(m_mutex);
            m_in_flight -= bytes < m_in_flight ? bytes : m_in_flight;
            if (m_paused && m_in_flight < m_low) {
                m_paused = false;
                ready.swap(m_waiters);
            }
        }
        for (auto& w : ready)
            w->complete({}, false);
    }

    // Nothing in flight will ever be confirmed (the page was lost): forget it and let every waiter go.
    void reset() {
        std::vector<pending> ready;
        {
            std::lock_guard lock(m_mutex);
            m_in_flight = 0;
            m_paused = false;
            ready.swap(m_waiters);
        }
        for (auto& w : ready)
            w->complete({}, false);
    }

    std::size_t in_flight() const {
        std::lock_guard lock(m_mutex);
        return m_in_flight;
    }

    // Completes with success at once while the gate is open, otherwise when the page has caught up; with
    // operation_aborted when cancelled (for instance by the losing side of an awaitable `||`).
    template <class CompletionToken> auto async_wait(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [this](auto handler) {
                using handler_t = decltype(handler);
                start_wait(std::make_unique<waiter<handler_t>>(std::move(handler)));
            },
            token);
    }

  private:
    struct waiter_base {
        virtual ~waiter_base() = default;
        // Hands the outcome to the waiter's own executor, never inline. `from_slot` is true when called from
        // the waiter's cancellation handler, which must not be removed while it runs.
        virtual void complete(boost::system::error_code ec, bool from_slot) = 0;
        virtual void on_cancel(std::function<void()> cancel) = 0;
        std::uint64_t id = 0;
    };

    template <class Handler> struct waiter final : waiter_base {
        explicit waiter(Handler h) : handler(std::move(h)) {}
        void complete(boost::system::error_code ec, bool from_slot) override {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (!from_slot && slot.is_connected())
                slot.clear();
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        }
        void on_cancel(std::function<void()> cancel) override {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.assign([cancel = std::move(cancel)](boost::asio::cancellation_type) { cancel(); });
        }
        Handler handler;
    };

    using pending = std::unique_ptr<waiter_base>;

    void start_wait(pending w) {
        std::unique_lock lock(m_mutex);
        if (!m_paused && m_in_flight <= m_high) {
            lock.unlock();
            w->complete({}, false);
            return;
        }
        m_paused = true;
        w->id = ++m_next_id;
        w->on_cancel([this, id = w->id] { cancel(id); });
        m_waiters.push_back(std::move(w));
    }

    void cancel(std::uint64_t id) {
        pending found;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
                if ((*it)->id == id) {
                    found = std::move(*it);
                    m_waiters.erase(it);
                    break;
                }
            }
        }
        if (found)
            found->complete(boost::asio::error::operation_aborted, true);
    }

    mutable std::mutex m_mutex;
    const std::size_t m_high;
    const std::size_t m_low;
    std::size_t m_in_flight = 0;
    bool m_paused = false;
    std::uint64_t m_next_id = 0;
    std::vector<pending> m_waiters;
};

} // namespace velto::platform
