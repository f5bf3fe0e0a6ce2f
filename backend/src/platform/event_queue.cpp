#include "platform/event_queue.hpp"

#include "common/json.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/shell_window.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velto::platform {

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

} // namespace velto::platform
