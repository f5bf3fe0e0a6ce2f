#include "platform/webkit_glue.hpp"

namespace velto::platform {

bool keeps_context_menu_item(WebKitContextMenuAction action, bool over_text_field) {
    if (!over_text_field)
        return false;
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return true;
    default:
        return false;
    }
}

JSCValue* new_js_string(JSCContext* js, std::string_view text) {
    // The engine copies the bytes into its own string and keeps no reference to the wrapper it is handed, so
    // the wrapper is ours to release; every page call is answered through here, one wrapper a call.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    return value;
}

} // namespace velto::platform
