#include "lib/app.hpp"

#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/guard.hpp"
#include "platform/shell.hpp"
#include "session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto {

namespace {

platform::app_config application_config() {
    platform::app_config config;
    config.product_name = "Velto Terminal";
    config.version = "0.1.0";
    config.identifier = "io.velto.terminal-client";
    config.window = {
        .label = "main", .title = "Velto Terminal", .width = 1100, .height = 760, .min_width = 640, .min_height = 420};
    config.content_security_policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ipc:";
    config.start_page = "/index.html";
    return config;
}

void start_guard(const platform::app_handle& app) {
    boost::asio::co_spawn(
        app.executor(), [app] { return run_session_guard(app); },
        [](std::exception_ptr failure) {
            // The guard loops for the whole run; if it ever stops, the inactivity lock is gone, which must not
            // pass unnoticed.
            if (failure) {
                std::fputs("error while running the Velto Terminal Client: the session guard stopped\n", stderr);
                std::abort();
            }
        });
}

constexpr const char* CLOSE_QUESTION = "A session is still running. Close the window and end it?";

// How long the close question waits to learn whether a session is live. Something holding the session slot that
// long (a keystroke write stuck on an Agent that stopped reading) means a session is there: the user is asked.
constexpr std::chrono::milliseconds SESSION_CHECK_LIMIT{1000};

// Closing the window ends a live remote shell, so the user is asked first; with no session the window closes at
// once. Confirmed, the session ends silently, as the end_session command ends it, and then the window closes.
platform::close_guard close_guard() {
    platform::close_guard guard;
    guard.question = [](const platform::app_handle& app, std::function<void(std::optional<std::string>)> answer) {
        auto sessions = app.state<AppState>().session_manager;
        // The first of the check and the time limit answers.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto reply = [answered, answer = std::move(answer)](bool live) {
            if (!answered->exchange(true))
                answer(live ? std::optional<std::string>(CLOSE_QUESTION) : std::nullopt);
        };
        auto timer = std::make_shared<boost::asio::steady_timer>(app.executor(), SESSION_CHECK_LIMIT);
        timer->async_wait([timer, reply](const boost::system::error_code& error) {
            if (!error)
                reply(true);
        });
        boost::asio::co_spawn(
            app.executor(), [sessions] { return session::has_active_session(sessions); },
            [reply](std::exception_ptr failure, bool live) {
                // Not knowing, the user is asked. The timer is left to run out: it finds the answer given.
                reply(failure ? true : live);
            });
    };
    guard.confirmed = [](const platform::app_handle& app, std::function<void()> done) {
        auto sessions = app.state<AppState>().session_manager;
        boost::asio::co_spawn(
            app.executor(), [sessions] { return session::end_session(sessions); },
            [done = std::move(done)](std::exception_ptr) { done(); });
    };
    return guard;
}

} // namespace

void run() {
    // A write to a connection the peer has closed must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    AppState state{std::make_shared<session::SessionManager>()};

    platform::app_builder builder;
    builder.manage(state)
        .setup([](const platform::app_handle& app) { start_guard(app); })
        .invoke_handler(&handle_command)
        .on_close_request(close_guard())
        .on_page_lost([](const platform::app_handle& app) {
            // The page that believed in the session is gone; a fresh page starts signed out, so the session ends.
            auto sessions = app.state<AppState>().session_manager;
            boost::asio::co_spawn(
                app.executor(), [sessions] { return session::end_session(sessions); },
                [](std::exception_ptr) { /* ending a session reports nothing and cannot fail */ });
        });

    auto outcome = builder.run(application_config());
    if (!outcome) {
        std::fprintf(stderr, "error while running the Velto Terminal Client: %s\n", outcome.error().message.c_str());
        std::exit(EXIT_FAILURE);
    }
}

} // namespace velto
