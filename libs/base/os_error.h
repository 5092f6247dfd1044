// The text of an operating-system error as every message of the system shows it: the system's
// description of the error number followed by " (os error N)".
//
//   if (::fsync(fd) != 0) return std::unexpected("cannot write " + name + ": " +
//   os_error_text(errno));
//   // "cannot write /tmp/a: No space left on device (os error 28)"
#pragma once

#include <string>

namespace kesu::base {

[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace kesu::base
