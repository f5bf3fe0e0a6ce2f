#include "controller_api/controller_api.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::controller_api {
namespace {

constexpr const char* UNDECODABLE = "FAILS";

// Each body is decoded and, when it decodes, written back out: the expected text is the JSON the page
// receives.
struct body_case {
    std::string body;
    std::string page_json; // or UNDECODABLE
};

std::string whoami_outcome(const std::string& body) {
    auto r = decode_whoami(body);
    if (!r) {
        EXPECT_EQ(r.error().message, "error decoding response body");
        return UNDECODABLE;
    }
    return to_json(*r);
}

std::string devices_outcome(const std::string& body) {
    auto r = decode_devices(body);
    if (!r) {
        EXPECT_EQ(r.error().message, "error decoding response body");
        return UNDECODABLE;
    }
    return to_json(*r);
}

TEST(WhoamiRecord, ReadingAndWriting) {
    const std::string full =
        R"({"tenantId":"t","identityId":"i","role":"admin","email":"e@x","displayName":"Ann"})";
    const std::string bare =
        R"({"tenantId":"t","identityId":"i","role":"admin","email":null,"displayName":null})";
    const body_case cases[] = {
        {full, full},
        // Key order of the answer does not matter; the page always gets the declared order.
        {R"({"displayName":"Ann","role":"admin","email":"e@x","identityId":"i","tenantId":"t"})", full},
        {R"({"tenantId":"t","identityId":"i","role":"admin"})", bare},
        {R"({"tenantId":"t","identityId":"i","role":"admin","displayName":null,"email":null})", bare},
        {" \n\t" + full + " \r\n", full},
        // Unknown keys, of any shape, are skipped and not passed on.
        {R"({"tenantId":"t","x":[1,{"y":null}],"identityId":"i","role":"admin","tenantName":"T","admin":true})",
         bare},
        // The array form: fields in declared order, trailing optional ones may be left off.
        {R"(["t","i","admin","e@x","Ann"])", full},
        {R"(["t","i","admin"])", bare},
        {R"(["t","i","admin",null])", bare},
        // Text is kept exactly, escapes decoded; the writer escapes what JSON needs.
        {R"({"tenantId":"t\"q\\","identityId":"\u00e9\ud83d\ude00","role":"a\nb"})",
         R"({"tenantId":"t\"q\\","identityId":"é😀","role":"a\nb","email":null,"displayName":null})"},
        {R"({"tenantId":"","identityId":"","role":""})",
         R"({"tenantId":"","identityId":"","role":"","email":null,"displayName":null})"},
        // Required keys missing or of the wrong type.
        {R"({"tenantId":"t","identityId":"i"})", UNDECODABLE},
        {R"({"identityId":"i","role":"admin"})", UNDECODABLE},
        {R"({"tenantId":"t","role":"admin"})", UNDECODABLE},
        {R"({"tenantId":null,"identityId":"i","role":"admin"})", UNDECODABLE},
        {R"({"tenantId":1,"identityId":"i","role":"admin"})", UNDECODABLE},
        {R"({"tenantId":"t","identityId":"i","role":"admin","email":5})", UNDECODABLE},
        {R"({"tenantId":"t","identityId":"i","role":"admin","displayName":["Ann"]})", UNDECODABLE},
        // A known key twice is refused, even with the same value; an unknown one twice is not.
        {R"({"tenantId":"t","tenantId":"t","identityId":"i","role":"admin"})", UNDECODABLE},
        {R"({"tenantId":"t","identityId":"i","role":"admin","email":null,"email":null})", UNDECODABLE},
        {R"({"tenantId":"t","identityId":"i","role":"admin","z":1,"z":2})", bare},
        // Array form limits.
        {R"(["t","i"])", UNDECODABLE},
        {R"(["t","i","admin","e@x","Ann","extra"])", UNDECODABLE},
        {R"([])", UNDECODABLE},
        // Not a record at all, or not only one value.
        {"", UNDECODABLE},
        {"   ", UNDECODABLE},
        {"null", UNDECODABLE},
        {R"("t")", UNDECODABLE},
        {full + full, UNDECODABLE},
        {full + ",", UNDECODABLE},
        {R"([{"tenantId":"t","identityId":"i","role":"admin"}])", UNDECODABLE},
        {R"({"tenantId":"t","identityId":"i","role":"admin")", UNDECODABLE},
        {R"({"tenantId":"t","identityId":"i","role":"admin",})", UNDECODABLE},
        {R"({'tenantId':'t'})", UNDECODABLE},
        {"\xEF\xBB\xBF" + full, UNDECODABLE},
        {R"({"tenantId":"\ud800","identityId":"i","role":"admin"})", UNDECODABLE},
        {std::string(R"({"tenantId":"a)") + "\x01" + R"(","identityId":"i","role":"admin"})", UNDECODABLE},
        {std::string(R"({"tenantId":"a)") + "\xff" + R"(","identityId":"i","role":"admin"})", UNDECODABLE},
        {std::string(100000, '[') + std::string(100000, ']'), UNDECODABLE},
        {R"({"tenantId":"t","identityId":"i","role":"admin","deep":)" + std::string(5000, '[') +
             std::string(5000, ']') + "}",
         UNDECODABLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(whoami_outcome(c.body), c.page_json) << c.body.substr(0, 120);
}

TEST(DeviceRecord, FlagsAreReadLoosely) {
    auto device_with = [](const std::string& flag) {
        return R"([{"id":"d","name":"n","ssh_enabled":)" + flag + "}]";
    };
    auto page_with = [](bool ssh) {
        return std::string(R"([{"id":"d","name":"n","os":null,"observed_status":null,"ssh_enabled":)") +
               (ssh ? "true" : "false") + R"(,"rdp_enabled":false}])";
    };
    const struct {
        std::string flag;
        std::string page_json;
    } cases[] = {
        {"true", page_with(true)},
        {"false", page_with(false)},
        {"1", page_with(true)},
        {"0", page_with(false)},
        {"-1", page_with(true)},
        {"2", page_with(true)},
        {"-0", UNDECODABLE}, // a float, however small
        {"null", page_with(false)},
        {"9223372036854775807", page_with(true)},
        {"-9223372036854775808", page_with(true)},
        {"9223372036854775808", UNDECODABLE},
        {"18446744073709551615", UNDECODABLE},
        {"-9223372036854775809", UNDECODABLE},
        {"1.5", UNDECODABLE},
        {"1.0", UNDECODABLE},
        {"1e2", UNDECODABLE},
        {"0e0", UNDECODABLE},
        {R"("true")", UNDECODABLE},
        {R"("1")", UNDECODABLE},
        {"[]", UNDECODABLE},
        {"[true]", UNDECODABLE},
        {"{}", UNDECODABLE},
        {"tru", UNDECODABLE},
        {"01", UNDECODABLE},
        {"+1", UNDECODABLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(devices_outcome(device_with(c.flag)), c.page_json) << c.flag;
    // Missing keys read as false.
    EXPECT_EQ(devices_outcome(R"([{"id":"d","name":"n"}])"), page_with(false));
}

TEST(DeviceRecord, ListsReadingAndWriting) {
    const std::string one =
        R"({"id":"d1","name":"web","os":"linux","observed_status":"online","ssh_enabled":true,"rdp_enabled":false})";
    const std::string two =
        R"({"id":"d2","name":"db","os":null,"observed_status":null,"ssh_enabled":false,"rdp_enabled":true})";
    const body_case cases[] = {
        {"[]", "[]"},
        {" [ ] ", "[]"},
        {"[" + one + "]", "[" + one + "]"},
        // The Controller's order, duplicates included; nothing filtered.
        {"[" + two + "," + one + "," + two + "]", "[" + two + "," + one + "," + two + "]"},
        // Extra keys in a device row (a host, a tag list) are dropped.
        {R"([{"host":"10.0.0.5","id":"d1","tags":["a","b"],"name":"web","os":"linux","observed_status":"online",)"
         R"("ssh_enabled":1,"meta":{"k":null}}])",
         "[" + one + "]"},
        // Array form rows, alone and mixed with objects.
        {R"([["d1","web","linux","online",true,false],["d2","db",null,null,0,1]])",
         "[" + one + "," + two + "]"},
        {R"([["d2","db"]])",
         R"([{"id":"d2","name":"db","os":null,"observed_status":null,"ssh_enabled":false,"rdp_enabled":false}])"},
        {R"([["d1","web","linux","online",true,false,"extra"]])", UNDECODABLE},
        {R"([["d1"]])", UNDECODABLE},
        // One bad row fails the whole list.
        {"[" + one + R"(,{"id":7,"name":"x"}])", UNDECODABLE},
        {"[" + one + R"(,{"name":"x"}])", UNDECODABLE},
        {"[" + one + R"(,{"id":"x","name":"y","ssh_enabled":"true"}])", UNDECODABLE},
        {"[" + one + R"(,{"id":"x","name":"y","os":false}])", UNDECODABLE},
        {"[" + one + R"(,{"id":"x","id":"x","name":"y"}])", UNDECODABLE},
        {"[" + one + R"(,null])", UNDECODABLE},
        {"[" + one + ",]", UNDECODABLE},
        // Only a bare array will do.
        {R"({"devices":[]})", UNDECODABLE},
        {R"({"devices":[)" + one + "]}", UNDECODABLE},
        {one, UNDECODABLE},
        {"null", UNDECODABLE},
        {"", UNDECODABLE},
        {"[] []", UNDECODABLE},
        {"[", UNDECODABLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(devices_outcome(c.body), c.page_json) << c.body.substr(0, 120);
}

TEST(DeviceRecord, SingleDeviceJsonKeepsTheDeclaredKeys) {
    Device d{"i\x01", "n\"", std::nullopt, "busy", true, true};
    EXPECT_EQ(
        to_json(d),
        R"({"id":"i\u0001","name":"n\"","os":null,"observed_status":"busy","ssh_enabled":true,"rdp_enabled":true})");
    EXPECT_EQ(to_json(std::vector<Device>{}), "[]");
    Whoami w{"t", "i", "r", "", std::nullopt};
    EXPECT_EQ(to_json(w), R"({"tenantId":"t","identityId":"i","role":"r","email":"","displayName":null})");
}

} // namespace
} // namespace velto::controller_api
