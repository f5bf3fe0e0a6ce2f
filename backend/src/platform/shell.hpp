#pragma once

// The application shell: builds the application from its configuration, runs the GTK main loop with the one
// window and its web view, serves the embedded page, carries page calls to the command handler and events to
// the page. Nothing here includes GTK or WebKit.

#include "common/result.hpp"
#include "platform/app.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto::platform {

struct window_config {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct app_config {
    std::string product_name;
    std::string version;
    std::string identifier;
    window_config window;
    // The page's content-security policy without the bridge's origin, which the shell appends.
    std::string content_security_policy;
    // The page path the window opens, e.g. "/index.html".
    std::string start_page;
};

// The origin of the page and the origin at which the page bridge receives calls.
inline constexpr const char* page_scheme = "velto";
inline constexpr const char* page_origin = "velto://localhost";
inline constexpr const char* bridge_origin = "velto-ipc://localhost";

// The full policy text that the document is served with.
std::string served_policy(const app_config& config);

// What the application asks before the user's request to close the window is granted. A close by the
// automation driver (the end of its session) asks nothing.
struct close_guard {
    // Called on the main thread when the user asks to close the window. Answers exactly once, from any
    // thread, through the callback it is given: the question to put to the user, or nothing to close the
    // window at once. Further close requests are ignored until it has answered and the user has answered the
    // question.
    std::function<void(const app_handle&, std::function<void(std::optional<std::string>)>)> question;
    // Called on the main thread when the user has confirmed the close; calls the callback it is given (from
    // any thread) when the window may close. Missing: the window closes at once.
    std::function<void(const app_handle&, std::function<void()>)> confirmed;
};

class app_builder {
  public:
    app_builder();

    // Registers the one managed value of type T; a second value of the same type is refused and reported when
    // the application is run.
    template <class T> app_builder& manage(T value) {
        if (!m_context->states.manage(std::move(value)))
            m_refused_state = true;
        return *this;
    }

    // Runs once on the main thread when the loop is ready and the window exists.
    app_builder& setup(std::function<void(const app_handle&)> hook);
    // Receives every page call (main thread).
    app_builder& invoke_handler(command_handler handler);
    // Runs on the main thread when the page was lost: its web process ended and it is being loaded again, or
    // a new document replaced it (a reload by any means). It may run more than once for one loss.
    app_builder& on_page_lost(std::function<void(const app_handle&)> hook);
    // Decides whether the user is asked before the window closes (see close_guard). Without it, the window
    // closes at once.
    app_builder& on_close_request(close_guard guard);

    // Runs the application on the calling (main) thread. When the window has been closed the process ends at
    // once with status 0, without running anything at exit; so this returns only with a failure: the
    // windowing toolkit cannot start (no display) or the configuration is refused.
    result<void> run(const app_config& config);

  private:
    std::shared_ptr<app_context> m_context;
    std::function<void(const app_handle&)> m_setup;
    std::function<void(const app_handle&)> m_page_lost;
    close_guard m_close_guard;
    command_handler m_handler;
    bool m_refused_state = false;
};

} // namespace velto::platform
