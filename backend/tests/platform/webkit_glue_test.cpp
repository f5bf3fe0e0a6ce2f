#include "platform/webkit_glue.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator replaces malloc's bookkeeping; GCC installs no header for this call of
// theirs.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using velto::platform::keeps_context_menu_item;
using velto::platform::menu_verb;
using velto::platform::new_js_string;
using velto::platform::next_zoom_level;
using velto::platform::opens_on_desktop;
using velto::platform::page_menu_item_for;
using velto::platform::zoom_step;
using velto::platform::zoom_step_for_key;

// Only the web's own schemes reach the desktop's browser, and only with the user's gesture behind them: a
// script alone, another scheme (the page's own, files, scripts, other desktop handlers) or an address that
// did not come from the engine in its normal form opens nothing.
TEST(DesktopLinks, OnlyHttpAndHttpsAddressesAskedForByTheUserOpen) {
    const std::vector<std::pair<std::string_view, bool>> addresses{
        {"https://example.test/path?q=1#top", true},
        {"http://example.test/", true},
        {"HTTPS://example.test/", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"velto://localhost/index.html", false},
        {"velto-ipc://localhost/", false},
        {"mailto:someone@example.test", false},
        {"ssh://example.test/", false},
        {"data:text/html,<script>1</script>", false},
        {"https:example.test", false},
        {"httpsx://example.test/", false},
        {"", false},
        {"https://example.test/a b", false},
        {"https://example.test/\n--flag", false},
        {std::string_view("https://example.test/\0x", 23), false},
    };
    for (const auto& [uri, opens] : addresses) {
        EXPECT_EQ(opens_on_desktop(true, uri), opens) << uri;
        EXPECT_FALSE(opens_on_desktop(false, uri)) << uri << " opened without a user gesture";
    }
}

// Every stock action the engine puts in a default menu, and what a text field keeps of them.
TEST(ContextMenuFilter, OnlyATextFieldKeepsItsClipboardItems) {
    const std::vector<WebKitContextMenuAction> clipboard{
        WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL};
    const std::vector<WebKitContextMenuAction> never{
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
        WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
        WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
        WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU,
        WEBKIT_CONTEXT_MENU_ACTION_BOLD,
        WEBKIT_CONTEXT_MENU_ACTION_ITALIC,
        WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE,
        WEBKIT_CONTEXT_MENU_ACTION_OUTLINE,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS,
        WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP,
        WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN,
        WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY,
        WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE,
        WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
        WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
    };
    for (auto action : clipboard) {
        EXPECT_TRUE(keeps_context_menu_item(action, true)) << "action " << action << " in a text field";
        EXPECT_FALSE(keeps_context_menu_item(action, false))
            << "action " << action << " outside a text field";
    }
    for (auto action : never)
        for (bool text_field : {false, true})
            EXPECT_FALSE(keeps_context_menu_item(action, text_field))
                << "action " << action << (text_field ? " in" : " outside") << " a text field";
}

TEST(Zoom, StepsThroughTheLevelsAndStopsAtEitherEnd) {
    struct step_case {
        double from;
        zoom_step step;
        double to;
    };
    const std::vector<step_case> cases{
        {1.0, zoom_step::in, 1.1},
        {1.0, zoom_step::out, 0.9},
        {0.9, zoom_step::out, 0.8},
        {0.8, zoom_step::out, 0.75},
        {0.75, zoom_step::out, 0.67},
        {0.67, zoom_step::out, 0.5},
        {0.5, zoom_step::out, 0.5},
        {0.5, zoom_step::in, 0.67},
        {1.75, zoom_step::in, 2.0},
        {2.0, zoom_step::in, 2.0},
        {1.5, zoom_step::reset, 1.0},
        {0.5, zoom_step::reset, 1.0},
        // Between two levels, or beyond the ends (set by someone else), a step lands on the next level.
        {1.05, zoom_step::in, 1.1},
        {1.05, zoom_step::out, 1.0},
        {3.0, zoom_step::out, 2.0},
        {0.1, zoom_step::in, 0.5},
        {3.0, zoom_step::in, 2.0},
        {0.1, zoom_step::out, 0.5},
        // A level read back with rounding noise is that level.
        {1.1000001, zoom_step::in, 1.25},
        {0.8999999, zoom_step::out, 0.8},
        {std::numeric_limits<double>::quiet_NaN(), zoom_step::in, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(next_zoom_level(c.from, c.step), c.to)
            << "from " << c.from << " step " << static_cast<int>(c.step);
    // Stepping in from the smallest level walks every level once and ends at the largest.
    double level = 0.5;
    int steps = 0;
    while (level < 2.0 && steps < 20) {
        level = next_zoom_level(level, zoom_step::in);
        ++steps;
    }
    EXPECT_EQ(steps, 10);
}

TEST(Zoom, KeysThatZoomWhateverHasTheFocus) {
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    struct key_case {
        guint keyval;
        GdkModifierType state;
        std::optional<zoom_step> step;
    };
    const std::vector<key_case> cases{
        {GDK_KEY_equal, ctrl, zoom_step::in},
        {GDK_KEY_plus, ctrl_shift, zoom_step::in},
        {GDK_KEY_KP_Add, ctrl, zoom_step::in},
        {GDK_KEY_minus, ctrl, zoom_step::out},
        {GDK_KEY_KP_Subtract, ctrl, zoom_step::out},
        {GDK_KEY_0, ctrl, zoom_step::reset},
        {GDK_KEY_KP_0, ctrl, zoom_step::reset},
        // Without Control these are text for the terminal or a field.
        {GDK_KEY_equal, GdkModifierType(0), std::nullopt},
        {GDK_KEY_minus, GDK_SHIFT_MASK, std::nullopt},
        {GDK_KEY_0, GdkModifierType(0), std::nullopt},
        // Other Control keys stay the terminal's (Ctrl+C, Ctrl+1).
        {GDK_KEY_c, ctrl, std::nullopt},
        {GDK_KEY_1, ctrl, std::nullopt},
        // Alt or Super with them is someone else's shortcut.
        {GDK_KEY_equal, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK), std::nullopt},
        {GDK_KEY_minus, GdkModifierType(GDK_CONTROL_MASK | GDK_SUPER_MASK), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zoom_step_for_key(c.keyval, c.state), c.step)
            << gdk_keyval_name(c.keyval) << " with state " << c.state;
}

TEST(PageMenu, OnlyTheShellsOwnItemsWithTheShellsOwnLabels) {
    struct item_case {
        const char* id;
        std::optional<menu_verb> verb;
        const char* label;
    };
    const std::vector<item_case> cases{
        {"copy", menu_verb::copy, "Copy"},
        {"paste", menu_verb::paste, "Paste"},
        {"select-all", menu_verb::select_all, "Select All"},
        {"reload", std::nullopt, ""},
        {"Paste", std::nullopt, ""},
        {"paste ", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto item = page_menu_item_for(c.id);
        ASSERT_EQ(item.has_value(), c.verb.has_value()) << c.id;
        if (item) {
            EXPECT_EQ(item->verb, *c.verb) << c.id;
            EXPECT_EQ(item->label, c.label) << c.id;
        }
    }
}

// Bytes the process's allocator has handed out and not taken back.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct context_ptr {
    JSCContext* js = jsc_context_new();
    ~context_ptr() { g_object_unref(js); }
};

TEST(NewJsString, HoldsTheBytesNulsIncluded) {
    context_ptr c;
    const std::string text("line\0\"quoted\" \xc3\xa9", 17);
    JSCValue* value = new_js_string(c.js, text);
    ASSERT_TRUE(jsc_value_is_string(value));
    GBytes* back = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(back, &size));
    EXPECT_EQ(std::string_view(data, size), text);
    g_bytes_unref(back);
    g_object_unref(value);
}

// Every page call is answered through here, one call per keystroke: what it makes must not outlive the
// answer. A one-character string is one the engine keeps ready-made, so the engine's own heap does not move
// and whatever the helper leaves behind is all that can grow.
TEST(NewJsString, MakingManyLeavesTheHeapWhereItWas) {
    context_ptr c;
    auto make = [&] {
        JSCValue* value = new_js_string(c.js, "x");
        g_object_unref(value);
    };
    for (int i = 0; i < 10'000; ++i)
        make();
    const std::size_t before = live_heap_bytes();
    constexpr int calls = 200'000;
    for (int i = 0; i < calls; ++i)
        make();
    const std::size_t after = live_heap_bytes();
    // A wrapper left behind per call would be at least 32 bytes each: over 6 MB here.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{1} << 20)
        << "grew by " << (after - before) << " bytes over " << calls << " calls";
}

} // namespace
