/*
 * Turns an AgentRequest into the single JSON line the Agent reads, turns the Agent's reply line
 * into a Response, and writes a Response back out as JSON for the page. encode_request always
 * writes "cmd" first. It then writes each optional string only when it is set, and each flag only
 * when it is true, so an absent value and false never appear on the wire. decode_response lists
 * the five reply keys with only "ok" required, lets the shared JSON reader match keys to indices,
 * stores each value into a local Response, and puts a prefix on any fault. to_json always writes
 * all five keys.
 */
#include "agent_ipc/agent_ipc.hpp"

#include "common/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The wire form of requests and replies, kept apart from the socket code so that the reply reader can be
// fuzzed on its own.

namespace velto::agent_ipc {

namespace {

// An unset value is left out entirely rather than written as null. The leading comma is correct
// because "cmd" is always written before any of these fields.
void append_string_field(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (!value)
        return;
    out += ',';
    json::write_string(out, key);
    out += ':';
    json::write_string(out, *value);
}

} // namespace

std::string encode_request(const AgentRequest& request) {
    std::string out;
    out.reserve(128);
    out += "{\"cmd\":";
    json::write_string(out, request.cmd);
    append_string_field(out, "sessionJwt", request.sessionJwt);
    append_string_field(out, "identityId", request.identityId);
    append_string_field(out, "deviceLabel", request.deviceLabel);
    append_string_field(out, "deviceId", request.deviceId);
    append_string_field(out, "targetUsername", request.targetUsername);
    if (request.mfa)
        out += ",\"mfa\":true";
    if (request.sourceHealthy)
        out += ",\"sourceHealthy\":true";
    out += "}\n";
    return out;
}

result<Response> decode_response(std::string_view line) {
    // The order here must match the case indices in read_field (0 ok, 1 error, 2 enrolled, 3
    // userAgentId, 4 gatewayAddress). Fields other than "ok" keep the Response defaults when they
    // are absent.
    static constexpr json::field fields[] = {
        {"ok", json::presence::required}, {"error"}, {"enrolled"}, {"userAgentId"}, {"gatewayAddress"},
    };
    const std::function<result<Response>(json::reader&)> read = [](json::reader& reader) -> result<Response> {
        Response response;
        auto read_field = [&response](json::reader& r, std::size_t index) -> result<void> {
            switch (index) {
            case 0:
                return json::store(response.ok, r.read_bool());
            case 1:
                return json::store(response.error, r.read_string());
            case 2:
                return json::store(response.enrolled, r.read_bool());
            case 3:
                return json::store(response.userAgentId, r.read_string());
            // Index 4, gatewayAddress, the last of the five fields.
            default:
                return json::store(response.gatewayAddress, r.read_string());
            }
        };
        if (auto decoded = reader.read_record("struct Response", fields, read_field); !decoded)
            return std::move(decoded).error();
        return response;
    };
    auto decoded = json::read_document<Response>(line, read);
    if (!decoded)
        return make_error("malformed response from agent: " + decoded.error().message);
    return decoded;
}

// Unlike encode_request, this writes every key even when it holds its default. A default Response
// gives {"ok":false,"error":"","enrolled":false,"userAgentId":"","gatewayAddress":""}.
std::string to_json(const Response& response) {
    std::string out = "{\"ok\":";
    out += response.ok ? "true" : "false";
    out += ",\"error\":";
    json::write_string(out, response.error);
    out += ",\"enrolled\":";
    out += response.enrolled ? "true" : "false";
    out += ",\"userAgentId\":";
    json::write_string(out, response.userAgentId);
    out += ",\"gatewayAddress\":";
    json::write_string(out, response.gatewayAddress);
    out += '}';
    return out;
}

} // namespace velto::agent_ipc
