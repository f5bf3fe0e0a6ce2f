#pragma once

// Overwriting text that held a secret (a token, keystrokes) before its memory is reused.

#include <string>

#include <string.h> // explicit_bzero

namespace velto {

// Overwrites every byte `text` can hold, its spare capacity and a short string's in-place buffer included,
// with zeros, and leaves it empty. The zeros are written even when the string is never read again. Any
// thread.
inline void wipe_string(std::string& text) noexcept {
    // Growing to the capacity never reallocates, and makes the spare bytes (where an earlier, longer content
    // or a moved-away short string's characters may remain) part of the string, so they can be overwritten
    // lawfully.
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

} // namespace velto
