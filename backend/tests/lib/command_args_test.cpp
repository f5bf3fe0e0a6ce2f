/*
 * Checks how command_args decodes one key from a command's raw JSON arguments: a table of cases,
 * each run through the string or boolean reader, compares both whether decoding succeeded and the
 * exact text produced. The success value and the error message share one expected string, so a
 * single table covers both outcomes. A separate test checks that very deep nesting fails as a
 * missing key instead of crashing.
 */
#include "lib/commands.hpp"

#include <gtest/gtest.h>

namespace {

using velto::command_args;

// Selects which reader the test calls, args.string or args.boolean.
enum class kind { string, boolean };

struct arg_case {
    const char* command;
    const char* args_json;
    const char* key;
    // The reader to use; an unknown value is treated as boolean by the else branch.
    kind type;
    // The decoded value as text ("true"/"false" for booleans), or the failure text.
    bool ok;
    std::string expected;
};

class CommandArgs : public testing::TestWithParam<arg_case> {};

// Builds command_args from the row's command and JSON, calls the chosen reader, then folds the
// outcome into (ok, text) so success and failure are compared the same way.
TEST_P(CommandArgs, DecodesOrFailsWithTheExactText) {
    const auto& c = GetParam();
    command_args args(c.command, c.args_json);
    std::string got;
    bool ok = false;
    if (c.type == kind::string) {
        auto v = args.string(c.key);
        ok = v.has_value();
        // On failure the error's message becomes the compared text, so a row's expected string is
        // the exact failure wording.
        got = ok ? v.value() : v.error().message;
    } else {
        auto v = args.boolean(c.key);
        ok = v.has_value();
        // Booleans are turned into "true" or "false" so they compare as text like strings do.
        got = ok ? (v.value() ? "true" : "false") : v.error().message;
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandArgs,
    testing::Values(
        arg_case{"whoami", R"({"sessionJwt":"abc"})", "sessionJwt", kind::string, true, "abc"},
        arg_case{"whoami", R"({"sessionJwt":""})", "sessionJwt", kind::string, true, ""},
        arg_case{"whoami", R"({"sessionJwt":"a\"b\n\u00e9"})", "sessionJwt", kind::string, true,
                 "a\"b\n\xc3\xa9"},
        arg_case{"whoami", R"({"other":1,"sessionJwt":"x"})", "sessionJwt", kind::string, true, "x"},
        arg_case{"whoami", R"({"sessionJwt":"first","sessionJwt":"last"})", "sessionJwt", kind::string, true,
                 "last"},
        arg_case{"whoami", R"({})", "sessionJwt", kind::string, false,
                 "command whoami missing required key sessionJwt"},
        arg_case{"whoami", R"({"SessionJwt":"x"})", "sessionJwt", kind::string, false,
                 "command whoami missing required key sessionJwt"},
        arg_case{"whoami", R"({"sessionJwt":null})", "sessionJwt", kind::string, false,
                 "invalid args `sessionJwt` for command `whoami`: invalid type: null, expected a string"},
        arg_case{
            "whoami", R"({"sessionJwt":5})", "sessionJwt", kind::string, false,
            "invalid args `sessionJwt` for command `whoami`: invalid type: integer `5`, expected a string"},
        arg_case{
            "whoami", R"({"sessionJwt":-1.5})", "sessionJwt", kind::string, false,
            "invalid args `sessionJwt` for command `whoami`: invalid type: floating point `-1.5`, expected a "
            "string"},
        arg_case{"whoami", R"({"sessionJwt":true})", "sessionJwt", kind::string, false,
                 "invalid args `sessionJwt` for command `whoami`: invalid type: boolean `true`, expected a "
                 "string"},
        arg_case{"whoami", R"({"sessionJwt":{"a":1}})", "sessionJwt", kind::string, false,
                 "invalid args `sessionJwt` for command `whoami`: invalid type: map, expected a string"},
        arg_case{"start_ssh_session", R"({"mfa":true})", "mfa", kind::boolean, true, "true"},
        arg_case{"start_ssh_session", R"({"mfa":false})", "mfa", kind::boolean, true, "false"},
        arg_case{
            "start_ssh_session", R"({"mfa":"true"})", "mfa", kind::boolean, false,
            "invalid args `mfa` for command `start_ssh_session`: invalid type: string \"true\", expected a "
            "boolean"},
        arg_case{"start_ssh_session", R"({"mfa":1})", "mfa", kind::boolean, false,
                 "invalid args `mfa` for command `start_ssh_session`: invalid type: integer `1`, expected a "
                 "boolean"},
        arg_case{
            "start_ssh_session", R"({"mfa":[]})", "mfa", kind::boolean, false,
            "invalid args `mfa` for command `start_ssh_session`: invalid type: sequence, expected a boolean"},
        arg_case{
            "start_ssh_session", R"({"mfa":null})", "mfa", kind::boolean, false,
            "invalid args `mfa` for command `start_ssh_session`: invalid type: null, expected a boolean"},
        // Only a page bypassing the bridge sends something other than an object: every key then reads as
        // missing.
        arg_case{"whoami", R"(["sessionJwt"])", "sessionJwt", kind::string, false,
                 "command whoami missing required key sessionJwt"},
        arg_case{"whoami", R"(not json)", "sessionJwt", kind::string, false,
                 "command whoami missing required key sessionJwt"},
        arg_case{"whoami", R"({"sessionJwt":"x")", "sessionJwt", kind::string, false,
                 "command whoami missing required key sessionJwt"}));

TEST(CommandArgs, DeepNestingIsRefusedWithoutCrashing) {
    // Brackets are balanced, 100000 of each, so depth alone is what the parser must refuse.
    std::string deep = R"({"sessionJwt":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    command_args args("whoami", deep);
    auto v = args.string("sessionJwt");
    ASSERT_FALSE(v.has_value());
    // The refusal surfaces as the ordinary missing-key text, not a separate parse error.
    EXPECT_EQ(v.error().message, "command whoami missing required key sessionJwt");
}

} // namespace
