// Descriptions of a value of the wrong type, as the reader's "invalid type" fault texts show them.

#include "common/json.hpp"
#include "common/json_reader_access.hpp"

#include "common/utf8.hpp"

#include <charconv>
#include <cstdint>

namespace velto::json {

namespace {

// Whether a character is shown as itself in a quoted description. Unicode's full tables are not carried;
// this refuses the cases a JSON text can realistically carry: controls, format characters, separators other
// than the ASCII space, private use and noncharacters.
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return false;
    if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF)
        return false;
    // Space separators other than the ASCII space.
    if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000)
        return false;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
        return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xFFF0 && c <= 0xFFFB))
        return false;
    if ((c & 0xFFFE) == 0xFFFE)
        return false;
    if (c >= 0xE0000)
        return false;
    return true;
}

// Combining marks (Unicode's Grapheme_Extend property) are escaped as well; these are the common blocks.
bool is_grapheme_extended(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
           (c >= 0x610 && c <= 0x61A) || (c >= 0x64B && c <= 0x65F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || c == 0x200C || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF);
}

void append_unicode_escape(std::string& out, char32_t c) {
    char hex[16];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
    (void)ec;
    out += "\\u{";
    out.append(hex, end);
    out += '}';
}

// A string quoted for a description: \" \\ \n \r \t \0 as such, any other character that is not
// printable or is a combining mark as \u{..} (lowercase hex, no leading zeros), everything else unchanged.
std::string quoted_for_description(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t n = utf8_sequence(text, i, c);
        if (n == 0) {
            // Not UTF-8 (only possible for a document built by hand): each byte that does not start a valid
            // sequence is shown as the replacement character U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (c) {
        case '\0':
            out += "\\0";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            if (is_grapheme_extended(c) || !is_printable(c))
                append_unicode_escape(out, c);
            else
                out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

} // namespace

std::string describe_unexpected(const value& v) {
    if (v.is_null())
        return "null";
    if (v.is_bool())
        return v.as_bool() ? "boolean `true`" : "boolean `false`";
    if (v.is_unsigned_integer())
        return "integer `" + std::to_string(v.as_u64()) + "`";
    if (v.is_negative_integer())
        return "integer `" + std::to_string(*v.as_i64()) + "`";
    if (v.is_float())
        return "floating point `" + shortest_double(v.as_double()) + "`";
    if (v.is_string())
        return "string " + quoted_for_description(v.as_string());
    if (v.is_array())
        return "sequence";
    return "map";
}

std::string invalid_type_text(const value& v, std::string_view expected) {
    std::string text = "invalid type: ";
    text += describe_unexpected(v);
    text += ", expected ";
    text += expected;
    return text;
}

} // namespace velto::json
