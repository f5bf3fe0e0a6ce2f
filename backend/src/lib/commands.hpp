#pragma once

// The command surface between the page and the backend: the seven commands, the decoding of their arguments
// and the handler through which the shell routes every page call.

#include "common/result.hpp"
#include "platform/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The decoded arguments of one call, read by key in the order the command defines them. Failures carry the
// exact texts the page shows: "command {} missing required key {}" and "invalid args `{}` for command `{}`:
// {}".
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

// One command the page may call: its name and its work. The work decodes the arguments it needs, in the order
// the command defines them, stopping at the first that is missing or mistyped; its outcome is the result as
// JSON text or the failure text for the page.
struct command {
    std::string_view name;
    boost::asio::awaitable<result<std::string>> (*run)(const platform::app_handle& app,
                                                       const command_args& args);
    // Calls of this command start in the order the page made them (keystrokes); the others start freely.
    enum class start { freely, in_order } starts = start::freely;
};

// The seven commands: the one list of their names.
extern const std::array<command, 7> commands;

// The command named `name`, or null when there is none. Any thread.
const command* find_command(std::string_view name);

// Main thread. Takes a call of one of the seven commands and starts it as its own task on the async runtime;
// returns false, leaving the call untouched, for any other name.
bool handle_command(platform::invoke_call& call);

} // namespace velto
