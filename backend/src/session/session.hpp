#pragma once

// The single live terminal session: starting it through the Agent, writing keystrokes to it, relaying its
// output to the page, and ending it. The state lives in the SessionManager (session_manager.hpp).
//
// Every coroutine here may run on any thread of the async runtime; they share only the SessionManager. None
// of them throws: failures are the texts the page shows.

#include "common/base64.hpp"
#include "common/result.hpp"
#include "platform/app.hpp"
#include "session/session_manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velto::session {

// The size of every read of session output, and the most output one terminal-output event carries.
inline constexpr std::size_t OUTPUT_CHUNK_SIZE = 8192;

// Makes `stream`, an Agent connection that has just accepted a start (positioned after the reply line), the
// live session: ends the previous one without an event, numbers the new one, stores its writing side and stop
// signal in the slot, records activity and starts its output pump on the application's executor. The only
// failure is the operating system refusing to split the connection ("split session connection: {} (os error
// {})"), in which case nothing changed and the previous session keeps running.
boost::asio::awaitable<result<void>>
begin_session(platform::app_handle app, std::shared_ptr<SessionManager> sessions, connection stream);

// Takes the session out of the slot, signals its pump to stop and half-closes the connection so the Agent
// sees the end of its input. Returns whether there was a session. Emits nothing: the caller decides what the
// page is told. A keystroke write stuck on an Agent that stopped reading is cut short (it fails with the text
// of ECANCELED) instead of holding this call up.
boost::asio::awaitable<bool> end_active_session(std::shared_ptr<SessionManager> sessions);

// Who produced a piece of terminal input: the user (keys, pastes), or the terminal itself answering a query
// of the remote program (terminal_reports.hpp).
enum class input_origin { user, terminal };

// Records activity when the input is the user's, then writes all of `bytes` to the live session under the
// slot lock. Fails with "no active session", "write zero", or the I/O error's text ("Broken pipe (os error
// 32)" when the Agent has closed). A failed write leaves the session in place; its pump notices the end of
// the connection. The bytes are overwritten with zeros before the lock is released, whatever the outcome.
boost::asio::awaitable<result<void>> write_input(std::shared_ptr<SessionManager> sessions, wiped_bytes bytes,
                                                 input_origin origin = input_origin::user);

// The session's output pump: forwards each read of up to OUTPUT_CHUNK_SIZE bytes as terminal-output
// {"dataBase64": ...}. Before each read it waits for the page to catch up (app_handle::wait_for_page), so
// that output the page cannot draw yet stays in the socket and pushes back on the Agent; the events
// themselves are unchanged. Finishes silently on the stop signal, also while waiting for the page. On the end
// of the stream, a read failure or a failed emit, it ends its own session if that is still the active one and
// then emits terminal-ended. Started only by begin_session, as a detached task on a strand of the
// application's executor (it races each wait with the stop signal, and the two sides of such a race must not
// run on two threads at once).
boost::asio::awaitable<void> run_output_pump(platform::app_handle app, connection reader,
                                             std::shared_ptr<SessionManager> sessions, stop_receiver stop,
                                             std::uint64_t session_id);

// The start_ssh_session command: one "start_session" exchange with the Agent, then begin_session. Fails with
// the exchange's message, the Agent's error text, or "the Velto Agent refused to start the session" when that
// text is empty; a failed start leaves the current session running. A coroutine that calls this passes a
// named request, moved in, never a braced temporary: g++ 12 copies such a temporary into this coroutine's
// frame byte for byte, and a short string would go on pointing into the caller's frame.
struct ssh_session_request {
    std::string sessionJwt;
    std::string deviceId;
    std::string targetUsername;
    // Whether the user passed a second factor, and whether this machine reported itself healthy; the Agent
    // decides what either means.
    bool mfa = false;
    bool sourceHealthy = false;
};
boost::asio::awaitable<result<void>> start_ssh_session(platform::app_handle app,
                                                       std::shared_ptr<SessionManager> sessions,
                                                       ssh_session_request target);

// The send_terminal_input command: strict Base64 decoding (a fault fails with the decoder's text and records
// no activity), then write_input. Input made only of terminal reports (is_only_terminal_reports) is written
// like any other but records no activity, so that a remote program's queries cannot keep the session from
// the inactivity lock.
boost::asio::awaitable<result<void>> send_terminal_input(std::shared_ptr<SessionManager> sessions,
                                                         std::string dataBase64);

// Whether a session is in the slot. Waits for the slot lock like any other user of the slot, so it completes
// only when the current holder lets go (a keystroke write stuck on an Agent that stopped reading holds it).
boost::asio::awaitable<bool> has_active_session(std::shared_ptr<SessionManager> sessions);

// The end_session command: ends the live session, if any, without an event. Never fails.
boost::asio::awaitable<void> end_session(std::shared_ptr<SessionManager> sessions);

} // namespace velto::session
