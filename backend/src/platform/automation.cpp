#include "platform/automation.hpp"

#include <unistd.h> // environ

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

namespace {

bool started_by_automation_driver() {
    // The driver starts us with "--automation"; we take no other arguments, so the command line is read
    // directly.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view rest(cmdline);
    auto first = rest.find('\0');
    if (first == std::string_view::npos)
        return false;
    rest.remove_prefix(first + 1);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (rest.substr(0, end) == "--automation")
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

} // namespace

void remove_inspector_variables() {
    constexpr std::string_view prefix = "WEBKIT_INSPECTOR_";
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (text.substr(0, prefix.size()) == prefix)
            names.emplace_back(text.substr(0, text.find('=')));
    }
    // Removed after the walk: unsetenv rearranges the environment it walks.
    for (const auto& name : names)
        unsetenv(name.c_str());
}

bool automation_enabled() {
    const char* flag = std::getenv("VELTO_AUTOMATION");
    return flag && std::string_view(flag) == "1" && started_by_automation_driver();
}

} // namespace velto::platform
