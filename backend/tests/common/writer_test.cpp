/*
 * Checks the compact JSON writer byte for byte. write_string and write_double append to a caller's
 * buffer; the chained writer places every colon and comma itself and adds no white space. Doubles
 * come out in the shortest form that reads back, and to_string output reparses to an equal value
 * that prints the same again.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

// Compact output, byte for byte: minimal string escapes and doubles in their shortest form.

using namespace std::literals;

namespace {

// A raw input string and its exact quoted output.
struct string_case {
    std::string_view text;
    std::string_view written;
};

const string_case strings[] = {
    {"", "\"\""},
    {"plain", "\"plain\""},
    {"quote\" backslash\\ slash/", "\"quote\\\" backslash\\\\ slash/\""},
    {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
    {"\x00\x01\x0b\x0e\x1a\x1f"sv, "\"\\u0000\\u0001\\u000b\\u000e\\u001a\\u001f\""},
    {" \x7f~", "\" \x7f~\""},
    {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
    {"</script>", "\"</script>\""},
};

} // namespace

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControls) {
    for (const auto& c : strings) {
        // Starting from "prefix:" proves write_string appends rather than replacing the buffer.
        std::string out = "prefix:";
        velto::json::write_string(out, c.text);
        EXPECT_EQ(out, "prefix:" + std::string(c.written));
    }
}

TEST(JsonWriter, StatusRequestIsSixteenBytes) {
    std::string out;
    // The colon after the key and the lack of any spacing give exactly 16 bytes.
    velto::json::writer(out).begin_object().key("cmd").string("status").end_object();
    EXPECT_EQ(out, R"({"cmd":"status"})");
    EXPECT_EQ(out.size(), 16u);
}

TEST(JsonWriter, NestedContainersAndScalars) {
    std::string out;
    velto::json::writer w(out);
    // optional_string with nullopt and number with NaN both write null. json() embeds an existing
    // value, and empty containers stay {} and [].
    w.begin_object()
        .key("a")
        .begin_array()
        .integer(-1)
        .unsigned_integer(UINT64_MAX)
        .boolean(false)
        .null()
        .end_array()
        .key("b")
        .begin_object()
        .end_object()
        .key("c")
        .begin_array()
        .end_array()
        .key("d")
        .optional_string(std::nullopt)
        .key("e")
        .optional_string("x")
        .key("f")
        .number(1.5)
        .key("g")
        .number(std::nan(""))
        .key("h")
        .json(velto::json::value(velto::json::value::object{{"k", velto::json::value(2)}}))
        .end_object();
    EXPECT_EQ(
        out,
        R"({"a":[-1,18446744073709551615,false,null],"b":{},"c":[],"d":null,"e":"x","f":1.5,"g":null,"h":{"k":2}})");
}

TEST(JsonWriter, TopLevelArrayOfObjects) {
    std::string out;
    velto::json::writer w(out);
    w.begin_array();
    // The writer supplies the commas between sibling objects; the loop only opens and closes each
    // one.
    for (int i = 0; i < 3; ++i)
        w.begin_object().key("id").string(std::to_string(i)).end_object();
    w.end_array();
    EXPECT_EQ(out, R"([{"id":"0"},{"id":"1"},{"id":"2"}])");
}

TEST(JsonWriter, DoublesInShortestFormThatReadsBack) {
    // Whole values keep ".0", exponents carry no plus sign or padding, and infinity writes null,
    // as NaN does.
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.01, "0.01"},
        {1e20, "1e20"},
        {1e40, "1e40"},
        {-1500.0, "-1500.0"},
        {5e-324, "5e-324"},
        {1.2345678901234568e29, "1.2345678901234568e29"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [d, expected] : cases) {
        std::string out;
        velto::json::write_double(out, d);
        EXPECT_EQ(out, expected);
    }
}

TEST(JsonWriter, RoundTripThroughTheReader) {
    std::string_view text =
        R"({"s":"a\"\\\n\u0001é","n":[0,-1,1.5,18446744073709551615],"o":{"t":true,"z":null}})";
    auto v = velto::json::parse(text);
    ASSERT_TRUE(v) << v.error().message;
    std::string once = velto::json::to_string(*v);
    auto again = velto::json::parse(once);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(velto::json::to_string(*again), once);
    EXPECT_EQ(once, R"({"s":"a\"\\\n\u0001é","n":[0,-1,1.5,18446744073709551615],"o":{"t":true,"z":null}})");
}
