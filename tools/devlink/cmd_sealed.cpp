// devlink seal and unseal: the sealed envelope, with LABEL's bytes as associated data, under a
// raw 32-byte key from a file (--key-file) or under a master key of the key store (--keychain
// ITEM, ITEM one of the system's purposes). Sealing with the key store creates the item on first
// use, as the programs do; opening never creates one ("keychain_key_missing"). Both write OUT
// (mode 0600) whole, and only when the operation succeeds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/fd.h"
#include "base/secret.h"
#include "commands.h"
#include "device-link/sealed.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {
namespace {

namespace kc = device_link::sealed::macos_keychain;

struct Item {
  std::string_view name;
  kc::KeychainItem item;
};
constexpr Item kItems[] = {
    {"remote-control", kc::kRemoteControlKey},
    {"connector-secrets", kc::kConnectorSecretsKey},
    {"drafts", kc::kDraftsKey},
    {"enrollment", kc::kEnrollmentKey},
};

struct SealArgs {
  std::optional<std::string> key_file;
  std::optional<kc::KeychainItem> keychain;
  std::string label;
  std::string in;
  std::string out;
};

// "--key-file KEY | --keychain ITEM, --label LABEL, IN OUT", options in any order, each once.
std::optional<SealArgs> parse_seal_args(Args args) {
  const ParsedArgs parsed = parse_args(args, {"--key-file", "--keychain", "--label"}, {});
  std::optional<std::string_view> key_file, keychain, label;
  for (const auto& [name, value] : parsed.options) {
    auto& slot = name == "--key-file" ? key_file : name == "--keychain" ? keychain : label;
    if (slot) return std::nullopt;
    slot = value;
  }
  if (!parsed.complete || key_file.has_value() == keychain.has_value() || !label ||
      parsed.positionals.size() != 2)
    return std::nullopt;
  SealArgs out{{},
               {},
               std::string(*label),
               std::string(parsed.positionals[0]),
               std::string(parsed.positionals[1])};
  if (key_file) out.key_file = std::string(*key_file);
  if (keychain) {
    for (const auto& i : kItems)
      if (i.name == *keychain) out.keychain = i.item;
    if (!out.keychain) return std::nullopt;
  }
  return out;
}

}  // namespace

// The key file must be a regular file of exactly 32 bytes; the bytes never leave a wiping buffer.
// pair-ticket reads its key with it too (devlink.h).
std::expected<base::SecretBytes, std::string> read_key_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return std::unexpected(path + ": cannot open the key file");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(path + ": the key file is not a regular file");
  base::SecretBytes key(33);  // one byte more than a key, to notice a longer file
  std::size_t filled = 0;
  while (filled < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + filled, key.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled != 32) return std::unexpected(path + ": the key file must hold exactly 32 bytes");
  key.resize(32);
  return key;
}

namespace {

std::span<const std::uint8_t> span_of(const std::vector<std::uint8_t>& v) {
  return v;
}
std::span<const std::uint8_t> span_of(const base::SecretBytes& s) {
  return s.span();
}

// Reads the arguments and IN (kept only in a wiping buffer), applies with_key (raw key) or
// with_store (key store) and writes OUT.
template <class WithKey, class WithStore>
int run(Args args, std::string_view usage_text, WithKey with_key, WithStore with_store) {
  auto parsed = parse_seal_args(args);
  if (!parsed) return usage(usage_text);
  std::optional<base::SecretBytes> key;
  if (parsed->key_file) {
    auto read = read_key_file(*parsed->key_file);
    if (!read) return fail(read.error());
    key = std::move(*read);
  }
  auto in = read_file(parsed->in);
  if (!in) return fail(in.error());
  auto input = base::SecretBytes::from(*in);
  base::secure_wipe(in->data(), in->capacity());

  const auto label = bytes_of(parsed->label);
  auto out = [&] {
    if (key) return with_key(key->span(), label, input.span());
    auto folder = platform::folders::key_store();
    if (!folder) {
      return decltype(with_key(key->span(), label, input.span()))(
          std::unexpected(std::string("no key store folder: HOME is not an absolute path")));
    }
    platform::keychain::FileKeychain store(*folder);
    return with_store(store, *parsed->keychain, label, input.span());
  }();
  if (!out) return fail(out.error());
  if (!write_file(parsed->out, span_of(*out), 0600)) return 1;
  return 0;
}

}  // namespace

int cmd_seal(Args args) {
  return run(
      args, "seal (--key-file KEY | --keychain ITEM) --label LABEL IN OUT",
      [](auto key, auto label, auto in) {
        return device_link::sealed::seal_with_key(key, label, in);
      },
      [](auto& store, kc::KeychainItem item, auto label, auto in) {
        return kc::seal_with_keychain(store, item.service, item.account, label, in);
      });
}

int cmd_unseal(Args args) {
  return run(
      args, "unseal (--key-file KEY | --keychain ITEM) --label LABEL IN OUT",
      [](auto key, auto label, auto in) {
        return device_link::sealed::unseal_with_key(key, label, in);
      },
      [](auto& store, kc::KeychainItem item, auto label, auto in) {
        return kc::unseal_with_keychain(store, item.service, item.account, label, in);
      });
}

}  // namespace kesu::devlink
