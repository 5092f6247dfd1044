// File input and output of the filesystem tools: a descriptor owner, a bounded read and the two
// ways a tool writes a file.
//
// replace_contents writes a whole new content without ever leaving a half-written file: it
// follows symbolic links at the path to the file they name, writes a temporary sibling there
// (created exclusively, never through a link, named like the program's other temporary files),
// gives it the existing file's permission bits and group (a new file gets 0666 less the umask),
// flushes it to disk and renames it over the target. A link stays a link to the rewritten file.
// Where a rename would change what the user has, it writes in place instead (open, cut to zero,
// write): a target that is not a regular file (a pipe, a device), a file with several hard links,
// one owned by another user or whose group cannot be kept, and a folder where no temporary file
// may be created (no right to it, or a file name too long to make a temporary name of). A failed
// replacement leaves the target as it was and no temporary file.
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

namespace kesu::device_agent::builtin_connectors::file_io {

// Owns one file descriptor and closes it when released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool ok() const noexcept { return fd_ >= 0; }
  // Closes now; the error number of close itself, or 0.
  [[nodiscard]] int close() noexcept;
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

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
