#include "platform/shell.hpp"

#include "common/json.hpp"
#include "common/wipe.hpp"
#include "platform/embedded.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/webkit_glue.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h> // environ
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string.h> // explicit_bzero
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace velto::platform {

namespace {

bool started_by_automation_driver() {
    // The driver starts us with "--automation"; we take no other arguments, so the command line is read
    // directly.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view rest(cmdline);
    auto first = rest.find('\0');
    if (first == std::string_view::npos)
        return false;
    rest.remove_prefix(first + 1);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (rest.substr(0, end) == "--automation")
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// The engine opens an unauthenticated inspector (script in the page, its storage, the bridge) on a port named
// by any of several WEBKIT_INSPECTOR_* variables, and offers "Inspect Element" while one is set. Only the
// automation driver may ask for it; otherwise every such variable goes before the engine starts.
void remove_inspector_variables() {
    constexpr std::string_view prefix = "WEBKIT_INSPECTOR_";
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (text.substr(0, prefix.size()) == prefix)
            names.emplace_back(text.substr(0, text.find('=')));
    }
    // Removed after the walk: unsetenv rearranges the environment it walks.
    for (const auto& name : names)
        unsetenv(name.c_str());
}

bool automation_enabled() {
    const char* flag = std::getenv("VELTO_AUTOMATION");
    return flag && std::string_view(flag) == "1" && started_by_automation_driver();
}

// Opens the display through GTK, trying again for a short while when it fails although one is named. An X
// server that loses its last client resets itself (Xvfb does so unless started with -noreset); a connection
// it accepts in that moment is closed before its handshake completes, and opening the display fails although
// the server is back a moment later. Two copies started together, or one started just as the last other
// client leaves, can meet that moment; reloading the server's GL and keyboard files makes it last a few
// hundred milliseconds on a busy machine. Once the handshake has completed the connection counts as a client
// and no reset can drop it. Main thread only.
bool open_display() {
    const auto named = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    // Pauses between attempts, about 3 s in all: long enough to outlast a reset, short enough that a display
    // which is truly gone is reported promptly.
    constexpr std::array<std::chrono::milliseconds, 5> pauses{
        std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
        std::chrono::milliseconds(800), std::chrono::milliseconds(1600)};
    for (std::size_t attempt = 0;; ++attempt) {
        // After a failed call GTK is initialised except for its display, and a further call only opens the
        // display.
        if (gtk_init_check(nullptr, nullptr))
            return true;
        if (attempt == pauses.size() || !(named("DISPLAY") || named("WAYLAND_DISPLAY")))
            return false;
        std::this_thread::sleep_for(pauses[attempt]);
    }
}

// Whether the web engine's OpenGL would be drawn by the CPU (Mesa's llvmpipe or softpipe) rather than by a
// GPU: Mesa is told so (LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER), or no DRM render node this process may open
// has a GPU driver behind it (a virtual machine without one, a container, a remote X server); the virtual
// drivers vgem and vkms draw nothing themselves, and vmwgfx (VMware's SVGA3D) ends on the host's CPU as often
// as not. It reads a few sysfs links and never loads OpenGL, which would cost this process tens of megabytes.
// Any thread.
bool gl_is_software() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value && std::string_view(value) != "0" && std::string_view(value) != "false";
    };
    if (set("LIBGL_ALWAYS_SOFTWARE"))
        return true;
    if (const char* driver = std::getenv("GALLIUM_DRIVER")) {
        std::string_view d(driver);
        if (d == "llvmpipe" || d == "softpipe" || d == "swr")
            return true;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
        std::string node = it->path().filename().string();
        if (node.rfind("renderD", 0) != 0)
            continue;
        std::error_code link_error;
        std::string driver =
            fs::read_symlink(it->path() / "device" / "driver", link_error).filename().string();
        if (link_error || driver == "vgem" || driver == "vkms" || driver == "vmwgfx")
            continue;
        std::string device = "/dev/dri/" + node;
        if (access(device.c_str(), R_OK | W_OK) == 0)
            return false;
    }
    return true;
}

// Adds the embedded shell script `name` to `content`, run in the top frame before any of the page's scripts.
// Main thread only.
void add_user_script(WebKitUserContentManager* content, const char* name) {
    auto source = decompress(shell_file(name));
    user_script_ptr script(
        webkit_user_script_new(source ? source->c_str() : "", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    // The manager takes its own reference.
    webkit_user_content_manager_add_script(content, script.get());
}

class shell;

// Events waiting for the page. Emitters on any thread append; one main-loop source delivers all that are
// waiting in a single call into the page, in the order they were emitted.
class event_queue final : public event_sink {
  public:
    result<void> emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return make_error("the application window is closed");
        m_backlog->add(payload_json.size());
        m_events.emplace_back(std::string(event), std::move(payload_json));
        if (!m_armed) {
            m_armed = true;
            auto* self = new std::shared_ptr<event_queue>(m_self.lock());
            auto drop = [](gpointer data) { delete static_cast<std::shared_ptr<event_queue>*>(data); };
            if (m_backlog->in_flight() > GATHER_ABOVE)
                g_timeout_add_full(G_PRIORITY_DEFAULT, GATHER_MS, &event_queue::on_idle, self, drop);
            else
                g_idle_add_full(G_PRIORITY_DEFAULT, &event_queue::on_idle, self, drop);
        }
        return {};
    }

    // Main thread only.
    void attach(shell* owner, std::weak_ptr<event_queue> self, flow_gate* backlog) {
        std::lock_guard lock(m_mutex);
        m_backlog = backlog;
        m_owner = owner;
        m_self = std::move(self);
        m_open = true;
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_open = false;
        m_owner = nullptr;
        m_events.clear();
    }

  private:
    static gboolean on_idle(gpointer data);

    // While the page is behind by more than GATHER_ABOVE bytes of payload, events gather for GATHER_MS before
    // the next call into the page, so that a fast producer makes a few big calls rather than one call per
    // read: the page's cost per call, not the bytes, would otherwise bound the throughput. Below it
    // (keystroke echoes, ordinary output) they go at the next main-loop turn. A timer, not the page's
    // progress, ends the wait, so a page that never settles a call cannot hold the events back.
    static constexpr std::size_t GATHER_ABOVE = 64 * 1024;
    static constexpr guint GATHER_MS = 2;

    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_events;
    bool m_armed = false;
    bool m_open = false;
    shell* m_owner = nullptr;
    std::weak_ptr<event_queue> m_self;
    flow_gate* m_backlog = nullptr;
};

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

gboolean event_queue::on_idle(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<event_queue>*>(data);
    std::vector<std::pair<std::string, std::string>> events;
    shell* owner = nullptr;
    {
        std::lock_guard lock(self->m_mutex);
        events.swap(self->m_events);
        self->m_armed = false;
        owner = self->m_owner;
    }
    if (owner && !events.empty())
        owner->deliver(std::move(events));
    return G_SOURCE_REMOVE;
}

// Answers one page call on the main thread, whichever thread the command finished on.
class script_reply final : public call_responder {
  public:
    // Both are borrowed from the signal; the answer holds its own references until it has been given.
    script_reply(WebKitScriptMessageReply* reply, JSCContext* js)
        : m_reply(webkit_script_message_reply_ref(reply)), m_js(JSC_CONTEXT(g_object_ref(js))) {}
    ~script_reply() override {
        if (m_reply)
            post(false, "the command ended without an answer");
    }
    void resolve(std::string result_json) override { post(true, std::move(result_json)); }
    void reject(std::string message) override { post(false, std::move(message)); }

  private:
    struct answer {
        script_reply_ptr reply;
        gobject_ptr<JSCContext> js;
        bool ok;
        std::string text;
    };

    void post(bool ok, std::string text) {
        auto* a = new answer{std::move(m_reply), std::move(m_js), ok, std::move(text)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* a = static_cast<answer*>(data);
                if (a->ok) {
                    gobject_ptr<JSCValue> value(new_js_string(a->js.get(), a->text));
                    webkit_script_message_reply_return_value(a->reply.get(), value.get());
                } else {
                    webkit_script_message_reply_return_error_message(a->reply.get(), a->text.c_str());
                }
                return G_SOURCE_REMOVE;
            },
            a, [](gpointer data) { delete static_cast<answer*>(data); });
    }

    script_reply_ptr m_reply;
    gobject_ptr<JSCContext> m_js;
};

void shell::start() {
    m_web_context.reset(webkit_web_context_new());
    // The web process parses everything the page shows; run it in WebKit's bubblewrap sandbox (its own mount,
    // PID and network namespaces and a seccomp filter), which must be chosen before the first web view
    // exists.
    webkit_web_context_set_sandbox_enabled(m_web_context.get(), TRUE);
    webkit_web_context_register_uri_scheme(m_web_context.get(), page_scheme, &shell::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    g_signal_connect(m_web_context.get(), "download-started", G_CALLBACK(&shell::on_download_started), this);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_web_context.get(), TRUE);
        g_signal_connect(m_web_context.get(), "automation-started", G_CALLBACK(&shell::on_automation_started),
                         this);
    }

    m_content.reset(webkit_user_content_manager_new());
    g_signal_connect(m_content.get(), "script-message-with-reply-received::velto",
                     G_CALLBACK(&shell::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), "velto", nullptr);
    g_signal_connect(m_content.get(), "script-message-received::velto-attention",
                     G_CALLBACK(&shell::on_attention), this);
    webkit_user_content_manager_register_script_message_handler(m_content.get(), "velto-attention");
    add_user_script(m_content.get(), "bridge.js");

    // A floating reference, sunk when the window takes the view in.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(),
                                          "user-content-manager", m_content.get(),
                                          "is-controlled-by-automation", m_automation, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Compositing on OpenGL that the CPU draws costs the web process 80-130 MB and more than doubles the time
    // from a key to its echo on screen, and the page (text and a few boxes) needs none of it: there, the page
    // is painted without compositing. A GPU composites for free and keeps WebKit's default.
    if (gl_is_software())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Without compositing, animation frames come from a timer, not the screen's refresh: see the script.
    if (webkit_settings_get_hardware_acceleration_policy(settings) ==
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        add_user_script(m_content.get(), "prompt_frames.js");
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&shell::on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(&shell::on_create), this);
    g_signal_connect(m_view, "permission-request", G_CALLBACK(&shell::on_permission_request), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&shell::on_web_process_terminated), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&shell::on_load_changed), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(&shell::on_context_menu), this);
    g_signal_connect(m_view, "scroll-event", G_CALLBACK(&shell::on_view_scroll), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(&shell::on_view_button), this);
    g_signal_connect(m_view, "button-release-event", G_CALLBACK(&shell::on_view_button), this);
    g_signal_connect(m_view, "close", G_CALLBACK(&shell::on_view_close), this);
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(&shell::on_script_dialog), this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_config.window.title.c_str());
    gtk_window_set_role(window, m_config.window.label.c_str());
    gtk_window_set_default_size(window, m_config.window.width, m_config.window.height);
    GdkGeometry hints{};
    hints.min_width = m_config.window.min_width;
    hints.min_height = m_config.window.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);

    if (auto icon_png = decompress(shell_file("icon.png"))) {
        gobject_ptr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (loader &&
            gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(icon_png->data()),
                                    icon_png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr)) {
            // The loader's own image, borrowed; the window takes its own reference.
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
                gtk_window_set_icon(window, pixbuf);
        }
    }

    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "destroy", G_CALLBACK(&shell::on_window_destroy), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&shell::on_delete_event), this);
    g_signal_connect(m_window, "notify::is-active", G_CALLBACK(&shell::on_active_changed), this);
    // On the window, so that it runs before the focused view sees the key.
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(&shell::on_window_key_press), this);
    load_start_page();
    gtk_widget_show_all(m_window);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));

    if (m_setup)
        m_setup(app_handle(m_context));
}

void shell::stop() {
    if (m_window)
        gtk_widget_destroy(m_window);
    // The view went with the window; the manager and the context it used go after it.
    m_content.reset();
    m_web_context.reset();
}

void shell::load_start_page() {
    std::string uri = std::string(page_origin) + m_config.start_page;
    webkit_web_view_load_uri(m_view, uri.c_str());
}

bool shell::is_app_uri(std::string_view uri) const {
    std::string prefix = std::string(page_origin) + "/";
    return uri.substr(0, prefix.size()) == prefix;
}

void shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const embedded_file* file = nullptr;
    if (uri && path && self->is_app_uri(uri))
        file = find_page_file(path);
    std::optional<std::string> body;
    if (file)
        body = decompress(*file);

    soup_headers_ptr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
    soup_message_headers_append(headers.get(), "X-Content-Type-Options", "nosniff");
    std::string type = "text/plain; charset=utf-8";
    int status = 200;
    const char* reason = "OK";
    if (!body) {
        body = "Not Found";
        status = 404;
        reason = "Not Found";
    } else {
        type = content_type_for(path);
        if (type.rfind("text/html", 0) == 0)
            soup_message_headers_append(headers.get(), "Content-Security-Policy", self->m_policy.c_str());
    }
    auto* text = new std::string(std::move(*body));
    gbytes_ptr bytes(g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text));
    // The stream and the response take references of their own to what they are given.
    gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    gobject_ptr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    // With headers of our own, the engine reads the type from them, not from set_content_type alone.
    soup_message_headers_replace(headers.get(), "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::optional<std::string> string_property(JSCValue* object, const char* key) {
    if (!jsc_value_is_object(object))
        return std::nullopt;
    gobject_ptr<JSCValue> value(jsc_value_object_get_property(object, key));
    if (!value || !jsc_value_is_string(value.get()))
        return std::nullopt;
    gbytes_ptr bytes(jsc_value_to_string_as_bytes(value.get()));
    gsize size = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    std::string out(p ? p : "", size);
    // The engine made this UTF-8 copy for us alone (a new buffer each call, which we hold the only reference
    // to); it may be a call's arguments, keystrokes among them, so it is overwritten before it is let go.
    if (p && size)
        explicit_bzero(const_cast<char*>(p), size);
    return out;
}

gboolean shell::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<shell*>(data);
    JSCContext* js = jsc_value_get_context(message);
    auto name = string_property(message, "cmd");
    auto args = string_property(message, "args");
    if (!name || !args) {
        webkit_script_message_reply_return_error_message(
            reply, "invalid call: expected a command name and arguments");
        return TRUE;
    }
    constexpr std::string_view shell_prefix = "shell:";
    if (name->rfind(shell_prefix, 0) == 0) {
        self->handle_shell_operation(std::string_view(*name).substr(shell_prefix.size()), message, *args,
                                     reply, js);
        return TRUE;
    }
    self->handle_call(std::move(*name), std::move(*args), reply, js);
    // A short text moved away leaves its characters behind in place.
    wipe_string(*args);
    return TRUE;
}

void shell::handle_call(std::string name, std::string args, WebKitScriptMessageReply* reply, JSCContext* js) {
    invoke_call call(name, std::move(args), app_handle(m_context), std::make_unique<script_reply>(reply, js));
    wipe_string(args);
    bool taken = m_handler && m_handler(call);
    if (!taken && !call.answered())
        call.reject("Command " + name + " not found");
}

void shell::handle_shell_operation(std::string_view operation, JSCValue* message, const std::string& args,
                                   WebKitScriptMessageReply* reply, JSCContext* js) {
    // The page holds one grant among the shell's own operations: events. Subscribing is the bridge's own
    // business; emitting passes through here so that every page of the application receives the event.
    if (operation == "emit" || operation == "emit_to") {
        auto event = string_property(message, "event");
        auto target = string_property(message, "target");
        gobject_ptr<JSCValue> parsed(jsc_value_new_from_json(js, args.c_str()));
        // The context's exception is borrowed; it is held across the clear that would drop it.
        gobject_ptr<JSCException> fault(jsc_context_get_exception(js)
                                            ? JSC_EXCEPTION(g_object_ref(jsc_context_get_exception(js)))
                                            : nullptr);
        jsc_context_clear_exception(js);
        if (!event || (operation == "emit_to" && !target) || !parsed || fault) {
            webkit_script_message_reply_return_error_message(
                reply, "invalid event: expected a name and a JSON payload");
            return;
        }
        // There is one window; an event addressed to any other target reaches nobody.
        if (operation == "emit" || *target == m_config.window.label)
            m_context->events->emit(*event, args).has_value();
        gobject_ptr<JSCValue> done(jsc_value_new_string(js, "null"));
        webkit_script_message_reply_return_value(reply, done.get());
        return;
    }
    std::string text = "shell operation `" + std::string(operation) + "` is not allowed for window `" +
                       m_config.window.label + "`";
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<shell*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // The view never leaves the application's own origin: links, redirects, drops and scripted navigation
        // to anywhere else are refused, and the page stays as it was.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && self->is_app_uri(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // A response is shown or dropped, never saved: the engine's own choice would turn an attachment into
        // a download.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

bool shell::open_on_desktop(WebKitNavigationAction* action, GtkWindow* parent) {
    // Links followed in the view itself never leave it (Enter on a link that a script put in the page is a
    // user gesture too); only a window the page asks for can reach the desktop, by the rule of
    // opens_on_desktop.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !opens_on_desktop(webkit_navigation_action_is_user_gesture(action), uri))
        return false;
    // The desktop's default browser runs on its own; a failure to start it leaves the application as it was.
    gerror_ptr error;
    if (!gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, out_param(error))) {
        g_warning("could not open a link in the default browser: %s",
                  error ? error->message : "unknown error");
        return false;
    }
    return true;
}

void shell::on_attention(WebKitUserContentManager*, gpointer, gpointer data) {
    // Any script in the page may ask; the worst it can do is mark an unfocused window, which the next focus
    // clears.
    auto* self = static_cast<shell*>(data);
    if (self->m_window && !gtk_window_is_active(GTK_WINDOW(self->m_window)))
        gtk_window_set_urgency_hint(GTK_WINDOW(self->m_window), TRUE);
}

void shell::on_active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<shell*>(data);
    if (self->m_window && gtk_window_is_active(GTK_WINDOW(self->m_window)))
        gtk_window_set_urgency_hint(GTK_WINDOW(self->m_window), FALSE);
}

// Runs `task` once on the main thread, whichever thread calls this.
void on_main_thread(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

gboolean shell::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    // The user asked to close the window (its close button, the window manager, WM_DELETE_WINDOW). Returning
    // FALSE lets it close, which ends the event loop and the process.
    auto* self = static_cast<shell*>(data);
    if (self->m_closing || !self->m_close_guard.question)
        return FALSE;
    if (self->m_close_pending)
        return TRUE;
    self->m_close_pending = true;
    // The shell outlives every callback: it lives until the process ends.
    self->m_close_guard.question(app_handle(self->m_context), [self](std::optional<std::string> question) {
        on_main_thread(
            [self, question = std::move(question)]() mutable { self->on_close_answer(std::move(question)); });
    });
    return TRUE;
}

void shell::on_close_answer(std::optional<std::string> question) {
    if (!m_window || m_closing)
        return;
    if (!question) {
        close_window_now();
        return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(m_window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), m_config.window.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Close", GTK_RESPONSE_ACCEPT,
                           nullptr);
    // Enter keeps the session: ending it takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))
        gtk_widget_grab_focus(cancel);
    g_signal_connect(dialog, "response", G_CALLBACK(&shell::on_close_response), this);
    gtk_window_present(GTK_WINDOW(dialog));
}

void shell::on_close_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<shell*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response != GTK_RESPONSE_ACCEPT || !self->m_window) {
        self->m_close_pending = false;
        return;
    }
    if (!self->m_close_guard.confirmed) {
        self->close_window_now();
        return;
    }
    self->m_close_guard.confirmed(app_handle(self->m_context),
                                  [self] { on_main_thread([self] { self->close_window_now(); }); });
}

void shell::close_window_now() {
    m_closing = true;
    if (m_window)
        gtk_widget_destroy(m_window);
}

void shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    // The page is gone with its process: bring it back rather than leave the window blank.
    auto* self = static_cast<shell*>(data);
    // Nothing sent to the lost page will be confirmed; let waiting producers go.
    self->m_context->page_backlog.reset();
    if (self->m_page_lost)
        self->m_page_lost(app_handle(self->m_context));
    if (self->m_view)
        self->load_start_page();
}

void shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document in the main frame (a reload from script or from the view by any means, or the page
    // loaded again after its process died) starts signed out and knows nothing of what the old one held: the
    // hook ends what the old page owned. The commit reaches us before any call the new document makes, so the
    // hook runs before the new page can send a keystroke. The first document replaces nothing.
    auto* self = static_cast<shell*>(data);
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    if (!std::exchange(self->m_committed_once, true))
        return;
    if (self->m_page_lost)
        self->m_page_lost(app_handle(self->m_context));
}

gboolean shell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent* trigger,
                                WebKitHitTestResult* hit, gpointer data) {
    // The engine's menu offers reload, history, downloads and the inspector: none of them may reach the page.
    // A text field keeps the engine's own clipboard items; everywhere else the menu is the shell's, built
    // from the items the page names.
    if (!webkit_hit_test_result_context_is_editable(hit)) {
        static_cast<shell*>(data)->show_page_menu(trigger);
        return TRUE;
    }
    std::vector<WebKitContextMenuItem*> dropped;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (webkit_context_menu_item_is_separator(entry) ||
            !keeps_context_menu_item(webkit_context_menu_item_get_stock_action(entry), true))
            dropped.push_back(entry);
    }
    for (WebKitContextMenuItem* entry : dropped)
        webkit_context_menu_remove(menu, entry);
    // TRUE keeps an empty menu from being shown at all.
    return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean shell::on_window_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<shell*>(data);
    const auto state = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
    if (auto step = zoom_step_for_key(event->keyval, state)) {
        self->zoom(*step);
        return TRUE;
    }
    // Shift+Insert pastes the PRIMARY selection, as in every X terminal; the page decides where it goes.
    if ((event->keyval == GDK_KEY_Insert || event->keyval == GDK_KEY_KP_Insert) && state == GDK_SHIFT_MASK) {
        self->paste_primary(-1, -1);
        return TRUE;
    }
    return FALSE;
}

gboolean shell::on_view_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* self = static_cast<shell*>(data);
    if (!(event->state & GDK_CONTROL_MASK))
        return FALSE;
    switch (event->direction) {
    case GDK_SCROLL_UP:
        self->zoom(zoom_step::in);
        break;
    case GDK_SCROLL_DOWN:
        self->zoom(zoom_step::out);
        break;
    case GDK_SCROLL_SMOOTH:
        // A touchpad sends many small deltas: one step for each whole notch's worth.
        self->m_zoom_scroll += event->delta_y;
        while (self->m_zoom_scroll <= -1) {
            self->m_zoom_scroll += 1;
            self->zoom(zoom_step::in);
        }
        while (self->m_zoom_scroll >= 1) {
            self->m_zoom_scroll -= 1;
            self->zoom(zoom_step::out);
        }
        break;
    default:
        break;
    }
    // Control with the wheel never scrolls the page.
    return TRUE;
}

gboolean shell::on_view_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    // The middle button pastes the PRIMARY selection, as in every X terminal, and nothing of it reaches the
    // engine: its own middle-click paste would put another text into the page than the one the user selected.
    if (event->button != 2)
        return FALSE;
    auto* self = static_cast<shell*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
        auto [x, y] = self->page_point(event->x, event->y);
        self->paste_primary(x, y);
    }
    return TRUE;
}

void shell::zoom(zoom_step step) {
    if (!m_view)
        return;
    webkit_web_view_set_zoom_level(m_view, next_zoom_level(webkit_web_view_get_zoom_level(m_view), step));
}

std::pair<double, double> shell::page_point(double x, double y) const {
    double level = m_view ? webkit_web_view_get_zoom_level(m_view) : 1.0;
    if (!(level > 0))
        level = 1.0;
    return {x / level, y / level};
}

void shell::paste_primary(double page_x, double page_y) {
    if (!m_view)
        return;
    struct request {
        shell* self;
        double x;
        double y;
    };
    // Read now, on the user's gesture; the page receives the text and never asks for it.
    GtkClipboard* primary = gtk_widget_get_clipboard(GTK_WIDGET(m_view), GDK_SELECTION_PRIMARY);
    gtk_clipboard_request_text(
        primary,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<request> r(static_cast<request*>(data));
            if (!text || !*text)
                return;
            GVariantDict dict;
            g_variant_dict_init(&dict, nullptr);
            g_variant_dict_insert_value(&dict, "text", g_variant_new_string(text));
            g_variant_dict_insert_value(&dict, "x", g_variant_new_double(r->x));
            g_variant_dict_insert_value(&dict, "y", g_variant_new_double(r->y));
            r->self->call_page("return window.__veltoPastePrimary(text, x, y);", g_variant_dict_end(&dict),
                               [](JSCValue*) {});
        },
        new request{this, page_x, page_y});
}

void shell::show_page_menu(const GdkEvent* trigger) {
    // The page names the items for the point the menu was asked for (or for what has the keyboard focus, when
    // the keyboard asked); the menu waits for that answer and shows at the pointer.
    double x = -1;
    double y = -1;
    if (trigger && (trigger->type == GDK_BUTTON_PRESS || trigger->type == GDK_BUTTON_RELEASE))
        std::tie(x, y) = page_point(trigger->button.x, trigger->button.y);
    // Kept for the menu's placement until the page has answered; freed with the last holder of the answer's
    // callback.
    std::shared_ptr<GdkEvent> copy(gdk_event_ptr(trigger ? gdk_event_copy(trigger) : nullptr));
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "x", g_variant_new_double(x));
    g_variant_dict_insert_value(&dict, "y", g_variant_new_double(y));
    call_page("return window.__veltoMenuItems(x, y);", g_variant_dict_end(&dict),
              [this, copy](JSCValue* value) {
                  std::vector<page_menu_item> items;
                  if (value && jsc_value_is_array(value)) {
                      gobject_ptr<JSCValue> length(jsc_value_object_get_property(value, "length"));
                      const int count =
                          length && jsc_value_is_number(length.get()) ? jsc_value_to_int32(length.get()) : 0;
                      // A menu has a handful of items; the page cannot make the shell walk a huge array.
                      for (int i = 0; i < std::min(count, 16); ++i) {
                          gobject_ptr<JSCValue> id(
                              jsc_value_object_get_property_at_index(value, static_cast<guint>(i)));
                          if (!id || !jsc_value_is_string(id.get()))
                              continue;
                          gchar_ptr text(jsc_value_to_string(id.get()));
                          auto item = page_menu_item_for(text ? text.get() : "");
                          if (item && std::none_of(items.begin(), items.end(),
                                                   [&](auto& i) { return i.verb == item->verb; }))
                              items.push_back(*item);
                      }
                  }
                  popup_page_menu(std::move(items), copy.get());
              });
}

void shell::popup_page_menu(std::vector<page_menu_item> items, GdkEvent* trigger) {
    if (!m_view)
        return;
    struct pick {
        shell* self;
        std::optional<page_menu_item> item;
        zoom_step step;
    };
    GtkWidget* menu = gtk_menu_new();
    auto add = [&](const char* label, pick* what) {
        GtkWidget* entry = gtk_menu_item_new_with_label(label);
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* p = static_cast<pick*>(data);
                if (p->item)
                    p->self->pick_page_menu_item(*p->item);
                else
                    p->self->zoom(p->step);
            }),
            what, [](gpointer data, GClosure*) { delete static_cast<pick*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    };
    for (const auto& item : items)
        add(std::string(item.label).c_str(), new pick{this, item, zoom_step::reset});
    if (!items.empty())
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add("Zoom In", new pick{this, std::nullopt, zoom_step::in});
    add("Zoom Out", new pick{this, std::nullopt, zoom_step::out});
    add("Normal Size", new pick{this, std::nullopt, zoom_step::reset});
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(m_view), nullptr);
    // The item's "activate" comes after the menu's "deactivate": the menu goes at the next turn of the loop.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer m) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(m));
                                 return G_SOURCE_REMOVE;
                             },
                             g_object_ref(shell), g_object_unref);
                     }),
                     nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
}

void shell::pick_page_menu_item(const page_menu_item& item) {
    auto send = [this, item](const char* text) {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "id", g_variant_new_string(std::string(item.id).c_str()));
        g_variant_dict_insert_value(&dict, "text", g_variant_new_string(text ? text : ""));
        call_page("return window.__veltoMenuPick(id, text);", g_variant_dict_end(&dict),
                  [this, item](JSCValue* value) {
                      // Copy's answer is the text for the clipboard; no other item writes it.
                      if (item.verb != menu_verb::copy || !value || !jsc_value_is_string(value) || !m_view)
                          return;
                      gchar_ptr text(jsc_value_to_string(value));
                      if (text && *text)
                          gtk_clipboard_set_text(
                              gtk_widget_get_clipboard(GTK_WIDGET(m_view), GDK_SELECTION_CLIPBOARD),
                              text.get(), -1);
                  });
    };
    if (item.verb != menu_verb::paste) {
        send(nullptr);
        return;
    }
    // Only Paste reads the clipboard, when the user picked it.
    using sender = decltype(send);
    gtk_clipboard_request_text(
        gtk_widget_get_clipboard(GTK_WIDGET(m_view), GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<sender> s(static_cast<sender*>(data));
            if (text && *text)
                (*s)(text);
        },
        new sender(std::move(send)));
}

void shell::call_page(const char* body, GVariant* arguments, std::function<void(JSCValue*)> done) {
    // The call does not take over a floating reference: own it here and drop it after the call.
    gvariant_ptr owned(g_variant_ref_sink(arguments));
    if (!m_view) {
        owned.reset();
        done(nullptr);
        return;
    }
    webkit_web_view_call_async_javascript_function(
        m_view, body, -1, owned.get(), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(JSCValue*)>> done(
                static_cast<std::function<void(JSCValue*)>*>(data));
            gerror_ptr error;
            gobject_ptr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), res, out_param(error)));
            (*done)(value.get());
        },
        new std::function<void(JSCValue*)>(std::move(done)));
}

void shell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Nothing is ever saved, whoever started it (a link with "download", an attachment, the engine's menu):
    // the download is cancelled at once, and should it still ask where to write, it is cancelled there and
    // given no destination.
    g_signal_connect(download, "decide-destination", G_CALLBACK(&shell::on_download_destination), nullptr);
    webkit_download_cancel(download);
}

void shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<shell*>(data);
    application_info_ptr info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), "velto-terminal-client");
    webkit_application_info_set_version(info.get(), 0, 1, 0);
    // The session takes its own reference.
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(&shell::on_automation_create_web_view), self);
}

void shell::on_view_close(WebKitWebView*, gpointer data) {
    // Only the automation driver closes the view (when its session ends); the page itself cannot close the
    // window.
    auto* self = static_cast<shell*>(data);
    if (self->m_automation && self->m_window)
        gtk_widget_destroy(self->m_window);
}

void shell::deliver(std::vector<std::pair<std::string, std::string>> events) {
    std::size_t bytes = 0;
    for (const auto& [event, payload] : events)
        bytes += payload.size();
    if (!m_view) {
        m_context->page_backlog.release(bytes);
        return;
    }
    std::string batch = "[";
    for (const auto& [event, payload] : events) {
        if (batch.size() > 1)
            batch.push_back(',');
        batch.push_back('[');
        json::write_string(batch, event);
        batch.push_back(',');
        batch += payload;
        batch.push_back(']');
    }
    batch.push_back(']');
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(batch.c_str()));
    // The call does not take over a floating reference: own it here and drop it after the call.
    gvariant_ptr arguments(g_variant_ref_sink(g_variant_dict_end(&dict)));
    // The call completes when every handler has taken its event in (a handler may return a promise, as the
    // terminal does until it has parsed the bytes), or fails; either way the batch no longer waits for the
    // page.
    struct delivered {
        std::shared_ptr<app_context> context;
        std::size_t bytes;
    };
    webkit_web_view_call_async_javascript_function(
        m_view, "return window.__veltoDeliver(batch);", -1, arguments.get(), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
            std::unique_ptr<delivered> batch(static_cast<delivered*>(data));
            gerror_ptr error;
            gobject_ptr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), res, out_param(error)));
            batch->context->page_backlog.release(batch->bytes);
        },
        new delivered{m_context, bytes});
}

} // namespace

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
