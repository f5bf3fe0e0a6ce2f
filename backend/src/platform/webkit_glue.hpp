#pragma once

// Small pieces of the shell's WebKit glue, kept apart from the window so that tests reach them without one.
// Unlike the platform's public headers this one includes WebKit: only the shell's own files and its tests use
// it.

#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

namespace velto::platform {

// Whether a context-menu item with this stock action stays in the view's menu. Only a text field keeps the
// clipboard items (Cut, Copy, Paste, Select All); navigation (Back, Forward, Stop, Reload), downloads, the
// inspector, new windows, spelling, input methods, media and the embedder's own items never appear. Pure.
bool keeps_context_menu_item(WebKitContextMenuAction action, bool over_text_field);

// Whether a new window the page asked for goes to the desktop's default browser: only one asked for while the
// user's own click or key was being handled (`user_gesture`, the engine's judgement) and only for an http or
// https address. A script alone can ask for a window at any time, and its address could carry the session
// token past the page's content-security policy, which does not cover what the desktop opens. Pure.
bool opens_on_desktop(bool user_gesture, std::string_view uri);

// A new JavaScript string in `js` holding a copy of `text` (any bytes, NULs included, read as UTF-8). Nothing
// of `text` or of any wrapper around it stays referenced once this returns. Main thread; never null.
JSCValue* new_js_string(JSCContext* js, std::string_view text);

// A step of the view's zoom, as the desktop offers it: one level in, one level out, or back to normal size.
enum class zoom_step { in, out, reset };

// The zoom level (1.0 is normal size) that `step` leads to from `current`. Levels follow browsers: 50, 67,
// 75, 80, 90, 100, 110, 125, 150, 175 and 200 %; a step from a level between two of them lands on the next
// one in its direction, and a step past either end stays at that end. Pure.
double next_zoom_level(double current, zoom_step step);

// The zoom step that a key press asks for, whichever widget has the focus: Control with "=", "+" or keypad
// "+" zooms in, Control with "-" or keypad "-" zooms out, Control with "0" or keypad "0" goes back to normal
// size. Shift does not matter ("+" is Shift with "=" on most layouts); Alt or Super with the key is no zoom.
// Pure.
std::optional<zoom_step> zoom_step_for_key(guint keyval, GdkModifierType state);

// What an item of a menu that the page describes may do. The page names the items by id; their labels and
// what picking one hands over are the shell's, so that a page cannot make "Paste" read as something else.
enum class menu_verb { copy, paste, select_all };

struct page_menu_item {
    menu_verb verb;
    std::string_view id;
    std::string_view label;
};

// The item the page names `id` ("copy", "paste", "select-all"); none for any other id. Pure.
std::optional<page_menu_item> page_menu_item_for(std::string_view id);

} // namespace velto::platform
