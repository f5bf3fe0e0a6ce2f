#pragma once

// The shared state of the terminal session: when the user last did something, the slot that holds the one
// live session, and the session counter. AppState owns one SessionManager for the whole run; every output
// pump holds a shared reference to it.

#include "common/fifo_lock.hpp"
#include "common/stop_signal.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
