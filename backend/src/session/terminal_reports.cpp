#include "session/terminal_reports.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velto::session {

namespace {

constexpr unsigned char ESC = 0x1b;
constexpr unsigned char BEL = 0x07;

// A cursor over the input; every reader either consumes what it matched and returns true, or fails.
class reader {
  public:
    explicit reader(std::span<const unsigned char> bytes) : m_bytes(bytes) {}

    bool at_end() const { return m_position == m_bytes.size(); }
    std::size_t position() const { return m_position; }
    void rewind(std::size_t position) { m_position = position; }

    bool take(unsigned char expected) {
        if (at_end() || m_bytes[m_position] != expected)
            return false;
        ++m_position;
        return true;
    }

    // One or more decimal digits, as a number that stops growing past any value a terminal could report.
    std::optional<std::uint32_t> number() {
        std::size_t start = m_position;
        std::uint32_t value = 0;
        while (!at_end() && is_digit(m_bytes[m_position])) {
            if (value < 100000)
                value = value * 10 + (m_bytes[m_position] - '0');
            ++m_position;
        }
        if (m_position == start)
            return std::nullopt;
        return value;
    }

    // One or more of digits and ';'.
    bool parameters() {
        std::size_t start = m_position;
        while (!at_end() && (is_digit(m_bytes[m_position]) || m_bytes[m_position] == ';'))
            ++m_position;
        return m_position > start;
    }

    // Printable ASCII up to the string terminator ESC \ (or also BEL when `bell_ends`), the terminator
    // included.
    bool text_until_terminator(bool bell_ends) {
        while (!at_end()) {
            unsigned char c = m_bytes[m_position++];
            if (c == ESC)
                return take('\\');
            if (c == BEL)
                return bell_ends;
            if (c < 0x20 || c > 0x7e)
                return false;
        }
        return false;
    }

  private:
    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    std::span<const unsigned char> m_bytes;
    std::size_t m_position = 0;
};

// ESC [ row ; col R, after the "ESC [" (and the '?' of the extended form).
bool cursor_position(reader& in, bool extended) {
    auto row = in.number();
    if (!row || !in.take(';'))
        return false;
    auto column = in.number();
    if (!column || !in.take('R'))
        return false;
    // A keyboard sends modified F3 as ESC [ 1 ; modifier R with the modifier from 2 to 16; that form is the
    // user's, even when it might also have been a report of the cursor in the first row.
    return extended || !(*row == 1 && *column >= 2 && *column <= 16);
}

// One control sequence after "ESC [".
bool control_sequence_report(reader& in) {
    const std::size_t start = in.position();
    if (in.take('?')) {
        const std::size_t after_mark = in.position();
        if (cursor_position(in, true))
            return true;
        in.rewind(after_mark);
        if (!in.parameters())
            return false;
        return in.take('c') || (in.take('$') && in.take('y'));
    }
    if (in.take('>'))
        return in.parameters() && in.take('c');
    if (cursor_position(in, false))
        return true;
    in.rewind(start);
    if (in.number() && in.take('n'))
        return true;
    in.rewind(start);
    if (!in.parameters())
        return false;
    return in.take('t') || (in.take('$') && in.take('y'));
}

// One complete report at the reader's position.
bool report(reader& in) {
    if (!in.take(ESC))
        return false;
    if (in.take('['))
        return control_sequence_report(in);
    if (in.take('P'))
        return in.number() && in.take('$') && in.take('r') && in.text_until_terminator(false);
    if (in.take(']'))
        return in.number() && in.take(';') && in.text_until_terminator(true);
    return false;
}

} // namespace

bool is_only_terminal_reports(std::span<const unsigned char> bytes) {
    reader in(bytes);
    if (in.at_end())
        return false;
    while (!in.at_end()) {
        if (!report(in))
            return false;
    }
    return true;
}

} // namespace velto::session
