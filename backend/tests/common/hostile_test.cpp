/*
 * Feeds the JSON reader and the real record decoders input built to break them, and checks that
 * each input ends in a value or in a fault naming its line and column. Inputs are assembled with
 * repeat. error_of turns a decoded Agent reply into its fault text, or the word accepted, so one
 * string comparison covers both outcomes. Expected columns are exact, so moving the point where
 * depth, UTF-8 or number range is checked shows up here as a changed column.
 */
#include "common/json.hpp"

#include "real_records.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

// Inputs built to hurt: nesting far past the limit (which must fail cleanly, not exhaust the stack), huge
// strings and numbers, every kind of broken UTF-8, lone surrogates and NUL bytes.

using namespace std::literals;
using velto::json_test::decode_devices;
using velto::json_test::decode_response;

namespace {

// At 100000 levels every deep case lies far past the 127 levels accepted below, so the expected
// fault comes from the limit long before the input ends.
constexpr std::size_t DEEP = 100000;

// Reserves piece.size() * times bytes up front, so the 100000-piece and million-piece inputs are
// built in one allocation; times 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Gives the word accepted for a success, so a comparison against an expected fault text fails with
// a readable value and never calls error() on a successful result.
std::string error_of(const velto::result<velto::json_test::response>& r) {
    return r ? "accepted" : r.error().message;
}

} // namespace

TEST(JsonHostile, DeepNestingFailsAtTheLimitWithoutRecursing) {
    struct deep_case {
        std::string input;
        std::string_view expected;
    };
    // Each fault sits at the first byte of level 128. A bare bracket puts it at column 128.
    // Five-byte {"a": pieces put it at 127 × 5 + 1 = 636, and two-byte " [" pieces at 127 × 2 + 2
    // = 256. Six-byte [{"a": pieces open two levels each and reach level 128 at the brace in
    // column 380. Closers after the opening run never move the column.
    const deep_case cases[] = {
        {repeat("[", DEEP), "recursion limit exceeded at line 1 column 128"},
        {repeat("[", DEEP) + repeat("]", DEEP), "recursion limit exceeded at line 1 column 128"},
        {repeat("{\"a\":", DEEP), "recursion limit exceeded at line 1 column 636"},
        {repeat(" [", DEEP), "recursion limit exceeded at line 1 column 256"},
        {repeat("[{\"a\":", DEEP), "recursion limit exceeded at line 1 column 380"},
    };
    for (const auto& c : cases) {
        auto v = velto::json::parse(c.input);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message, c.expected);
    }
    // 127 levels are still accepted.
    auto fits = velto::json::parse(repeat("[", 127) + repeat("]", 127));
    EXPECT_TRUE(fits) << fits.error().message;
}

// An Agent reply object is level 1, so a skipped value may open 126 more levels and no more.
TEST(JsonHostile, SkippedValuesObeyTheNestingLimit) {
    // The prefix {"ok":true,"x": is 15 bytes and its object is level 1, so 126 brackets or objects
    // reach level 127 and are still accepted.
    auto at_limit = decode_response("{\"ok\":true,\"x\":" + repeat("[", 126) + repeat("]", 126) + "}");
    EXPECT_TRUE(at_limit) << error_of(at_limit);
    auto objects_at_limit =
        decode_response("{\"ok\":true,\"x\":" + repeat("{\"a\":", 126) + "1" + repeat("}", 126) + "}");
    EXPECT_TRUE(objects_at_limit) << error_of(objects_at_limit);

    // A 127th bracket opens level 128 at column 15 + 127 = 142, and that column is named whether
    // or not the brackets are ever closed.
    EXPECT_EQ(error_of(decode_response("{\"ok\":true,\"x\":" + repeat("[", 127) + repeat("]", 127) + "}")),
              "recursion limit exceeded at line 1 column 142");
    EXPECT_EQ(error_of(decode_response("{\"ok\":true,\"x\":" + repeat("[", DEEP))),
              "recursion limit exceeded at line 1 column 142");
    // The 13-byte prefix already opens three levels, and 62 six-byte [{"z": pieces add 124 more to
    // reach level 127 at column 385. The next bracket, at 386, is level 128, so the missing ok
    // field is never reached.
    EXPECT_EQ(error_of(decode_response("{\"x\":[1,{\"y\":" + repeat("[{\"z\":", DEEP))),
              "recursion limit exceeded at line 1 column 386");
    // The array form nests its fields one level down too.
    EXPECT_EQ(error_of(decode_response(repeat("[", DEEP))),
              "invalid type: sequence, expected a boolean at line 1 column 1");
}

TEST(JsonHostile, DeepLooseFlagFailsCleanly) {
    // The 36-byte prefix opens two levels, the list and one device, so the 126th bracket of the
    // flag, at column 36 + 126 = 162, is level 128.
    auto r = decode_devices("[{\"id\":\"1\",\"name\":\"n\",\"ssh_enabled\":" + repeat("[", DEEP));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 162");
}

TEST(JsonHostile, HugeStringsAreReadWhole) {
    // A 16 MiB run with one two-byte UTF-8 sequence inside it, so the kept copy must pass a
    // multibyte check far from either end; the copy under the unknown key is only skipped.
    std::string big(16 * 1024 * 1024, 'a');
    big[12345] = '\xc3';
    big[12346] = '\xa9';
    auto r = decode_response("{\"ok\":true,\"skipped\":\"" + big + "\",\"error\":\"" + big + "\\n\"}");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->error, big + "\n");

    std::string broken = big;
    // With the last byte made invalid, the fault names column 21 + size, the closing quotation
    // mark just after the bad byte.
    broken[big.size() - 1] = '\xff';
    auto bad = decode_response("{\"ok\":true,\"error\":\"" + broken + "\"}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "invalid unicode code point at line 1 column " + std::to_string(21 + big.size()));

    // With no closing quotation mark, the end of input is named at column 20 + size, the last byte
    // consumed.
    auto unterminated = decode_response("{\"ok\":true,\"error\":\"" + big);
    ASSERT_FALSE(unterminated);
    EXPECT_EQ(unterminated.error().message,
              "EOF while parsing a string at line 1 column " + std::to_string(20 + big.size()));
}

TEST(JsonHostile, LongArraysAndNumbers) {
    // One million and one zeros: under an unknown key they are only skipped, while parse must keep
    // all 1000001 elements.
    std::string many = "[" + repeat("0,", 1000000) + "0]";
    auto skipped = decode_response("{\"ok\":true,\"x\":" + many + "}");
    EXPECT_TRUE(skipped) << error_of(skipped);
    auto kept = velto::json::parse(many);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->as_array().size(), 1000001u);

    // A 301-digit integer is too large for 64 bits and becomes the double 1e300. At 401 digits the
    // value passes the double range, and the fault names column 401, the last digit.
    auto long_integer = velto::json::parse("1" + std::string(300, '0'));
    ASSERT_TRUE(long_integer) << long_integer.error().message;
    EXPECT_EQ(long_integer->as_double(), 1e300);
    auto too_long = velto::json::parse("1" + std::string(400, '0'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "number out of range at line 1 column 401");
    // Underflow is not a fault: a 1 after 100000 zeros reads as 0.0, and 100000 threes after 1.
    // round to the double nearest 4/3.
    auto tiny = velto::json::parse("0." + std::string(100000, '0') + "1");
    ASSERT_TRUE(tiny) << tiny.error().message;
    EXPECT_EQ(tiny->as_double(), 0.0);
    auto long_fraction = velto::json::parse("1." + std::string(100000, '3'));
    ASSERT_TRUE(long_fraction) << long_fraction.error().message;
    EXPECT_DOUBLE_EQ(long_fraction->as_double(), 4.0 / 3.0);
    // An exponent too large for 32 bits is refused at the digit that overflows it.
    auto huge_exponent = velto::json::parse("1e" + std::string(20, '9'));
    ASSERT_FALSE(huge_exponent);
    EXPECT_EQ(huge_exponent.error().message, "number out of range at line 1 column 12");
    // A negative exponent of any length only pushes the value toward zero, so it is accepted as
    // 0.0 rather than raising a range fault.
    auto huge_negative_exponent = velto::json::parse("1e-" + std::string(100000, '9'));
    ASSERT_TRUE(huge_negative_exponent) << huge_negative_exponent.error().message;
    EXPECT_EQ(huge_negative_exponent->as_double(), 0.0);
}

TEST(JsonHostile, Utf8ValidityOfKeptStrings) {
    const std::string_view valid[] = {
        "\xc2\x80"sv,     "\xdf\xbf"sv,     "\xe0\xa0\x80"sv,     "\xed\x9f\xbf"sv,
        "\xee\x80\x80"sv, "\xef\xbf\xbf"sv, "\xf0\x90\x80\x80"sv, "\xf4\x8f\xbf\xbf"sv,
    };
    for (auto text : valid) {
        auto r = decode_response("{\"ok\":true,\"error\":\"" + std::string(text) + "\"}");
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->error, text);
    }
    // Each entry is malformed, truncated or a stray byte. It must be refused when kept, and pass
    // when skipped.
    const std::string_view invalid[] = {
        "\xc0\x80"sv,
        "\xc1\xbf"sv,
        "\xe0\x9f\xbf"sv,
        "\xed\xa0\x80"sv,
        "\xed\xbf\xbf"sv,
        "\xf0\x8f\xbf\xbf"sv,
        "\xf4\x90\x80\x80"sv,
        "\xf5\x80\x80\x80"sv,
        "\x80"sv,
        "\xbf"sv,
        "\xc2"sv,
        "\xe2\x82"sv,
        "\xf0\x9f\x98"sv,
        "\xff"sv,
        "\xfe"sv,
        "a\xc3("sv,
    };
    for (auto text : invalid) {
        std::string input = "{\"ok\":true,\"error\":\"" + std::string(text) + "\"}";
        auto r = decode_response(input);
        ASSERT_FALSE(r) << input;
        // The fault is placed just after the closing quotation mark.
        EXPECT_EQ(r.error().message,
                  "invalid unicode code point at line 1 column " + std::to_string(input.size() - 1))
            << input;
        // Under an unknown key the same bytes are skipped without checking their UTF-8.
        auto skipped = decode_response("{\"ok\":true,\"x\":\"" + std::string(text) + "\"}");
        EXPECT_TRUE(skipped) << error_of(skipped);
    }
}

TEST(JsonHostile, SurrogateEscapes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
        {R"(\uD800\uDC00)", "\xf0\x90\x80\x80"},
        {R"(\u0000)", "\0"sv},
        {R"(\uFFFF)", "\xef\xbf\xbf"},
        {R"(\ud800)", "unexpected end of hex escape at line 1 column 27"},
        {R"(\ud800\ud800)", "lone leading surrogate in hex escape at line 1 column 32"},
        {R"(\udfff)", "lone leading surrogate in hex escape at line 1 column 26"},
        {R"(\ud800\u)", "EOF while parsing a string at line 1 column 30"},
        {R"(\ud800\)", "unexpected end of hex escape at line 1 column 28"},
    };
    for (const auto& [escaped, expected] : cases) {
        auto r = decode_response("{\"ok\":true,\"error\":\"" + std::string(escaped) + "\"}");
        // A success gives the decoded error text and a failure gives its fault text, so one
        // expected string serves both kinds of row.
        EXPECT_EQ(r ? r->error : r.error().message, expected) << escaped;
    }
}

TEST(JsonHostile, NulBytes) {
    // A raw NUL in the kept error string is named at its own column, 22. Under the unknown key x
    // it is named at column 16, the byte before it. Outside strings a NUL is an unexpected byte at
    // its own column, except after 1, where the type fault comes first at column 7.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\0"sv, "expected value at line 1 column 1"},
        {"{\"ok\":true}\0"sv, "trailing characters at line 1 column 12"},
        {"{\"ok\":true,\"error\":\"a\0\"}"sv,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
        {"{\"ok\":true,\"x\":\"\0\"}"sv,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        {"{\"ok\"\0:true}"sv, "expected `:` at line 1 column 6"},
        {"{\"ok\":tr\0e}"sv, "expected ident at line 1 column 9"},
        {"{\"ok\":1\0}"sv, "invalid type: integer `1`, expected a boolean at line 1 column 7"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(error_of(decode_response(input)), expected) << input.size();
    auto escaped = decode_response(R"({"ok":true,"error":"a\u0000b"})");
    ASSERT_TRUE(escaped) << error_of(escaped);
    EXPECT_EQ(escaped->error, "a\0b"sv);
}

// Random bytes and random splices of valid replies: every outcome is a decoded reply or a positioned fault.
TEST(JsonHostile, RandomInputsEndInAValueOrAPositionedFault) {
    // A fixed seed makes std::mt19937 produce the same 20000 inputs on every run, so any failing
    // input can be reproduced.
    std::mt19937 rng(20240601);
    const std::string_view pieces[] = {"{",  "}",      "[",    "]",    ",",           ":",         "\"",
                                       "\\", "\\u",    "d800", "null", "true",        "false",     "-",
                                       "0",  "1e",     ".",    "5",    "\"ok\"",      "\"error\"", " ",
                                       "\n", "\x00"sv, "\xff", "\xc3", "\xe2\x82\xac"};
    for (int i = 0; i < 20000; ++i) {
        std::string input;
        // From 0 to 23 pieces, so an empty input is possible.
        std::size_t n = rng() % 24;
        for (std::size_t k = 0; k < n; ++k)
            input += pieces[rng() % std::size(pieces)];
        auto r = decode_response(input);
        if (!r) {
            EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << input;
        }
        auto v = velto::json::parse(input);
        if (!v) {
            EXPECT_NE(v.error().message.find(" at line "), std::string::npos) << input;
        } else {
            // Whatever parse accepts must survive a trip through to_string and back through parse
            // unchanged.
            auto again = velto::json::parse(velto::json::to_string(*v));
            ASSERT_TRUE(again) << input;
            EXPECT_EQ(*again, *v) << input;
        }
    }
}
