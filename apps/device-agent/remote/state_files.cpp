#include "device-agent/remote/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/private_file.h"
#include "base/text.h"

namespace kesu::device_agent::remote {
namespace {

constexpr std::string_view kAtomicWriteFailed = "atomic_write_failed";

}  // namespace

std::uint64_t unix_ms_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::span<const std::uint8_t> bytes,
                                                       bool private_file) {
  if (path.empty() || !path.has_relative_path() || !path.has_filename())
    return std::unexpected(std::string("missing_parent_dir"));
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(std::string(kAtomicWriteFailed));
  const std::string name = path.filename().native();

  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(std::string("refused_symlink_target"));

  // The status file is read by the shell: its mode is exactly the one given, whatever the umask.
  // A folder that cannot be flushed does not undo the replacement the readers already see.
  auto written = base::atomic_file::replace(dir.get(), name, bytes, private_file ? 0600 : 0644);
  if (!written && !written.error().starts_with("directory_sync_failed:"))
    return std::unexpected(std::string(kAtomicWriteFailed));
  return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                       bool private_file) {
  return write_file_atomically(
      path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, private_file);
}

records::RemoteControlConfig default_remote_config(std::string_view device_id) {
  // The slug cannot be made only without SHA-256; an empty one is then refused on saving.
  return {.device_slug = records::default_device_slug(device_id).value_or(std::string())};
}

ConfigFileRead read_remote_config_file(const fs::path& profile_dir, std::string_view device_id,
                                       platform::keychain::Keychain& keychain) {
  const fs::path path = profile_dir / kRemoteConfigFile;
  ConfigFileRead out{ConfigFileState::unusable, default_remote_config(device_id)};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) out.state = ConfigFileState::missing;
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    out.state = ConfigFileState::symlink;
    return out;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRemoteConfigBytes)
    return out;
  auto bytes = base::private_file::read_bounded(path, kMaxRemoteConfigBytes);
  if (!bytes) {
    out.state = ConfigFileState::unreadable;
    return out;
  }
  auto config = records::unseal_remote_config_keychain(
      keychain, {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  if (!config) return out;
  out.state = ConfigFileState::usable;
  out.config = std::move(*config);
  return out;
}

std::optional<records::RemoteControlConfig> load_remote_config(
    const fs::path& profile_dir, std::string_view device_id,
    platform::keychain::Keychain& keychain) {
  auto read = read_remote_config_file(profile_dir, device_id, keychain);
  if (read.state == ConfigFileState::unreadable) return std::nullopt;
  return std::move(read.config);
}

std::expected<void, std::string> save_remote_config(const fs::path& profile_dir,
                                                    const records::RemoteControlConfig& config,
                                                    platform::keychain::Keychain& keychain) {
  if (!records::validate_device_slug(config.device_slug))
    return std::unexpected(std::string("invalid_device_slug"));
  auto sealed = records::seal_remote_config_keychain(keychain, config);
  if (!sealed) return std::unexpected(sealed.error().display());
  return write_file_atomically(profile_dir / kRemoteConfigFile, *sealed, /*private_file=*/true);
}

void remove_remote_status_files(const fs::path& profile_dir) {
  ::unlink((profile_dir / kRemoteStatusFile).c_str());
  ::unlink((profile_dir / kOldRemoteStatusFile).c_str());
}

void remove_pair_ticket_files(const fs::path& profile_dir) {
  ::unlink((profile_dir / kRemoteTicketFile).c_str());
  ::unlink((profile_dir / kOldRemoteTicketFile).c_str());
}

std::optional<FileSignature> file_signature(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileSignature{
      static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
      std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

}  // namespace kesu::device_agent::remote
