#pragma once

// The command surface between the page and the backend: the seven commands, the decoding of their arguments and
// the handler through which the shell routes every page call.

#include "common/result.hpp"
#include "platform/app.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

inline constexpr std::array<std::string_view, 7> command_names{
    "whoami",           "list_devices", "enroll_agent", "agent_status", "start_ssh_session", "send_terminal_input",
    "end_session",
};

// The decoded arguments of one call, read by key in the order the command defines them. Failures carry the exact
// texts the page shows: "command {} missing required key {}" and "invalid args `{}` for command `{}`: {}".
class command_args {
public:
    // `args_json` is the call's argument object as the page sent it.
    command_args(std::string_view command, std::string_view args_json);

    result<std::string> string(std::string_view key) const;
    result<bool> boolean(std::string_view key) const;

private:
    struct parsed;
    std::string m_command;
    std::shared_ptr<const parsed> m_parsed;
};

// Main thread. Takes a call of one of the seven commands and starts it as its own task on the async runtime;
// returns false, leaving the call untouched, for any other name.
bool handle_command(platform::invoke_call& call);

} // namespace velto
