// The pull reader: one function per grammar rule, so that every fault is raised where its text says (at the
// byte that caused it), and the reader's public calls.

#include "common/json.hpp"
#include "common/json_reader_access.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_map>

namespace velto::json {

namespace {

// Maps each fault code to the fixed text users see through the Agent protocol, so rewording one
// changes what they read. The final return is reached only for a value outside the listed
// enumerators.
std::string_view text_of(code c) {
    switch (c) {
    case code::eof_while_parsing_list:
        return "EOF while parsing a list";
    case code::eof_while_parsing_object:
        return "EOF while parsing an object";
    case code::eof_while_parsing_string:
        return "EOF while parsing a string";
    case code::eof_while_parsing_value:
        return "EOF while parsing a value";
    case code::expected_colon:
        return "expected `:`";
    case code::expected_list_comma_or_end:
        return "expected `,` or `]`";
    case code::expected_object_comma_or_end:
        return "expected `,` or `}`";
    case code::expected_some_ident:
        return "expected ident";
    case code::expected_some_value:
        return "expected value";
    case code::invalid_escape:
        return "invalid escape";
    case code::invalid_number:
        return "invalid number";
    case code::number_out_of_range:
        return "number out of range";
    case code::invalid_unicode_code_point:
        return "invalid unicode code point";
    case code::control_character_while_parsing_string:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case code::key_must_be_a_string:
        return "key must be a string";
    case code::lone_leading_surrogate_in_hex_escape:
        return "lone leading surrogate in hex escape";
    case code::trailing_comma:
        return "trailing comma";
    case code::trailing_characters:
        return "trailing characters";
    case code::unexpected_end_of_hex_escape:
        return "unexpected end of hex escape";
    case code::recursion_limit_exceeded:
        return "recursion limit exceeded";
    }
    return "unknown JSON fault";
}

std::string with_position(std::string message, position p) {
    message += " at line ";
    message += std::to_string(p.line);
    message += " column ";
    message += std::to_string(p.column);
    return message;
}

bool is_digit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}

// True when significand * 10 + digit would exceed `max`.
template <class T> bool overflows(T significand, T digit, T max) {
    // With the u64 maximum 18446744073709551615, max / 10 is 1844674407370955161 and max % 10 is
    // 5. From that significand, a next digit of 5 still fits, but 6 overflows.
    return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

// Returns -1 for a byte that is not a hex digit, which decode_hex_escape turns into "invalid
// escape".
int hex_value(std::uint8_t b) {
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'a' && b <= 'f')
        return b - 'a' + 10;
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    return -1;
}

// Encodes one scalar value as 1 to 4 UTF-8 bytes. For example, U+00E9 gives 0xC3 0xA9: 0xE9 >> 6
// is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Parses a number's text exactly as written (correctly rounded to the nearest double), independent of the
// process locale.
double parse_double(std::string_view text) {
    // The C locale is created once, in a function-local static, and reused. With it, strtod_l
    // reads '.' as the decimal point whatever setlocale has chosen for the process.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // A view at the very end of the input has no terminator after it, and strtod_l needs a
    // NUL-terminated string.
    std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

bool is_whitespace(std::uint8_t b) {
    return b == ' ' || b == '\n' || b == '\t' || b == '\r';
}

} // namespace

position reader_access::position_of(const reader& r, std::size_t i) {
    std::string_view before = r.m_input.substr(0, i);
    std::size_t last_newline = before.rfind('\n');
    std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t lines =
        static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
    return position{1 + lines, i - start_of_line};
}

error reader_access::fault(const reader& r, code c) {
    return error{with_position(std::string(text_of(c)), r.consumed_position())};
}

// Places the fault at the byte that was looked at but not consumed. The position is computed for
// m_index + 1 and clamped at the input's end.
error reader_access::peek_fault(const reader& r, code c) {
    return error{with_position(std::string(text_of(c)), r.peek_position())};
}

// Gives any message, such as an "invalid type" text or a custom() fault, the position of the last
// consumed byte.
error reader_access::placed(const reader& r, std::string message) {
    return error{with_position(std::move(message), r.consumed_position())};
}

std::optional<std::uint8_t> reader_access::peek(const reader& r) {
    if (r.m_index < r.m_input.size())
        return static_cast<std::uint8_t>(r.m_input[r.m_index]);
    return std::nullopt;
}

// End of input reads as 0, which is neither a digit nor '.', 'e' or 'E'. The number scanners
// therefore stop there just as they stop before a literal NUL byte.
std::uint8_t reader_access::peek_or_null(const reader& r) {
    return peek(r).value_or(0);
}

// Consumes only when a byte exists, so m_index never passes the input's size.
std::optional<std::uint8_t> reader_access::next(reader& r) {
    auto b = peek(r);
    if (b)
        ++r.m_index;
    return b;
}

// Precondition: a byte exists at m_index. Every caller has peeked it first.
void reader_access::eat(reader& r) {
    ++r.m_index;
}

// Stops at the first byte that is not one of the four JSON whitespace bytes and returns it
// unconsumed. Returns nothing at end of input.
std::optional<std::uint8_t> reader_access::parse_whitespace(reader& r) {
    while (auto b = peek(r)) {
        if (!is_whitespace(*b))
            return b;
        eat(r);
    }
    return std::nullopt;
}

// Matches the rest of a literal after its first byte. Each byte is consumed before it is compared,
// so "nulx" fails with "expected ident" at column 4, while "nul" fails with "EOF while parsing a
// value".
result<void> reader_access::parse_ident(reader& r, std::string_view rest) {
    for (char expected : rest) {
        auto b = next(r);
        if (!b)
            return fault(r, code::eof_while_parsing_value);
        if (*b != static_cast<std::uint8_t>(expected))
            return fault(r, code::expected_some_ident);
    }
    return {};
}

// The bytes that end a fast run inside a string. Bytes from 0x80 up pass through here and are
// checked as UTF-8 only once a kept string closes.
bool reader_access::is_escape(std::uint8_t b) {
    return b == '"' || b == '\\' || b < 0x20;
}

void reader_access::skip_to_escape(reader& r) {
    while (r.m_index < r.m_input.size() && !is_escape(static_cast<std::uint8_t>(r.m_input[r.m_index])))
        ++r.m_index;
}

// When fewer than four bytes remain, the index is moved to the end so that the EOF fault names the
// last byte. Each digit is consumed before it is checked, so "invalid escape" names the bad digit
// itself. For example, "00e9" gives 0x00E9.
result<std::uint16_t> reader_access::decode_hex_escape(reader& r) {
    if (r.m_index + 4 > r.m_input.size()) {
        r.m_index = r.m_input.size();
        return fault(r, code::eof_while_parsing_string);
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_value(static_cast<std::uint8_t>(r.m_input[r.m_index]));
        ++r.m_index;
        if (v < 0)
            return fault(r, code::invalid_escape);
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

// Reads the byte after a backslash. A null `out` means the string is being skipped: the escape is
// still checked but nothing is appended.
result<void> reader_access::scan_escape(reader& r, std::string* out) {
    auto ch = next(r);
    if (!ch)
        return fault(r, code::eof_while_parsing_string);
    switch (*ch) {
    case '"':
        if (out)
            *out += '"';
        return {};
    case '\\':
        if (out)
            *out += '\\';
        return {};
    case '/':
        if (out)
            *out += '/';
        return {};
    case 'b':
        if (out)
            *out += '\b';
        return {};
    case 'f':
        if (out)
            *out += '\f';
        return {};
    case 'n':
        if (out)
            *out += '\n';
        return {};
    case 'r':
        if (out)
            *out += '\r';
        return {};
    case 't':
        if (out)
            *out += '\t';
        return {};
    case 'u':
        break;
    default:
        return fault(r, code::invalid_escape);
    }
    auto first = decode_hex_escape(r);
    if (!first)
        return std::move(first).error();
    // A string that is thrown away is checked no further: surrogates are paired only in a kept one.
    if (!out)
        return {};
    std::uint16_t n1 = *first;
    // A unit from DC00 to DFFF cannot begin a pair and is refused with the same text as an
    // unpaired leading one.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF)
        return fault(r, code::lone_leading_surrogate_in_hex_escape);
    // Any unit outside the surrogate ranges is a whole character and is encoded at once.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(*out, n1);
        return {};
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (std::uint8_t expected : {std::uint8_t('\\'), std::uint8_t('u')}) {
        // Both bytes are consumed before comparing, so a mismatch is placed at the byte that
        // differed.
        auto b = peek(r);
        if (!b)
            return fault(r, code::eof_while_parsing_string);
        eat(r);
        if (*b != expected)
            return fault(r, code::unexpected_end_of_hex_escape);
    }
    auto second = decode_hex_escape(r);
    if (!second)
        return std::move(second).error();
    std::uint16_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF)
        return fault(r, code::lone_leading_surrogate_in_hex_escape);
    char32_t c = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    append_utf8(*out, c);
    return {};
}

// Starts just after the opening quote. It copies each run of plain bytes between escapes with a
// single append. UTF-8 validity is checked over the whole decoded string after the closing quote,
// so that fault is placed just past the quote. Escapes always append valid UTF-8, so only raw
// bytes can fail the check.
result<void> reader_access::scan_str(reader& r, std::string* out) {
    std::size_t start = r.m_index;
    for (;;) {
        skip_to_escape(r);
        // Input ended before the closing quote.
        if (r.m_index == r.m_input.size())
            return fault(r, code::eof_while_parsing_string);
        auto b = static_cast<std::uint8_t>(r.m_input[r.m_index]);
        if (b == '"') {
            if (out)
                out->append(r.m_input.substr(start, r.m_index - start));
            ++r.m_index;
            if (out && !valid_utf8(*out))
                return fault(r, code::invalid_unicode_code_point);
            return {};
        }
        if (b == '\\') {
            if (out)
                out->append(r.m_input.substr(start, r.m_index - start));
            ++r.m_index;
            if (auto e = scan_escape(r, out); !e)
                return e;
            // The next plain run starts after the escape just decoded.
            start = r.m_index;
            continue;
        }
        // This fault is placed at the control character in a kept string and at the byte before it in one
        // that is thrown away.
        if (out)
            ++r.m_index;
        return fault(r, code::control_character_while_parsing_string);
    }
}

result<std::string> reader_access::parse_str(reader& r) {
    std::string out;
    if (auto e = scan_str(r, &out); !e)
        return std::move(e).error();
    return out;
}

// Called with the index just past an optional '-'. `start` is where the number's text begins, '-'
// included, so that a float is parsed from its exact text. Digits beyond the u64 range are still
// consumed but no longer added, and the value is read as a double. `nonzero_digit` records whether
// the number can be nonzero, which decides what a huge exponent means.
result<value> reader_access::parse_integer(reader& r, bool positive, std::size_t start) {
    auto first = next(r);
    if (!first)
        return fault(r, code::eof_while_parsing_value);
    std::uint64_t significand = 0;
    bool is_float = false;
    bool nonzero_digit = false;
    if (*first == '0') {
        // A leading zero followed by a digit is refused at that digit: "01" gives "invalid number"
        // at column 2.
        if (is_digit(peek_or_null(r)))
            return peek_fault(r, code::invalid_number);
    } else if (*first >= '1' && *first <= '9') {
        significand = *first - '0';
        nonzero_digit = true;
        while (is_digit(peek_or_null(r))) {
            std::uint64_t digit = peek_or_null(r) - '0';
            // For example, 18446744073709551616 (2^64) overflows at its last digit and is read as
            // the double 1.8446744073709552e19.
            if (!is_float && overflows<std::uint64_t>(significand, digit, UINT64_MAX))
                is_float = true; // beyond u64: read as a double
            if (!is_float)
                significand = significand * 10 + digit;
            eat(r);
        }
    } else {
        return fault(r, code::invalid_number);
    }

    if (peek_or_null(r) == '.') {
        is_float = true;
        eat(r);
        std::size_t digits = 0;
        while (is_digit(peek_or_null(r))) {
            nonzero_digit = nonzero_digit || peek_or_null(r) != '0';
            eat(r);
            ++digits;
        }
        // "1." at the end of input gives "EOF while parsing a value", while "1.x" gives "invalid
        // number" at the 'x'.
        if (digits == 0)
            return peek_fault(r, peek(r) ? code::invalid_number : code::eof_while_parsing_value);
    }

    std::uint8_t after = peek_or_null(r);
    if (after == 'e' || after == 'E') {
        is_float = true;
        eat(r);
        bool positive_exponent = true;
        if (peek_or_null(r) == '+') {
            eat(r);
        } else if (peek_or_null(r) == '-') {
            eat(r);
            positive_exponent = false;
        }
        auto d = next(r);
        if (!d)
            return fault(r, code::eof_while_parsing_value);
        if (!is_digit(*d))
            return fault(r, code::invalid_number);
        // The first exponent digit is required: "1e" fails with EOF and "1e+x" with "invalid
        // number".
        std::int32_t exponent = *d - '0';
        while (is_digit(peek_or_null(r))) {
            std::int32_t digit = peek_or_null(r) - '0';
            eat(r);
            if (overflows<std::int32_t>(exponent, digit, INT32_MAX)) {
                // An exponent beyond 32 bits: infinity is refused, anything smaller is zero.
                if (nonzero_digit && positive_exponent)
                    return fault(r, code::number_out_of_range);
                while (is_digit(peek_or_null(r)))
                    eat(r);
                // For example, "-1e-99999999999" and "0e99999999999" are both read as a zero, the
                // first as -0.0.
                return value(positive ? 0.0 : -0.0);
            }
            exponent = exponent * 10 + digit;
        }
    }

    // Non-negative integers are always u64. A negative significand up to 2^63 fits i64:
    // "-9223372036854775808" becomes INT64_MIN through unsigned 0 - significand. One further,
    // -9223372036854775809, becomes a double.
    if (!is_float) {
        if (positive)
            return value(significand);
        if (significand == 0)
            return value(-0.0); // -0 is read as the double -0.0
        if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1)
            return value(static_cast<std::int64_t>(0 - significand));
        return value(-static_cast<double>(significand));
    }
    // The full text, sign included, is parsed as one. "1e400" rounds to infinity and is refused,
    // while "1e-400" rounds to zero and is accepted.
    double d = parse_double(r.m_input.substr(start, r.m_index - start));
    if (std::isinf(d))
        return fault(r, code::number_out_of_range);
    return value(d);
}

// Follows the same grammar as parse_integer without building a value, so range is not checked:
// "1e99999999999999" is accepted when skipped. It is entered either just past a '-' or at the
// first digit, so the first byte is consumed here. A missing byte reads as 0 and gives "invalid
// number".
result<void> reader_access::ignore_integer(reader& r) {
    std::uint8_t first = peek_or_null(r);
    if (peek(r))
        eat(r);
    if (first == '0') {
        if (is_digit(peek_or_null(r)))
            return peek_fault(r, code::invalid_number);
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek_or_null(r)))
            eat(r);
    } else {
        return fault(r, code::invalid_number);
    }
    if (peek_or_null(r) == '.') {
        eat(r);
        bool digit = false;
        while (is_digit(peek_or_null(r))) {
            eat(r);
            digit = true;
        }
        if (!digit)
            return peek_fault(r, code::invalid_number);
    }
    std::uint8_t after = peek_or_null(r);
    if (after == 'e' || after == 'E') {
        eat(r);
        if (peek_or_null(r) == '+' || peek_or_null(r) == '-')
            eat(r);
        std::uint8_t d = peek_or_null(r);
        if (peek(r))
            eat(r);
        if (!is_digit(d))
            return fault(r, code::invalid_number);
        while (is_digit(peek_or_null(r)))
            eat(r);
    }
    return {};
}

// Consumes an unexpected scalar so that its description can be given and the fault placed after
// it. A syntax fault inside that scalar is returned instead of the type fault. '[' and '{' are not
// consumed, and an empty container stands for them, because only the kind is described
// ("sequence", "map"). For null, `got` keeps its default.
error reader_access::peek_invalid_type(reader& r, std::string_view expected) {
    std::uint8_t b = peek_or_null(r);
    value got;
    switch (b) {
    case 'n':
    case 't':
    case 'f': {
        eat(r);
        std::string_view rest = b == 'n' ? "ull" : b == 't' ? "rue" : "alse";
        if (auto e = parse_ident(r, rest); !e)
            return std::move(e).error();
        if (b != 'n')
            got = value(b == 't');
        break;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        std::size_t start = r.m_index;
        if (b == '-')
            eat(r);
        auto n = parse_integer(r, b != '-', start);
        if (!n)
            return std::move(n).error();
        got = std::move(*n);
        break;
    }
    case '"': {
        eat(r);
        auto s = parse_str(r);
        if (!s)
            return std::move(s).error();
        got = value(std::move(*s));
        break;
    }
    case '[':
        got = value(value::array{});
        break;
    case '{':
        got = value(value::object{});
        break;
    default:
        return peek_fault(r, code::expected_some_value);
    }
    return placed(r, invalid_type_text(got, expected));
}

// The depth is counted down before the bracket is consumed. From a fresh reader, the 128th nested
// container brings m_remaining_depth to 0 and is refused at its bracket, matching MAX_DEPTH with
// the top value as level 1.
result<void> reader_access::enter(reader& r) {
    if (--r.m_remaining_depth == 0)
        return peek_fault(r, code::recursion_limit_exceeded);
    eat(r);
    return {};
}

// Must pair with each successful enter() so that sibling containers do not use up the depth.
void reader_access::leave(reader& r) {
    ++r.m_remaining_depth;
}

// Returns true with the reader at the first byte of the next element, and false at ']' without
// consuming it. `first` lets the first element skip the comma. For example, "[1,]" gives "trailing
// comma" at the ']', and "[1 2]" gives "expected `,` or `]`" at the '2'.
result<bool> reader_access::has_next_element(reader& r, bool& first) {
    auto b = parse_whitespace(r);
    if (!b)
        return peek_fault(r, code::eof_while_parsing_list);
    if (*b == ']')
        return false;
    if (first) {
        first = false;
        return true;
    }
    if (*b != ',')
        return peek_fault(r, code::expected_list_comma_or_end);
    eat(r);
    auto after = parse_whitespace(r);
    if (!after)
        return peek_fault(r, code::eof_while_parsing_value);
    if (*after == ']')
        return peek_fault(r, code::trailing_comma);
    return true;
}

// Works like has_next_element, but every key, the first included, must begin with a quote. "{1:2}"
// and "{,}" both give "key must be a string".
result<bool> reader_access::has_next_key(reader& r, bool& first) {
    auto b = parse_whitespace(r);
    if (!b)
        return peek_fault(r, code::eof_while_parsing_object);
    if (*b == '}')
        return false;
    if (first) {
        first = false;
        if (*b == '"')
            return true;
        return peek_fault(r, code::key_must_be_a_string);
    }
    if (*b != ',')
        return peek_fault(r, code::expected_object_comma_or_end);
    eat(r);
    auto after = parse_whitespace(r);
    if (!after)
        return peek_fault(r, code::eof_while_parsing_value);
    if (*after == '"')
        return true;
    if (*after == '}')
        return peek_fault(r, code::trailing_comma);
    return peek_fault(r, code::key_must_be_a_string);
}

// Consumes the opening quote that has_next_key saw.
result<std::string> reader_access::parse_key(reader& r) {
    eat(r);
    return parse_str(r);
}

result<void> reader_access::parse_object_colon(reader& r) {
    auto b = parse_whitespace(r);
    if (!b)
        return peek_fault(r, code::eof_while_parsing_object);
    if (*b != ':')
        return peek_fault(r, code::expected_colon);
    eat(r);
    return {};
}

// Consumes the closing ']'. A comma followed directly by ']' gives "trailing comma", and a comma
// followed by anything else, or any other byte, gives "trailing characters".
result<void> reader_access::end_seq(reader& r) {
    auto b = parse_whitespace(r);
    if (!b)
        return peek_fault(r, code::eof_while_parsing_list);
    if (*b == ']') {
        eat(r);
        return {};
    }
    if (*b == ',') {
        eat(r);
        auto after = parse_whitespace(r);
        return peek_fault(r, after && *after == ']' ? code::trailing_comma : code::trailing_characters);
    }
    return peek_fault(r, code::trailing_characters);
}

// Consumes the closing '}'. A comma here gives "trailing comma", and any other byte gives
// "trailing characters".
result<void> reader_access::end_map(reader& r) {
    auto b = parse_whitespace(r);
    if (!b)
        return peek_fault(r, code::eof_while_parsing_object);
    if (*b == '}') {
        eat(r);
        return {};
    }
    return peek_fault(r, *b == ',' ? code::trailing_comma : code::trailing_characters);
}

result<void> reader_access::finish_container(reader& r, result<void> visited, bool is_array) {
    // The end is checked even after a failed visit, so that a closing bracket or brace that is the
    // next byte is consumed. This moves consumed_position onto it, as read_record describes.
    auto ended = is_array ? end_seq(r) : end_map(r);
    if (!visited) {
        // Only a custom() message lacks a position. Clearing the flag keeps an enclosing container
        // from placing it a second time. Reader faults already carry their positions and pass
        // through unchanged.
        if (r.m_unplaced) {
            r.m_unplaced = false;
            return placed(r, std::move(visited).error().message);
        }
        return visited;
    }
    return ended;
}

// After '-', the sign is consumed and `start` is kept at it. A digit is left in place, since
// parse_integer reads the first digit itself.
result<value> reader_access::parse_value(reader& r) {
    auto b = parse_whitespace(r);
    if (!b)
        return peek_fault(r, code::eof_while_parsing_value);
    switch (*b) {
    case 'n':
        eat(r);
        if (auto e = parse_ident(r, "ull"); !e)
            return std::move(e).error();
        return value();
    case 't':
        eat(r);
        if (auto e = parse_ident(r, "rue"); !e)
            return std::move(e).error();
        return value(true);
    case 'f':
        eat(r);
        if (auto e = parse_ident(r, "alse"); !e)
            return std::move(e).error();
        return value(false);
    case '-': {
        std::size_t start = r.m_index;
        eat(r);
        return parse_integer(r, false, start);
    }
    case '"': {
        eat(r);
        auto s = parse_str(r);
        if (!s)
            return std::move(s).error();
        return value(std::move(*s));
    }
    case '[':
        return parse_array(r);
    case '{':
        return parse_object(r);
    default:
        if (is_digit(*b))
            return parse_integer(r, true, r.m_index);
        return peek_fault(r, code::expected_some_value);
    }
}

// Nesting is bounded by enter() at MAX_DEPTH. Elements are read through parse_value.
result<value> reader_access::parse_array(reader& r) {
    if (auto e = enter(r); !e)
        return std::move(e).error();
    value::array items;
    bool first = true;
    for (;;) {
        auto more = has_next_element(r, first);
        if (!more)
            return std::move(more).error();
        if (!*more)
            break;
        auto item = parse_value(r);
        if (!item)
            return std::move(item).error();
        items.push_back(std::move(*item));
    }
    leave(r);
    if (auto e = end_seq(r); !e)
        return std::move(e).error();
    return value(std::move(items));
}

// A repeated key keeps its first place and takes the last value: {"a":1,"b":2,"a":3} gives a:3
// then b:2.
result<value> reader_access::parse_object(reader& r) {
    if (auto e = enter(r); !e)
        return std::move(e).error();
    value::object members;
    // Index of each key, so that a repeated key replaces its value in place without a quadratic search.
    std::unordered_map<std::string, std::size_t> index;
    bool first = true;
    for (;;) {
        auto more = has_next_key(r, first);
        if (!more)
            return std::move(more).error();
        if (!*more)
            break;
        auto key = parse_key(r);
        if (!key)
            return std::move(key).error();
        if (auto e = parse_object_colon(r); !e)
            return std::move(e).error();
        auto item = parse_value(r);
        if (!item)
            return std::move(item).error();
        auto [it, inserted] = index.try_emplace(*key, members.size());
        if (inserted)
            members.push_back(member{std::move(*key), std::move(*item)});
        else
            members[it->second].value = std::move(*item);
    }
    leave(r);
    if (auto e = end_map(r); !e)
        return std::move(e).error();
    return value(std::move(members));
}

// Skips one value without recursion. `frames` stacks the outer containers, and `enclosing` is the
// innermost container while a value inside it is expected. Each pass reads one value. The inner
// loop then consumes commas and closing brackets until another value is due, or until the
// outermost container has closed.
result<void> reader_access::ignore_value(reader& r) {
    std::string frames; // open containers below the innermost one, as '[' or '{'
    // Empty at the top level and right after an opening bracket, whose container is carried by
    // `opened` until its first element is reached.
    std::optional<char> enclosing;
    for (;;) {
        auto b = parse_whitespace(r);
        if (!b)
            return peek_fault(r, code::eof_while_parsing_value);
        std::optional<char> opened;
        switch (*b) {
        case 'n':
        case 't':
        case 'f': {
            eat(r);
            std::string_view rest = *b == 'n' ? "ull" : *b == 't' ? "rue" : "alse";
            if (auto e = parse_ident(r, rest); !e)
                return e;
            break;
        }
        case '-':
            eat(r);
            if (auto e = ignore_integer(r); !e)
                return e;
            break;
        case '"':
            eat(r);
            if (auto e = scan_str(r, nullptr); !e)
                return e;
            break;
        case '[':
        case '{': {
            // The number of containers already open. The check matches enter(): from a fresh
            // reader, the 128th nested container is refused at its bracket.
            std::size_t open = frames.size() + (enclosing ? 1 : 0);
            if (open + 1 >= r.m_remaining_depth)
                return peek_fault(r, code::recursion_limit_exceeded);
            if (enclosing)
                frames += *enclosing;
            enclosing.reset();
            eat(r);
            opened = static_cast<char>(*b);
            break;
        }
        default:
            if (!is_digit(*b))
                return peek_fault(r, code::expected_some_value);
            if (auto e = ignore_integer(r); !e)
                return e;
            break;
        }

        bool accept_comma;
        char frame;
        // Straight after an opening bracket no comma is allowed. The next byte either closes the
        // empty container or starts its first element.
        if (opened) {
            accept_comma = false;
            frame = *opened;
        } else if (enclosing) {
            accept_comma = true;
            frame = *enclosing;
            enclosing.reset();
        } else if (!frames.empty()) {
            accept_comma = true;
            frame = frames.back();
            frames.pop_back();
        } else {
            return {};
        }

        for (;;) {
            auto c = parse_whitespace(r);
            if (!c)
                return peek_fault(r, frame == '[' ? code::eof_while_parsing_list
                                                  : code::eof_while_parsing_object);
            if (*c == ',' && accept_comma) {
                eat(r);
                break;
            }
            bool closes = (*c == ']' && frame == '[') || (*c == '}' && frame == '{');
            if (!closes) {
                if (accept_comma)
                    return peek_fault(r, frame == '[' ? code::expected_list_comma_or_end
                                                      : code::expected_object_comma_or_end);
                // The newly opened container is not empty, so its first element follows.
                break;
            }
            eat(r);
            // The outermost container just closed, which ends the skipped value.
            if (frames.empty())
                return {};
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        }

        // For an object, the next member's key and colon are checked here, so that the next pass
        // reads the member's value.
        if (frame == '{') {
            auto q = parse_whitespace(r);
            if (!q)
                return peek_fault(r, code::eof_while_parsing_object);
            if (*q != '"')
                return peek_fault(r, code::key_must_be_a_string);
            eat(r);
            if (auto e = scan_str(r, nullptr); !e)
                return e;
            auto colon = parse_whitespace(r);
            if (!colon)
                return peek_fault(r, code::eof_while_parsing_object);
            if (*colon != ':')
                return peek_fault(r, code::expected_colon);
            eat(r);
        }
        enclosing = frame;
    }
}

// Equals the 1-based column of the last consumed byte, because position_of counts the bytes before
// the given index.
position reader::consumed_position() const {
    return reader_access::position_of(*this, m_index);
}

// The 1-based column of the next byte, or of the last byte once the input is used up.
position reader::peek_position() const {
    return reader_access::position_of(*this, std::min(m_input.size(), m_index + 1));
}

error reader::custom(std::string message) {
    // Marks the message so that finish_container places it when the enclosing container ends.
    // Outside any container, it keeps no position.
    m_unplaced = true;
    return error{std::move(message)};
}

// Only the first byte is inspected, so literals and numbers are not checked here. The whitespace
// before it is consumed.
result<kind> reader::peek_kind() {
    using A = reader_access;
    auto b = A::parse_whitespace(*this);
    if (!b)
        return A::peek_fault(*this, code::eof_while_parsing_value);
    switch (*b) {
    case 'n':
        return kind::null;
    case 't':
    case 'f':
        return kind::boolean;
    case '"':
        return kind::string;
    case '[':
        return kind::array;
    case '{':
        return kind::object;
    default:
        if (*b == '-' || is_digit(*b))
            return kind::number;
        return A::peek_fault(*this, code::expected_some_value);
    }
}

result<bool> reader::read_bool() {
    using A = reader_access;
    auto b = A::parse_whitespace(*this);
    if (!b)
        return A::peek_fault(*this, code::eof_while_parsing_value);
    if (*b == 't' || *b == 'f') {
        A::eat(*this);
        // Here `*b` still holds the first byte, which tells which rest of the literal to match.
        if (auto e = A::parse_ident(*this, *b == 't' ? "rue" : "alse"); !e)
            return std::move(e).error();
        return *b == 't';
    }
    return A::peek_invalid_type(*this, EXPECTED_BOOL);
}

result<std::string> reader::read_string() {
    using A = reader_access;
    auto b = A::parse_whitespace(*this);
    if (!b)
        return A::peek_fault(*this, code::eof_while_parsing_value);
    if (*b == '"') {
        A::eat(*this);
        return A::parse_str(*this);
    }
    return A::peek_invalid_type(*this, EXPECTED_STRING);
}

result<std::optional<std::string>> reader::read_optional_string() {
    using A = reader_access;
    auto b = A::parse_whitespace(*this);
    // Only null is handled here. Anything else, end of input included, goes through read_string
    // for its EOF or "invalid type ... expected a string" fault.
    if (b && *b == 'n') {
        A::eat(*this);
        if (auto e = A::parse_ident(*this, "ull"); !e)
            return std::move(e).error();
        return std::optional<std::string>();
    }
    auto s = read_string();
    if (!s)
        return std::move(s).error();
    return std::optional<std::string>(std::move(*s));
}

result<value> reader::read_value() {
    return reader_access::parse_value(*this);
}

result<void> reader::skip_value() {
    return reader_access::ignore_value(*this);
}

result<void> reader::read_array(const std::function<result<void>(reader&)>& read_element) {
    using A = reader_access;
    auto b = A::parse_whitespace(*this);
    if (!b)
        return A::peek_fault(*this, code::eof_while_parsing_value);
    // Any other value is described and refused, e.g. "invalid type: map, expected a sequence".
    if (*b != '[')
        return A::peek_invalid_type(*this, EXPECTED_SEQUENCE);
    if (auto e = A::enter(*this); !e)
        return e;
    // The loop runs in a lambda so that leave() and finish_container() run after success and
    // failure alike.
    auto visit = [&]() -> result<void> {
        bool first = true;
        for (;;) {
            auto more = A::has_next_element(*this, first);
            if (!more)
                return std::move(more).error();
            if (!*more)
                return {};
            if (auto e = read_element(*this); !e)
                return e;
        }
    };
    auto visited = visit();
    A::leave(*this);
    return A::finish_container(*this, std::move(visited), true);
}

result<void> reader::finish() {
    // Any non-whitespace byte after the top value is refused at that byte.
    if (reader_access::parse_whitespace(*this))
        return reader_access::peek_fault(*this, code::trailing_characters);
    return {};
}

result<value> parse(std::string_view input) {
    // read_value decodes the top value, and read_document then requires only whitespace to follow.
    return read_document<value>(input, [](reader& r) { return r.read_value(); });
}

} // namespace velto::json
