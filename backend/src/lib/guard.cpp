#include "lib/guard.hpp"

#include "lib/app_state.hpp"
#include "session/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <string>

namespace velto {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> check_once(const platform::app_handle& app, const guard_settings& settings) {
    // Looked up anew at every check, as AppState is the one source of the session state.
    auto sessions = app.state<AppState>().session_manager;
    // The decision rests on this reading: a keystroke that lands after it does not save the session.
    if (sessions->activity->idle_ms() >= settings.idle_lock_ms) {
        if (co_await session::end_active_session(sessions))
            app.emit_quietly("terminal-idle-locked", "null"); // ended whether or not the page is told
    }
    if (settings.tracer_attached && settings.tracer_attached()) {
        if (co_await session::end_active_session(sessions))
            app.emit_quietly("terminal-debugger-detected", "null");
    }
}

} // namespace

bool process_is_traced() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        constexpr std::string_view key = "TracerPid:";
        if (line.compare(0, key.size(), key) != 0)
            continue;
        const auto value = line.find_first_not_of(" \t", key.size());
        return value != std::string::npos && line.compare(value, std::string::npos, "0") != 0;
    }
    return false;
}

asio::awaitable<void> run_session_guard(platform::app_handle app) {
    return run_session_guard(std::move(app), {});
}

asio::awaitable<void> run_session_guard(platform::app_handle app, guard_settings settings) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(settings.check_period);
        auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
        try {
            co_await check_once(app, settings);
        } catch (...) {
            // One failed check (memory) must not end the inactivity lock for the rest of the run.
        }
        if (settings.after_check)
            settings.after_check();
    }
}

} // namespace velto
