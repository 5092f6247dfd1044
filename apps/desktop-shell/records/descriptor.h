// A whole-buffer write flushed to disk, for the two writers of this library that create their
// temporary file themselves (the plugin choice and the speech cache).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fd.h"

namespace kesu::desktop_shell::detail {

// Writes every byte, then flushes the file to disk: 0, or the errno of the failing call.
inline int write_and_flush(int fd, std::string_view bytes) noexcept {
  if (auto written = base::write_all(fd, bytes); !written) return written.error();
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace kesu::desktop_shell::detail
