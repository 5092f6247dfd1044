#include "desktop-shell/records/drafts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/private_file.h"
#include "base/text.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"

namespace kesu::desktop_shell {

namespace {

namespace fs = std::filesystem;
namespace sealed = device_link::sealed;
namespace labels = device_link::labels;

constexpr std::string_view kSecurityUnavailable = "draft_security_unavailable";
constexpr std::string_view kUnavailable = "draft_unavailable";
constexpr std::string_view kPrefixMagic{"VAXO-DRAFT-1\0", 13};

std::unexpected<std::string> security_unavailable() {
  return std::unexpected(std::string(kSecurityUnavailable));
}
std::unexpected<std::string> unavailable() {
  return std::unexpected(std::string(kUnavailable));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// check_draft_path, then the entry must be of `type` with exactly `mode` and be ours.
std::expected<void, std::string> check_private_entry(const fs::path& path, mode_t type,
                                                     mode_t mode) {
  if (auto ok = check_draft_path(path); !ok) return ok;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type ||
      (st.st_mode & 0777) != mode || st.st_uid != ::geteuid())
    return security_unavailable();
  return {};
}

void append_u32_le(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

}  // namespace

std::expected<void, std::string> check_draft_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
    return security_unavailable();
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return security_unavailable();
  }
  if (S_ISLNK(st.st_mode)) return security_unavailable();
  return {};
}

std::expected<void, std::string> check_draft_dir(const fs::path& path) {
  return check_private_entry(path, S_IFDIR, 0700);
}

std::expected<void, std::string> check_draft_file(const fs::path& path) {
  return check_private_entry(path, S_IFREG, 0600);
}

std::expected<std::string, std::string> draft_binding_prefix(std::string_view endpoint,
                                                             std::string_view device_id) {
  for (std::string_view value : {endpoint, device_id}) {
    if (value.size() > kMaxDraftBindingBytes || value.find('\0') != std::string_view::npos)
      return unavailable();
  }
  std::string prefix(kPrefixMagic);
  for (std::string_view value : {endpoint, device_id}) {
    append_u32_le(prefix, static_cast<std::uint32_t>(value.size()));
    prefix += value;
  }
  return prefix;
}

std::string draft_file_name(std::string_view binding_prefix) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char byte : binding_prefix) {
    hash ^= byte;
    hash *= 0x100000001b3u;
  }
  return fmt::format("draft-{:016x}.enc", hash);
}

std::expected<DraftStore, std::string> open_draft_store(platform::keychain::Keychain& keychain,
                                                        const fs::path& profile_dir,
                                                        std::string_view endpoint,
                                                        std::string_view device_id) {
  auto key = sealed::macos_keychain::load_or_create_keychain_key(
      keychain, sealed::macos_keychain::kDraftsKey.service,
      sealed::macos_keychain::kDraftsKey.account);
  if (!key) return security_unavailable();
  if (!check_draft_path(profile_dir)) return security_unavailable();
  fs::path drafts_dir = profile_dir / kDraftsFolderName;
  if (!check_draft_path(drafts_dir)) return security_unavailable();
  // One level only: the profile folder is the caller's to make.
  if (!exists_followed(drafts_dir) && ::mkdir(drafts_dir.c_str(), 0700) != 0)
    return security_unavailable();
  if (!check_draft_dir(drafts_dir)) return security_unavailable();

  auto prefix = draft_binding_prefix(endpoint, device_id);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  fs::path draft_file = drafts_dir / draft_file_name(*prefix);
  if (exists_followed(draft_file) && !check_draft_file(draft_file)) return security_unavailable();
  return DraftStore{std::move(drafts_dir), std::move(draft_file), std::move(*prefix),
                    std::move(*key)};
}

bool save_input_draft(std::string_view text, const DraftStore& store) {
  if (text.size() > kMaxDraftTextBytes || text.find('\0') != std::string_view::npos) return false;
  if (!check_draft_dir(store.drafts_dir)) return false;
  if (exists_followed(store.draft_file) && !check_draft_file(store.draft_file)) return false;

  std::vector<std::uint8_t> envelope;
  {
    base::SecretBytes plaintext;  // wiped when this block ends, sealed or not
    plaintext.reserve(store.binding_prefix.size() + text.size());
    plaintext.append(bytes_of(store.binding_prefix));
    plaintext.append(bytes_of(text));
    auto sealed_bytes = sealed::seal_with_key(
        store.key.span(), labels::bytes(labels::kDraftsRecord), plaintext.span());
    if (!sealed_bytes) return false;
    envelope = std::move(*sealed_bytes);
  }

  // Unnamed until it is renamed over the draft (atomic_file.h), exactly 0600 whatever the umask:
  // a crash leaves the old draft or the new one and no copy of either.
  base::UniqueFd folder(
      ::open(store.drafts_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) return false;
  auto pending =
      base::atomic_file::PendingFile::create(folder.get(), store.draft_file.filename().native(), 0600);
  if (!pending || !pending->write(std::span<const std::uint8_t>(envelope))) return false;
  if (!check_draft_dir(store.drafts_dir)) return false;
  auto committed = pending->commit();
  if (!committed && !committed.error().starts_with("directory_sync_failed:")) return false;
  return check_draft_file(store.draft_file).has_value();
}

std::expected<std::optional<base::SecretString>, std::string> load_input_draft(
    const DraftStore& store) {
  if (!check_draft_dir(store.drafts_dir)) return security_unavailable();
  if (!exists_followed(store.draft_file)) return std::nullopt;
  if (!check_draft_file(store.draft_file)) return security_unavailable();
  // A regular file of ours, not through a link, at most the size limit.
  auto envelope = base::private_file::read_bounded(store.draft_file, kMaxDraftFileBytes,
                                                   base::private_file::Owner::caller,
                                                   base::private_file::Links::refuse);
  if (!envelope) return unavailable();
  auto plaintext = sealed::unseal_with_key(store.key.span(), labels::bytes(labels::kDraftsRecord),
                                           bytes_of(*envelope));
  if (!plaintext) return unavailable();

  const std::string_view plain = plaintext->view();
  if (!plain.starts_with(store.binding_prefix)) return unavailable();
  const std::string_view text = plain.substr(store.binding_prefix.size());
  if (text.size() > kMaxDraftTextBytes || text.find('\0') != std::string_view::npos ||
      !base::text::is_valid_utf8(text))
    return unavailable();
  return base::SecretString::from(text);  // the plaintext wipes itself
}

}  // namespace kesu::desktop_shell
