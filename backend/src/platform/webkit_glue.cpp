#include "platform/webkit_glue.hpp"

#include <algorithm>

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

bool opens_on_desktop(bool user_gesture, std::string_view uri) {
    if (!user_gesture)
        return false;
    const auto colon = uri.find("://");
    if (colon == std::string_view::npos)
        return false;
    const std::string_view scheme = uri.substr(0, colon);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto is = [&](std::string_view name) {
        return scheme.size() == name.size() && std::equal(scheme.begin(), scheme.end(), name.begin(),
                                                          [&](char a, char b) { return lower(a) == b; });
    };
    if (!is("http") && !is("https"))
        return false;
    // The engine hands over addresses in their normal form, with spaces and control characters escaped; one
    // with them raw did not come from there, and a desktop launcher must not be given it.
    return std::none_of(uri.begin(), uri.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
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
