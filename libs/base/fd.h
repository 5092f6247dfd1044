// File descriptors: an owning wrapper that closes its descriptor when it goes out of scope, and
// write_all, which writes a whole buffer through short writes and interrupted calls.
//
//   kesu::base::UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
//   if (!file.ok()) return fail(errno);
//   if (auto w = kesu::base::write_all(file.get(), bytes); !w) return fail(w.error());
//   if (int err = file.close()) return fail(err);   // a deferred write error can surface here
//   auto pipe = kesu::base::make_pipe();             // for a child's standard stream
//
// Errors are errno values.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace kesu::base {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool ok() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept;
  // Closes now: 0, or the errno of close itself.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec and numbered above the standard streams, so that
// placing one on a child's standard stream never overwrites another (a process started with one
// of 0 to 2 closed would get that number back from pipe2).
struct Pipe {
  UniqueFd read, write;
};
[[nodiscard]] std::expected<Pipe, int> make_pipe() noexcept;

// Writes every byte, retrying after EINTR and short writes. The error is the errno of the write
// that failed (EIO when a write makes no progress).
[[nodiscard]] std::expected<void, int> write_all(int fd,
                                                 std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes) noexcept;

// Sends every byte on a socket, retrying after EINTR; a closed peer gives a failure, never
// SIGPIPE. False on any failure, a send that writes nothing and a send time limit included.
[[nodiscard]] bool send_all(int socket, std::string_view bytes) noexcept;

// write_all to a child's input pipe that never lets a closed pipe raise SIGPIPE in the process
// (the calling thread holds it blocked meanwhile, and takes the one the failed write left
// pending). EPIPE when the child stopped reading.
[[nodiscard]] std::expected<void, int> write_to_child(int fd, std::string_view bytes) noexcept;

}  // namespace kesu::base
