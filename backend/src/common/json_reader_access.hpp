#pragma once

// The JSON reader's mechanics, shared by the files of the reader (json_reader.cpp) and of the record shapes
// (json_records.cpp) only; nothing outside common/json_*.cpp includes this.

#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::json {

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

// The reader's mechanics, one function per serde_json routine of the same name, so that every fault is raised
// at the same moment (and therefore at the same position) as there.
class reader_access {
  public:
    static position position_of(const reader& r, std::size_t i);
    // A fault caused by a consumed byte (serde_json's `error`).
    static error fault(const reader& r, code c);
    // A fault caused by a peeked byte (serde_json's `peek_error`).
    static error peek_fault(const reader& r, code c);
    // A decoder's fault given the position serde_json's fix_position gives it.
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
    // and checked to be UTF-8; without, it is thrown away, and serde_json then checks its escapes but neither
    // UTF-8 nor surrogate pairing.
    static result<void> scan_str(reader& r, std::string* out);
    // scan_str for a string that is kept.
    static result<std::string> parse_str(reader& r);

    // ---- numbers
    // After an optional minus sign (`start` is where the number began, sign included).
    static result<value> parse_integer(reader& r, bool positive, std::size_t start);
    // serde_json's ignore_integer/ignore_decimal/ignore_exponent: the grammar only, no range checks.
    static result<void> ignore_integer(reader& r);

    // ---- wrong types
    // serde_json's peek_invalid_type: consumes the offending scalar so that it can be described, then places
    // the fault after it (before it for arrays and objects, which are not consumed).
    static error peek_invalid_type(reader& r, std::string_view expected);

    // ---- containers
    // serde's check_recursion: entering one more level of nesting.
    static result<void> enter(reader& r);
    static void leave(reader& r);
    // SeqAccess::next_element's test: whether another element follows; consumes the separating comma.
    static result<bool> has_next_element(reader& r, bool& first);
    // MapAccess::next_key's test: whether another key follows; consumes the separating comma.
    static result<bool> has_next_key(reader& r, bool& first);
    // The key at the peeked quotation mark.
    static result<std::string> parse_key(reader& r);
    static result<void> parse_object_colon(reader& r);
    static result<void> end_seq(reader& r);
    static result<void> end_map(reader& r);
    // How a container's visit and its end combine (serde_json evaluates the end even after a failed visit,
    // which moves the position that a decoder's own fault is given).
    static result<void> finish_container(reader& r, result<void> visited, bool is_array);

    // ---- values
    static result<value> parse_value(reader& r);
    // The nesting is bounded by MAX_DEPTH before each level is entered, so this recursion is too.
    static result<value> parse_array(reader& r);
    static result<value> parse_object(reader& r);
    // serde_json's ignore_value, iterative like it, with the nesting limit applied as for any other value.
    static result<void> ignore_value(reader& r);

    // ---- records
    static std::string seq_expecting(std::string_view expecting, std::size_t count);
    static result<void> visit_record_seq(reader& r, std::string_view expecting, std::span<const field> fields,
                                         const std::function<result<void>(reader&, std::size_t)>& read_field);
    static result<void> visit_record_map(reader& r, std::span<const field> fields,
                                         const std::function<result<void>(reader&, std::size_t)>& read_field);
};

// A double as the ryu crate prints it (serde_json's choice for both error texts and output). Defined with the
// writer; the descriptions of wrong types use it too.
std::string ryu_format(double d);

} // namespace velto::json
