#include "session/session.hpp"

#include "agent_ipc/agent_ipc.hpp"
#include "common/os_error.hpp"
#include "session/terminal_reports.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <string.h> // explicit_bzero
#include <unistd.h>

namespace velto::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string io_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

std::string exception_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string output_payload(std::span<const unsigned char> chunk) {
    const std::string encoded = base64_encode(chunk);
    std::string payload;
    payload.reserve(encoded.size() + 17);
    payload += "{\"dataBase64\":\"";
    payload += encoded;
    payload += "\"}";
    return payload;
}

using slot_access = guarded<std::optional<ActiveSession>>::locked;

// Where a coroutine that races two operations with `||` must run. The operator runs each side as a child task
// on the current executor, and the winner cancels the loser from the winner's thread; on a multi-threaded
// pool the two sides must share a strand, or that cancellation races the loser's own completion.
asio::any_io_executor on_strand(const asio::any_io_executor& executor) {
    return asio::make_strand(executor);
}

asio::awaitable<result<void>> write_loop(connection& writer, std::span<const unsigned char> data,
                                         stop_receiver abort) {
    std::size_t written = 0;
    while (written < data.size()) {
        auto outcome =
            co_await (writer.async_write_some(asio::buffer(data.data() + written, data.size() - written),
                                              asio::as_tuple(asio::use_awaitable)) ||
                      abort.wait());
        if (outcome.index() == 1)
            co_return make_error(os_error_text(ECANCELED));
        auto [ec, count] = std::get<0>(outcome);
        if (ec)
            co_return make_error(io_error_text(ec));
        if (count == 0)
            co_return make_error("write zero");
        written += count;
    }
    co_return result<void>{};
}

// Writes every byte, in order, to the session held in `slot`. A preempting waiter on the slot (an ending of
// the session) cuts the write short, so that an Agent that stopped reading cannot hold the lock for ever.
asio::awaitable<result<void>> write_all(slot_access& slot, std::span<const unsigned char> data) {
    if (data.empty())
        co_return result<void>{};
    const auto executor = co_await asio::this_coro::executor;
    auto [abort_sender, abort] = make_stop_signal(executor);
    auto sender = std::make_shared<stop_sender>(std::move(abort_sender));
    slot.on_preempt([sender] { sender->send(); });
    co_return co_await asio::co_spawn(
        on_strand(executor), write_loop((*slot)->writer, data, std::move(abort)), asio::use_awaitable);
}

// The pump's end procedure: clears the slot only if it still holds this pump's session, and only then
// announces the end.
asio::awaitable<void> end_own_session(platform::app_handle app, std::shared_ptr<SessionManager> sessions,
                                      std::uint64_t session_id) {
    std::optional<ActiveSession> taken;
    {
        auto slot = co_await sessions->active.lock();
        if (*slot && (*slot)->session_id == session_id) {
            taken.emplace(std::move(**slot));
            slot->reset();
        }
    }
    if (!taken)
        co_return;
    boost::system::error_code ignored;
    taken->writer.shutdown(connection::shutdown_send, ignored);
    app.emit_quietly("terminal-ended", "null");
}

// The pump's coroutine catches everything it can meet; what is left is the end procedure failing (memory).
// One more try keeps the page from believing in a session that no longer flows.
void spawn_output_pump(platform::app_handle app, connection reader, std::shared_ptr<SessionManager> sessions,
                       stop_receiver stop, std::uint64_t session_id) {
    auto executor = on_strand(app.executor());
    asio::co_spawn(executor, run_output_pump(app, std::move(reader), sessions, std::move(stop), session_id),
                   [app, sessions, session_id](std::exception_ptr failure) {
                       if (!failure)
                           return;
                       asio::co_spawn(app.executor(), end_own_session(app, sessions, session_id),
                                      [](std::exception_ptr) { /* nothing is left to try */ });
                   });
}

} // namespace

asio::awaitable<void> run_output_pump(platform::app_handle app, connection reader,
                                      std::shared_ptr<SessionManager> sessions, stop_receiver stop,
                                      std::uint64_t session_id) {
    std::array<unsigned char, OUTPUT_CHUNK_SIZE> buffer{};
    bool stopped = false;
    try {
        for (;;) {
            // While the page is far behind, leave the output in the socket: its buffer fills and the Agent,
            // and the program printing, slow down to the page's pace instead of queueing without bound in the
            // UI and web processes. The stop still wins at once while the pump waits here.
            auto ready = co_await (app.wait_for_page(asio::as_tuple(asio::use_awaitable)) || stop.wait());
            if (ready.index() == 1) {
                stopped = true;
                break;
            }
            // Neither side has priority: output already readable when the stop comes may still be forwarded.
            auto outcome =
                co_await (reader.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                          stop.wait());
            if (outcome.index() == 1) {
                stopped = true;
                break;
            }
            auto [ec, count] = std::get<0>(outcome);
            if (ec || count == 0)
                break;
            if (!app.emit_quietly("terminal-output", output_payload(std::span(buffer.data(), count))))
                break;
        }
    } catch (...) {
        // Whatever broke the loop ends the session like the end of the stream would.
    }
    if (!stopped)
        co_await end_own_session(app, sessions, session_id);
}

asio::awaitable<result<void>> begin_session(platform::app_handle app,
                                            std::shared_ptr<SessionManager> sessions, connection stream) {
    try {
        // The two sides are two descriptors of one connection, so that reading and writing never touch the
        // same socket object from two threads. Splitting first means a failure leaves the running session
        // alone.
        const int duplicate = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0)
            co_return make_error("split session connection: " + os_error_text(errno));
        connection writer(stream.get_executor());
        boost::system::error_code ec;
        writer.assign(asio::local::stream_protocol(), duplicate, ec);
        if (ec) {
            ::close(duplicate);
            co_return make_error("split session connection: " + io_error_text(ec));
        }

        co_await end_active_session(sessions);
        const std::uint64_t session_id = sessions->next_id.fetch_add(1);
        auto [sender, receiver] = make_stop_signal(app.executor());
        {
            auto slot = co_await sessions->active.lock();
            // Another start may have installed its session since our end_active_session. Dropping it closes
            // its stop signal, which its pump takes as a stop; it gets no event.
            slot->reset();
            slot->emplace(ActiveSession{std::move(writer), session_id, std::move(sender)});
        }
        sessions->activity->record_activity();
        spawn_output_pump(app, std::move(stream), sessions, std::move(receiver), session_id);
        co_return result<void>{};
    } catch (...) {
        co_return make_error("start session: " + exception_text(std::current_exception()));
    }
}

asio::awaitable<bool> end_active_session(std::shared_ptr<SessionManager> sessions) {
    std::optional<ActiveSession> taken;
    {
        auto slot = co_await sessions->active.lock(fifo_lock::urgency::preempt);
        if (*slot) {
            taken.emplace(std::move(**slot));
            slot->reset();
        }
    }
    if (!taken)
        co_return false;
    taken->stop.send();
    boost::system::error_code ignored;
    taken->writer.shutdown(connection::shutdown_send, ignored);
    co_return true;
}

asio::awaitable<bool> has_active_session(std::shared_ptr<SessionManager> sessions) {
    auto slot = co_await sessions->active.lock();
    co_return slot->has_value();
}

asio::awaitable<result<void>> write_input(std::shared_ptr<SessionManager> sessions, wiped_bytes bytes,
                                          input_origin origin) {
    // A keystroke is activity even when there is no session or the write fails. The terminal's answers to a
    // remote program's queries are not: the user did nothing.
    if (origin == input_origin::user)
        sessions->activity->record_activity();
    result<void> outcome;
    try {
        auto slot = co_await sessions->active.lock();
        if (!*slot)
            outcome = make_error("no active session");
        else
            outcome = co_await write_all(slot, bytes.bytes());
        bytes.wipe();
    } catch (...) {
        bytes.wipe();
        outcome = make_error("write input: " + exception_text(std::current_exception()));
    }
    co_return outcome;
}

asio::awaitable<result<void>> start_ssh_session(platform::app_handle app,
                                                std::shared_ptr<SessionManager> sessions,
                                                ssh_session_request target) {
    agent_ipc::AgentRequest request;
    request.cmd = "start_session";
    request.sessionJwt = std::move(target.sessionJwt);
    request.deviceId = std::move(target.deviceId);
    request.targetUsername = std::move(target.targetUsername);
    request.mfa = target.mfa;
    request.sourceHealthy = target.sourceHealthy;

    auto reply = co_await agent_ipc::agent_request(request);
    if (!reply)
        co_return std::move(reply).error();
    if (!reply->response.ok) {
        boost::system::error_code ignored;
        reply->stream.close(ignored);
        if (reply->response.error.empty())
            co_return make_error("the Velto Agent refused to start the session");
        co_return make_error(std::move(reply->response.error));
    }
    co_return co_await begin_session(std::move(app), std::move(sessions), std::move(reply->stream));
}

asio::awaitable<result<void>> send_terminal_input(std::shared_ptr<SessionManager> sessions,
                                                  std::string dataBase64) {
    auto decoded = base64_decode(dataBase64);
    // The text form holds the same keystrokes; this copy does not outlive the call either.
    explicit_bzero(dataBase64.data(), dataBase64.size());
    if (!decoded)
        co_return std::move(decoded).error();
    const input_origin origin =
        is_only_terminal_reports(decoded.value().bytes()) ? input_origin::terminal : input_origin::user;
    co_return co_await write_input(std::move(sessions), std::move(decoded).value(), origin);
}

asio::awaitable<void> end_session(std::shared_ptr<SessionManager> sessions) {
    co_await end_active_session(std::move(sessions));
}

} // namespace velto::session
