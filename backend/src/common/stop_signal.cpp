#include "common/stop_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto {

namespace asio = boost::asio;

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

} // namespace velto
