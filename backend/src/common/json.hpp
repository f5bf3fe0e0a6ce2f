#pragma once

// Strict JSON reading and compact JSON writing.
//
// The reader is a pull reader over a complete byte buffer. It accepts the strict JSON grammar of RFC 8259
// (no comments, trailing commas or other extensions) within the limits below, and kept strings must be
// UTF-8. Every fault is worded with the fixed texts the program shows, followed by the line and column of the
// byte that caused it ("missing field `ok` at line 1 column 11" for the Agent reply {"foo":123}), because the
// Agent protocol shows those texts to the user. Records are decoded with small typed calls (read_bool,
// read_string and so on), and the two record shapes (an object of named fields, or an array of the fields in
// order) are driven by read_record, so a record decoder is a field table and a switch.
//
// Nothing here recurses on the input's nesting: a deeply nested document fails with "recursion limit
// exceeded" and never exhausts the stack. All functions are pure and may be called from any thread; a reader
// is used by one thread at a time.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::json {

// A value nested this many levels deep is refused with "recursion limit exceeded" (the top value is level 1).
inline constexpr std::size_t MAX_DEPTH = 128;

// ---------------------------------------------------------------------------------------------------------
// Document model, for inputs whose shape is not fixed (command arguments).

struct member;

class value {
  public:
    using array = std::vector<value>;
    // Keys in the order they first appeared; a repeated key replaced the earlier value in place.
    using object = std::vector<member>;

    // The constructors are defined after `member`, which must be complete wherever they are compiled.
    value() = default; // null
    value(std::nullptr_t);
    value(bool b);
    // Non-negative integers are always held as unsigned, so equal numbers compare equal.
    value(std::int64_t i);
    value(int i);
    value(std::uint64_t u);
    value(double d);
    value(std::string s);
    value(const char* s);
    value(array a);
    value(object o);

    bool is_null() const { return m_data.index() == 0; }
    bool is_bool() const { return m_data.index() == 1; }
    // A negative integer that fits 64 signed bits.
    bool is_negative_integer() const { return m_data.index() == 2; }
    // A non-negative integer that fits 64 unsigned bits (always this kind, even when it also fits i64).
    bool is_unsigned_integer() const { return m_data.index() == 3; }
    bool is_integer() const { return is_negative_integer() || is_unsigned_integer(); }
    // A number with a fraction or exponent, -0, or an integer beyond the 64-bit ranges.
    bool is_float() const { return m_data.index() == 4; }
    bool is_string() const { return m_data.index() == 5; }
    bool is_array() const { return m_data.index() == 6; }
    bool is_object() const { return m_data.index() == 7; }

    // Each accessor is valid only for its own kind (checked by std::get).
    bool as_bool() const { return std::get<1>(m_data); }
    double as_double() const { return std::get<4>(m_data); }
    const std::string& as_string() const { return std::get<5>(m_data); }
    const array& as_array() const { return std::get<6>(m_data); }
    const object& as_object() const { return std::get<7>(m_data); }
    array& as_array() { return std::get<6>(m_data); }
    object& as_object() { return std::get<7>(m_data); }
    std::uint64_t as_u64() const { return std::get<3>(m_data); }
    // Any integer within the signed 64-bit range; nothing for other values (u64 above i64 max included).
    std::optional<std::int64_t> as_i64() const;

    // For objects: the value of `key`, or null when absent or not an object.
    const value* find(std::string_view key) const;

    // Overwrites with zeros, and empties, every string this value holds at any depth, object keys included:
    // for documents that carried a secret. The shape (kinds, counts) stays.
    void wipe_strings() noexcept;

    friend bool operator==(const value& a, const value& b);

  private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, array, object>
        m_data;
};

struct member {
    std::string key;
    json::value value;
    friend bool operator==(const member& a, const member& b) = default;
};

inline value::value(std::nullptr_t) {}
inline value::value(bool b) : m_data(b) {}
inline value::value(std::int64_t i) {
    if (i < 0)
        m_data = i;
    else
        m_data = static_cast<std::uint64_t>(i);
}
inline value::value(int i) : value(static_cast<std::int64_t>(i)) {}
inline value::value(std::uint64_t u) : m_data(u) {}
inline value::value(double d) : m_data(d) {}
inline value::value(std::string s) : m_data(std::move(s)) {}
inline value::value(const char* s) : m_data(std::string(s)) {}
inline value::value(array a) : m_data(std::move(a)) {}
inline value::value(object o) : m_data(std::move(o)) {}

// The description of a value that has the wrong type, as fault texts show it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\\nb\"", "sequence", "map".
std::string describe_unexpected(const value& v);

// "invalid type: {describe_unexpected(v)}, expected {expected}", e.g. expected = "a boolean".
std::string invalid_type_text(const value& v, std::string_view expected);

// The `expected` wording of fault texts for the types we decode.
inline constexpr std::string_view EXPECTED_BOOL = "a boolean";
inline constexpr std::string_view EXPECTED_STRING = "a string";
inline constexpr std::string_view EXPECTED_SEQUENCE = "a sequence";

// ---------------------------------------------------------------------------------------------------------
// Pull reader.

// Line (1-based) and column (bytes since the last line feed; 0 right after one) of a fault.
struct position {
    std::size_t line = 1;
    std::size_t column = 0;
    friend bool operator==(const position&, const position&) = default;
};

enum class kind { null, boolean, number, string, array, object };

// Whether a record field must be present. A missing optional field keeps the default the decoder gave it.
enum class presence { required, optional };

struct field {
    std::string_view name;
    presence when_missing = presence::optional;
};

class reader {
  public:
    explicit reader(std::string_view input) : m_input(input) {}

    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Skips whitespace and tells what the next value is, without consuming it.
    // Faults: "EOF while parsing a value", "expected value".
    result<kind> peek_kind();

    // Each read skips leading whitespace and consumes one whole value. A value of another type fails with
    // "invalid type: {unexpected}, expected {a boolean | a string}", placed after the offending value (before
    // it for arrays and objects, which are not consumed). Syntax faults carry the reader's fixed texts.
    result<bool> read_bool();
    result<std::string> read_string();
    // null gives nothing; anything else must be a string.
    result<std::optional<std::string>> read_optional_string();
    // Any value, as a document. Integers keep 64 bits (u64 when non-negative, i64 when negative); other
    // numbers are doubles ("number out of range" beyond them). Nesting counts against MAX_DEPTH.
    result<value> read_value();
    // Consumes one value of any type without keeping it. Its grammar is still checked (but not number
    // ranges, UTF-8 or surrogate pairing), and its nesting counts against MAX_DEPTH.
    result<void> skip_value();

    // Decodes a record from an object of named fields or from an array of the field values in table order.
    //   Object: for each key, read_field(*this, i) is called with the reader at the value of fields[i];
    //   unknown keys are skipped; a repeated field fails with "duplicate field `{name}`"; after the object,
    //   the first missing required field fails with "missing field `{name}`". Array: read_field is called for
    //   each element in table order; a missing required element fails with "invalid length {n}, expected
    //   {expecting} with {fields.size()} elements"; extra elements fail with "trailing characters". Anything
    //   else fails with "invalid type: {unexpected}, expected {expecting}".
    // `expecting` names the record in fault texts, e.g. "struct Response". read_field must consume exactly
    // one value (or fail); a failure it returns from custom() is placed once the record's end has been
    // checked: at the closing bracket or brace when that is the next byte, else at the last byte consumed.
    result<void> read_record(std::string_view expecting, std::span<const field> fields,
                             const std::function<result<void>(reader&, std::size_t)>& read_field);

    // Decodes a JSON array whose elements read_element consumes one at a time (a list of records).
    // Anything but an array fails with "invalid type: {unexpected}, expected a sequence".
    result<void> read_array(const std::function<result<void>(reader&)>& read_element);

    // A decoder's own fault, e.g. "invalid type: string \"x\", expected a flag". It is given a position when
    // the enclosing record or array ends (see read_record); outside any container it has none.
    error custom(std::string message);

    // After the top value: only whitespace may follow, else "trailing characters".
    result<void> finish();

    // Bytes consumed so far.
    std::size_t offset() const { return m_index; }

    // The two positions a fault can name: of the last consumed byte (faults found after consuming it), and
    // of the next byte (faults found by looking at it).
    position consumed_position() const;
    position peek_position() const;

  private:
    friend class reader_access;

    std::string_view m_input;
    std::size_t m_index = 0;
    std::size_t m_remaining_depth = MAX_DEPTH;
    // A custom() fault not yet given a position.
    bool m_unplaced = false;
    std::string m_scratch;
};

// Keeps a successful read in `target`, so that a field reader is one line: `return store(out.ok,
// r.read_bool());`
template <class T> result<void> store(T& target, result<T> read) {
    if (!read)
        return std::move(read).error();
    target = std::move(*read);
    return {};
}

// Reads a whole document: `read` decodes the top value, then only whitespace may follow ("trailing
// characters" otherwise). The error text is the reader's fault text.
template <class T>
result<T> read_document(std::string_view input, const std::function<result<T>(reader&)>& read) {
    reader r(input);
    auto decoded = read(r);
    if (!decoded)
        return decoded;
    if (auto end = r.finish(); !end)
        return std::move(end).error();
    return decoded;
}

// Parses a whole document into a value, with the same rules and fault texts as read_document.
result<value> parse(std::string_view input);

// ---------------------------------------------------------------------------------------------------------
// Compact writing: no whitespace, strings and numbers in the exact forms described below.

// Appends `utf8` as a JSON string: quotation mark and reverse solidus escaped by a reverse solidus, control
// characters below 0x20 as \b \t \n \f \r or \u00XX (lowercase hex); every other byte, "/" and 0x7F included,
// unchanged. The text is not checked for UTF-8 validity.
void write_string(std::string& out, std::string_view utf8);

// Appends a double in its shortest form that reads back to the same value ("1.0", "1.5", "1e300", "-0.0");
// non-finite values as null.
void write_double(std::string& out, double d);

// Appends `v` in compact form (no whitespace); object members in their stored order.
void write_value(std::string& out, const value& v);
std::string to_string(const value& v);

// Streams a compact document into `out`. Commas and colons are placed by the writer; the caller keeps the
// calls balanced (key() before each value inside an object). Not thread-safe; one writer per buffer.
class writer {
  public:
    explicit writer(std::string& out) : m_out(out) {}

    writer& begin_object();
    writer& end_object();
    writer& begin_array();
    writer& end_array();
    writer& key(std::string_view name);
    writer& string(std::string_view utf8);
    // Writes the string, or null when absent.
    writer& optional_string(const std::optional<std::string>& utf8);
    writer& boolean(bool b);
    writer& null();
    writer& integer(std::int64_t i);
    writer& unsigned_integer(std::uint64_t u);
    writer& number(double d);
    writer& json(const value& v);

  private:
    void before_value();

    std::string& m_out;
    // One entry per open container: whether it already holds an element.
    std::vector<bool> m_has_element;
    bool m_after_key = false;
};

} // namespace velto::json
