#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace velto {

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

} // namespace velto
