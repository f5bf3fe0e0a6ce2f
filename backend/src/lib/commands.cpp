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

// Each command decodes its arguments in table order, stopping at the first that is missing or mistyped, then
// does its work. The outcome is the result as JSON text, or the failure text for the page.
awaitable<result<std::string>> whoami(const command_args& args) {
    auto jwt = args.string("sessionJwt");
    if (!jwt)
        co_return std::move(jwt).error();
    auto who = co_await controller_api::whoami(std::move(jwt).value());
    if (!who)
        co_return std::move(who).error();
    co_return controller_api::to_json(*who);
}

awaitable<result<std::string>> list_devices(const command_args& args) {
    auto jwt = args.string("sessionJwt");
    if (!jwt)
        co_return std::move(jwt).error();
    auto devices = co_await controller_api::list_devices(std::move(jwt).value());
    if (!devices)
        co_return std::move(devices).error();
    co_return controller_api::to_json(*devices);
}

awaitable<result<std::string>> enroll_agent(const command_args& args) {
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

awaitable<result<std::string>> agent_status(const command_args&) {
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
    auto started = co_await session::start_ssh_session(app, state.session_manager, std::move(jwt).value(),
                                                       std::move(device).value(), std::move(user).value(), *mfa,
                                                       *healthy);
    if (!started)
        co_return std::move(started).error();
    co_return std::string("null");
}

awaitable<result<std::string>> send_terminal_input(const platform::app_handle& app, const command_args& args) {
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

awaitable<result<std::string>> dispatch(const platform::app_handle& app, const std::string& name,
                                        const command_args& args) {
    if (name == "whoami")
        co_return co_await whoami(args);
    if (name == "list_devices")
        co_return co_await list_devices(args);
    if (name == "enroll_agent")
        co_return co_await enroll_agent(args);
    if (name == "agent_status")
        co_return co_await agent_status(args);
    if (name == "start_ssh_session")
        co_return co_await start_ssh_session(app, args);
    if (name == "send_terminal_input")
        co_return co_await send_terminal_input(app, args);
    co_return co_await end_session(app, args);
}

awaitable<void> run_command(platform::invoke_call call) {
    try {
        command_args args(call.name(), call.args_json());
        auto outcome = co_await dispatch(call.app(), call.name(), args);
        if (outcome)
            call.resolve(std::move(outcome).value());
        else
            call.reject(std::move(outcome).error().message);
    } catch (const std::exception& e) {
        call.reject(std::string("internal error: ") + e.what());
    }
}

} // namespace

bool handle_command(platform::invoke_call& call) {
    if (std::find(command_names.begin(), command_names.end(), call.name()) == command_names.end())
        return false;
    // Keystroke calls reach this thread in the order the page made them. Started one after another on one
    // strand, each runs until it queues for the session's slot lock, which grants in arrival order: so the
    // bytes reach the Agent in the order they were typed. Every other call runs freely on the pool.
    auto executor = call.name() == "send_terminal_input" ? call.app().ordered_executor() : call.app().executor();
    asio::co_spawn(
        executor, [call = std::move(call)]() mutable { return run_command(std::move(call)); },
        [](std::exception_ptr failure) {
            // run_command answers every call itself; what escapes it is already answered by the call's
            // destructor, which rejects a call left unanswered.
            (void)failure;
        });
    return true;
}

} // namespace velto
