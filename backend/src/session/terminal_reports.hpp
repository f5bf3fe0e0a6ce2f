#pragma once

// Telling the terminal's own answers apart from what the user types. The page's terminal answers a remote
// program's queries (device attributes, cursor position, mode and setting reports, colours, window size)
// through the same input path as keys; those answers are not the user doing something, and counting them as
// activity would let any program that prints a query now and then keep an unattended session open for ever.

#include <span>

namespace velto::session {

// Whether `bytes` (the decoded input of one send_terminal_input call) consists of one or more complete
// terminal reports and nothing else. Recognised, all 7-bit, parameters of digits and ';' only:
//   ESC [ ? params c, ESC [ > params c           device attributes
//   ESC [ row ; col R, ESC [ ? row ; col R        cursor position; ESC [ 1 ; 2..16 R is not one, as that is
//                                                  exactly what a keyboard sends for a modified F3
//   ESC [ digits n                                device status
//   ESC [ ? params $ y, ESC [ params $ y          mode report
//   ESC P digits $ r text ESC \                   setting report, text printable ASCII
//   ESC ] digits ; text (BEL or ESC \)            operating-system command answer, text printable ASCII
//   ESC [ params t                                window report
// Anything else makes the whole input the user's: empty input, plain text, a key's escape sequence, focus,
// mouse and paste sequences, a truncated report, an 8-bit C1 introducer. Pure; cannot fail. Any thread.
bool is_only_terminal_reports(std::span<const unsigned char> bytes);

} // namespace velto::session
