#include "sealed_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kesu::devlink {

std::optional<SealArgs> parse_seal_args(Args args) {
  const ParsedArgs parsed = parse_args(args, {"--key-file", "--label"}, {});
  std::optional<std::string_view> key_file, label;
  for (const auto& [name, value] : parsed.options) {
    auto& slot = name == "--key-file" ? key_file : label;
    if (slot) return std::nullopt;  // each option once
    slot = value;
  }
  if (!parsed.complete || !key_file || !label || parsed.positionals.size() != 2) return std::nullopt;
  return SealArgs{std::string(*key_file), std::string(*label), std::string(parsed.positionals[0]),
                  std::string(parsed.positionals[1])};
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
