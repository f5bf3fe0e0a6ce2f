#include "lib/commands.hpp"

#include "agent_ipc/agent_ipc.hpp"
#include "common/json.hpp"
#include "common/wipe.hpp"
#include "controller_api/controller_api.hpp"
#include "lib/app_state.hpp"
#include "session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace velto {

namespace asio = boost::asio;

namespace {

using asio::awaitable;

awaitable<result<std::string>> whoami(const platform::app_handle&, const command_args& args) {
    auto jwt = args.string("sessionJwt");
    if (!jwt)
        co_return std::move(jwt).error();
    auto who = co_await controller_api::whoami(std::move(jwt).value());
    if (!who)
        co_return std::move(who).error();
    co_return controller_api::to_json(*who);
}

awaitable<result<std::string>> list_devices(const platform::app_handle&, const command_args& args) {
    auto jwt = args.string("sessionJwt");
    if (!jwt)
        co_return std::move(jwt).error();
    auto devices = co_await controller_api::list_devices(std::move(jwt).value());
    if (!devices)
        co_return std::move(devices).error();
    co_return controller_api::to_json(*devices);
}

awaitable<result<std::string>> enroll_agent(const platform::app_handle&, const command_args& args) {
    auto jwt = args.string("sessionJwt");
    if (!jwt)
        co_return std::move(jwt).error();
    auto identity = args.string("identityId");
    if (!identity)
        co_return std::move(identity).error();
    auto label = args.string("deviceLabel");
    if (!label)
        co_return std::move(label).error();
    auto response = co_await agent_ipc::enroll_agent(std::move(jwt).value(), std::move(identity).value(),
                                                     std::move(label).value());
    if (!response)
        co_return std::move(response).error();
    co_return agent_ipc::to_json(*response);
}

awaitable<result<std::string>> agent_status(const platform::app_handle&, const command_args&) {
    auto response = co_await agent_ipc::agent_status();
    if (!response)
        co_return std::move(response).error();
    co_return agent_ipc::to_json(*response);
}

awaitable<result<std::string>> start_ssh_session(const platform::app_handle& app, const command_args& args) {
    auto& state = app.state<AppState>();
    auto jwt = args.string("sessionJwt");
    if (!jwt)
        co_return std::move(jwt).error();
    auto device = args.string("deviceId");
    if (!device)
        co_return std::move(device).error();
    auto user = args.string("targetUsername");
    if (!user)
        co_return std::move(user).error();
    auto mfa = args.boolean("mfa");
    if (!mfa)
        co_return std::move(mfa).error();
    auto healthy = args.boolean("sourceHealthy");
    if (!healthy)
        co_return std::move(healthy).error();
    // A named record, moved in: g++ 12 copies a braced temporary made inside a coroutine into the callee's
    // frame byte for byte, so a short string's pointer would still point into this frame and be freed from
    // there.
    session::ssh_session_request target{.sessionJwt = std::move(jwt).value(),
                                        .deviceId = std::move(device).value(),
                                        .targetUsername = std::move(user).value(),
                                        .mfa = *mfa,
                                        .sourceHealthy = *healthy};
    auto started = co_await session::start_ssh_session(app, state.session_manager, std::move(target));
    if (!started)
        co_return std::move(started).error();
    co_return std::string("null");
}

awaitable<result<std::string>> send_terminal_input(const platform::app_handle& app,
                                                   const command_args& args) {
    auto& state = app.state<AppState>();
    auto data = args.string("dataBase64");
    if (!data)
        co_return std::move(data).error();
    auto written = co_await session::send_terminal_input(state.session_manager, std::move(data).value());
    // Moved away, a short text leaves its keystrokes behind in place.
    wipe_string(*data);
    if (!written)
        co_return std::move(written).error();
    co_return std::string("null");
}

awaitable<result<std::string>> end_session(const platform::app_handle& app, const command_args&) {
    auto& state = app.state<AppState>();
    co_await session::end_session(state.session_manager);
    co_return std::string("null");
}

awaitable<void> run_command(const command& which, platform::invoke_call call) {
    try {
        command_args args(call.name(), call.args_json());
        auto outcome = co_await which.run(call.app(), args);
        if (outcome)
            call.resolve(std::move(outcome).value());
        else
            call.reject(std::move(outcome).error().message);
    } catch (const std::exception& e) {
        call.reject(std::string("internal error: ") + e.what());
    }
}

} // namespace

const std::array<command, 7> commands{{
    {"whoami", whoami},
    {"list_devices", list_devices},
    {"enroll_agent", enroll_agent},
    {"agent_status", agent_status},
    {"start_ssh_session", start_ssh_session},
    // Keystroke calls reach the main thread in the order the page made them. Started one after another on one
    // strand, each runs until it queues for the session's slot lock, which grants in arrival order: so the
    // bytes reach the Agent in the order they were typed.
    {"send_terminal_input", send_terminal_input, command::start::in_order},
    {"end_session", end_session},
}};

const command* find_command(std::string_view name) {
    auto found =
        std::find_if(commands.begin(), commands.end(), [&](const command& c) { return c.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

bool handle_command(platform::invoke_call& call) {
    const command* which = find_command(call.name());
    if (!which)
        return false;
    // Every call but the ordered ones runs freely on the pool.
    auto executor =
        which->starts == command::start::in_order ? call.app().ordered_executor() : call.app().executor();
    asio::co_spawn(
        executor, [which, call = std::move(call)]() mutable { return run_command(*which, std::move(call)); },
        [](std::exception_ptr failure) {
            // run_command answers every call itself; what escapes it is already answered by the call's
            // destructor, which rejects a call left unanswered.
            (void)failure;
        });
    return true;
}

} // namespace velto
