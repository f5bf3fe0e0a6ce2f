#include "platform/webkit_glue.hpp"

#include "platform/glib_ptr.hpp"

#include <algorithm>
#include <array>
#include <cmath>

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
    gbytes_ptr bytes(g_bytes_new_static(text.data(), text.size()));
    return jsc_value_new_string_from_bytes(js, bytes.get());
}

namespace {

constexpr std::array<double, 11> zoom_levels{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
// Levels set by the engine or read back may differ from ours in the last bits; closer than this is the same
// level.
constexpr double same_level = 0.001;

} // namespace

double next_zoom_level(double current, zoom_step step) {
    if (step == zoom_step::reset || !std::isfinite(current))
        return 1.0;
    if (step == zoom_step::in) {
        for (double level : zoom_levels)
            if (level > current + same_level)
                return level;
        return zoom_levels.back();
    }
    for (auto level = zoom_levels.rbegin(); level != zoom_levels.rend(); ++level)
        if (*level < current - same_level)
            return *level;
    return zoom_levels.front();
}

std::optional<zoom_step> zoom_step_for_key(guint keyval, GdkModifierType state) {
    constexpr auto others = GdkModifierType(GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK);
    if (!(state & GDK_CONTROL_MASK) || (state & others))
        return std::nullopt;
    switch (keyval) {
    case GDK_KEY_equal:
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
        return zoom_step::in;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        return zoom_step::out;
    case GDK_KEY_0:
    case GDK_KEY_parenright:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
        return zoom_step::reset;
    default:
        return std::nullopt;
    }
}

std::optional<page_menu_item> page_menu_item_for(std::string_view id) {
    static constexpr std::array<page_menu_item, 3> items{{
        {menu_verb::copy, "copy", "Copy"},
        {menu_verb::paste, "paste", "Paste"},
        {menu_verb::select_all, "select-all", "Select All"},
    }};
    for (const auto& item : items)
        if (item.id == id)
            return item;
    return std::nullopt;
}

} // namespace velto::platform
