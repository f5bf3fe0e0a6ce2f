// libFuzzer entry point for the strict JSON reader.
//
// Each input is read three ways: as a whole document, and through the real decoders of two records: the
// Agent's reply (object or array form, with unknown keys skipped) and the Controller's device list (records
// holding optional strings and loose flags). Besides the sanitizers' own checks, it aborts when a property of
// the reader breaks: every fault carries a position, and whatever is read back is written out and read again
// to the same thing.

#include "agent_ipc/agent_ipc.hpp"
#include "common/json.hpp"
#include "controller_api/controller_api.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace velto;

void require(bool condition) {
    if (!condition)
        std::abort();
}

void require_positioned(const error& e) {
    require(e.message.find(" at line ") != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto v = json::parse(text)) {
        std::string once = json::to_string(*v);
        auto again = json::parse(once);
        require(again.has_value());
        require(*again == *v);
        require(json::to_string(*again) == once);
        (void)json::describe_unexpected(*v);
    } else {
        require_positioned(v.error());
    }

    if (auto r = agent_ipc::decode_response(text)) {
        auto again = agent_ipc::decode_response(agent_ipc::to_json(*r));
        require(again.has_value());
        require(*again == *r);
    } else {
        require_positioned(r.error());
    }

    if (auto rows = controller_api::read_devices_body(text)) {
        auto again = controller_api::read_devices_body(controller_api::to_json(*rows));
        require(again.has_value());
        require(*again == *rows);
    } else {
        require_positioned(rows.error());
    }
    return 0;
}
