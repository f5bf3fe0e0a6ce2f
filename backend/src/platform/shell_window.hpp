#pragma once

// The shell's one window with its web view, and everything that hooks into them. Its members are defined by
// concern: window.cpp (the window, the view and its settings, menus, zoom, clipboard, links, the close
// question), scheme.cpp (the page served over the velto:// scheme), bridge.cpp (page calls in, answers and
// the shell's own calls out) and event_queue.cpp (events handed to the page). Private to the platform folder;
// includes GTK and WebKit.

#include "platform/app.hpp"
#include "platform/automation.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/shell.hpp"
#include "platform/webkit_glue.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::platform {

// Lives from before the main loop starts until the process ends; every callback it registers may use it. Main
// thread only, except where a member says otherwise.
class shell {
  public:
    shell(const app_config& config, std::shared_ptr<app_context> context, command_handler handler,
          std::function<void(const app_handle&)> setup, std::function<void(const app_handle&)> page_lost,
          close_guard close)
        : m_config(config), m_policy(served_policy(config)), m_context(std::move(context)),
          m_handler(std::move(handler)), m_setup(std::move(setup)), m_page_lost(std::move(page_lost)),
          m_close_guard(std::move(close)), m_automation(automation_enabled()) {}

    void start();
    void stop();
    // Main thread only: hands a batch of events to the page.
    void deliver(std::vector<std::pair<std::string, std::string>> events);

  private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    // No window is ever made for the page; a window the user asked for with a web address goes to the
    // desktop's browser instead (open_on_desktop).
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<shell*>(data);
        open_on_desktop(action, self->m_window ? GTK_WINDOW(self->m_window) : nullptr);
        return nullptr;
    }
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent* trigger,
                                    WebKitHitTestResult* hit, gpointer data);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
    static gboolean on_download_destination(WebKitDownload* download, gchar*, gpointer) {
        webkit_download_cancel(download);
        return TRUE;
    }
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<shell*>(data)->m_view;
    }
    static void on_view_close(WebKitWebView*, gpointer data);
    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<shell*>(data);
        self->m_window = nullptr;
        self->m_view = nullptr;
        gtk_main_quit();
    }

    // Desktop cues: links handed to the desktop, the window's attention, script dialogs, the close question.
    static bool open_on_desktop(WebKitNavigationAction* action, GtkWindow* parent);
    static void on_attention(WebKitUserContentManager*, gpointer, gpointer data);
    static void on_active_changed(GObject*, GParamSpec*, gpointer data);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
    static void on_close_response(GtkDialog* dialog, gint response, gpointer data);
    void on_close_answer(std::optional<std::string> question);
    void close_window_now();

    // Desktop gestures around the page: zoom, pasting the PRIMARY selection, and the menu that the page
    // describes. All of them start from a real input event that reached the window; the page can ask for none
    // of them.
    static gboolean on_window_key_press(GtkWidget*, GdkEventKey* event, gpointer data);
    static gboolean on_view_scroll(GtkWidget*, GdkEventScroll* event, gpointer data);
    static gboolean on_view_button(GtkWidget*, GdkEventButton* event, gpointer data);
    void zoom(zoom_step step);
    // A point in the page's own (CSS) pixels for a point in the view's pixels.
    std::pair<double, double> page_point(double x, double y) const;
    void paste_primary(double page_x, double page_y);
    void show_page_menu(const GdkEvent* trigger);
    void popup_page_menu(std::vector<page_menu_item> items, GdkEvent* trigger);
    void pick_page_menu_item(const page_menu_item& item);
    // Calls `body` in the page with `arguments` (an a{sv} dictionary, floating or not) and hands `done` what
    // it returned, or null when the call failed or the view is gone. Main thread only.
    void call_page(const char* body, GVariant* arguments, std::function<void(JSCValue*)> done);

    void handle_call(std::string name, std::string args, WebKitScriptMessageReply* reply, JSCContext* js);
    void handle_shell_operation(std::string_view operation, JSCValue* message, const std::string& args,
                                WebKitScriptMessageReply* reply, JSCContext* js);
    bool is_app_uri(std::string_view uri) const;
    void load_start_page();

    app_config m_config;
    std::string m_policy;
    std::shared_ptr<app_context> m_context;
    command_handler m_handler;
    std::function<void(const app_handle&)> m_setup;
    std::function<void(const app_handle&)> m_page_lost;
    close_guard m_close_guard;
    bool m_automation;
    // A close request is being answered: the question is asked, shown, or the confirmed close is under way.
    bool m_close_pending = false;
    // The window is going away; no more questions.
    bool m_closing = false;
    // Whether a document has been shown in the view: every main-frame commit after the first one replaces a
    // page.
    bool m_committed_once = false;
    // Smooth scrolling with Control held, not yet a whole zoom step.
    double m_zoom_scroll = 0;

    gobject_ptr<WebKitWebContext> m_web_context;
    gobject_ptr<WebKitUserContentManager> m_content;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
};

} // namespace velto::platform
