#pragma once

// The JSON reader's mechanics, shared by the files of the reader (json_reader.cpp) and of the record shapes
// (json_records.cpp) only; nothing outside common/json_*.cpp includes this.

#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::json {

// The reader's fault kinds; json_reader.cpp holds the text of each.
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

// The reader's mechanics, one function per grammar rule, so that every fault is raised where its text says:
// at the byte that caused it, whether consumed or only looked at.
class reader_access {
  public:
    static position position_of(const reader& r, std::size_t i);
    // A fault caused by a consumed byte: at the last byte consumed.
    static error fault(const reader& r, code c);
    // A fault caused by a peeked byte: at the next byte, which stays unconsumed.
    static error peek_fault(const reader& r, code c);
    // A decoder's own fault given a position: at the last byte consumed.
    static error placed(const reader& r, std::string message);
    static std::optional<std::uint8_t> peek(const reader& r);
    static std::uint8_t peek_or_null(const reader& r);
    static std::optional<std::uint8_t> next(reader& r);
    static void eat(reader& r);
    static std::optional<std::uint8_t> parse_whitespace(reader& r);
    static result<void> parse_ident(reader& r, std::string_view rest);

    // ---- strings
    static bool is_escape(std::uint8_t b);
    static void skip_to_escape(reader& r);
    static result<std::uint16_t> decode_hex_escape(reader& r);
    // After a reverse solidus: checks the escape and, when `out` is given, appends what it stands for.
    static result<void> scan_escape(reader& r, std::string* out);
    // After the opening quotation mark, to the closing one. With `out`, the string is kept there, unescaped
    // and checked to be UTF-8; without, it is thrown away, and only its escapes are checked, neither UTF-8
    // nor surrogate pairing.
    static result<void> scan_str(reader& r, std::string* out);
    // scan_str for a string that is kept.
    static result<std::string> parse_str(reader& r);

    // ---- numbers
    // After an optional minus sign (`start` is where the number began, sign included).
    static result<value> parse_integer(reader& r, bool positive, std::size_t start);
    // Skips a number (after its optional minus sign): the grammar only, no range checks.
    static result<void> ignore_integer(reader& r);

    // ---- wrong types
    // A value of the wrong type at the next byte: consumes the offending scalar so that it can be described,
    // then places the fault at its last byte (at the byte before the opening bracket or brace for arrays and
    // objects, which are not consumed). A syntax fault inside the scalar is reported instead.
    static error peek_invalid_type(reader& r, std::string_view expected);

    // ---- containers
    // Entering one more level of nesting, refused with "recursion limit exceeded" beyond MAX_DEPTH.
    static result<void> enter(reader& r);
    static void leave(reader& r);
    // Within an array: whether another element follows; consumes the separating comma.
    static result<bool> has_next_element(reader& r, bool& first);
    // Within an object: whether another key follows; consumes the separating comma.
    static result<bool> has_next_key(reader& r, bool& first);
    // The key at the peeked quotation mark.
    static result<std::string> parse_key(reader& r);
    static result<void> parse_object_colon(reader& r);
    static result<void> end_seq(reader& r);
    static result<void> end_map(reader& r);
    // How a container's visit and its end combine: the end is checked even after a failed visit, which moves
    // the position that a decoder's own fault is given; the visit's fault wins over the end's.
    static result<void> finish_container(reader& r, result<void> visited, bool is_array);

    // ---- values
    static result<value> parse_value(reader& r);
    // The nesting is bounded by MAX_DEPTH before each level is entered, so this recursion is too.
    static result<value> parse_array(reader& r);
    static result<value> parse_object(reader& r);
    // Skips one value with an explicit stack rather than recursion, with the nesting limit applied as for
    // any other value.
    static result<void> ignore_value(reader& r);

    // ---- records
    static std::string seq_expecting(std::string_view expecting, std::size_t count);
    static result<void> visit_record_seq(reader& r, std::string_view expecting, std::span<const field> fields,
                                         const std::function<result<void>(reader&, std::size_t)>& read_field);
    static result<void> visit_record_map(reader& r, std::span<const field> fields,
                                         const std::function<result<void>(reader&, std::size_t)>& read_field);
};

// A double in its shortest form that reads back to the same value ("1.0", "1.5", "1e300", "-0.0"), the
// same in fault texts and in output. Defined with the writer; the descriptions of wrong types use it too.
std::string shortest_double(double d);

} // namespace velto::json
