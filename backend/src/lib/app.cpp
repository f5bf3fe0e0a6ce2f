#include "lib/app.hpp"

#include "lib/app_state.hpp"
#include "lib/close_question.hpp"
#include "lib/commands.hpp"
#include "lib/guard.hpp"
#include "platform/shell.hpp"
#include "session/session.hpp"

#include <boost/asio/co_spawn.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace velto {

namespace {

platform::app_config application_config() {
    platform::app_config config;
    config.product_name = "Velto Terminal";
    config.version = "0.1.0";
    config.identifier = "io.velto.terminal-client";
    config.window = {.label = "main",
                     .title = "Velto Terminal",
                     .width = 1100,
                     .height = 760,
                     .min_width = 640,
                     .min_height = 420};
    config.content_security_policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ipc:";
    config.start_page = "/index.html";
    return config;
}

void start_guard(const platform::app_handle& app) {
    boost::asio::co_spawn(
        app.executor(), [app] { return run_session_guard(app); },
        [](std::exception_ptr failure) {
            // The guard loops for the whole run; if it ever stops, the inactivity lock is gone, which must
            // not pass unnoticed.
            if (failure) {
                std::fputs("error while running the Velto Terminal Client: the session guard stopped\n",
                           stderr);
                std::abort();
            }
        });
}

} // namespace

void keep_memory_private() noexcept {
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void run() {
    keep_memory_private();
    // A write to a connection the peer has closed must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    AppState state{std::make_shared<session::SessionManager>()};

    platform::app_builder builder;
    builder.manage(state)
        .setup([](const platform::app_handle& app) { start_guard(app); })
        .invoke_handler(&handle_command)
        .on_close_request(session_close_guard())
        .on_page_lost([](const platform::app_handle& app) {
            // The page that believed in the session is gone; a fresh page starts signed out, so the session
            // ends, silently, as end_session ends it. Started on the keystroke strand, it queues for the
            // session before any keystroke the new page sends, so none of them reaches the old session.
            auto sessions = app.state<AppState>().session_manager;
            boost::asio::co_spawn(
                app.ordered_executor(), [sessions] { return session::end_session(sessions); },
                [](std::exception_ptr) { /* ending a session reports nothing and cannot fail */ });
        });

    auto outcome = builder.run(application_config());
    if (!outcome) {
        std::fprintf(stderr, "error while running the Velto Terminal Client: %s\n",
                     outcome.error().message.c_str());
        std::exit(EXIT_FAILURE);
    }
}

} // namespace velto
