#pragma once

// The question put to the user before the window closes over a live session.

#include "platform/shell.hpp"

#include <chrono>

namespace velto {

inline constexpr const char* CLOSE_QUESTION = "A session is still running. Close the window and end it?";

// How long the question waits to learn whether a session is live. Something holding the session slot that
// long (a keystroke write stuck on an Agent that stopped reading) means a session is there, and the user is
// asked.
inline constexpr std::chrono::milliseconds SESSION_CHECK_LIMIT{1000};

// Closing the window ends a live remote shell, so the user is asked first (CLOSE_QUESTION); with no session
// the window closes at once. Confirmed, the session ends silently, as the end_session command ends it, and
// then the window closes. Both hooks need AppState registered and run their work on the application's
// executor; their answers come from its threads. `check_limit` is SESSION_CHECK_LIMIT in the program.
platform::close_guard session_close_guard(std::chrono::milliseconds check_limit = SESSION_CHECK_LIMIT);

} // namespace velto
