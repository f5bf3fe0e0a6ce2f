/*
 * Pins the reader's fault texts and positions, its number handling and how it skips unknown
 * values, through three tables and a few direct uses of json::reader. syntax_faults and
 * skipped_values go through the Agent reply decoder, with its prefix taken off. values goes
 * through json::parse and is written back by to_string, or replaced by its fault. The later tests
 * call reader methods in sequence on one input, so they also fix the state that peeking, typed
 * reads, finish and position queries leave for the next call.
 */
#include "common/json.hpp"

#include "real_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

// The reader's syntax faults, numbers and skipping, with the exact texts and positions the program shows for
// whole documents (read_document). Faults raised while looking at a byte name that byte's column; faults
// raised after consuming name the column of the last byte consumed.

using namespace std::literals;
using velto::json_test::decode_response;

namespace {

// Both members view string literals of static storage, so the tables own no text. expected is a
// fault text, or the value written back out for accepted input.
struct io_case {
    std::string_view input;
    std::string_view expected;
};

// Syntax faults met while decoding an Agent reply (known fields, and unknown ones that are skipped).
const io_case syntax_faults[] = {
    {""sv, "EOF while parsing a value at line 1 column 0"sv},
    {"   "sv, "EOF while parsing a value at line 1 column 3"sv},
    {"\n\n"sv, "EOF while parsing a value at line 3 column 0"sv},
    {"x"sv, "expected value at line 1 column 1"sv},
    {"{\"ok\":true}x"sv, "trailing characters at line 1 column 12"sv},
    {"{\"ok\":true} x"sv, "trailing characters at line 1 column 13"sv},
    {"{\"ok\":true}\n\n  x"sv, "trailing characters at line 3 column 3"sv},
    {"{\"ok\":true}{}"sv, "trailing characters at line 1 column 12"sv},
    {"{\"ok\":true}\x00"sv, "trailing characters at line 1 column 12"sv},
    {"\n{\"ok\":tru}"sv, "expected ident at line 2 column 10"sv},
    {"{\"ok\":nul}"sv, "expected ident at line 1 column 10"sv},
    {"{\"ok\":t"sv, "EOF while parsing a value at line 1 column 7"sv},
    {"{\"ok\":true,}"sv, "trailing comma at line 1 column 12"sv},
    {"[true,]"sv, "trailing comma at line 1 column 7"sv},
    {"[true,"sv, "EOF while parsing a value at line 1 column 6"sv},
    {"[true"sv, "EOF while parsing a list at line 1 column 5"sv},
    {"[true x"sv, "expected `,` or `]` at line 1 column 7"sv},
    {"{\"ok\":true \"error\":\"\"}"sv, "expected `,` or `}` at line 1 column 12"sv},
    {"{\"ok\" true}"sv, "expected `:` at line 1 column 7"sv},
    {"{\"ok\""sv, "EOF while parsing an object at line 1 column 5"sv},
    {"{ok:true}"sv, "key must be a string at line 1 column 2"sv},
    {"{\"ok\":true,5:1}"sv, "key must be a string at line 1 column 12"sv},
    {"{\"ok\":true"sv, "EOF while parsing an object at line 1 column 10"sv},
    {"{\"ok\":true,"sv, "EOF while parsing a value at line 1 column 11"sv},
    {"{"sv, "EOF while parsing an object at line 1 column 1"sv},
    {"["sv, "EOF while parsing a list at line 1 column 1"sv},
    {"{\"ok\":true,\"error\":\"abc"sv, "EOF while parsing a string at line 1 column 23"sv},
    {"{\"ok\":true,\"error\":\"\\q\"}"sv, "invalid escape at line 1 column 22"sv},
    {"{\"ok\":true,\"error\":\"\\u00g0\"}"sv, "invalid escape at line 1 column 25"sv},
    {"{\"ok\":true,\"error\":\"\\u00"sv, "EOF while parsing a string at line 1 column 24"sv},
    {"{\"ok\":true,\"error\":\"\\"sv, "EOF while parsing a string at line 1 column 21"sv},
    {"{\"ok\":true,\"error\":\"\\ud800\"}"sv, "unexpected end of hex escape at line 1 column 27"sv},
    {"{\"ok\":true,\"error\":\"\\ud800x\"}"sv, "unexpected end of hex escape at line 1 column 27"sv},
    {"{\"ok\":true,\"error\":\"\\ud800\\n\"}"sv, "unexpected end of hex escape at line 1 column 28"sv},
    {"{\"ok\":true,\"error\":\"\\udc00\"}"sv, "lone leading surrogate in hex escape at line 1 column 26"sv},
    {"{\"ok\":true,\"error\":\"\\ud800\\u0041\"}"sv,
     "lone leading surrogate in hex escape at line 1 column 32"sv},
    {"{\"ok\":true,\"error\":\"\\ud800\\ud800\"}"sv,
     "lone leading surrogate in hex escape at line 1 column 32"sv},
    {"{\"ok\":true,\"error\":\"a\x00"
     "b\"}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"sv},
    {"{\"ok\":true,\"error\":\"a\x1f"
     "b\"}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"sv},
    {"{\"ok\":true,\"error\":\"a\nb\"}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"sv},
    {"{\"ok\":true,\"error\":\"\xff"
     "\"}"sv,
     "invalid unicode code point at line 1 column 22"sv},
    {"{\"ok\":true,\"error\":\"\xc3"
     "\"}"sv,
     "invalid unicode code point at line 1 column 22"sv},
    {"{\"ok\":true,\"error\":\"\xc0"
     "\xaf"
     "\"}"sv,
     "invalid unicode code point at line 1 column 23"sv},
    {"{\"ok\":true,\"error\":\"\xed"
     "\xa0"
     "\x80"
     "\"}"sv,
     "invalid unicode code point at line 1 column 24"sv},
    {"{\"ok\":true,\"error\":\"\xf4"
     "\x90"
     "\x80"
     "\x80"
     "\"}"sv,
     "invalid unicode code point at line 1 column 25"sv},
    {"{\"ok\":true,\"error\":1e999}"sv, "number out of range at line 1 column 24"sv},
    {"{\"ok\":true,\"error\":-}"sv, "invalid number at line 1 column 21"sv},
    {"{\"ok\":true,\"error\":--1}"sv, "invalid number at line 1 column 21"sv},
    {"{\"ok\":true,\"error\":01}"sv, "invalid number at line 1 column 21"sv},
    {"{\"ok\":true,\"error\":1.}"sv, "invalid number at line 1 column 22"sv},
    {"{\"ok\":true,\"error\":1.x}"sv, "invalid number at line 1 column 22"sv},
    {"{\"ok\":true,\"error\":1e}"sv, "invalid number at line 1 column 22"sv},
    {"{\"ok\":true,\"error\":1e+}"sv, "invalid number at line 1 column 23"sv},
    {"{\"ok\":true,\"error\":1e99999999999}"sv, "number out of range at line 1 column 31"sv},
    {"{\"ok\":true,\"x\":-}"sv, "invalid number at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":1.}"sv, "invalid number at line 1 column 18"sv},
    {"{\"ok\":true,\"x\":1e}"sv, "invalid number at line 1 column 18"sv},
    {"{\"ok\":true,\"x\":01}"sv, "invalid number at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":\"a\x00"
     "b\"}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":\"\\q\"}"sv, "invalid escape at line 1 column 18"sv},
    {"{\"ok\":true,\"x\":[1,]}"sv, "expected value at line 1 column 19"sv},
    {"{\"ok\":true,\"x\":[1 2]}"sv, "expected `,` or `]` at line 1 column 19"sv},
    {"{\"ok\":true,\"x\":{\"a\" 1}}"sv, "expected `:` at line 1 column 21"sv},
    {"{\"ok\":true,\"x\":{\"a\":1 \"b\":2}}"sv, "expected `,` or `}` at line 1 column 23"sv},
    {"{\"ok\":true,\"x\":{1:2}}"sv, "key must be a string at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":{\"a\":1,}}"sv, "key must be a string at line 1 column 23"sv},
    {"{\"ok\":true,\"x\":[}"sv, "expected value at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":tru}"sv, "expected ident at line 1 column 19"sv},
    {"{\"ok\":true,\"x\":"sv, "EOF while parsing a value at line 1 column 15"sv},
    {"{\"ok\":true,\"x\":["sv, "EOF while parsing a list at line 1 column 16"sv},
    {"{\"ok\":true,\"x\":{\"a\":"sv, "EOF while parsing a value at line 1 column 20"sv},
    {"\xef"
     "\xbb"
     "\xbf"
     "{\"ok\":true}"sv,
     "expected value at line 1 column 1"sv},
    {"\x0c"
     "{\"ok\":true}"sv,
     "expected value at line 1 column 1"sv},
};

// Values under unknown keys are skipped: the grammar is checked, but not number ranges, UTF-8 or surrogate
// pairing.
const io_case skipped_values[] = {
    {"{\"ok\":true,\"x\":-"sv, "invalid number at line 1 column 16"sv},
    {"{\"ok\":true,\"x\":1."sv, "invalid number at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":1e"sv, "invalid number at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":1e+"sv, "invalid number at line 1 column 18"sv},
    {"{\"ok\":true,\"x\":\"\\ud800\\ud800\\udc00\xff"
     "\xc0"
     "\"}"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"ok\":true,\"x\":\"\\u12\"}"sv, "invalid escape at line 1 column 21"sv},
    {"{\"ok\":true,\"x\":1e99999999999999}"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"ok\":true,\"x\":[1,2}"sv, "expected `,` or `]` at line 1 column 20"sv},
    {"{\"ok\":true,\"x\":{\"a\":1]}"sv, "expected `,` or `}` at line 1 column 22"sv},
    {"{\"ok\":true,\"x\":{\"a\"}}"sv, "expected `:` at line 1 column 20"sv},
    {"{\"ok\":true,\"x\":{\"a\":}}"sv, "expected value at line 1 column 21"sv},
    {"{\"ok\":true,\"x\":{,}}"sv, "key must be a string at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":[,1]}"sv, "expected value at line 1 column 17"sv},
    {"{\"ok\":true,\"x\":{\"\xff"
     "\":1}}"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"ok\":true,\"x\":[[{\"a\":[{\"b\":null}]}],[]],\"y\":{}}"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
};

// Whole documents read as values: each one written back out compactly, or its fault.
const io_case values[] = {
    {"-"sv, "EOF while parsing a value at line 1 column 1"sv},
    {"1."sv, "EOF while parsing a value at line 1 column 2"sv},
    {"1e"sv, "EOF while parsing a value at line 1 column 2"sv},
    {"1e+"sv, "EOF while parsing a value at line 1 column 3"sv},
    {"\"\\ud800\\udc00\""sv, "\"\xf0"
                             "\x90"
                             "\x80"
                             "\x80"
                             "\""sv},
    {"\"\\uD83D\\uDE00\""sv, "\"\xf0"
                             "\x9f"
                             "\x98"
                             "\x80"
                             "\""sv},
    {"{\"\xff"
     "\":1}"sv,
     "invalid unicode code point at line 1 column 4"sv},
    {"[1,2}"sv, "expected `,` or `]` at line 1 column 5"sv},
    {"{\"a\":1]"sv, "expected `,` or `}` at line 1 column 7"sv},
    {"{\"a\"}"sv, "expected `:` at line 1 column 5"sv},
    {"{,}"sv, "key must be a string at line 1 column 2"sv},
    {"[,1]"sv, "expected value at line 1 column 2"sv},
    {" 1 2"sv, "trailing characters at line 1 column 4"sv},
    {"1\n2"sv, "trailing characters at line 2 column 1"sv},
    {"[1,\r\n  2,\n  x]"sv, "expected value at line 3 column 3"sv},
    {"0"sv, "0"sv},
    {"-0"sv, "-0.0"sv},
    {"-0.0"sv, "-0.0"sv},
    {"0.0"sv, "0.0"sv},
    {"1E2"sv, "100.0"sv},
    {"1e-2"sv, "0.01"sv},
    {"-1.5e+3"sv, "-1500.0"sv},
    {"18446744073709551615"sv, "18446744073709551615"sv},
    {"18446744073709551616"sv, "1.8446744073709552e19"sv},
    {"-9223372036854775808"sv, "-9223372036854775808"sv},
    {"-9223372036854775809"sv, "-9.223372036854776e18"sv},
    {"9223372036854775807"sv, "9223372036854775807"sv},
    {"9223372036854775808"sv, "9223372036854775808"sv},
    {"1e308"sv, "1e308"sv},
    {"1.7976931348623157e308"sv, "1.7976931348623157e308"sv},
    {"1.7976931348623159e308"sv, "number out of range at line 1 column 22"sv},
    {"2e308"sv, "number out of range at line 1 column 5"sv},
    {"4.9e-324"sv, "5e-324"sv},
    {"1e-400"sv, "0.0"sv},
    {"-1e-400"sv, "-0.0"sv},
    {"1e-99999999999"sv, "0.0"sv},
    {"0e99999999999"sv, "0.0"sv},
    {"00"sv, "invalid number at line 1 column 2"sv},
    {"-01"sv, "invalid number at line 1 column 3"sv},
    {"1.5."sv, "trailing characters at line 1 column 4"sv},
    {"123456789012345678901234567890"sv, "1.2345678901234568e29"sv},
    {"0.1"sv, "0.1"sv},
    {"100000000000000000000"sv, "1e20"sv},
    {"1e15"sv, "1000000000000000.0"sv},
    {"1e16"sv, "1e16"sv},
    {"0.00001"sv, "0.00001"sv},
    {"0.000001"sv, "1e-6"sv},
    {"123.456"sv, "123.456"sv},
    {"{\"a\":1,\"b\":2,\"a\":3}"sv, "{\"a\":3,\"b\":2}"sv},
    {"{}"sv, "{}"sv},
    {"[]"sv, "[]"sv},
    {"[[],{}]"sv, "[[],{}]"sv},
    {" {\"k\" : [ true , false , null , \"s\\u0000\" ] } "sv, "{\"k\":[true,false,null,\"s\\u0000\"]}"sv},
};

// Folds both outcomes of parse into one string, the compact text or the fault message, so each
// values row needs only one expected column.
std::string read_back(std::string_view input) {
    auto v = velto::json::parse(input);
    if (!v)
        return v.error().message;
    return velto::json::to_string(*v);
}

} // namespace

TEST(JsonReader, SyntaxFaultsNamedWithTextAndPosition) {
    for (const auto& c : syntax_faults) {
        auto r = decode_response(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().message, c.expected) << c.input;
    }
}

TEST(JsonReader, SkippedValuesCheckedForGrammarOnly) {
    for (const auto& c : skipped_values) {
        auto r = decode_response(c.input);
        // Accepted rows are compared through encode_response, so the defaults filled in for absent
        // fields are part of the expected text.
        std::string got = r ? velto::json_test::encode_response(*r) : r.error().message;
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

// Integers print bare and floats print with a fraction or an exponent. So -0 becomes -0.0, 1e15
// becomes 1000000000000000.0 and 1e16 stays 1e16. Integers outside the 64-bit ranges turn into
// doubles. Values past the double range fault at their last digit, as 2e308 does at column 5, and
// underflow reads as zero. With a repeated key the last value wins, while the key keeps its first
// place.
TEST(JsonReader, ValuesAndNumbers) {
    for (const auto& c : values)
        EXPECT_EQ(read_back(c.input), c.expected) << c.input;
}

// Non-negative integers are held as unsigned even when they fit in i64: 9223372036854775807 is
// unsigned, yet as_i64 still gives it. Negative integers down to INT64_MIN are held as negative
// integers. -0 is held as a float, so its sign bit survives.
TEST(JsonReader, IntegersKeepTheirKindAtTheBoundaries) {
    auto max_u = velto::json::parse("18446744073709551615");
    ASSERT_TRUE(max_u);
    ASSERT_TRUE(max_u->is_unsigned_integer());
    EXPECT_EQ(max_u->as_u64(), UINT64_MAX);
    // as_i64 yields nothing here, because 2^64 − 1 exceeds INT64_MAX.
    EXPECT_FALSE(max_u->as_i64());

    auto min_i = velto::json::parse("-9223372036854775808");
    ASSERT_TRUE(min_i);
    ASSERT_TRUE(min_i->is_negative_integer());
    EXPECT_EQ(min_i->as_i64(), INT64_MIN);

    auto max_i = velto::json::parse("9223372036854775807");
    ASSERT_TRUE(max_i);
    EXPECT_TRUE(max_i->is_unsigned_integer());
    EXPECT_EQ(max_i->as_i64(), INT64_MAX);

    auto past_u = velto::json::parse("18446744073709551616");
    ASSERT_TRUE(past_u);
    EXPECT_TRUE(past_u->is_float());
    EXPECT_EQ(past_u->as_double(), 18446744073709551616.0);

    auto past_i = velto::json::parse("-9223372036854775809");
    ASSERT_TRUE(past_i);
    EXPECT_TRUE(past_i->is_float());

    auto minus_zero = velto::json::parse("-0");
    ASSERT_TRUE(minus_zero);
    ASSERT_TRUE(minus_zero->is_float());
    EXPECT_TRUE(std::signbit(minus_zero->as_double()));

    auto zero = velto::json::parse("0");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->is_unsigned_integer());
    EXPECT_EQ(zero->as_i64(), 0);
}

TEST(JsonReader, PeekKindNamesTheNextValueWithoutConsumingIt) {
    const std::pair<std::string_view, velto::json::kind> cases[] = {
        {" null", velto::json::kind::null},    {"\ttrue", velto::json::kind::boolean},
        {"false", velto::json::kind::boolean}, {"-1", velto::json::kind::number},
        {"7", velto::json::kind::number},      {"\"s\"", velto::json::kind::string},
        {"\r\n[", velto::json::kind::array},   {"{", velto::json::kind::object},
    };
    for (const auto& [input, expected] : cases) {
        // Each input is peeked twice on one reader, and getting the same kind both times shows
        // that peek_kind skips whitespace but takes no part of the value. A minus sign alone
        // already names a number.
        velto::json::reader r(input);
        auto k = r.peek_kind();
        ASSERT_TRUE(k) << input;
        EXPECT_EQ(*k, expected) << input;
        auto again = r.peek_kind();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, expected) << input;
    }
    // With only whitespace the end is named at column 2, after both spaces. With a stray x the
    // fault is also at column 2, the x itself, which peek_kind does not consume.
    velto::json::reader empty("  ");
    auto none = empty.peek_kind();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "EOF while parsing a value at line 1 column 2");
    velto::json::reader bad(" x");
    auto other = bad.peek_kind();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "expected value at line 1 column 2");
}

TEST(JsonReader, TypedReadsInSequence) {
    velto::json::reader r(R"(  true "a\u00e9" null "x" false  )");
    auto b = r.read_bool();
    ASSERT_TRUE(b);
    EXPECT_TRUE(*b);
    auto s = r.read_string();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "a\xc3\xa9");
    auto absent = r.read_optional_string();
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto present = r.read_optional_string();
    ASSERT_TRUE(present);
    EXPECT_EQ(*present, std::optional<std::string>("x"));
    auto f = r.read_bool();
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f);
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(r.offset(), 33u);
}

TEST(JsonReader, OptionalStringRefusesOtherTypes) {
    // A number is read whole before it is refused, so the type fault names column 1, its last
    // digit. With empty input the end is named at column 0.
    velto::json::reader r("5");
    auto s = r.read_optional_string();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "invalid type: integer `5`, expected a string at line 1 column 1");
    velto::json::reader eof("");
    auto e = eof.read_optional_string();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "EOF while parsing a value at line 1 column 0");
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
    velto::json::reader r("[1,\n  2]");
    EXPECT_EQ(r.consumed_position(), (velto::json::position{1, 0}));
    EXPECT_EQ(r.peek_position(), (velto::json::position{1, 1}));
    ASSERT_TRUE(r.skip_value());
    EXPECT_EQ(r.consumed_position(), (velto::json::position{2, 4}));
    EXPECT_EQ(r.peek_position(), (velto::json::position{2, 4}));
}

// Whitespace is only space, tab, CR and LF: a form feed, a vertical tab or a no-break space is not.
TEST(JsonReader, OnlyFourWhitespaceBytes) {
    // Each stray byte is refused whether it comes before the value or after it, while all four
    // whitespace bytes are accepted on both sides.
    for (std::string_view input : {"\f1"sv, "\v1"sv,
                                   "\xc2\xa0"
                                   "1"sv,
                                   "1\f"sv}) {
        auto v = velto::json::parse(input);
        EXPECT_FALSE(v) << input;
    }
    EXPECT_TRUE(velto::json::parse(" \t\r\n1 \t\r\n"));
}
