#include "sealed_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kesu::devlink {

std::optional<SealArgs> parse_seal_args(Args args) {
  SealArgs parsed;
  bool have_key = false, have_label = false;
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key-file" && i + 1 < args.size() && !have_key) {
      parsed.key_file = args[++i];
      have_key = true;
    } else if (args[i] == "--label" && i + 1 < args.size() && !have_label) {
      parsed.label = args[++i];
      have_label = true;
    } else if (args[i].starts_with("--")) {
      return std::nullopt;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (!have_key || !have_label || positional.size() != 2) return std::nullopt;
  parsed.in = positional[0];
  parsed.out = positional[1];
  return parsed;
}

std::optional<base::SecretBytes> read_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  base::SecretBytes key(33);  // one byte more than a key, to notice a longer file
  std::size_t filled = 0;
  while (filled < key.size()) {
    ssize_t n = ::read(fd, key.data() + filled, key.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled != 32) return std::nullopt;
  key.resize(32);
  return key;
}

}  // namespace kesu::devlink
