// A small owning file descriptor and a whole-buffer write, for the two writers of this library
// that create their temporary file themselves (the plugin choice and the speech cache). Errors
// are errno values.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kesu::desktop_shell::detail {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool ok() const noexcept { return fd_ >= 0; }
  // Closes now: 0, or the errno of close itself (a deferred write error can surface here).
  int close() noexcept {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes every byte through short and interrupted writes, then flushes the file to disk: 0, or
// the errno of the failing call (EIO when a write makes no progress).
inline int write_and_flush(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace kesu::desktop_shell::detail
