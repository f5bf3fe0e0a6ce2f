// libFuzzer entry point for the strict JSON reader.
//
// Each input is read three ways: as a whole document, as an Agent reply record (object or array form, with
// unknown keys skipped), and as a list of records holding optional strings and loose flags. Besides the
// sanitizers' own checks, it aborts when a property of the reader breaks: every fault carries a position, and
// whatever is read back is written out and read again to the same thing.

#include "common/json.hpp"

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

struct reply {
    bool ok = false;
    std::string error;
    bool enrolled = false;
    std::string user_agent_id;
    std::string gateway_address;
};

result<reply> decode_reply(std::string_view text) {
    static constexpr std::array<json::field, 5> fields{{
        {"ok", json::presence::required},
        {"error"},
        {"enrolled"},
        {"userAgentId"},
        {"gatewayAddress"},
    }};
    return json::from_slice<reply>(text, [](json::reader& r) -> result<reply> {
        reply out;
        auto read =
            r.read_record("struct Response", fields, [&](json::reader& r, std::size_t i) -> result<void> {
                switch (i) {
                case 0:
                    return json::store(out.ok, r.read_bool());
                case 1:
                    return json::store(out.error, r.read_string());
                case 2:
                    return json::store(out.enrolled, r.read_bool());
                case 3:
                    return json::store(out.user_agent_id, r.read_string());
                default:
                    return json::store(out.gateway_address, r.read_string());
                }
            });
        if (!read)
            return std::move(read).error();
        return out;
    });
}

std::string encode_reply(const reply& r) {
    std::string out;
    json::writer(out)
        .begin_object()
        .key("ok")
        .boolean(r.ok)
        .key("error")
        .string(r.error)
        .key("enrolled")
        .boolean(r.enrolled)
        .key("userAgentId")
        .string(r.user_agent_id)
        .key("gatewayAddress")
        .string(r.gateway_address)
        .end_object();
    return out;
}

struct row {
    std::optional<std::string> label;
    bool flag = false;
};

result<std::vector<row>> decode_rows(std::string_view text) {
    static constexpr std::array<json::field, 2> fields{{{"label"}, {"flag"}}};
    return json::from_slice<std::vector<row>>(text, [](json::reader& r) -> result<std::vector<row>> {
        std::vector<row> rows;
        auto read = r.read_array([&](json::reader& r) -> result<void> {
            row one;
            auto e = r.read_record("struct Row", fields, [&](json::reader& r, std::size_t i) -> result<void> {
                if (i == 0)
                    return json::store(one.label, r.read_optional_string());
                auto v = r.read_value();
                if (!v)
                    return std::move(v).error();
                if (v->is_bool())
                    one.flag = v->as_bool();
                else if (auto n = v->as_i64())
                    one.flag = *n != 0;
                else if (!v->is_null())
                    return r.custom(json::invalid_type_text(*v, "a flag"));
                return {};
            });
            if (!e)
                return e;
            rows.push_back(std::move(one));
            return {};
        });
        if (!read)
            return std::move(read).error();
        return rows;
    });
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

    if (auto r = decode_reply(text)) {
        auto again = decode_reply(encode_reply(*r));
        require(again.has_value());
        require(again->ok == r->ok && again->error == r->error && again->enrolled == r->enrolled &&
                again->user_agent_id == r->user_agent_id && again->gateway_address == r->gateway_address);
    } else {
        require_positioned(r.error());
    }

    if (auto rows = decode_rows(text); !rows)
        require_positioned(rows.error());
    return 0;
}
