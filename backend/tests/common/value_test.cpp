/*
 * Tests the JSON document model through its free functions. describe_unexpected turns each kind of
 * value into the text used in invalid-argument messages, and invalid_type_text wraps that text
 * with what was expected. parse keeps each duplicate key at its first position but gives it the
 * last value. Signed and unsigned integers compare by magnitude, and parse errors report a line
 * and a column.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

// The document model and the descriptions of unexpected values, which the command surface puts into its
// "invalid args" texts.

using namespace std::literals;
using velto::json::value;

namespace {

// One table row: a value and the exact text describe_unexpected must give for it.
struct description_case {
    value v;
    std::string_view expected;
};

// Copies the whole view into the string, so rows written with the sv suffix keep their embedded
// NUL byte.
value str(std::string_view s) {
    return value(std::string(s));
}

const description_case descriptions[] = {
    {value(), "null"},
    {value(true), "boolean `true`"},
    {value(false), "boolean `false`"},
    {value(std::uint64_t{0}), "integer `0`"},
    {value(UINT64_MAX), "integer `18446744073709551615`"},
    {value(std::int64_t{-5}), "integer `-5`"},
    {value(INT64_MIN), "integer `-9223372036854775808`"},
    {value(1.5), "floating point `1.5`"},
    {value(1.0), "floating point `1.0`"},
    {value(-0.0), "floating point `-0.0`"},
    {value(0.1), "floating point `0.1`"},
    {value(123456.789), "floating point `123456.789`"},
    {value(1e15), "floating point `1000000000000000.0`"},
    {value(1e16), "floating point `1e16`"},
    {value(1e300), "floating point `1e300`"},
    {value(1.5e300), "floating point `1.5e300`"},
    {value(0.00001), "floating point `0.00001`"},
    {value(1e-7), "floating point `1e-7`"},
    {value(-2.5e-10), "floating point `-2.5e-10`"},
    {value(5e-324), "floating point `5e-324`"},
    {value(std::numeric_limits<double>::max()), "floating point `1.7976931348623157e308`"},
    {value(18446744073709551616.0), "floating point `1.8446744073709552e19`"},
    {str("true"), "string \"true\""},
    {str(""), "string \"\""},
    {str("a\n\r\t\0\\\"'"sv), "string \"a\\n\\r\\t\\0\\\\\\\"'\""},
    {str("\x01\x1b\x7f\xc2\x80\xc2\x9f"), "string \"\\u{1}\\u{1b}\\u{7f}\\u{80}\\u{9f}\""},
    {str("\xc2\xad\xcc\x81"
         "e\xcc\x81\xc3\xa9\xf0\x9f\x98\x80"),
     "string \"\\u{ad}\\u{301}e\\u{301}\xc3\xa9\xf0\x9f\x98\x80\""},
    {str("\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\xa8\xe2\x80\xae\xe2\x81\xa0\xef\xbb\xbf\xee\x80\x80"
         "\xef\xbf\xbe"
         "\xef\xb7\x90"),
     "string \"\\u{200b}\\u{200c}\\u{200d}\\u{2028}\\u{202e}\\u{2060}\\u{feff}\\u{e000}\\u{fffe}\\u{fdd0}\""},
    {str("\xe3\x80\x80\xc2\xa0\xe2\x80\x83 x"), "string \"\\u{3000}\\u{a0}\\u{2003} x\""},
    {str("\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf"), "string \"\\u{e0001}\\u{10ffff}\""},
    {value(value::array{}), "sequence"},
    {value(value::array{value(1)}), "sequence"},
    {value(value::object{}), "map"},
};

} // namespace

TEST(JsonValue, DescribeUnexpectedNamesKindAndQuotedValue) {
    // Streaming the expected text with each failure shows which row broke.
    for (const auto& c : descriptions)
        EXPECT_EQ(velto::json::describe_unexpected(c.v), c.expected) << c.expected;
}

// A string holding "true" is reported as a string, not taken as a boolean; the text is "invalid
// type: ", the description, ", expected ", then the expectation.
TEST(JsonValue, InvalidTypeTextForCommandArguments) {
    auto v = velto::json::parse(R"({"mfa":"true","n":1.5,"z":null})");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(velto::json::invalid_type_text(*v->find("mfa"), velto::json::EXPECTED_BOOL),
              "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(velto::json::invalid_type_text(*v->find("n"), velto::json::EXPECTED_STRING),
              "invalid type: floating point `1.5`, expected a string");
    EXPECT_EQ(velto::json::invalid_type_text(*v->find("z"), velto::json::EXPECTED_STRING),
              "invalid type: null, expected a string");
}

// Each duplicate key stays where it first appeared and takes its last value, so "b" is first and
// holds 3. The same holds inside nested objects, where "x" ends as [true]. find points into the
// member storage and gives null both for a missing key and for a value that is not an object.
TEST(JsonValue, ObjectKeepsFirstOrderAndLastValue) {
    auto v = velto::json::parse(R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":[true]}})");
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_TRUE(v->is_object());
    const auto& members = v->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[0].value, value(3));
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "c");
    EXPECT_EQ(velto::json::to_string(*v), R"({"b":3,"a":2,"c":{"x":[true]}})");
    EXPECT_EQ(v->find("a"), &members[1].value);
    EXPECT_EQ(v->find("missing"), nullptr);
    EXPECT_EQ(value(1).find("a"), nullptr);
}

// 20000 members over 100 keys repeat each key 200 times. The last value for k0 is 19900, the last
// multiple of 100 below 20000, and for k99 it is 19999.
TEST(JsonValue, ManyRepeatedKeysStayLinearAndCorrect) {
    std::string text = "{";
    for (int i = 0; i < 20000; ++i) {
        if (i)
            text += ',';
        text += "\"k" + std::to_string(i % 100) + "\":" + std::to_string(i);
    }
    text += '}';
    auto v = velto::json::parse(text);
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->as_object().size(), 100u);
    EXPECT_EQ(*v->find("k0"), value(19900));
    EXPECT_EQ(*v->find("k99"), value(19999));
}

// A non-negative signed integer is stored as unsigned, so 5 compares equal either way. An integer
// never equals a double of the same magnitude. as_i64 gives nullopt for a uint64 above INT64_MAX
// and for a double, even a whole one. A default value equals value(nullptr).
TEST(JsonValue, EqualityAndIntegerNormalisation) {
    EXPECT_EQ(value(std::int64_t{5}), value(std::uint64_t{5}));
    EXPECT_TRUE(value(std::int64_t{5}).is_unsigned_integer());
    EXPECT_TRUE(value(-5).is_negative_integer());
    EXPECT_NE(value(1), value(1.0));
    EXPECT_NE(value("1"), value(1));
    EXPECT_EQ(value(value::array{value(), value(true)}), value(value::array{value(nullptr), value(true)}));
    EXPECT_EQ(value(UINT64_MAX).as_i64(), std::nullopt);
    EXPECT_EQ(value(1.0).as_i64(), std::nullopt);
}

// Column counts are as the reader gives them: empty input reports column 0, and "{} {}" reports
// column 4, the second opening brace.
TEST(JsonValue, ParseRefusesWhatTheReaderRefuses) {
    auto empty = velto::json::parse("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "EOF while parsing a value at line 1 column 0");
    auto trailing = velto::json::parse("{} {}");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, "trailing characters at line 1 column 4");
}
