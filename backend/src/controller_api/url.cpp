// Where the Controller is (base URL and joining), and URL parsing by the WHATWG URL Standard. The request URL
// and every redirect target go through it, so the URL that curl is given and the URL shown in a failure text
// are the same normalised text that a browser would produce. curl's own URL parser follows RFC 3986 and
// differs on details that matter here ("host:8080/x" is a URL with the scheme "host", backslashes are slashes
// in http URLs, IPv6 is compressed, IPv4 may be written in hex), so the state machine is written out. Domain
// names with non-ASCII labels go through libidn2 (UTS #46, non-transitional).

#include "controller_api/controller_api.hpp"
#include "controller_api/detail.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace velto::controller_api {

namespace detail {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

} // namespace detail

namespace {

using detail::valid_utf8;

constexpr int END = -1;

struct url_record {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool opaque = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

enum class encode_set { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, encode_set set) {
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

void percent_encode(std::string& out, unsigned char c, encode_set set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

std::string percent_decode(std::string_view s) {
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

bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------------------------------------

// The value of one dotted part, or nothing. Values beyond 2^32 are clamped: they fail later either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty())
        return 0;
    std::uint64_t value = 0;
    for (char ch : input) {
        int digit;
        if (radix == 16 && is_hex(ch))
            digit = hex_value(ch);
        else if (radix == 10 && is_digit(ch))
            digit = ch - '0';
        else if (radix == 8 && ch >= '0' && ch <= '7')
            digit = ch - '0';
        else
            return std::nullopt;
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) +
                                            static_cast<std::uint64_t>(digit),
                                        std::uint64_t{1} << 40);
    }
    return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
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

bool ends_in_a_number(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

result<std::string> parse_ipv4(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return make_error("ipv4");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return make_error("ipv4");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return make_error("ipv4");
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return make_error("ipv4");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4 >> shift) & 0xFF);
        if (shift)
            out += '.';
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------------------------------------------

result<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : END;
    };
    auto fail = [] { return make_error("ipv6"); };

    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail();
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != END) {
        if (piece == 8)
            return fail();
        if (at(p) == ':') {
            if (compress)
                return fail();
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return fail();
            p -= length;
            if (piece > 6)
                return fail();
            int numbers_seen = 0;
            while (at(p) != END) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail();
                }
                if (!is_digit(at(p)))
                    return fail();
                while (is_digit(at(p))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return fail();
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return fail();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return fail();
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == END)
                return fail();
        } else if (at(p) != END) {
            return fail();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> run_start;
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (run_start == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = address[i];
        do {
            hex.insert(hex.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        out += hex;
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// ---- Hosts
// --------------------------------------------------------------------------------------------------

result<std::string> domain_to_ascii(const std::string& domain) {
    std::string out;
    for (auto label : split(domain, '.')) {
        bool ascii = std::all_of(label.begin(), label.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        bool ace = label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                   label[3] == '-';
        std::string converted;
        if (ascii && !ace) {
            for (char c : label)
                converted += lower(c);
        } else {
            std::string input(label);
            char* result = nullptr;
            int rc = idn2_to_ascii_8z(input.c_str(), &result, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
            if (rc != IDN2_OK) {
                idn2_free(result);
                return make_error("idna");
            }
            converted = result;
            idn2_free(result);
            for (auto& c : converted)
                c = lower(c);
        }
        out += converted;
        out += '.';
    }
    out.pop_back();
    if (out.empty())
        return make_error("empty host");
    if (std::any_of(out.begin(), out.end(),
                    [](char c) { return forbidden_domain_code_point(static_cast<unsigned char>(c)); }))
        return make_error("forbidden domain code point");
    return out;
}

result<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return make_error("ipv6");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) {
        std::string out;
        for (char c : input) {
            if (forbidden_host_code_point(static_cast<unsigned char>(c)))
                return make_error("forbidden host code point");
            percent_encode(out, static_cast<unsigned char>(c), encode_set::c0);
        }
        return out;
    }
    std::string domain = percent_decode(input);
    if (!valid_utf8(domain))
        return make_error("invalid utf-8");
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return ascii;
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// ---- The state machine
// ----------------------------------------------------------------------------------------

enum class state {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
    return windows_drive_letter(s) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2)))
        return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
bool double_dot(std::string_view s) {
    std::string l;
    for (char c : s)
        l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(url_record& url) {
    if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty())
        url.path.pop_back();
}

url_record to_record(const parsed_url& url) {
    url_record r;
    r.scheme = url.scheme;
    r.username = url.username;
    r.password = url.password;
    r.host = url.host;
    r.port = url.port;
    r.query = url.query;
    r.fragment = url.fragment;
    if (!url.host && (url.path.empty() || url.path.front() != '/')) {
        r.opaque = true;
        r.opaque_path = url.path;
    } else if (!url.path.empty()) {
        auto segments = split(std::string_view(url.path).substr(1), '/');
        r.path.assign(segments.begin(), segments.end());
    }
    return r;
}

parsed_url from_record(url_record r) {
    parsed_url url;
    url.scheme = std::move(r.scheme);
    url.username = std::move(r.username);
    url.password = std::move(r.password);
    url.host = std::move(r.host);
    url.port = r.port;
    if (r.opaque) {
        url.path = std::move(r.opaque_path);
    } else {
        for (auto& segment : r.path) {
            url.path += '/';
            url.path += segment;
        }
    }
    url.query = std::move(r.query);
    url.fragment = std::move(r.fragment);
    return url;
}

result<parsed_url> basic_parse(std::string_view raw, const parsed_url* base_url) {
    auto failure = [] { return make_error("invalid URL"); };
    if (!valid_utf8(raw))
        return failure();

    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    std::optional<url_record> base;
    if (base_url)
        base = to_record(*base_url);

    url_record url;
    state st = state::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : END;
    };
    auto remaining_starts = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };
    auto rest = [&](std::ptrdiff_t p) {
        return std::string_view(input).substr(static_cast<std::size_t>(std::min(p, n)));
    };
    auto special = [&] { return special_scheme(url.scheme); };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (st) {
        case state::scheme_start:
            if (is_alpha(c)) {
                buffer += lower(static_cast<char>(c));
                st = state::scheme;
            } else {
                st = state::no_scheme;
                --p;
            }
            break;
        case state::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    st = state::file;
                } else if (special() && base && base->scheme == url.scheme) {
                    st = state::special_relative_or_authority;
                } else if (special()) {
                    st = state::special_authority_slashes;
                } else if (remaining_starts(p, '/')) {
                    st = state::path_or_authority;
                    ++p;
                } else {
                    url.opaque = true;
                    st = state::opaque_path;
                }
            } else {
                buffer.clear();
                st = state::no_scheme;
                p = -1;
            }
            break;
        case state::no_scheme:
            if (!base || (base->opaque && c != '#'))
                return failure();
            if (base->opaque && c == '#') {
                url.scheme = base->scheme;
                url.opaque = true;
                url.opaque_path = base->opaque_path;
                url.query = base->query;
                url.fragment = "";
                st = state::fragment;
            } else if (base->scheme != "file") {
                st = state::relative;
                --p;
            } else {
                st = state::file;
                --p;
            }
            break;
        case state::special_relative_or_authority:
            if (c == '/' && remaining_starts(p, '/')) {
                st = state::special_authority_ignore_slashes;
                ++p;
            } else {
                st = state::relative;
                --p;
            }
            break;
        case state::path_or_authority:
            if (c == '/') {
                st = state::authority;
            } else {
                st = state::path;
                --p;
            }
            break;
        case state::relative:
            url.scheme = base->scheme;
            if (c == '/' || (special() && c == '\\')) {
                st = state::relative_slash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    st = state::query;
                } else if (c == '#') {
                    url.fragment = "";
                    st = state::fragment;
                } else if (c != END) {
                    url.query.reset();
                    shorten_path(url);
                    st = state::path;
                    --p;
                }
            }
            break;
        case state::relative_slash:
            if (special() && (c == '/' || c == '\\')) {
                st = state::special_authority_ignore_slashes;
            } else if (c == '/') {
                st = state::authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                st = state::path;
                --p;
            }
            break;
        case state::special_authority_slashes:
            if (c == '/' && remaining_starts(p, '/')) {
                st = state::special_authority_ignore_slashes;
                ++p;
            } else {
                st = state::special_authority_ignore_slashes;
                --p;
            }
            break;
        case state::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                st = state::authority;
                --p;
            }
            break;
        case state::authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode(password_token_seen ? url.password : url.username,
                                   static_cast<unsigned char>(b), encode_set::userinfo);
                }
                buffer.clear();
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return failure();
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                st = state::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case state::host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return failure();
                auto host = parse_host(buffer, !special());
                if (!host)
                    return failure();
                url.host = std::move(*host);
                buffer.clear();
                st = state::port;
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --p;
                if (special() && buffer.empty())
                    return failure();
                auto host = parse_host(buffer, !special());
                if (!host)
                    return failure();
                url.host = std::move(*host);
                buffer.clear();
                st = state::path_start;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        case state::port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint64_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint64_t>(d - '0');
                        if (port > 65535)
                            return failure();
                    }
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                st = state::path_start;
                --p;
            } else {
                return failure();
            }
            break;
        case state::file:
            url.scheme = "file";
            url.host = "";
            if (c == '/' || c == '\\') {
                st = state::file_slash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    st = state::query;
                } else if (c == '#') {
                    url.fragment = "";
                    st = state::fragment;
                } else if (c != END) {
                    url.query.reset();
                    if (!starts_with_windows_drive_letter(rest(p)))
                        shorten_path(url);
                    else
                        url.path.clear();
                    st = state::path;
                    --p;
                }
            } else {
                st = state::path;
                --p;
            }
            break;
        case state::file_slash:
            if (c == '/' || c == '\\') {
                st = state::file_host;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                        normalized_windows_drive_letter(base->path[0]))
                        url.path.push_back(base->path[0]);
                }
                st = state::path;
                --p;
            }
            break;
        case state::file_host:
            if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (windows_drive_letter(buffer)) {
                    st = state::path;
                } else if (buffer.empty()) {
                    url.host = "";
                    st = state::path_start;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return failure();
                    url.host = *host == "localhost" ? "" : std::move(*host);
                    buffer.clear();
                    st = state::path_start;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case state::path_start:
            if (special()) {
                st = state::path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (c == '?') {
                url.query = "";
                st = state::query;
            } else if (c == '#') {
                url.fragment = "";
                st = state::fragment;
            } else if (c != END) {
                st = state::path;
                if (c != '/')
                    --p;
            }
            break;
        case state::path:
            if (c == END || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                bool slash = c == '/' || (special() && c == '\\');
                if (double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.path.emplace_back();
                } else if (single_dot(buffer) && !slash) {
                    url.path.emplace_back();
                } else if (!single_dot(buffer)) {
                    if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    st = state::query;
                }
                if (c == '#') {
                    url.fragment = "";
                    st = state::fragment;
                }
            } else {
                percent_encode(buffer, static_cast<unsigned char>(c), encode_set::path);
            }
            break;
        case state::opaque_path:
            if (c == '?') {
                url.query = "";
                st = state::query;
            } else if (c == '#') {
                url.fragment = "";
                st = state::fragment;
            } else if (c != END) {
                percent_encode(url.opaque_path, static_cast<unsigned char>(c), encode_set::c0);
            }
            break;
        case state::query:
            if (c == '#' || c == END) {
                auto set = special() ? encode_set::special_query : encode_set::query;
                for (char b : buffer)
                    percent_encode(*url.query, static_cast<unsigned char>(b), set);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    st = state::fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case state::fragment:
            if (c != END)
                percent_encode(*url.fragment, static_cast<unsigned char>(c), encode_set::fragment);
            break;
        }
        if (p >= n)
            break;
    }
    return from_record(std::move(url));
}

} // namespace

bool parsed_url::is_special() const {
    return special_scheme(scheme);
}

std::optional<std::uint16_t> parsed_url::port_or_default() const {
    if (port)
        return port;
    return default_port(scheme);
}

std::string parsed_url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port)
            out += ":" + std::to_string(*port);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without a host, a path starting with an empty segment would read back as an authority.
        out += "/.";
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

result<parsed_url> parse_url(std::string_view input, const parsed_url* base) {
    return basic_parse(input, base);
}

// ---- Where the Controller is
// -----------------------------------------------------------------------------------

std::string controller_base_url() {
    const char* value = std::getenv("VELTO_CONTROLLER_URL");
    if (value && *value && detail::valid_utf8(value))
        return value;
    return std::string(DEFAULT_CONTROLLER_URL);
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string url;
    url.reserve(base.size() + 1 + path.size());
    url.append(base).append("/").append(path);
    return url;
}

} // namespace velto::controller_api
