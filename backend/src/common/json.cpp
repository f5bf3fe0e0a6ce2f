/*
 * Reads JSON text into value trees, or straight into records the caller describes, and writes
 * values back out as compact JSON. reader_access holds every parsing step as a static function
 * over a reader's input, index, remaining nesting depth and unplaced-fault flag. The reader's
 * public reads (read_bool, read_string, read_record, read_array and the rest) call into those
 * steps. Faults raised by a consumed byte take the index as it stands; faults raised by a peeked
 * byte take the index plus one. A decoder's own fault (custom) carries no position until
 * finish_container adds one after the container's end has been checked. The writing half escapes
 * strings, and the streaming writer tracks commas with a stack of per-container flags.
 */
#include "common/json.hpp"
#include "common/wipe.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_map>

namespace velto::json {

namespace {

// serde_json's fault kinds, worded as it words them.
enum class code {
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    eof_while_parsing_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_some_ident,
    expected_some_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character_while_parsing_string,
    key_must_be_a_string,
    lone_leading_surrogate_in_hex_escape,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit_exceeded,
};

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

// True when significand * 10 + digit would exceed `max` (serde_json's overflow! macro).
template <class T> bool overflows(T significand, T digit, T max) {
    // With max = UINT64_MAX = 18446744073709551615, max / 10 is 1844674407370955161 and max % 10
    // is 5. So significand 1844674407370955161 still accepts digit 5, but digit 6 overflows. The
    // first comparison keeps the multiplication from being tried.
    return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

int hex_value(std::uint8_t b) {
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'a' && b <= 'f')
        return b - 'a' + 10;
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    return -1;
}

// Callers pass code points up to U+10FFFF. For example, U+1F600 takes the four-byte form F0 9F 98
// 80.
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

// Decodes one UTF-8 sequence at text[i] with the rules of Rust's str::from_utf8 (no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns the length, or 0 when the bytes there are not valid UTF-8.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& out) {
    auto byte = [&](std::size_t k) -> int {
        // Returns -1 past the end of the text. A truncated sequence therefore fails the range test
        // in cont instead of reading beyond the view.
        return i + k < text.size() ? static_cast<std::uint8_t>(text[i + k]) : -1;
    };
    auto cont = [&](std::size_t k, int lo = 0x80, int hi = 0xBF) {
        int b = byte(k);
        return b >= lo && b <= hi;
    };
    int b0 = byte(0);
    if (b0 < 0x80) {
        out = static_cast<char32_t>(b0);
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1))
            return 0;
        out = static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F));
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // A second byte of at least 0xA0 after E0 refuses overlong three-byte forms. A second byte
        // of at most 0x9F after ED refuses the surrogates U+D800 to U+DFFF.
        int lo = b0 == 0xE0 ? 0xA0 : 0x80;
        int hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2))
            return 0;
        out = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // A second byte of at least 0x90 after F0 refuses overlong four-byte forms. A second byte
        // of at most 0x8F after F4 stops at U+10FFFF.
        int lo = b0 == 0xF0 ? 0x90 : 0x80;
        int hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2) || !cont(3))
            return 0;
        out = static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                    (byte(3) & 0x3F));
        return 4;
    }
    return 0;
}

bool is_valid_utf8(std::string_view text) {
    char32_t c;
    for (std::size_t i = 0; i < text.size();) {
        // ASCII bytes skip the full decoder, since a single byte below 0x80 is always valid.
        if (static_cast<std::uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence(text, i, c);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Parses a number's text exactly as written (correctly rounded, like Rust's f64::from_str), independent of
// the process locale.
double parse_double(std::string_view text) {
    // The C locale object is created once and reused. strtod_l with it always treats "." as the
    // decimal point, whatever the process locale. The copy is needed because a string_view carries
    // no terminating NUL.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

bool is_whitespace(std::uint8_t b) {
    return b == ' ' || b == '\n' || b == '\t' || b == '\r';
}

} // namespace

// The reader's mechanics, one function per serde_json routine of the same name, so that every fault is raised
// at the same moment (and therefore at the same position) as there.
class reader_access {
  public:
    static position position_of(const reader& r, std::size_t i) {
        std::string_view before = r.m_input.substr(0, i);
        std::size_t last_newline = before.rfind('\n');
        std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
        std::size_t lines =
            static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
        return position{1 + lines, i - start_of_line};
    }

    // A fault caused by a consumed byte (serde_json's `error`).
    static error fault(const reader& r, code c) {
        // Uses the index as it stands, which is just past the consumed byte. That makes the
        // reported column the byte's own 1-based column.
        return error{with_position(std::string(text_of(c)), r.consumed_position())};
    }

    // A fault caused by a peeked byte (serde_json's `peek_error`).
    static error peek_fault(const reader& r, code c) {
        return error{with_position(std::string(text_of(c)), r.peek_position())};
    }

    // A decoder's fault given the position serde_json's fix_position gives it.
    static error placed(const reader& r, std::string message) {
        return error{with_position(std::move(message), r.consumed_position())};
    }

    static std::optional<std::uint8_t> peek(const reader& r) {
        if (r.m_index < r.m_input.size())
            return static_cast<std::uint8_t>(r.m_input[r.m_index]);
        return std::nullopt;
    }

    static std::uint8_t peek_or_null(const reader& r) { return peek(r).value_or(0); }

    // Advances only when a byte exists, so reading at the end of input never moves the index past
    // the input's size.
    static std::optional<std::uint8_t> next(reader& r) {
        auto b = peek(r);
        if (b)
            ++r.m_index;
        return b;
    }

    // Does no bounds check, so it follows a peek that has returned a byte.
    static void eat(reader& r) { ++r.m_index; }

    static std::optional<std::uint8_t> parse_whitespace(reader& r) {
        while (auto b = peek(r)) {
            if (!is_whitespace(*b))
                return b;
            eat(r);
        }
        return std::nullopt;
    }

    // Runs after the first letter has been eaten. For example, "tru" at the end of input fails as
    // EOF, while "trux" fails as expected ident at the "x".
    static result<void> parse_ident(reader& r, std::string_view rest) {
        for (char expected : rest) {
            auto b = next(r);
            if (!b)
                return fault(r, code::eof_while_parsing_value);
            if (*b != static_cast<std::uint8_t>(expected))
                return fault(r, code::expected_some_ident);
        }
        return {};
    }

    // ---- strings

    static bool is_escape(std::uint8_t b) { return b == '"' || b == '\\' || b < 0x20; }

    static void skip_to_escape(reader& r) {
        while (r.m_index < r.m_input.size() && !is_escape(static_cast<std::uint8_t>(r.m_input[r.m_index])))
            ++r.m_index;
    }

    static result<std::uint16_t> decode_hex_escape(reader& r) {
        // With fewer than four bytes left, the index jumps to the end so that the EOF fault is
        // placed at the end of the input, not at the escape.
        if (r.m_index + 4 > r.m_input.size()) {
            r.m_index = r.m_input.size();
            return fault(r, code::eof_while_parsing_string);
        }
        std::uint16_t n = 0;
        for (int k = 0; k < 4; ++k) {
            // The index moves before the digit is tested, so a bad hex digit is reported at its
            // own column.
            int v = hex_value(static_cast<std::uint8_t>(r.m_input[r.m_index]));
            ++r.m_index;
            if (v < 0)
                return fault(r, code::invalid_escape);
            n = static_cast<std::uint16_t>((n << 4) + v);
        }
        return n;
    }

    // After a reverse solidus inside a string that is being kept.
    static result<void> parse_escape(reader& r, std::string& out) {
        auto ch = next(r);
        if (!ch)
            return fault(r, code::eof_while_parsing_string);
        switch (*ch) {
        case '"':
            out += '"';
            return {};
        case '\\':
            out += '\\';
            return {};
        case '/':
            out += '/';
            return {};
        case 'b':
            out += '\b';
            return {};
        case 'f':
            out += '\f';
            return {};
        case 'n':
            out += '\n';
            return {};
        case 'r':
            out += '\r';
            return {};
        case 't':
            out += '\t';
            return {};
        case 'u':
            break;
        default:
            return fault(r, code::invalid_escape);
        }
        auto first = decode_hex_escape(r);
        if (!first)
            return std::move(first).error();
        std::uint16_t n1 = *first;
        // A trailing surrogate in first position is refused. Values outside U+D800 to U+DFFF are
        // complete characters by themselves.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF)
            return fault(r, code::lone_leading_surrogate_in_hex_escape);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            append_utf8(out, n1);
            return {};
        }
        // A leading surrogate must be followed at once by an escaped trailing one.
        for (std::uint8_t expected : {std::uint8_t('\\'), std::uint8_t('u')}) {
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
        append_utf8(out, c);
        return {};
    }

    // After the opening quotation mark: the string's text, unescaped and checked to be UTF-8.
    static result<std::string> parse_str(reader& r) {
        std::string out;
        // Runs of plain bytes from start up to each escape or the closing quote are copied in one
        // append. UTF-8 is checked once, on the finished text, so an invalid byte is reported just
        // past the closing quote.
        std::size_t start = r.m_index;
        for (;;) {
            skip_to_escape(r);
            if (r.m_index == r.m_input.size())
                return fault(r, code::eof_while_parsing_string);
            auto b = static_cast<std::uint8_t>(r.m_input[r.m_index]);
            if (b == '"') {
                out.append(r.m_input.substr(start, r.m_index - start));
                ++r.m_index;
                if (!is_valid_utf8(out))
                    return fault(r, code::invalid_unicode_code_point);
                return out;
            }
            if (b == '\\') {
                out.append(r.m_input.substr(start, r.m_index - start));
                ++r.m_index;
                if (auto e = parse_escape(r, out); !e)
                    return std::move(e).error();
                start = r.m_index;
                continue;
            }
            // Only a byte below 0x20 reaches here. The index moves first so that the fault names
            // that byte's column.
            ++r.m_index;
            return fault(r, code::control_character_while_parsing_string);
        }
    }

    // After the opening quotation mark of a string that is thrown away. serde_json checks escapes here but
    // neither UTF-8 nor surrogate pairing.
    static result<void> ignore_str(reader& r) {
        for (;;) {
            skip_to_escape(r);
            if (r.m_index == r.m_input.size())
                return fault(r, code::eof_while_parsing_string);
            auto b = static_cast<std::uint8_t>(r.m_input[r.m_index]);
            if (b == '"') {
                ++r.m_index;
                return {};
            }
            if (b == '\\') {
                ++r.m_index;
                auto ch = next(r);
                if (!ch)
                    return fault(r, code::eof_while_parsing_string);
                switch (*ch) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u':
                    if (auto e = decode_hex_escape(r); !e)
                        return std::move(e).error();
                    break;
                default:
                    return fault(r, code::invalid_escape);
                }
                continue;
            }
            return fault(r, code::control_character_while_parsing_string);
        }
    }

    // ---- numbers

    // After an optional minus sign (`start` is where the number began, sign included).
    static result<value> parse_integer(reader& r, bool positive, std::size_t start) {
        // The leading minus, if any, has already been eaten by the caller, and positive records
        // whether it was present.
        auto first = next(r);
        if (!first)
            return fault(r, code::eof_while_parsing_value);
        std::uint64_t significand = 0;
        bool is_float = false;
        bool nonzero_digit = false;
        if (*first == '0') {
            // A leading zero followed by another digit, as in "01", is refused at the second
            // digit.
            if (is_digit(peek_or_null(r)))
                return peek_fault(r, code::invalid_number);
        } else if (*first >= '1' && *first <= '9') {
            significand = *first - '0';
            nonzero_digit = true;
            while (is_digit(peek_or_null(r))) {
                std::uint64_t digit = peek_or_null(r) - '0';
                // Once the digits no longer fit in 64 bits, is_float is set. Later digits are
                // consumed but not accumulated, and the whole text goes to parse_double. For
                // example, 18446744073709551616 becomes the double 1.8446744073709552e19.
                if (!is_float && overflows<std::uint64_t>(significand, digit, UINT64_MAX))
                    is_float = true; // beyond u64: serde_json reads it as a double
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
                // nonzero_digit records whether any digit so far is non-zero. Only the exponent
                // overflow rule below uses it.
                nonzero_digit = nonzero_digit || peek_or_null(r) != '0';
                eat(r);
                ++digits;
            }
            // A dot with no digit after it is EOF at the end of input, as in "1.", and otherwise
            // an invalid number, as in "1.x".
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
            std::int32_t exponent = *d - '0';
            while (is_digit(peek_or_null(r))) {
                std::int32_t digit = peek_or_null(r) - '0';
                eat(r);
                // For "1e99999999999", the positive exponent overflows 32 bits and is refused.
                // "0e99999999999" and "1e-99999999999" instead give zero with the number's sign,
                // after the remaining exponent digits are skipped.
                if (overflows<std::int32_t>(exponent, digit, INT32_MAX)) {
                    // An exponent beyond 32 bits: infinity is refused, anything smaller is zero.
                    if (nonzero_digit && positive_exponent)
                        return fault(r, code::number_out_of_range);
                    while (is_digit(peek_or_null(r)))
                        eat(r);
                    return value(positive ? 0.0 : -0.0);
                }
                exponent = exponent * 10 + digit;
            }
        }

        if (!is_float) {
            if (positive)
                return value(significand);
            if (significand == 0)
                return value(-0.0); // -0 is read as the double -0.0
            // Up to 2^63 is allowed so that "-9223372036854775808" becomes INT64_MIN. The unsigned
            // negation 0 - significand, converted to int64, yields the negative value. Larger
            // magnitudes fall through to a double.
            if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1)
                return value(static_cast<std::int64_t>(0 - significand));
            return value(-static_cast<double>(significand));
        }
        // The text from start includes the sign and every digit, so the double is rounded once
        // from the full decimal text.
        double d = parse_double(r.m_input.substr(start, r.m_index - start));
        // A text such as 1e400 parses to infinity and is refused as out of range.
        if (std::isinf(d))
            return fault(r, code::number_out_of_range);
        return value(d);
    }

    // serde_json's ignore_integer/ignore_decimal/ignore_exponent: the grammar only, no range checks.
    static result<void> ignore_integer(reader& r) {
        // The first byte is eaten only if one exists. At the end of input, first is 0 and falls to
        // invalid number. Digit counts and exponent sizes are not checked here, so "1e99999999999"
        // passes inside an ignored value.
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
            // Unlike parse_integer, a dot with no digit is an invalid number here even at the end
            // of input.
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

    // ---- wrong types

    // serde_json's peek_invalid_type: consumes the offending scalar so that it can be described, then places
    // the fault after it (before it for arrays and objects, which are not consumed).
    static error peek_invalid_type(reader& r, std::string_view expected) {
        // For example, read_bool on the input "yes" (with its quotes) consumes the whole string.
        // The invalid-type fault is then placed at column 5, just past the closing quote.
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
            // For null, got keeps its default, the null value that parse_value also returns for
            // "null", which describe_unexpected calls "null".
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

    // ---- containers

    // serde's check_recursion: entering one more level of nesting.
    static result<void> enter(reader& r) {
        // The count drops before the test, so a starting value of N allows N - 1 nested levels.
        // The bracket is eaten only after the test, so a refused level is reported at the bracket.
        if (--r.m_remaining_depth == 0)
            return peek_fault(r, code::recursion_limit_exceeded);
        eat(r);
        return {};
    }

    // Called after a container's items have been read and before its closing byte is checked,
    // restoring the count that enter took.
    static void leave(reader& r) { ++r.m_remaining_depth; }

    // SeqAccess::next_element's test: whether another element follows; consumes the separating comma.
    static result<bool> has_next_element(reader& r, bool& first) {
        // first lets the first element skip the comma test. For example, "[1,]" fails as trailing
        // comma at the "]", and "[1," fails as EOF while parsing a value.
        auto b = parse_whitespace(r);
        if (!b)
            return peek_fault(r, code::eof_while_parsing_list);
        // The closing bracket is only peeked here; end_seq eats it afterward.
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

    // MapAccess::next_key's test: whether another key follows; consumes the separating comma.
    static result<bool> has_next_key(reader& r, bool& first) {
        auto b = parse_whitespace(r);
        if (!b)
            return peek_fault(r, code::eof_while_parsing_object);
        if (*b == '}')
            return false;
        if (first) {
            first = false;
            // The first key must start with a quote. For example, "{1:2}" fails with key must be a
            // string.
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

    // The key at the peeked quotation mark.
    static result<std::string> parse_key(reader& r) {
        // Eats the quotation mark that has_next_key peeked.
        eat(r);
        return parse_str(r);
    }

    static result<void> parse_object_colon(reader& r) {
        auto b = parse_whitespace(r);
        if (!b)
            return peek_fault(r, code::eof_while_parsing_object);
        if (*b != ':')
            return peek_fault(r, code::expected_colon);
        eat(r);
        return {};
    }

    static result<void> end_seq(reader& r) {
        auto b = parse_whitespace(r);
        if (!b)
            return peek_fault(r, code::eof_while_parsing_list);
        if (*b == ']') {
            eat(r);
            return {};
        }
        // A comma here means a visitor stopped with elements left, as when a record read from an
        // array stops at its field count. For example, reading a five-field record from
        // [true,"",false,"","",1] fails as trailing characters. If only a "]" follows the comma,
        // it fails as trailing comma.
        if (*b == ',') {
            eat(r);
            auto after = parse_whitespace(r);
            return peek_fault(r, after && *after == ']' ? code::trailing_comma : code::trailing_characters);
        }
        return peek_fault(r, code::trailing_characters);
    }

    static result<void> end_map(reader& r) {
        auto b = parse_whitespace(r);
        if (!b)
            return peek_fault(r, code::eof_while_parsing_object);
        if (*b == '}') {
            eat(r);
            return {};
        }
        return peek_fault(r, *b == ',' ? code::trailing_comma : code::trailing_characters);
    }

    // How a container's visit and its end combine (serde_json evaluates the end even after a failed visit,
    // which moves the position that a decoder's own fault is given).
    static result<void> finish_container(reader& r, result<void> visited, bool is_array) {
        auto ended = is_array ? end_seq(r) : end_map(r);
        if (!visited) {
            if (r.m_unplaced) {
                r.m_unplaced = false;
                return placed(r, std::move(visited).error().message);
            }
            return visited;
        }
        return ended;
    }

    // ---- values

    static result<value> parse_value(reader& r) {
        // The value's kind is chosen by its first non-whitespace byte. Digits fall to the default
        // case because they span a range.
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
            // start is taken before the minus sign is eaten, so parse_double later sees the sign.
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

    // The nesting is bounded by MAX_DEPTH before each level is entered, so this recursion is too.
    static result<value> parse_array(reader& r) {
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
        // The loop ended on a peeked "]", so end_seq here only eats that bracket.
        if (auto e = end_seq(r); !e)
            return std::move(e).error();
        return value(std::move(items));
    }

    static result<value> parse_object(reader& r) {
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
            // A repeated key keeps its first position in member order but takes the later value.
            // For example, {"a":1,"b":2,"a":3} gives a:3 then b:2. Records, by contrast, refuse
            // duplicates in visit_record_map.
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

    // serde_json's ignore_value, iterative like it, with the nesting limit applied as for any other value.
    static result<void> ignore_value(reader& r) {
        // enclosing is the innermost open container whose next element or member is about to be
        // read, and frames stacks the containers around it. After each scalar or newly opened
        // container, the inner loop looks for a comma, a closer or, in a just-opened container,
        // the first item.
        std::string frames; // open containers below the innermost one, as '[' or '{'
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
                if (auto e = ignore_str(r); !e)
                    return e;
                break;
            case '[':
            case '{': {
                // open counts the containers already open inside this ignored value. The test
                // matches enter's test after open decrements: with m_remaining_depth at 3, two
                // nested levels pass and a third is refused.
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
            // A container just opened may close at once, as in [] or {}, but may not begin with a
            // comma. After a scalar or a closed container, the enclosing container is popped to
            // look for its comma or closer. With nothing open, a lone scalar was the whole value.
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
                // A comma moves on to the next item. In an object, it leads into reading the next
                // key below.
                if (*c == ',' && accept_comma) {
                    eat(r);
                    break;
                }
                bool closes = (*c == ']' && frame == '[') || (*c == '}' && frame == '{');
                if (!closes) {
                    if (accept_comma)
                        return peek_fault(r, frame == '[' ? code::expected_list_comma_or_end
                                                          : code::expected_object_comma_or_end);
                    // A non-closing byte right after an opening bracket is the start of the first
                    // item, so reading moves on to it (to its key first, for an object).
                    break;
                }
                // Each closer pops one level outward. Closing the outermost container ends the
                // value; otherwise the outer container now expects a comma or its own closer.
                eat(r);
                if (frames.empty())
                    return {};
                frame = frames.back();
                frames.pop_back();
                accept_comma = true;
            }

            // In an object, the key string and colon are consumed here, so the next pass of the
            // outer loop reads the member's value.
            if (frame == '{') {
                auto q = parse_whitespace(r);
                if (!q)
                    return peek_fault(r, code::eof_while_parsing_object);
                if (*q != '"')
                    return peek_fault(r, code::key_must_be_a_string);
                eat(r);
                if (auto e = ignore_str(r); !e)
                    return e;
                auto colon = parse_whitespace(r);
                if (!colon)
                    return peek_fault(r, code::eof_while_parsing_object);
                if (*colon != ':')
                    return peek_fault(r, code::expected_colon);
                eat(r);
            }
            // The container becomes enclosing again so that the next value read is counted as its
            // item.
            enclosing = frame;
        }
    }

    // ---- records

    static std::string seq_expecting(std::string_view expecting, std::size_t count) {
        std::string text(expecting);
        text += " with ";
        text += std::to_string(count);
        text += count == 1 ? " element" : " elements";
        return text;
    }

    // Fields are read by position. An absent trailing optional field keeps its default, and
    // has_next_element keeps seeing the same "]" for the rest. For example, [] read as a Response
    // fails "invalid length 0, expected struct Response with 5 elements".
    static result<void>
    visit_record_seq(reader& r, std::string_view expecting, std::span<const field> fields,
                     const std::function<result<void>(reader&, std::size_t)>& read_field) {
        bool first = true;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = has_next_element(r, first);
            if (!more)
                return std::move(more).error();
            if (*more) {
                if (auto e = read_field(r, i); !e)
                    return e;
            } else if (fields[i].when_missing == presence::required) {
                return r.custom("invalid length " + std::to_string(i) + ", expected " +
                                seq_expecting(expecting, fields.size()));
            }
        }
        return {};
    }

    static result<void>
    visit_record_map(reader& r, std::span<const field> fields,
                     const std::function<result<void>(reader&, std::size_t)>& read_field) {
        // seen marks the fields already read, by their index in fields.
        std::vector<bool> seen(fields.size(), false);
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
            // Unknown keys have their colon and value skipped without type or range checks. A
            // known key that appears twice fails as a duplicate before its second value is read.
            auto known =
                std::find_if(fields.begin(), fields.end(), [&](const field& f) { return f.name == *key; });
            if (known == fields.end()) {
                if (auto e = parse_object_colon(r); !e)
                    return e;
                if (auto e = ignore_value(r); !e)
                    return e;
                continue;
            }
            auto i = static_cast<std::size_t>(known - fields.begin());
            if (seen[i])
                return r.custom("duplicate field `" + std::string(known->name) + "`");
            if (auto e = parse_object_colon(r); !e)
                return e;
            if (auto e = read_field(r, i); !e)
                return e;
            // A field is marked seen only after its value has been read successfully.
            seen[i] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].when_missing == presence::required)
                return r.custom("missing field `" + std::string(fields[i].name) + "`");
        }
        return {};
    }
};

// ---------------------------------------------------------------------------------------------------------
// value

std::optional<std::int64_t> value::as_i64() const {
    // Negative integers are stored as int64 and non-negative ones as uint64. An unsigned value
    // above INT64_MAX, such as 9223372036854775808, gives nullopt.
    if (is_negative_integer())
        return std::get<2>(m_data);
    if (is_unsigned_integer() && std::get<3>(m_data) <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(std::get<3>(m_data));
    return std::nullopt;
}

// Searches the members in order. parse_object keeps one member per key, so for parsed values the
// first match is the only one.
const value* value::find(std::string_view key) const {
    if (!is_object())
        return nullptr;
    for (const auto& m : as_object()) {
        if (m.key == key)
            return &m.value;
    }
    return nullptr;
}

bool operator==(const value& a, const value& b) {
    // Compares the whole variant, so an unsigned 1 and the double 1.0 are different values.
    return a.m_data == b.m_data;
}

// ---------------------------------------------------------------------------------------------------------
// Descriptions

namespace {

// Rust's char::is_printable is table-driven over all of Unicode; this keeps the cases a JSON text can
// realistically carry: controls, format characters, separators, private use and noncharacters.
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
    // Masking with 0xFFFE ignores bits above 16, so U+xFFFE and U+xFFFF in every plane count as
    // not printable.
    if ((c & 0xFFFE) == 0xFFFE)
        return false;
    // Every code point from U+E0000 up counts as not printable.
    if (c >= 0xE0000)
        return false;
    return true;
}

// Combining marks are escaped by Rust's Debug of str (Grapheme_Extend); these are the common blocks.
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

// Rust's Debug formatting of a str: quoted, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string rust_debug_string(std::string_view text) {
    // For example, a tab inside the text becomes \t, a quotation mark becomes \", and a printable
    // non-ASCII character such as é keeps its own UTF-8 bytes.
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t n = utf8_sequence(text, i, c);
        if (n == 0) {
            // Not UTF-8 (only possible for a document built by hand): show the replacement character as
            // Rust's lossy conversion would.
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

// A double as the ryu crate prints it (serde_json's choice for both error texts and output): the shortest
// digits that read back to the same double, in plain notation for moderate magnitudes and "1.5e300"
// otherwise.
std::string ryu_format(double d) {
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(d))
        out += '-';
    if (d == 0) {
        out += "0.0";
        return out;
    }
    char buf[64];
    // With no precision given, scientific to_chars gives the shortest digits that read back to the
    // same double. For example, 1500.0 gives "1.5e+03", which becomes digits "15" and exp10 3.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e_at)) {
        if (ch != '.')
            digits += ch;
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    auto length = static_cast<int>(digits.size());
    // length is the number of significant digits, and k is the count of zeros needed after them to
    // reach the decimal point.
    int kk = exp10 + 1; // 10^(kk-1) <= |d| < 10^kk
    int k = kk - length;
    // A whole number with up to 16 integer digits: 1500.0 has kk 4 and k 2, so it is written
    // "1500.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

} // namespace

// For example, the value 7 is "integer `7`", -0.0 is "floating point `-0.0`", and a string is
// quoted by rust_debug_string.
std::string describe_unexpected(const value& v) {
    if (v.is_null())
        return "null";
    if (v.is_bool())
        return v.as_bool() ? "boolean `true`" : "boolean `false`";
    if (v.is_unsigned_integer())
        return "integer `" + std::to_string(v.as_u64()) + "`";
    // Negative integers are stored as int64, so as_i64 always has a value here.
    if (v.is_negative_integer())
        return "integer `" + std::to_string(*v.as_i64()) + "`";
    if (v.is_float())
        return "floating point `" + ryu_format(v.as_double()) + "`";
    if (v.is_string())
        return "string " + rust_debug_string(v.as_string());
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

// ---------------------------------------------------------------------------------------------------------
// reader

position reader::consumed_position() const {
    return reader_access::position_of(*this, m_index);
}

position reader::peek_position() const {
    return reader_access::position_of(*this, std::min(m_input.size(), m_index + 1));
}

// The message carries no position. m_unplaced tells the enclosing finish_container to add one
// after it has checked the container's end.
error reader::custom(std::string message) {
    m_unplaced = true;
    return error{std::move(message)};
}

// Only skips whitespace and peeks, consuming nothing, so the caller can follow with the matching
// read.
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
    // Only a leading "n" means null. Anything else, including end of input, goes to read_string,
    // which gives the fault.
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

result<void> reader::read_record(std::string_view expecting, std::span<const field> fields,
                                 const std::function<result<void>(reader&, std::size_t)>& read_field) {
    using A = reader_access;
    auto b = A::parse_whitespace(*this);
    if (!b)
        return A::peek_fault(*this, code::eof_while_parsing_value);
    if (*b != '[' && *b != '{')
        return A::peek_invalid_type(*this, expecting);
    bool is_array = *b == '[';
    if (auto e = A::enter(*this); !e)
        return e;
    auto visited = is_array ? A::visit_record_seq(*this, expecting, fields, read_field)
                            : A::visit_record_map(*this, fields, read_field);
    // The depth is restored before finish_container checks the end, just as parse_array and
    // parse_object call leave before their end checks.
    A::leave(*this);
    return A::finish_container(*this, std::move(visited), is_array);
}

result<void> reader::read_array(const std::function<result<void>(reader&)>& read_element) {
    using A = reader_access;
    auto b = A::parse_whitespace(*this);
    if (!b)
        return A::peek_fault(*this, code::eof_while_parsing_value);
    if (*b != '[')
        return A::peek_invalid_type(*this, EXPECTED_SEQUENCE);
    if (auto e = A::enter(*this); !e)
        return e;
    // read_element must consume exactly one element, because the loop asks has_next_element before
    // each call.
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
    if (reader_access::parse_whitespace(*this))
        return reader_access::peek_fault(*this, code::trailing_characters);
    return {};
}

// Walks arrays and objects recursively and passes every string value and object key to
// wipe_string. Numbers and booleans are left as they are.
void value::wipe_strings() noexcept {
    if (auto* text = std::get_if<std::string>(&m_data))
        wipe_string(*text);
    else if (auto* items = std::get_if<array>(&m_data))
        for (auto& item : *items)
            item.wipe_strings();
    else if (auto* members = std::get_if<object>(&m_data))
        for (auto& m : *members) {
            wipe_string(m.key);
            m.value.wipe_strings();
        }
}

result<value> parse(std::string_view input) {
    return from_slice<value>(input, [](reader& r) { return r.read_value(); });
}

// ---------------------------------------------------------------------------------------------------------
// Writing

void write_string(std::string& out, std::string_view utf8) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto b = static_cast<std::uint8_t>(utf8[i]);
        const char* short_form = nullptr;
        switch (b) {
        case '"':
            short_form = "\\\"";
            break;
        case '\\':
            short_form = "\\\\";
            break;
        case '\b':
            short_form = "\\b";
            break;
        case '\f':
            short_form = "\\f";
            break;
        case '\n':
            short_form = "\\n";
            break;
        case '\r':
            short_form = "\\r";
            break;
        case '\t':
            short_form = "\\t";
            break;
        default:
            if (b >= 0x20)
                continue;
        }
        out.append(utf8.substr(start, i - start));
        if (short_form) {
            out += short_form;
        } else {
            out += "\\u00";
            out += hex_digits[b >> 4];
            out += hex_digits[b & 0xF];
        }
        start = i + 1;
    }
    out.append(utf8.substr(start));
    out += '"';
}

void write_double(std::string& out, double d) {
    // JSON has no literal for NaN or infinity, so they are written as null.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    out += ryu_format(d);
}

namespace {

// Writes without spaces. Object members come out in their stored order, so a parsed object keeps
// the first-seen key order.
void write_value_at(std::string& out, const value& v) {
    if (v.is_null()) {
        out += "null";
    } else if (v.is_bool()) {
        out += v.as_bool() ? "true" : "false";
    } else if (v.is_unsigned_integer()) {
        out += std::to_string(v.as_u64());
    } else if (v.is_negative_integer()) {
        out += std::to_string(*v.as_i64());
    } else if (v.is_float()) {
        write_double(out, v.as_double());
    } else if (v.is_string()) {
        write_string(out, v.as_string());
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v.as_array()) {
            if (!first)
                out += ',';
            first = false;
            write_value_at(out, item);
        }
        out += ']';
    } else {
        out += '{';
        bool first = true;
        for (const auto& m : v.as_object()) {
            if (!first)
                out += ',';
            first = false;
            write_string(out, m.key);
            out += ':';
            write_value_at(out, m.value);
        }
        out += '}';
    }
}

} // namespace

void write_value(std::string& out, const value& v) {
    write_value_at(out, v);
}

std::string to_string(const value& v) {
    std::string out;
    write_value(out, v);
    return out;
}

// m_has_element holds one flag per open container, set once an item has been written in it. A
// value right after a key skips the comma check, since the key already handled it. For example,
// begin_object().key("a").boolean(true).key("b").null().end_object() gives {"a":true,"b":null}.
void writer::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (!m_has_element.empty()) {
        if (m_has_element.back())
            m_out += ',';
        m_has_element.back() = true;
    }
}

writer& writer::begin_object() {
    before_value();
    m_out += '{';
    m_has_element.push_back(false);
    return *this;
}

writer& writer::end_object() {
    // Closes whatever container is innermost; pairing begin and end calls is left to the caller.
    m_out += '}';
    if (!m_has_element.empty())
        m_has_element.pop_back();
    return *this;
}

writer& writer::begin_array() {
    before_value();
    m_out += '[';
    m_has_element.push_back(false);
    return *this;
}

writer& writer::end_array() {
    m_out += ']';
    if (!m_has_element.empty())
        m_has_element.pop_back();
    return *this;
}

writer& writer::key(std::string_view name) {
    before_value();
    write_string(m_out, name);
    m_out += ':';
    m_after_key = true;
    return *this;
}

writer& writer::string(std::string_view utf8) {
    before_value();
    write_string(m_out, utf8);
    return *this;
}

writer& writer::optional_string(const std::optional<std::string>& utf8) {
    // An unset value is written as null, unlike encode_request, which leaves unset fields out.
    return utf8 ? string(*utf8) : null();
}

writer& writer::boolean(bool b) {
    before_value();
    m_out += b ? "true" : "false";
    return *this;
}

writer& writer::null() {
    before_value();
    m_out += "null";
    return *this;
}

writer& writer::integer(std::int64_t i) {
    before_value();
    m_out += std::to_string(i);
    return *this;
}

writer& writer::unsigned_integer(std::uint64_t u) {
    before_value();
    m_out += std::to_string(u);
    return *this;
}

writer& writer::number(double d) {
    before_value();
    write_double(m_out, d);
    return *this;
}

writer& writer::json(const value& v) {
    before_value();
    write_value(m_out, v);
    return *this;
}

} // namespace velto::json
