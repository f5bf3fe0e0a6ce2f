// libFuzzer target for the decoding of command arguments, the first code that reads what a page sends.
//
// The input is "<selector byte><key>\n<args text>": the selector picks one of the seven command names (or,
// past them, takes the key itself as the command name, as a page could send any name), the key is asked for
// as a string and as a flag, and the rest is the argument text exactly as the bridge hands it over. Beyond
// "no crash, no sanitizer report", each answer is checked against the document read on its own: a string or
// flag comes back unchanged, a missing key and a mistyped value get their exact texts, and nothing else is
// ever said.

#include "lib/commands.hpp"

#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

template <class T>
void check_answer(const velto::result<T>& answer, const std::string& command, std::string_view key,
                  const velto::json::value* found, bool (velto::json::value::*is)() const,
                  std::string_view expected, T (*take)(const velto::json::value&)) {
    if (!found) {
        check(!answer);
        check(answer.error().message == "command " + command + " missing required key " + std::string(key));
    } else if (!((*found).*is)()) {
        check(!answer);
        check(answer.error().message == "invalid args `" + std::string(key) + "` for command `" + command +
                                            "`: " + velto::json::invalid_type_text(*found, expected));
    } else {
        check(answer.has_value());
        check(*answer == take(*found));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto newline = input.find('\n');
    std::string_view key = input.substr(0, newline);
    std::string_view args_text =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    const std::size_t pick = data[0];
    const std::string command =
        pick < velto::commands.size() ? std::string(velto::commands[pick].name) : std::string(key);

    const velto::command_args args(command, args_text);
    // Anything but an object holds no keys, so every argument then reads as missing.
    auto document = velto::json::parse(args_text);
    const velto::json::value* found = document && document->is_object() ? document->find(key) : nullptr;

    check_answer<std::string>(args.string(key), command, key, found, &velto::json::value::is_string,
                              velto::json::EXPECTED_STRING,
                              [](const velto::json::value& v) { return v.as_string(); });
    check_answer<bool>(args.boolean(key), command, key, found, &velto::json::value::is_bool,
                       velto::json::EXPECTED_BOOL, [](const velto::json::value& v) { return v.as_bool(); });

    // The decoded arguments are read again and again by one command; each read gives the same answer.
    auto once = args.string(key);
    auto twice = args.string(key);
    check(once.has_value() == twice.has_value());
    if (once)
        check(*once == *twice);
    return 0;
}
