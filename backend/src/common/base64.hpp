#pragma once

// Standard Base64 (RFC 4648: A-Z, a-z, 0-9, "+", "/", "=" padding, no line breaks) for terminal bytes on the
// page bridge. Encoding always pads; decoding is strict and says where the input went wrong.

#include "common/result.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velto {

// Bytes that are overwritten with zeros before their memory is released (and on wipe()), in a way the
// compiler cannot drop. Keystrokes may hold passwords; nothing of them should linger in freed memory.
// Move-only.
class wiped_bytes {
  public:
    wiped_bytes() = default;
    // `size` zero bytes.
    explicit wiped_bytes(std::size_t size);
    wiped_bytes(wiped_bytes&& other) noexcept;
    wiped_bytes& operator=(wiped_bytes&& other) noexcept;
    wiped_bytes(const wiped_bytes&) = delete;
    wiped_bytes& operator=(const wiped_bytes&) = delete;
    ~wiped_bytes();

    unsigned char* data() { return m_data.get(); }
    const unsigned char* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::span<unsigned char> bytes() { return {m_data.get(), m_size}; }
    std::span<const unsigned char> bytes() const { return {m_data.get(), m_size}; }

    // Overwrites every byte with zero now; the size stays.
    void wipe();

  private:
    std::unique_ptr<unsigned char[]> m_data;
    std::size_t m_size = 0;
};

// The padded standard Base64 of `bytes`: exactly 4 * ceil(n / 3) characters.
std::string base64_encode(std::span<const unsigned char> bytes);

// Decodes standard Base64 strictly: canonical padding only, the unused bits of the last symbol must be zero,
// and any other character (white space, "-", "_", a line feed) is refused. The failure texts name the fault:
// "Invalid symbol {}, offset {}." (byte value in decimal, then its position), "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." and "Invalid padding". For an input with several faults, the first in
// this order is reported: a bad final byte when the length leaves one symbol over, then bad symbols front to
// back, then the last group's length, padding and unused bits.
result<wiped_bytes> base64_decode(std::string_view text);

} // namespace velto
