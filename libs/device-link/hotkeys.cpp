#include "device-link/hotkeys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/os_error.h"
#include "base/private_file.h"

namespace kesu::device_link::hotkeys {

namespace {

struct NamedKey {
  std::string_view name;
  std::uint32_t virtual_key;
  int macos_code;  // -1: none
};

constexpr NamedKey kNamedKeys[] = {
    {"Space", 32, 49},   {"Escape", 27, 53},    {"Pause", 19, -1}, {"ScrollLock", 145, -1},
    {"Insert", 45, -1},  {"Delete", 46, 117},   {"Home", 36, 115}, {"End", 35, 119},
    {"PageUp", 33, 116}, {"PageDown", 34, 121}, {"Left", 37, 123}, {"Up", 38, 126},
    {"Right", 39, 124},  {"Down", 40, 125},
};

// macOS key codes of A..Z, 0..9 and F1..F20.
constexpr std::array<std::uint16_t, 26> kLetterCodes = {
    0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
constexpr std::array<std::uint16_t, 10> kDigitCodes = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
constexpr std::array<std::uint16_t, 20> kFunctionCodes = {
    122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

// The function-key number after the leading "F" as validation reads it: an unsigned decimal
// number with optional leading zeros and an optional leading "+".
std::optional<std::uint32_t> function_key_number(std::string_view key) {
  if (key.size() < 2 || key[0] != 'F') return std::nullopt;
  std::string_view digits = key.substr(1);
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (n < 1 || n > 24) return std::nullopt;
  return n;
}

std::expected<void, std::string> check_one(const Shortcut& s) {
  auto vk = virtual_key(s.key);
  if (!vk) return std::unexpected("unknown_key");
  const bool needs_modifier = *vk == 32 || (*vk >= 48 && *vk <= 90);
  if (needs_modifier && !s.ctrl && !s.alt && !s.win)
    return std::unexpected("needs_ctrl_alt_or_win");
  return {};
}

bool same_shortcut(const Shortcut& a, const Shortcut& b) {
  return a.ctrl == b.ctrl && a.alt == b.alt && a.shift == b.shift && a.win == b.win &&
         a.key == b.key;
}

// Replaces `dir`/`name` with `text` through the atomic writer (base/atomic_file.h): an unnamed
// file with the process's default mode (0666 less the umask), written, flushed, named and at once
// renamed over the target, then the folder is flushed too; a crash leaves no temporary file.
// False when anything before the rename fails (the target keeps its old content) or the rename
// fails.
bool replace_file(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
  base::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return false;
  auto written = base::atomic_file::replace(folder.get(), name, text, 0666,
                                            base::atomic_file::Permissions::less_umask);
  // The new name is in place once only the folder's flush failed: the agent already sees it.
  return written || written.error().starts_with("directory_sync_failed:");
}

// Whether the open file is the one `path` names: both readable, the path no symbolic link, the
// same file (inode and device).
bool path_names_open_file(int fd, const std::filesystem::path& path) {
  struct stat open_st {
  }, path_st{};
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 &&
         !S_ISLNK(path_st.st_mode) && open_st.st_ino == path_st.st_ino &&
         open_st.st_dev == path_st.st_dev;
}

constexpr int kCaptureLockAttempts = 8;

}  // namespace

std::optional<std::uint32_t> virtual_key(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  if (auto n = function_key_number(key)) return 111 + *n;
  for (const auto& k : kNamedKeys)
    if (k.name == key) return k.virtual_key;
  return std::nullopt;
}

std::optional<std::uint16_t> macos_key_code(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'A' && c <= 'Z') return kLetterCodes[static_cast<std::size_t>(c - 'A')];
    if (c >= '0' && c <= '9') return kDigitCodes[static_cast<std::size_t>(c - '0')];
    return std::nullopt;
  }
  // Only the exact names F1..F20.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
    if (ec == std::errc{} && end == key.data() + key.size() && n >= 1 && n <= 20)
      return kFunctionCodes[n - 1];
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys)
    if (k.name == key)
      return k.macos_code < 0 ? std::nullopt : std::optional<std::uint16_t>(k.macos_code);
  return std::nullopt;
}

std::string Shortcut::label_for_macos() const {
  std::string out;
  auto part = [&](std::string_view p) {
    if (!out.empty()) out += '+';
    out += p;
  };
  if (ctrl) part("Ctrl");
  if (alt) part("Option");
  if (shift) part("Shift");
  if (win) part("Cmd");
  part(key);
  return out;
}

std::uint64_t Shortcut::macos_event_flags() const {
  return (ctrl ? kMacosControlFlag : 0) | (alt ? kMacosOptionFlag : 0) |
         (shift ? kMacosShiftFlag : 0) | (win ? kMacosCommandFlag : 0);
}

bool Shortcut::matches_macos_key_down(std::uint16_t key_code, std::uint64_t event_flags,
                                      bool is_repeat) const {
  if (is_repeat) return false;
  auto code = macos_key_code(key);
  if (!code || *code != key_code) return false;
  constexpr std::uint64_t kModifiers =
      kMacosControlFlag | kMacosOptionFlag | kMacosShiftFlag | kMacosCommandFlag;
  return (event_flags & kModifiers) == macos_event_flags();
}

std::expected<Shortcut, json::Error> Shortcut::deserialize_content(const json::Content& content,
                                                                   std::uint32_t root) {
  return json::read<Shortcut>(content, root);
}

void Shortcut::to_json(json::FreeValue& object, std::string_view name, const Shortcut& shortcut) {
  if (!object.is_object()) object = json::FreeValue::object();
  // nlohmann::json keeps an object's keys sorted: alt, ctrl, enabled, key, shift, win.
  object[std::string(name)] = json::FreeValue{
      {"enabled", shortcut.enabled}, {"ctrl", shortcut.ctrl}, {"alt", shortcut.alt},
      {"shift", shortcut.shift},     {"win", shortcut.win},   {"key", shortcut.key}};
}

json::FreeValue hotkey_state_to_json(HotkeyState state) {
  return std::string(json::Codec<HotkeyState>::name(state));
}

Hotkeys Hotkeys::default_for_macos() {
  return Hotkeys{};
}

std::expected<void, std::string> Hotkeys::validate() const {
  const Shortcut* all[] = {&pause, &stop, &orb_background};
  for (const Shortcut* s : all) {
    if (auto ok = check_one(*s); !ok) return ok;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!all[i]->enabled) continue;
    for (std::size_t j = i + 1; j < 3; ++j) {
      if (all[j]->enabled && same_shortcut(*all[i], *all[j]))
        return std::unexpected("same_shortcut_twice");
    }
  }
  return {};
}

Hotkeys load(const std::filesystem::path& dir) {
  auto text = base::private_file::read_bounded(dir / kSettingsFile, kMaxSettingsBytes,
                                               base::private_file::Owner::any,
                                               base::private_file::Links::follow);
  if (!text) return Hotkeys::default_for_macos();
  auto settings = json::read<Hotkeys>(*text);
  if (!settings || !settings->validate()) return Hotkeys::default_for_macos();
  return std::move(*settings);
}

std::expected<void, std::string> save_status(const std::filesystem::path& dir,
                                             const HotkeyStatus& status) {
  const auto text = json::write_pretty(status);
  if (!text) return std::unexpected("write_failed");
  if (!replace_file(dir, kStatusFile, *text)) return std::unexpected("write_failed");
  return {};
}

bool capture_held(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kCaptureLockFile;
  base::UniqueFd file(
      ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.ok()) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK;
  }
  // Nobody holds it: a leftover of a recording that ended without cleaning up. Remove it only
  // when the path still names this very file.
  if (path_names_open_file(file.get(), path)) ::unlink(path.c_str());
  ::flock(file.get(), LOCK_UN);
  return false;
}

std::expected<std::string, std::string> settings_text(const Hotkeys& settings) {
  auto text = json::write_pretty(settings);
  if (!text) return std::unexpected("encode_failed");
  return std::move(*text);
}

std::expected<void, std::string> save(const std::filesystem::path& dir, const Hotkeys& settings) {
  if (auto valid = settings.validate(); !valid) return valid;
  auto text = settings_text(settings);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!replace_file(dir, kSettingsFile, *text)) return std::unexpected("write_failed");
  return {};
}

std::optional<HotkeyStatus> load_status(const std::filesystem::path& dir) {
  auto text = base::private_file::read_bounded(dir / kStatusFile, kMaxStatusBytes,
                                               base::private_file::Owner::any,
                                               base::private_file::Links::follow);
  if (!text) return std::nullopt;
  auto status = json::read<HotkeyStatus>(*text);
  if (!status) return std::nullopt;  // the reader's message is of no use to the page
  return std::move(*status);
}

std::string CaptureLockError::text() const {
  switch (kind) {
    case Kind::NotADirectory:
      return "hotkeys directory must be a regular directory";
    case Kind::PathRaced:
      return "capture lock path raced during creation";
    case Kind::Os:
      break;
  }
  return base::os_error_text(os_error);
}

CaptureLockGuard::~CaptureLockGuard() {
  if (!file_.ok()) return;  // moved from
  // Removed under the lock, so whoever locks next finds either no file or a new one.
  if (path_names_open_file(file_.get(), path_)) ::unlink(path_.c_str());
  ::flock(file_.get(), LOCK_UN);
  // file_ closes last.
}

std::expected<CaptureLockGuard, CaptureLockError> acquire_capture_lock(
    const std::filesystem::path& dir) {
  using Kind = CaptureLockError::Kind;
  struct stat dir_st {};
  if (::lstat(dir.c_str(), &dir_st) != 0) return std::unexpected(CaptureLockError{Kind::Os, errno});
  if (!S_ISDIR(dir_st.st_mode)) return std::unexpected(CaptureLockError{Kind::NotADirectory});

  std::filesystem::path path = dir / kCaptureLockFile;
  for (int attempt = 0; attempt < kCaptureLockAttempts; ++attempt) {
    base::UniqueFd file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!file.ok()) return std::unexpected(CaptureLockError{Kind::Os, errno});
    int locked;
    do {
      locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return std::unexpected(CaptureLockError{Kind::Os, errno});
    // The lock counts only on the file the path names now: a previous holder's release may have
    // removed the file between this open and this lock.
    if (path_names_open_file(file.get(), path))
      return CaptureLockGuard(std::move(path), std::move(file));
    ::flock(file.get(), LOCK_UN);
  }
  return std::unexpected(CaptureLockError{Kind::PathRaced});
}

}  // namespace kesu::device_link::hotkeys
