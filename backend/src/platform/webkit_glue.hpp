#pragma once

// Small pieces of the shell's WebKit glue, kept apart from the window so that tests reach them without one.
// Unlike the rest of the platform's headers this one includes WebKit: only shell.cpp and its tests use it.

#include <webkit2/webkit2.h>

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

} // namespace velto::platform
