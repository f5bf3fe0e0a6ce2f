// The window and its web view: the view's settings, what it may load and open, the page's life, menus, zoom,
// the clipboard, links handed to the desktop, the window's attention and the close question.

#include "platform/display.hpp"
#include "platform/embedded.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/shell_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velto::platform {

namespace {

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

} // namespace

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
    // Nothing of the middle button reaches the engine: its own middle-click paste would put another text into
    // the page than the one the user selected. The page says what the button means at that point: while the
    // remote program has asked for the mouse, the press and its release are reported to it; otherwise, and
    // always with Shift held, the press pastes the PRIMARY selection, as in every X terminal. PRIMARY is read
    // only for a paste, so the page never receives a text the user did not paste.
    if (event->button != 2)
        return FALSE;
    // The extra event of a double or triple click is no press of its own.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE)
        return TRUE;
    auto* self = static_cast<shell*>(data);
    const bool press = event->type == GDK_BUTTON_PRESS;
    auto [x, y] = self->page_point(event->x, event->y);
    // The engine passes only numbers, strings and dictionaries: a modifier is 1 when held, else 0.
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "kind", g_variant_new_string(press ? "press" : "release"));
    g_variant_dict_insert_value(&dict, "x", g_variant_new_double(x));
    g_variant_dict_insert_value(&dict, "y", g_variant_new_double(y));
    g_variant_dict_insert_value(&dict, "shift", g_variant_new_int32((event->state & GDK_SHIFT_MASK) ? 1 : 0));
    g_variant_dict_insert_value(&dict, "ctrl",
                                g_variant_new_int32((event->state & GDK_CONTROL_MASK) ? 1 : 0));
    g_variant_dict_insert_value(&dict, "alt", g_variant_new_int32((event->state & GDK_MOD1_MASK) ? 1 : 0));
    self->call_page("return window.__veltoMiddleButton(kind, x, y, shift, ctrl, alt);",
                    g_variant_dict_end(&dict), [self, press, x = x, y = y](JSCValue* answer) {
                        if (!press || !answer || !jsc_value_is_string(answer))
                            return;
                        gchar_ptr meaning(jsc_value_to_string(answer));
                        if (meaning && std::string_view(meaning.get()) == "paste")
                            self->paste_primary(x, y);
                    });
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

} // namespace velto::platform
