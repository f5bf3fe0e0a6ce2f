#include "platform/shell.hpp"

#include "common/json.hpp"
#include "platform/embedded.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velto::platform {

namespace {

// RAII for GObject references. `adopt` takes over a reference the caller owns; nothing here adds one implicitly.
template <class T>
struct gobject_ptr {
    T* ptr = nullptr;
    gobject_ptr() = default;
    static gobject_ptr adopt(T* p) {
        gobject_ptr g;
        g.ptr = p;
        return g;
    }
    gobject_ptr(const gobject_ptr&) = delete;
    gobject_ptr& operator=(const gobject_ptr&) = delete;
    gobject_ptr(gobject_ptr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    ~gobject_ptr() {
        if (ptr)
            g_object_unref(ptr);
    }
    T* get() const { return ptr; }
};

using gerror_ptr = std::unique_ptr<GError, decltype([](GError* e) { g_error_free(e); })>;

bool started_by_automation_driver() {
    // The driver starts us with "--automation"; we take no other arguments, so the command line is read directly.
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

bool automation_enabled() {
    const char* flag = std::getenv("VELTO_AUTOMATION");
    return flag && std::string_view(flag) == "1" && started_by_automation_driver();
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
    WebKitUserScript* script =
        webkit_user_script_new(source ? source->c_str() : "", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

class shell;

// Events waiting for the page. Emitters on any thread append; one main-loop source delivers all that are waiting
// in a single call into the page, in the order they were emitted.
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

    // While the page is behind by more than GATHER_ABOVE bytes of payload, events gather for GATHER_MS before the
    // next call into the page, so that a fast producer makes a few big calls rather than one call per read: the
    // page's cost per call, not the bytes, would otherwise bound the throughput. Below it (keystroke echoes,
    // ordinary output) they go at the next main-loop turn. A timer, not the page's progress, ends the wait, so a
    // page that never settles a call cannot hold the events back.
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
          std::function<void(const app_handle&)> setup, std::function<void(const app_handle&)> page_lost)
        : m_config(config), m_policy(served_policy(config)), m_context(std::move(context)),
          m_handler(std::move(handler)), m_setup(std::move(setup)), m_page_lost(std::move(page_lost)),
          m_automation(automation_enabled()) {}

    void start();
    void stop();
    // Main thread only: hands a batch of events to the page.
    void deliver(std::vector<std::pair<std::string, std::string>> events);

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data);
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
    bool m_automation;

    WebKitWebContext* m_web_context = nullptr;
    WebKitUserContentManager* m_content = nullptr;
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
        WebKitScriptMessageReply* reply;
        JSCContext* js;
        bool ok;
        std::string text;
    };

    void post(bool ok, std::string text) {
        auto* a = new answer{std::exchange(m_reply, nullptr), std::exchange(m_js, nullptr), ok, std::move(text)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* a = static_cast<answer*>(data);
                if (a->ok) {
                    JSCValue* value = jsc_value_new_string_from_bytes(
                        a->js, g_bytes_new_static(a->text.data(), a->text.size()));
                    webkit_script_message_reply_return_value(a->reply, value);
                    g_object_unref(value);
                } else {
                    webkit_script_message_reply_return_error_message(a->reply, a->text.c_str());
                }
                return G_SOURCE_REMOVE;
            },
            a,
            [](gpointer data) {
                auto* a = static_cast<answer*>(data);
                webkit_script_message_reply_unref(a->reply);
                g_object_unref(a->js);
                delete a;
            });
    }

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_js;
};

void shell::start() {
    m_web_context = webkit_web_context_new();
    // The web process parses everything the page shows; run it in WebKit's bubblewrap sandbox (its own mount,
    // PID and network namespaces and a seccomp filter), which must be chosen before the first web view exists.
    webkit_web_context_set_sandbox_enabled(m_web_context, TRUE);
    webkit_web_context_register_uri_scheme(m_web_context, page_scheme, &shell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_web_context, TRUE);
        g_signal_connect(m_web_context, "automation-started", G_CALLBACK(&shell::on_automation_started), this);
    }

    m_content = webkit_user_content_manager_new();
    g_signal_connect(m_content, "script-message-with-reply-received::velto", G_CALLBACK(&shell::on_script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content, "velto", nullptr);
    auto glue = decompress(shell_file("bridge.js"));
    WebKitUserScript* script =
        webkit_user_script_new(glue ? glue->c_str() : "", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context, "user-content-manager",
                                          m_content, "is-controlled-by-automation", m_automation, nullptr));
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
        add_user_script(m_content, "prompt_frames.js");
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&shell::on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(&shell::on_create), this);
    g_signal_connect(m_view, "permission-request", G_CALLBACK(&shell::on_permission_request), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&shell::on_web_process_terminated), this);
    g_signal_connect(m_view, "close", G_CALLBACK(&shell::on_view_close), this);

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
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon_png->data()),
                                              icon_png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                gtk_window_set_icon(window, pixbuf);
        }
        if (loader)
            g_object_unref(loader);
    }

    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "destroy", G_CALLBACK(&shell::on_window_destroy), this);
    load_start_page();
    gtk_widget_show_all(m_window);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));

    if (m_setup)
        m_setup(app_handle(m_context));
}

void shell::stop() {
    if (m_window)
        gtk_widget_destroy(m_window);
    if (m_content)
        g_object_unref(m_content);
    if (m_web_context)
        g_object_unref(m_web_context);
    m_content = nullptr;
    m_web_context = nullptr;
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

    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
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
            soup_message_headers_append(headers, "Content-Security-Policy", self->m_policy.c_str());
    }
    auto* text = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    // With headers of our own, the engine reads the type from them, not from set_content_type alone.
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::optional<std::string> string_property(JSCValue* object, const char* key) {
    if (!jsc_value_is_object(object))
        return std::nullopt;
    gobject_ptr<JSCValue> value = gobject_ptr<JSCValue>::adopt(jsc_value_object_get_property(object, key));
    if (!value.get() || !jsc_value_is_string(value.get()))
        return std::nullopt;
    GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
    gsize size = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(p ? p : "", size);
    g_bytes_unref(bytes);
    return out;
}

gboolean shell::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* self = static_cast<shell*>(data);
    JSCContext* js = jsc_value_get_context(message);
    auto name = string_property(message, "cmd");
    auto args = string_property(message, "args");
    if (!name || !args) {
        webkit_script_message_reply_return_error_message(reply, "invalid call: expected a command name and arguments");
        return TRUE;
    }
    constexpr std::string_view shell_prefix = "shell:";
    if (name->rfind(shell_prefix, 0) == 0) {
        self->handle_shell_operation(std::string_view(*name).substr(shell_prefix.size()), message, *args, reply, js);
        return TRUE;
    }
    self->handle_call(std::move(*name), std::move(*args), reply, js);
    return TRUE;
}

void shell::handle_call(std::string name, std::string args, WebKitScriptMessageReply* reply, JSCContext* js) {
    invoke_call call(name, std::move(args), app_handle(m_context), std::make_unique<script_reply>(reply, js));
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
        gobject_ptr<JSCValue> parsed = gobject_ptr<JSCValue>::adopt(jsc_value_new_from_json(js, args.c_str()));
        gobject_ptr<JSCException> fault = gobject_ptr<JSCException>::adopt(
            jsc_context_get_exception(js) ? JSC_EXCEPTION(g_object_ref(jsc_context_get_exception(js))) : nullptr);
        jsc_context_clear_exception(js);
        if (!event || (operation == "emit_to" && !target) || !parsed.get() || fault.get()) {
            webkit_script_message_reply_return_error_message(reply, "invalid event: expected a name and a JSON payload");
            return;
        }
        // There is one window; an event addressed to any other target reaches nobody.
        if (operation == "emit" || *target == m_config.window.label)
            m_context->events->emit(*event, args).has_value();
        gobject_ptr<JSCValue> done = gobject_ptr<JSCValue>::adopt(jsc_value_new_string(js, "null"));
        webkit_script_message_reply_return_value(reply, done.get());
        return;
    }
    std::string text = "shell operation `" + std::string(operation) + "` is not allowed for window `" +
                       m_config.window.label + "`";
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<shell*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // The view never leaves the application's own origin: links, redirects, drops and scripted navigation to
        // anywhere else are refused, and the page stays as it was.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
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

void shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velto-terminal-client");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&shell::on_automation_create_web_view), self);
}

void shell::on_view_close(WebKitWebView*, gpointer data) {
    // Only the automation driver closes the view (when its session ends); the page itself cannot close the window.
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
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
    // The call completes when every handler has taken its event in (a handler may return a promise, as the
    // terminal does until it has parsed the bytes), or fails; either way the batch no longer waits for the page.
    struct delivered {
        std::shared_ptr<app_context> context;
        std::size_t bytes;
    };
    webkit_web_view_call_async_javascript_function(
        m_view, "return window.__veltoDeliver(batch);", -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
            std::unique_ptr<delivered> batch(static_cast<delivered*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
            if (value)
                g_object_unref(value);
            if (error)
                g_error_free(error);
            batch->context->page_backlog.release(batch->bytes);
        },
        new delivered{m_context, bytes});
    g_variant_unref(arguments);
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

result<void> app_builder::run(const app_config& config) {
    if (m_refused_state)
        return make_error("a managed value of the same type was registered twice");
    if (!automation_enabled())
        unsetenv("WEBKIT_INSPECTOR_SERVER"); // the inspector port is for the test driver alone
    if (!gtk_init_check(nullptr, nullptr))
        return make_error("failed to initialize GTK: cannot open the display");
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());

    // Commands, the guard and the output pumps run here, never on the main thread.
    boost::asio::thread_pool runtime(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    m_context->executor = runtime.get_executor();
    m_context->ordered_executor = boost::asio::make_strand(runtime.get_executor());
    auto events = std::make_shared<event_queue>();
    m_context->events = events;

    shell app(config, m_context, m_handler, m_setup, m_page_lost);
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
    // Nothing runs at exit: background tasks (the guard, pumps, calls in flight) end with the process, and the
    // operating system closes their connections.
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace velto::platform
