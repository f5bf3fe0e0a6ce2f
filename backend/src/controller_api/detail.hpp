#pragma once

// Pieces shared by the files of this module only.

#include <string_view>

namespace velto::controller_api::detail {

// The built-in root certificates (PEM), embedded when the application is built.
std::string_view builtin_roots_pem();

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text);

} // namespace velto::controller_api::detail
