#include "lib/commands.hpp"

#include "common/json.hpp"

// The argument decoding stands apart from the commands so that it can be built and fuzzed on its own: it is
// the first code to read what a page sends.

namespace velto {

struct command_args::parsed {
    json::value object;
    // The arguments may be keystrokes or a token; they do not outlive the call in this copy.
    ~parsed() { object.wipe_strings(); }
};

command_args::command_args(std::string_view command, std::string_view args_json)
    : m_command(command), m_parsed(std::make_shared<parsed>()) {
    // The bridge always sends an object. Anything else, which only a page bypassing the bridge could send,
    // holds no keys, so every argument then reads as missing.
    if (auto doc = json::parse(args_json); doc && doc->is_object())
        const_cast<parsed&>(*m_parsed).object = std::move(doc).value();
}

namespace {

template <class T>
result<T> decode_arg(const std::string& command, const json::value& object, std::string_view key,
                     std::string_view expected, bool (json::value::*is)() const,
                     T (*take)(const json::value&)) {
    const json::value* found = object.is_object() ? object.find(key) : nullptr;
    if (!found)
        return make_error("command " + command + " missing required key " + std::string(key));
    if (!((*found).*is)())
        return make_error("invalid args `" + std::string(key) + "` for command `" + command +
                          "`: " + json::invalid_type_text(*found, expected));
    return take(*found);
}

} // namespace

result<std::string> command_args::string(std::string_view key) const {
    return decode_arg<std::string>(m_command, m_parsed->object, key, json::EXPECTED_STRING,
                                   &json::value::is_string,
                                   [](const json::value& v) { return v.as_string(); });
}

result<bool> command_args::boolean(std::string_view key) const {
    return decode_arg<bool>(m_command, m_parsed->object, key, json::EXPECTED_BOOL, &json::value::is_bool,
                            [](const json::value& v) { return v.as_bool(); });
}

} // namespace velto
