#pragma once

// The three records the program reads, decoded by the modules' own decoders (the Agent's reply, the
// Controller's identity and device list), so that the reader's tests exercise the real field tables. Faults
// are compared as the reader words them.

#include "agent_ipc/agent_ipc.hpp"
#include "controller_api/controller_api.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velto::json_test {

using response = agent_ipc::Response;

// The reader's text of a fault in the Agent's reply: the decoder puts it behind one fixed prefix, which is
// checked here and taken off.
inline result<response> decode_response(std::string_view line) {
    static constexpr std::string_view prefix = "malformed response from agent: ";
    auto decoded = agent_ipc::decode_response(line);
    if (decoded)
        return decoded;
    const std::string& message = decoded.error().message;
    if (message.rfind(prefix, 0) != 0)
        return make_error("(the reply's fault lacks its prefix) " + message);
    return make_error(message.substr(prefix.size()));
}

inline std::string encode_response(const response& r) {
    return agent_ipc::to_json(r);
}

inline result<controller_api::Whoami> decode_whoami(std::string_view body) {
    return controller_api::read_whoami_body(body);
}

inline result<std::vector<controller_api::Device>> decode_devices(std::string_view body) {
    return controller_api::read_devices_body(body);
}

} // namespace velto::json_test
