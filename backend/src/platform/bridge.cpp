// The page bridge: calls from the page (script messages to the "velto" handler) carried to the command
// handler and their answers carried back, the shell's own operations the page may ask for, and the shell's
// calls into the page.

#include "common/wipe.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/shell_window.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string.h> // explicit_bzero
#include <string>
#include <string_view>
#include <utility>

namespace velto::platform {

namespace {

// Answers a call with a failure. The text goes over as a JavaScript string made from its bytes, in an object
// the bridge turns into a rejection, so that every byte arrives: the engine's error-message answer takes a C
// string and would end the text at its first NUL.
void reply_failure(WebKitScriptMessageReply* reply, JSCContext* js, std::string_view text) {
    gobject_ptr<JSCValue> answer(jsc_value_new_object(js, nullptr, nullptr));
    gobject_ptr<JSCValue> failure(new_js_string(js, text));
    jsc_value_object_set_property(answer.get(), "failure", failure.get());
    webkit_script_message_reply_return_value(reply, answer.get());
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
                    reply_failure(a->reply.get(), a->js.get(), a->text);
                }
                return G_SOURCE_REMOVE;
            },
            a, [](gpointer data) { delete static_cast<answer*>(data); });
    }

    script_reply_ptr m_reply;
    gobject_ptr<JSCContext> m_js;
};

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

} // namespace

gboolean shell::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<shell*>(data);
    JSCContext* js = jsc_value_get_context(message);
    auto name = string_property(message, "cmd");
    auto args = string_property(message, "args");
    if (!name || !args) {
        reply_failure(reply, js, "invalid call: expected a command name and arguments");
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
            reply_failure(reply, js, "invalid event: expected a name and a JSON payload");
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
    reply_failure(reply, js, text);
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

} // namespace velto::platform
