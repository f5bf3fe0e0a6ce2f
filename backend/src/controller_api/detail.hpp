#pragma once

// Pieces shared by the files of this module only.

#include <string>
#include <string_view>

namespace velto::controller_api::detail {

// The built-in root certificates (PEM), embedded when the application is built.
std::string_view builtin_roots_pem();

// The one description of a response body that cannot be decoded, whatever the fault in it; the reader's own
// wording is never shown.
inline const std::string BODY_ERROR = "error decoding response body";

} // namespace velto::controller_api::detail
