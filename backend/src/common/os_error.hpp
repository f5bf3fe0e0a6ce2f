#pragma once

#include <string>

namespace velto {

// The text of an operating-system error number as the user reads it, "{} (os error {})": the C library's
// description of `errno_value`, then the number. Cannot fail; any thread.
std::string os_error_text(int errno_value);

} // namespace velto
