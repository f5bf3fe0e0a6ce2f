#pragma once

// UTF-8 as this application accepts it everywhere: the strict form (no overlong forms, no surrogates, nothing
// above U+10FFFF), for JSON text, the Agent's environment and the Controller's URL alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// Decodes the one sequence that starts at text[i] into `out`. Returns its length in bytes, or 0 when the
// bytes there are not strict UTF-8 (a sequence cut short by the end of `text` included). `i` must be below
// text.size(). Pure; any thread.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& out);

// Whether all of `text` is strict UTF-8. Pure; any thread.
bool valid_utf8(std::string_view text);

// The environment variable `name` when it is set and strict UTF-8; nothing otherwise (a value that is not
// UTF-8 reads as unset). An empty value is returned as it is. Reads the environment on every call; any
// thread.
std::optional<std::string> utf8_env(const char* name);

} // namespace velto
