#include "base/fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kesu::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  close();
}

int UniqueFd::release() noexcept {
  return std::exchange(fd_, -1);
}

int UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  // The descriptor is gone even when close reports EINTR: never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) noexcept {
  return write_all(fd,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kesu::base
