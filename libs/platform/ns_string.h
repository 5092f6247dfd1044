// Texts as the system's user interface takes them: the one conversion every alert, menu and
// window title passes through, so that the programs' texts and what the user sees agree.
//
//   alert.title = kesu::platform::ns_string(title);   // "" when title holds a NUL byte
//
// The system builds its strings from NUL-terminated UTF-8: a text holding a NUL byte would be
// cut short there, and one that is not UTF-8 makes no string at all. Both become the empty text.
#pragma once

#include <string>
#include <string_view>

namespace kesu::platform {

[[nodiscard]] std::string ns_string(std::string_view text);

}  // namespace kesu::platform
