/*
 * Runs the three real record decoders, for the Agent reply, whoami and the device list, over
 * tables of accepted and refused bodies. Accepted rows are decoded and written back with the
 * modules' to_json. That writer emits every field in a fixed order with defaults filled in, so the
 * expected text also shows which defaults apply. Refused rows compare the exact fault text and
 * position. Two closing tests call read_document directly with small callbacks, to pin how a
 * custom fault and a one-field record are worded.
 */
#include "common/json.hpp"

#include "real_records.hpp"

#include <gtest/gtest.h>

#include <string_view>

// Decoding of the three records through read_record: object or array form, defaults, unknown keys,
// duplicates, nulls, and the exact fault texts and positions.

using namespace std::literals;
using velto::json_test::decode_devices;
using velto::json_test::decode_response;
using velto::json_test::decode_whoami;

namespace {

struct io_case {
    std::string_view input;
    std::string_view expected; // the record written back out, or the fault text
};

// These two wrappers let accepted whoami and device rows compare as text, as encode_response does
// for replies.
std::string encode_whoami(const velto::controller_api::Whoami& w) {
    return velto::controller_api::to_json(w);
}

std::string encode_devices(const std::vector<velto::controller_api::Device>& list) {
    return velto::controller_api::to_json(list);
}

const io_case response_accepted[] = {
    {"{\"ok\":true}"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"ok\":false}"sv,
     "{\"ok\":false,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {" \t\r\n{\"ok\":true}\r\n\t "sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"ok\":true}\r"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"ok\":false,\"error\":\"nope\",\"enrolled\":true,\"userAgentId\":\"u-1\",\"gatewayAddress\":\"10.0.0.1:443\"}"sv,
     "{\"ok\":false,\"error\":\"nope\",\"enrolled\":true,\"userAgentId\":\"u-1\",\"gatewayAddress\":\"10.0.0.1:443\"}"sv},
    {"{\"gatewayAddress\":\"g\",\"userAgentId\":\"u\",\"enrolled\":false,\"error\":\"e\",\"ok\":true}"sv,
     "{\"ok\":true,\"error\":\"e\",\"enrolled\":false,\"userAgentId\":\"u\",\"gatewayAddress\":\"g\"}"sv},
    {"{\"ok\":true,\"extra\":{\"a\":[1,2.5e3,-0,\"x\",null,true,{}]},\"n\":-12,\"s\":\"\\ud800\",\"big\":"
     "1e999,\"bad\":\"\xff"
     "\"}"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"OK\":5,\"ok\":true,\"Error\":null}"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"o\\u006b\":true,\"error\":\"\\u00e9\\ud83d\\ude00\\n\\t\\\"\\\\\\/\"}"sv,
     "{\"ok\":true,\"error\":\"\xc3"
     "\xa9"
     "\xf0"
     "\x9f"
     "\x98"
     "\x80"
     "\\n\\t\\\"\\\\/\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"{\"ok\":true,\"error\":\"\xe2"
     "\x82"
     "\xac"
     " \xf0"
     "\x9f"
     "\x98"
     "\x80"
     "\"}"sv,
     "{\"ok\":true,\"error\":\"\xe2"
     "\x82"
     "\xac"
     " \xf0"
     "\x9f"
     "\x98"
     "\x80"
     "\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"[true]"sv,
     "{\"ok\":true,\"error\":\"\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"[false,\"e\"]"sv,
     "{\"ok\":false,\"error\":\"e\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
    {"[true,\"e\",true,\"u\",\"g\"]"sv,
     "{\"ok\":true,\"error\":\"e\",\"enrolled\":true,\"userAgentId\":\"u\",\"gatewayAddress\":\"g\"}"sv},
    {" [ true , \"e\" ] "sv,
     "{\"ok\":true,\"error\":\"e\",\"enrolled\":false,\"userAgentId\":\"\",\"gatewayAddress\":\"\"}"sv},
};

// A missing field is named at the closing brace, 12 for {"error":""}, even when whitespace
// follows. A duplicate key is named after the key and any whitespace behind it, before its colon:
// column 15 in {"ok":true,"ok":false}. A scalar of the wrong type is read whole and named at its
// last byte, null in {"ok":null} at 10. An array or map is named at the byte before its opening
// bracket, 6 in {"ok":[1]}. In the array form a sixth value is trailing characters at its first
// byte, and a comma before the close is a trailing comma.
const io_case response_refused[] = {
    {"{}"sv, "missing field `ok` at line 1 column 2"sv},
    {"{\"error\":\"\"}"sv, "missing field `ok` at line 1 column 12"sv},
    {"{\"error\":\"\",\"enrolled\":true}  "sv, "missing field `ok` at line 1 column 28"sv},
    {"{\"ok\":true,\"ok\":false}"sv, "duplicate field `ok` at line 1 column 15"sv},
    {"{\"ok\":false,\"ok\":true}"sv, "duplicate field `ok` at line 1 column 16"sv},
    {"{\"ok\":true,\"ok\" :false}"sv, "duplicate field `ok` at line 1 column 16"sv},
    {"{\"ok\":true,\"error\":\"a\",\"error\":\"b\"}"sv, "duplicate field `error` at line 1 column 30"sv},
    {"{\"ok\":null}"sv, "invalid type: null, expected a boolean at line 1 column 10"sv},
    {"{\"error\":null}"sv, "invalid type: null, expected a string at line 1 column 13"sv},
    {"{\"ok\":true,\"error\":null}"sv, "invalid type: null, expected a string at line 1 column 23"sv},
    {"{\"ok\":true,\"error\": null }"sv, "invalid type: null, expected a string at line 1 column 24"sv},
    {"{\"ok\":true,\"enrolled\":null}"sv, "invalid type: null, expected a boolean at line 1 column 26"sv},
    {"{\"ok\":true,\"userAgentId\":null}"sv, "invalid type: null, expected a string at line 1 column 29"sv},
    {"{\"ok\":true,\"gatewayAddress\":5}"sv,
     "invalid type: integer `5`, expected a string at line 1 column 29"sv},
    {"{\"ok\":5}"sv, "invalid type: integer `5`, expected a boolean at line 1 column 7"sv},
    {"{\"ok\":-5}"sv, "invalid type: integer `-5`, expected a boolean at line 1 column 8"sv},
    {"{\"ok\":1.5}"sv, "invalid type: floating point `1.5`, expected a boolean at line 1 column 9"sv},
    {"{\"ok\":0}"sv, "invalid type: integer `0`, expected a boolean at line 1 column 7"sv},
    {"{\"ok\":\"true\"}"sv, "invalid type: string \"true\", expected a boolean at line 1 column 12"sv},
    {"{\"ok\":\"a\\tb\\u0000\\u001b\\\"\\\\'\"}"sv,
     "invalid type: string \"a\\tb\\0\\u{1b}\\\"\\\\'\", expected a boolean at line 1 column 29"sv},
    {"{\"ok\":[1]}"sv, "invalid type: sequence, expected a boolean at line 1 column 6"sv},
    {"{\"ok\":{}}"sv, "invalid type: map, expected a boolean at line 1 column 6"sv},
    {"{\"ok\":true,\"error\":false}"sv,
     "invalid type: boolean `false`, expected a string at line 1 column 24"sv},
    {"{\"ok\":true,\"error\":[\"x\"]}"sv, "invalid type: sequence, expected a string at line 1 column 19"sv},
    {"{\"ok\":true,\"error\":\"a\\u0000\\u001b\\\"b\"}x"sv, "trailing characters at line 1 column 39"sv},
    {"\"x\""sv, "invalid type: string \"x\", expected struct Response at line 1 column 3"sv},
    {"5"sv, "invalid type: integer `5`, expected struct Response at line 1 column 1"sv},
    {"null"sv, "invalid type: null, expected struct Response at line 1 column 4"sv},
    {"true"sv, "invalid type: boolean `true`, expected struct Response at line 1 column 4"sv},
    {"[]"sv, "invalid length 0, expected struct Response with 5 elements at line 1 column 2"sv},
    {" [ ] "sv, "invalid length 0, expected struct Response with 5 elements at line 1 column 4"sv},
    {"[null]"sv, "invalid type: null, expected a boolean at line 1 column 5"sv},
    {"[\"true\"]"sv, "invalid type: string \"true\", expected a boolean at line 1 column 7"sv},
    {"[true,null]"sv, "invalid type: null, expected a string at line 1 column 10"sv},
    {"[true,\"\",false,\"\",\"\",\" \"]"sv, "trailing characters at line 1 column 22"sv},
    {"[true,\"\",false,\"\",\"\",]"sv, "trailing comma at line 1 column 22"sv},
    {"[true,\"\",false,\"\",\"\" , ]"sv, "trailing comma at line 1 column 24"sv},
    {"[true,\"\",false,\"\",\"\"  x"sv, "trailing characters at line 1 column 23"sv},
    {"[[]]"sv, "invalid type: sequence, expected a boolean at line 1 column 1"sv},
    {"[{}]"sv, "invalid type: map, expected a boolean at line 1 column 1"sv},
};

// email and displayName are optional and are written as null when absent or null. The array form
// needs the three required strings and may add the two optional ones, null included.
const io_case whoami_accepted[] = {
    {"{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"admin\"}"sv,
     "{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"admin\",\"email\":null,\"displayName\":null}"sv},
    {"{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"admin\",\"email\":null,\"displayName\":null}"sv,
     "{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"admin\",\"email\":null,\"displayName\":null}"sv},
    {"{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"admin\",\"email\":\"a@b.c\",\"displayName\":\"Ann \\u00c9\"}"sv,
     "{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"admin\",\"email\":\"a@b.c\",\"displayName\":\"Ann "
     "\xc3"
     "\x89"
     "\"}"sv},
    {"{\"role\":\"r\",\"extra\":{\"k\":[1,2]},\"identityId\":\"i\",\"tenantId\":\"t\",\"host\":\"h\"}"sv,
     "{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"r\",\"email\":null,\"displayName\":null}"sv},
    {"[\"t\",\"i\",\"r\"]"sv,
     "{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"r\",\"email\":null,\"displayName\":null}"sv},
    {"[\"t\",\"i\",\"r\",\"e@x\",null]"sv,
     "{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"r\",\"email\":\"e@x\",\"displayName\":null}"sv},
    {"[\"t\",\"i\",\"r\",null,\"D\"]"sv,
     "{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"r\",\"email\":null,\"displayName\":\"D\"}"sv},
};

// A missing required field is named at the closing brace, column 33 in the first row. The length
// fault counts all five fields, optional ones included, and names the closing bracket: ["t","i"]
// fails at column 9.
const io_case whoami_refused[] = {
    {"{\"tenantId\":\"t\",\"identityId\":\"i\"}"sv, "missing field `role` at line 1 column 33"sv},
    {"{\"tenantId\":\"t\",\"role\":\"r\"}"sv, "missing field `identityId` at line 1 column 27"sv},
    {"{\"identityId\":\"i\",\"role\":\"r\"}"sv, "missing field `tenantId` at line 1 column 29"sv},
    {"{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":null}"sv,
     "invalid type: null, expected a string at line 1 column 44"sv},
    {"{\"tenantId\":5,\"identityId\":\"i\",\"role\":\"r\"}"sv,
     "invalid type: integer `5`, expected a string at line 1 column 13"sv},
    {"{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"r\",\"email\":5}"sv,
     "invalid type: integer `5`, expected a string at line 1 column 53"sv},
    {"{\"tenantId\":\"t\",\"identityId\":\"i\",\"role\":\"r\",\"email\":\"a\",\"email\":\"b\"}"sv,
     "duplicate field `email` at line 1 column 63"sv},
    {"[\"t\",\"i\"]"sv, "invalid length 2, expected struct Whoami with 5 elements at line 1 column 9"sv},
    {"[\"t\",\"i\",\"r\",\"e\",\"d\",\"x\"]"sv, "trailing characters at line 1 column 22"sv},
    {"[\"t\",\"i\",\"r\",\"e\",\"d\",]"sv, "trailing comma at line 1 column 22"sv},
    {"[]"sv, "invalid length 0, expected struct Whoami with 5 elements at line 1 column 2"sv},
    {"\"t\""sv, "invalid type: string \"t\", expected struct Whoami at line 1 column 3"sv},
};

// Flags are loose. The integers shown, from INT64_MIN to INT64_MAX, give true when nonzero and
// false for 0, and null or an absent flag gives false. A device in array form needs id and name
// and may add up to four more values by position.
const io_case devices_accepted[] = {
    {"[]"sv, "[]"sv},
    {" [ ] "sv, "[]"sv},
    {"[{\"id\":\"d1\",\"name\":\"web\"}]"sv,
     "[{\"id\":\"d1\",\"name\":\"web\",\"os\":null,\"observed_status\":null,\"ssh_enabled\":false,\"rdp_enabled\":false}]"sv},
    {"[{\"id\":\"d1\",\"name\":\"web\",\"os\":\"linux\",\"observed_status\":\"online\",\"ssh_enabled\":true,\"rdp_enabled\":false}]"sv,
     "[{\"id\":\"d1\",\"name\":\"web\",\"os\":\"linux\",\"observed_status\":\"online\",\"ssh_enabled\":true,\"rdp_enabled\":false}]"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":1,\"rdp_enabled\":0},{\"id\":\"d2\",\"name\":\"m\",\"ssh_enabled\":-1,\"rdp_enabled\":null}]"sv,
     "[{\"id\":\"d1\",\"name\":\"n\",\"os\":null,\"observed_status\":null,\"ssh_enabled\":true,\"rdp_enabled\":false},{\"id\":\"d2\",\"name\":\"m\",\"os\":null,\"observed_status\":null,\"ssh_enabled\":true,\"rdp_enabled\":false}]"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":9223372036854775807,\"rdp_enabled\":-9223372036854775808}]"sv,
     "[{\"id\":\"d1\",\"name\":\"n\",\"os\":null,\"observed_status\":null,\"ssh_enabled\":true,\"rdp_enabled\":true}]"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"os\":null,\"observed_status\":null,\"host\":\"h\",\"tags\":[\"a\",{\"b\":1}]}]"sv,
     "[{\"id\":\"d1\",\"name\":\"n\",\"os\":null,\"observed_status\":null,\"ssh_enabled\":false,\"rdp_enabled\":false}]"sv},
    {"[[\"d1\",\"n\"],[\"d2\",\"m\",\"os\",\"st\",1,true]]"sv,
     "[{\"id\":\"d1\",\"name\":\"n\",\"os\":null,\"observed_status\":null,\"ssh_enabled\":false,\"rdp_enabled\":false},{\"id\":\"d2\",\"name\":\"m\",\"os\":\"os\",\"observed_status\":\"st\",\"ssh_enabled\":true,\"rdp_enabled\":true}]"sv},
    {"[[\"d1\",\"n\",null,null,null,null]]"sv,
     "[{\"id\":\"d1\",\"name\":\"n\",\"os\":null,\"observed_status\":null,\"ssh_enabled\":false,\"rdp_enabled\":false}]"sv},
};

// Floats are refused as flags even when whole, so 1.0, 1e2 and -0 all fail. 9223372036854775808,
// one past INT64_MAX, is refused too. A flag's own fault is named at the closing brace of its
// device, 41 for the 1.5 row. A wrong type in a plain string field, such as id:1, is named at the
// value's last byte, column 8. A map where the list is expected is refused at column 0, before any
// byte is consumed.
const io_case devices_refused[] = {
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":\"true\"}]"sv,
     "invalid type: string \"true\", expected a flag at line 1 column 44"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":1.5}]"sv,
     "invalid type: floating point `1.5`, expected a flag at line 1 column 41"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":1e2}]"sv,
     "invalid type: floating point `100.0`, expected a flag at line 1 column 41"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":1.0}]"sv,
     "invalid type: floating point `1.0`, expected a flag at line 1 column 41"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"rdp_enabled\":9223372036854775808}]"sv,
     "invalid type: integer `9223372036854775808`, expected a flag at line 1 column 57"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"rdp_enabled\":-9223372036854775809}]"sv,
     "invalid type: floating point `-9.223372036854776e18`, expected a flag at line 1 column 58"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":[]}]"sv,
     "invalid type: sequence, expected a flag at line 1 column 40"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":{}}]"sv,
     "invalid type: map, expected a flag at line 1 column 40"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":-0}]"sv,
     "invalid type: floating point `-0.0`, expected a flag at line 1 column 40"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\",\"ssh_enabled\":true,\"ssh_enabled\":true}]"sv,
     "duplicate field `ssh_enabled` at line 1 column 55"sv},
    {"[{\"id\":1,\"name\":\"n\"}]"sv, "invalid type: integer `1`, expected a string at line 1 column 8"sv},
    {"[{\"id\":\"d1\"}]"sv, "missing field `name` at line 1 column 12"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\"},{\"id\":\"d2\"}]"sv, "missing field `name` at line 1 column 35"sv},
    {"{\"devices\":[]}"sv, "invalid type: map, expected a sequence at line 1 column 0"sv},
    {"{\"id\":\"d1\",\"name\":\"n\"}"sv, "invalid type: map, expected a sequence at line 1 column 0"sv},
    {"[[\"d1\",\"n\",null,null,true,false,\"extra\"]]"sv, "trailing characters at line 1 column 33"sv},
    {"[[\"d1\"]]"sv, "invalid length 1, expected struct Device with 6 elements at line 1 column 7"sv},
    {"[{\"id\":\"d1\",\"name\":\"n\"},]"sv, "trailing comma at line 1 column 25"sv},
    {"null"sv, "invalid type: null, expected a sequence at line 1 column 4"sv},
};

} // namespace

// Every accepted row must decode, and its re-encoding must match byte for byte, defaults included.
TEST(JsonRecords, ResponseAcceptedForms) {
    for (const auto& c : response_accepted) {
        auto r = decode_response(c.input);
        ASSERT_TRUE(r) << c.input << " -> " << r.error().message;
        EXPECT_EQ(velto::json_test::encode_response(*r), c.expected) << c.input;
    }
}

TEST(JsonRecords, ResponseRefusedWithFaultTextAndPosition) {
    for (const auto& c : response_refused) {
        auto r = decode_response(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().message, c.expected) << c.input;
    }
}

// Checks the decoded members themselves. One body is the object form with its keys in scrambled
// order. The other is a four-element array form in which gatewayAddress falls back to empty text.
TEST(JsonRecords, ResponseFieldsLandInTheirMembers) {
    auto r = decode_response(
        R"({"userAgentId":"u","ok":false,"gatewayAddress":"g:1","error":"why","enrolled":true})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(
        *r, (velto::json_test::response{
                .ok = false, .error = "why", .enrolled = true, .userAgentId = "u", .gatewayAddress = "g:1"}));
    auto a = decode_response(R"([true,"e",false,"u"])");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(*a,
              (velto::json_test::response{
                  .ok = true, .error = "e", .enrolled = false, .userAgentId = "u", .gatewayAddress = ""}));
}

// The same round trip for whoami, where absent optional fields come back written as null.
TEST(JsonRecords, WhoamiAcceptedForms) {
    for (const auto& c : whoami_accepted) {
        auto r = decode_whoami(c.input);
        ASSERT_TRUE(r) << c.input << " -> " << r.error().message;
        EXPECT_EQ(encode_whoami(*r), c.expected) << c.input;
    }
}

TEST(JsonRecords, WhoamiRefused) {
    for (const auto& c : whoami_refused) {
        auto r = decode_whoami(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().message, c.expected) << c.input;
    }
}

// Each accepted list is rewritten with its flags as true or false, whatever integer or null they
// were given.
TEST(JsonRecords, DevicesAcceptedWithLooseFlags) {
    for (const auto& c : devices_accepted) {
        auto r = decode_devices(c.input);
        ASSERT_TRUE(r) << c.input << " -> " << r.error().message;
        EXPECT_EQ(encode_devices(*r), c.expected) << c.input;
    }
}

// A decoder's own fault (the loose flag's) is placed after the record's end was checked, which consumes the
// closing bracket or brace when it is next.
TEST(JsonRecords, DevicesRefused) {
    for (const auto& c : devices_refused) {
        auto r = decode_devices(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().message, c.expected) << c.input;
    }
}

TEST(JsonRecords, CustomFaultOutsideARecordHasNoPosition) {
    // The fault made with custom after the top-level value is read carries no line or column, so
    // the message is exactly the given words.
    auto r = velto::json::read_document<bool>("5", [](velto::json::reader& r) -> velto::result<bool> {
        auto v = r.read_value();
        // A read fault is passed on unchanged and keeps its own position.
        if (!v)
            return std::move(v).error();
        return r.custom("not wanted");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "not wanted");
}

TEST(JsonRecords, SingleFieldRecordSaysElementNotElements) {
    // A single required field, so the length fault for an empty array form must use the singular
    // word element.
    static constexpr std::array<velto::json::field, 1> fields{{{"only", velto::json::presence::required}}};
    auto r = velto::json::read_document<int>("[]", [](velto::json::reader& r) -> velto::result<int> {
        // The callback receives the reader and the index of the field being read, and here skips
        // whatever value is there.
        auto e = r.read_record("struct One", fields,
                               [](velto::json::reader& r, std::size_t) { return r.skip_value(); });
        if (!e)
            return std::move(e).error();
        return 1;
    });
    ASSERT_FALSE(r);
    // Column 2 is the closing bracket of [], the same place the real records name for an empty
    // array form.
    EXPECT_EQ(r.error().message, "invalid length 0, expected struct One with 1 element at line 1 column 2");
}
