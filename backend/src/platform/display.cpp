#include "platform/display.hpp"

#include <gtk/gtk.h>
#include <unistd.h> // access

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace velto::platform {

bool open_display() {
    const auto named = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    // Pauses between attempts, about 3 s in all: long enough to outlast a reset, short enough that a display
    // which is truly gone is reported promptly.
    constexpr std::array<std::chrono::milliseconds, 5> pauses{
        std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
        std::chrono::milliseconds(800), std::chrono::milliseconds(1600)};
    for (std::size_t attempt = 0;; ++attempt) {
        // After a failed call GTK is initialised except for its display, and a further call only opens the
        // display.
        if (gtk_init_check(nullptr, nullptr))
            return true;
        if (attempt == pauses.size() || !(named("DISPLAY") || named("WAYLAND_DISPLAY")))
            return false;
        std::this_thread::sleep_for(pauses[attempt]);
    }
}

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

} // namespace velto::platform
