// The proxy environment of a Controller call: HTTPS_PROXY or ALL_PROXY (upper case before lower case), and
// NO_PROXY.

#include "controller_api/http_detail.hpp"

#include "common/utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace velto::controller_api::http_detail {

// A proxy variable's value as a proxy, or nothing when it is empty or not a proxy URL (then it is ignored, as
// an unusable proxy setting always has been). A value without a scheme means an HTTP proxy.
std::optional<proxy> read_proxy(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        auto value = utf8_env(name);
        if (!value || value->empty())
            continue;
        std::string text = value->find("://") == std::string::npos ? "http://" + *value : *value;
        auto parsed = parse_url(text);
        if (!parsed || !parsed->host || parsed->host->empty())
            continue;
        const auto& s = parsed->scheme;
        // A value that parses but names another scheme is skipped like an unparsable one, so the
        // lower-case variable still gets its turn.
        if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h")
            continue;
        return proxy{text, std::move(*parsed)};
    }
    return std::nullopt;
}

no_proxy_list no_proxy_list::from_env() {
    no_proxy_list list;
    // Only when NO_PROXY is unset is no_proxy read; a NO_PROXY that is set but empty still wins
    // and yields an empty list.
    auto raw = utf8_env("NO_PROXY");
    if (!raw)
        raw = utf8_env("no_proxy");
    if (!raw)
        return list;
    std::size_t start = 0;
    // The bound is "<=" so that text after the last comma, even an empty piece, is still visited;
    // empty entries are dropped after trimming.
    while (start <= raw->size()) {
        auto end = raw->find(',', start);
        if (end == std::string::npos)
            end = raw->size();
        std::string entry = raw->substr(start, end - start);
        auto first = entry.find_first_not_of(" \t\r\n");
        auto last = entry.find_last_not_of(" \t\r\n");
        entry = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
        // Only ASCII letters are lowered, so a multi-byte UTF-8 name keeps its bytes; add() then
        // compares the lowered entries exactly.
        std::transform(entry.begin(), entry.end(), entry.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
        if (!entry.empty())
            list.add(entry);
        start = end + 1;
    }
    return list;
}

bool no_proxy_list::contains(std::string_view host) const {
    if (m_everything)
        return true;
    // A bracketed IPv6 host is stripped to its bare form so that inet_pton can read it; an address
    // is then judged only against networks, never against domain entries.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (auto address = parse_address(host)) {
        for (const auto& net : m_networks)
            if (net.contains(*address))
                return true;
        return false;
    }
    for (const auto& d : m_domains) {
        if (d == host)
            return true;
        // With d = ".example.com", both "example.com" and "a.example.com" match; with d =
        // "example.com", "a.example.com" matches but "badexample.com" does not, because of the '.'
        // check.
        if (d.front() == '.') {
            if (host == std::string_view(d).substr(1) || host.ends_with(d))
                return true;
        } else if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

bool no_proxy_list::network::contains(const address& a) const {
    if (a.family != base.family)
        return false;
    // For prefix 20: full = 2, rest = 4, so two whole bytes must be equal and the third is
    // compared under mask 0xF0.
    int full = prefix / 8, rest = prefix % 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, base.bytes.begin()))
        return false;
    if (rest == 0)
        return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.bytes[static_cast<std::size_t>(full)] & mask) ==
           (base.bytes[static_cast<std::size_t>(full)] & mask);
}

std::optional<no_proxy_list::address> no_proxy_list::parse_address(std::string_view text) {
    std::string s(text);
    address a{};
    // An IPv4 address fills only the first 4 of the 16 bytes; the rest stay zero, and family keeps
    // it apart from an IPv6 address.
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

void no_proxy_list::add(const std::string& entry) {
    if (entry == "*") {
        m_everything = true;
        return;
    }
    auto slash = entry.find('/');
    if (slash != std::string::npos) {
        auto base = parse_address(std::string_view(entry).substr(0, slash));
        auto bits = entry.substr(slash + 1);
        if (base && !bits.empty() && bits.size() <= 3 &&
            std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            int prefix = std::stoi(bits);
            if (prefix <= (base->family == AF_INET ? 32 : 128)) {
                m_networks.push_back({*base, prefix});
                return;
            }
        }
    } else if (auto a = parse_address(entry)) {
        // A bare address becomes a network of full length, so only that exact address matches.
        m_networks.push_back({*a, a->family == AF_INET ? 32 : 128});
        return;
    } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
        if (auto a6 = parse_address(std::string_view(entry).substr(1, entry.size() - 2))) {
            m_networks.push_back({*a6, 128});
            return;
        }
    }
    m_domains.push_back(entry);
}

} // namespace velto::controller_api::http_detail
