#include "device-link/hotkeys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "base/fd.h"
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
  const std::filesystem::path target = dir / kStatusFile;
  std::filesystem::path temp = target;
  temp += ".tmp";  // "hotkeys-status.json.tmp"

  // Never through a symbolic link, and never blocking on a FIFO planted under the name; the
  // mode is the process default (0666 less the umask).
  base::UniqueFd file(
      ::open(temp.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file.ok()) return std::unexpected("write_failed");
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("write_failed");
  if (!base::write_all(file.get(), *text) || ::fsync(file.get()) != 0 || file.close() != 0) {
    return std::unexpected("write_failed");
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected("write_failed");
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
  struct stat open_st {
  }, path_st{};
  if (::fstat(file.get(), &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 &&
      !S_ISLNK(path_st.st_mode) && open_st.st_ino == path_st.st_ino &&
      open_st.st_dev == path_st.st_dev) {
    ::unlink(path.c_str());
  }
  ::flock(file.get(), LOCK_UN);
  return false;
}

}  // namespace kesu::device_link::hotkeys
