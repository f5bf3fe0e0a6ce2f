#pragma once

// The character tables and percent-encoding that the URL parser (url.cpp) and the host parser (url_host.cpp)
// share; for the files of this module only.

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velto::controller_api::url_detail {

inline bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
inline bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(int c) {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

enum class encode_set { c0, fragment, query, special_query, path, userinfo };

inline bool in_set(unsigned char c, encode_set set) {
    if (c < 0x20 || c > 0x7E)
        return true;
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
    case encode_set::c0:
        return false;
    case encode_set::fragment:
        return any(" \"<>`");
    case encode_set::query:
        return any(" \"#<>");
    case encode_set::special_query:
        return any(" \"#<>'");
    case encode_set::path:
        return any(" \"#<>?`{}");
    case encode_set::userinfo:
        return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

inline void percent_encode(std::string& out, unsigned char c, encode_set set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

inline std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The end of the input, where a parser reads one code point at a time.
inline constexpr int END = -1;

// `s` cut at every `sep`: n separators give n + 1 parts, empty ones included.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// The host parser: an IPv6 address in brackets, an opaque host (for URLs of non-special schemes), or a domain
// (percent-decoded, checked for UTF-8, mapped to ASCII by UTS #46; a domain that ends in a number is an IPv4
// address). Fails, without detail, when the URL Standard says failure.
result<std::string> parse_host(std::string_view input, bool is_opaque);

} // namespace velto::controller_api::url_detail
