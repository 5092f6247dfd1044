// File input and output of the filesystem tools: a bounded read and the two
// ways a tool writes a file.
//
// replace_contents writes a whole new content without ever leaving a half-written file: it
// follows symbolic links at the path to the file they name, writes the content through the atomic
// writer in that folder (base/atomic_file.h: an unnamed file, named and renamed over the target at
// once, so a crash at any point leaves the old file or the new one and nothing else), gives it
// the existing file's permission bits and group (a new file gets 0666 less the umask) and flushes
// it. A link stays a link to the rewritten file. A target this process may not write (a 0444
// file, checked with faccessat as the effective user) is refused with the system's "Permission
// denied" and left as it is. Where a rename would change what the user has, it writes in place
// instead (open, cut to zero, write): a target that is not a regular file (a pipe, a device), a
// file with several hard links, one owned by another user or whose group cannot be kept, and a
// folder where no temporary file may be made (no right to it, or a file name too long to make a
// temporary name of). A failed replacement leaves the target as it was.
//
// append_contents opens the path for appending, creating it (0666 less the umask).
//
// Files are opened without blocking, so a FIFO without a reader fails at once ("No such device
// or address") instead of holding the calling thread; writes themselves then block as usual.
// Errors are the system error text ("No space left on device (os error 28)").
//
//   if (auto written = file_io::replace_contents(path, text); !written)
//     return tool_error("cannot write " + shown + ": " + written.error());
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"

namespace kesu::device_agent::builtin_connectors::file_io {

// The descriptor owner the tools share with the rest of the program.
using Fd = base::UniqueFd;

// Reads from the descriptor's position until end of file or until `limit` bytes are in `out`
// (replacing its content), repeating reads interrupted by a signal. The buffer starts at
// `initial` bytes (at most `limit`) and doubles as needed. The error number on failure.
[[nodiscard]] std::expected<void, int> read_up_to(int fd, std::size_t limit, std::size_t initial,
                                                  std::string& out);

[[nodiscard]] std::expected<void, std::string> replace_contents(const std::filesystem::path& path,
                                                                std::string_view bytes);
[[nodiscard]] std::expected<void, std::string> append_contents(const std::filesystem::path& path,
                                                               std::string_view bytes);

}  // namespace kesu::device_agent::builtin_connectors::file_io
