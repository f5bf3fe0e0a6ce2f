// The application's run loop: the runtime's threads, the event queue and the window tied together around
// GTK's main loop.

#include "platform/shell.hpp"

#include "platform/automation.hpp"
#include "platform/display.hpp"
#include "platform/event_queue.hpp"
#include "platform/shell_window.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace velto::platform {

std::string served_policy(const app_config& config) {
    return config.content_security_policy + " " + bridge_origin;
}

app_builder::app_builder() : m_context(std::make_shared<app_context>()) {}

app_builder& app_builder::setup(std::function<void(const app_handle&)> hook) {
    m_setup = std::move(hook);
    return *this;
}

app_builder& app_builder::invoke_handler(command_handler handler) {
    m_handler = std::move(handler);
    return *this;
}

app_builder& app_builder::on_page_lost(std::function<void(const app_handle&)> hook) {
    m_page_lost = std::move(hook);
    return *this;
}

app_builder& app_builder::on_close_request(close_guard guard) {
    m_close_guard = std::move(guard);
    return *this;
}

result<void> app_builder::run(const app_config& config) {
    if (m_refused_state)
        return make_error("a managed value of the same type was registered twice");
    if (!automation_enabled())
        remove_inspector_variables();
    if (!open_display())
        return make_error("failed to initialize GTK: cannot open the display");
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());

    // Commands, the guard and the output pumps run here, never on the main thread.
    boost::asio::thread_pool runtime(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    m_context->executor = runtime.get_executor();
    m_context->ordered_executor = boost::asio::make_strand(runtime.get_executor());
    auto events = std::make_shared<event_queue>();
    m_context->events = events;

    shell app(config, m_context, m_handler, m_setup, m_page_lost, m_close_guard);
    events->attach(&app, events, &m_context->page_backlog);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<shell*>(data)->start();
            return G_SOURCE_REMOVE;
        },
        &app, nullptr);
    gtk_main();
    events->close();
    app.stop();
    // Nothing runs at exit: background tasks (the guard, pumps, calls in flight) end with the process, and
    // the operating system closes their connections.
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace velto::platform
