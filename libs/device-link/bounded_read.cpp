#include "device-link/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kesu::device_link::bounded_read {

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  out.resize(std::min<std::size_t>(cap, 4096));
  std::size_t filled = 0;
  while (filled < cap) {
    if (filled == out.size()) out.resize(std::min(cap, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return std::nullopt;
  out.resize(filled);
  return out;
}

}  // namespace kesu::device_link::bounded_read
