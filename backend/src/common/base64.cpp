#include "common/base64.hpp"

#include <array>
#include <cstring>
#include <string.h> // explicit_bzero
#include <utility>

namespace velto {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char pad = '=';
constexpr unsigned char invalid = 0xFF;

constexpr std::array<unsigned char, 256> make_decode_table() {
    std::array<unsigned char, 256> table{};
    for (auto& entry : table)
        entry = invalid;
    for (unsigned char value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(alphabet[value])] = value;
    return table;
}

constexpr auto decode_table = make_decode_table();

error invalid_symbol(unsigned char byte, std::size_t offset) {
    return make_error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

error invalid_last_symbol(unsigned char byte, std::size_t offset) {
    return make_error("Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
                      ".");
}

// The shape of a valid input: the complete quads before the last group, and the symbols of that last group.
struct layout {
    std::size_t quads_length = 0;
    std::size_t tail_symbols = 0;
};

// Finds the first fault in the order base64_decode reports them: a bad final byte when the length leaves one
// symbol over, then bad symbols front to back, then the last group's length, padding and unused bits.
result<layout> check(const unsigned char* in, std::size_t length) {
    const std::size_t remainder = length % 4;
    // A trailing line feed or space is the commonest fault; name it rather than the length.
    if (remainder == 1 && in[length - 1] != pad && decode_table[in[length - 1]] == invalid)
        return invalid_symbol(in[length - 1], length - 1);

    // The last group, complete or not, is left for the tail because only it may hold padding.
    std::size_t quads_length = length - remainder;
    if (remainder == 0)
        quads_length = quads_length >= 4 ? quads_length - 4 : 0;

    for (std::size_t i = 0; i < quads_length; ++i)
        if (decode_table[in[i]] == invalid)
            return invalid_symbol(in[i], i);

    std::size_t symbols = 0;
    std::size_t paddings = 0;
    std::size_t first_padding = 0;
    unsigned char last_symbol = 0;
    std::array<unsigned char, 4> values{};
    for (std::size_t i = 0; quads_length + i < length; ++i) {
        const unsigned char byte = in[quads_length + i];
        if (byte == pad) {
            if (i < 2)
                return invalid_symbol(byte, quads_length + i);
            if (paddings == 0)
                first_padding = i;
            ++paddings;
            continue;
        }
        if (paddings > 0)
            return invalid_symbol(pad, quads_length + first_padding);
        last_symbol = byte;
        if (decode_table[byte] == invalid)
            return invalid_symbol(byte, quads_length + i);
        values[symbols++] = decode_table[byte];
    }

    if (length > 0 && symbols < 2)
        return make_error("Invalid input length: " + std::to_string(quads_length + symbols));
    if ((paddings + symbols) % 4 != 0)
        return make_error("Invalid padding");
    const bool unused_bits_set =
        (symbols == 2 && (values[1] & 0x0F) != 0) || (symbols == 3 && (values[2] & 0x03) != 0);
    if (unused_bits_set)
        return invalid_last_symbol(last_symbol, quads_length + symbols - 1);
    return layout{quads_length, symbols};
}

} // namespace

wiped_bytes::wiped_bytes(std::size_t size)
    : m_data(size ? new unsigned char[size]() : nullptr), m_size(size) {}

wiped_bytes::wiped_bytes(wiped_bytes&& other) noexcept
    : m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)) {}

wiped_bytes& wiped_bytes::operator=(wiped_bytes&& other) noexcept {
    if (this != &other) {
        wipe();
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

wiped_bytes::~wiped_bytes() {
    wipe();
}

void wiped_bytes::wipe() {
    if (m_data)
        explicit_bzero(m_data.get(), m_size);
}

std::string base64_encode(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned value = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[(value >> 18) & 0x3F];
        out += alphabet[(value >> 12) & 0x3F];
        out += alphabet[(value >> 6) & 0x3F];
        out += alphabet[value & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned value = unsigned(bytes[i]) << 16;
        out += alphabet[(value >> 18) & 0x3F];
        out += alphabet[(value >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const unsigned value = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
        out += alphabet[(value >> 18) & 0x3F];
        out += alphabet[(value >> 12) & 0x3F];
        out += alphabet[(value >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

result<wiped_bytes> base64_decode(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto checked = check(in, text.size());
    if (!checked)
        return std::move(checked).error();
    const layout shape = *checked;

    // The input is known to be valid here, so the buffer gets its exact size and is never reallocated (a
    // reallocation would leave a copy of the bytes behind).
    wiped_bytes out(shape.quads_length / 4 * 3 + shape.tail_symbols * 6 / 8);
    unsigned char* o = out.data();
    auto value_at = [&](std::size_t i) { return static_cast<unsigned>(decode_table[in[i]]); };
    for (std::size_t i = 0; i < shape.quads_length; i += 4) {
        const unsigned value =
            (value_at(i) << 18) | (value_at(i + 1) << 12) | (value_at(i + 2) << 6) | value_at(i + 3);
        *o++ = static_cast<unsigned char>(value >> 16);
        *o++ = static_cast<unsigned char>(value >> 8);
        *o++ = static_cast<unsigned char>(value);
    }
    unsigned tail = 0;
    for (std::size_t k = 0; k < shape.tail_symbols; ++k)
        tail |= value_at(shape.quads_length + k) << (18 - 6 * k);
    for (std::size_t k = 0; k < shape.tail_symbols * 6 / 8; ++k)
        *o++ = static_cast<unsigned char>(tail >> (16 - 8 * k));
    explicit_bzero(&tail, sizeof tail);
    return out;
}

} // namespace velto
