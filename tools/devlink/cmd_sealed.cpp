// devlink seal and unseal: the sealed envelope under a raw 32-byte key, with LABEL's bytes as
// associated data. Both write OUT (mode 0600) whole, and only when the operation succeeds.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/secret.h"
#include "commands.h"
#include "device-link/sealed.h"

namespace kesu::devlink {
namespace {

struct SealArgs {
  std::string key_file;
  std::string label;
  std::string in;
  std::string out;
};

// "--key-file KEY --label LABEL IN OUT", options in either order, each once.
std::optional<SealArgs> parse_seal_args(Args args) {
  const ParsedArgs parsed = parse_args(args, {"--key-file", "--label"}, {});
  std::optional<std::string_view> key_file, label;
  for (const auto& [name, value] : parsed.options) {
    auto& slot = name == "--key-file" ? key_file : label;
    if (slot) return std::nullopt;
    slot = value;
  }
  if (!parsed.complete || !key_file || !label || parsed.positionals.size() != 2)
    return std::nullopt;
  return SealArgs{std::string(*key_file), std::string(*label), std::string(parsed.positionals[0]),
                  std::string(parsed.positionals[1])};
}

// The key file must hold exactly 32 bytes; the bytes never leave a wiping buffer.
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

std::span<const std::uint8_t> span_of(const std::vector<std::uint8_t>& v) {
  return v;
}
std::span<const std::uint8_t> span_of(const base::SecretBytes& s) {
  return s.span();
}

// Reads the arguments, the key and IN (kept only in a wiping buffer), applies op and writes OUT.
template <class Op>
int run(Args args, std::string_view usage_text, Op op) {
  auto parsed = parse_seal_args(args);
  if (!parsed) return usage(usage_text);
  auto key = read_key_file(parsed->key_file);
  if (!key) return fail("the key file must hold exactly 32 bytes: " + parsed->key_file);
  auto in = read_file(parsed->in);
  if (!in) return fail("cannot read " + parsed->in);
  auto input = base::SecretBytes::from(*in);
  base::secure_wipe(in->data(), in->size());

  auto out = op(key->span(), bytes_of(parsed->label), input.span());
  if (!out) {
    std::cerr << "devlink: " << out.error() << '\n';
    return 1;
  }
  if (!write_file(parsed->out, span_of(*out), 0600)) return fail("cannot write " + parsed->out);
  return 0;
}

}  // namespace

int cmd_seal(Args args) {
  return run(args, "seal --key-file KEY --label LABEL IN OUT", [](auto key, auto label, auto in) {
    return device_link::sealed::seal_with_key(key, label, in);
  });
}

int cmd_unseal(Args args) {
  return run(args, "unseal --key-file KEY --label LABEL IN OUT", [](auto key, auto label, auto in) {
    return device_link::sealed::unseal_with_key(key, label, in);
  });
}

}  // namespace kesu::devlink
