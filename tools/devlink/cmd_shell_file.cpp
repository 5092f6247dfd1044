#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "base/json/inspect.h"
#include "base/json/record.h"
#include "commands.h"
#include "desktop-shell/records/choice.h"
#include "desktop-shell/records/client_migrations.h"
#include "desktop-shell/records/config.h"
#include "desktop-shell/records/speech_cache.h"
#include "desktop-shell/records/surface_state.h"
#include "desktop-shell/records/update_notice.h"
#include "desktop-shell/records/window_position.h"
#include "desktop-shell/session/update_replies.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {

namespace shell = desktop_shell;
namespace json = base::json;

namespace {

constexpr std::string_view kSynopsis =
    "shell-file config [--allow-loopback-development] [PATH]\n"
    "  | shell-file window-position DIR | shell-file window-position --text X Y\n"
    "  | shell-file choice|surface-state|migrations load DIR\n"
    "  | shell-file choice|surface-state|migrations save DIR < RECORD.json\n"
    "  | shell-file update-notice [--event]\n"
    "  | shell-file speech-cache load PATH | shell-file speech-cache save PATH < ENTRIES.json";

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int refused(const json::Error& error) {
  std::cout << "refused: " << error.message << '\n';
  return 1;
}

int reason(const std::string& code) {
  std::cout << code << '\n';
  return 1;
}

int config(Args args) {
  auto parsed = parse_args(args, {}, {"--allow-loopback-development"});
  if (!parsed.complete || parsed.positionals.size() > 1) return usage(kSynopsis);
  std::optional<std::filesystem::path> path;
  if (!parsed.positionals.empty()) path = std::filesystem::path(parsed.positionals[0]);
  auto read = shell::read_shell_config(path, !parsed.options.empty());
  if (!read) return reason(read.error());
  std::cout << json::utf8_by_construction(json::inspected(*read)) << '\n';
  return 0;
}

int window_position(Args args) {
  if (args.size() == 3 && args[0] == "--text") {
    auto x = parse_double(args[1]);
    auto y = parse_double(args[2]);
    if (!x || !y) return fail("X and Y must be numbers");
    std::cout << shell::encode_window_position(*x, *y) << '\n';
    return 0;
  }
  if (args.size() != 1) return usage(kSynopsis);
  auto position = shell::read_window_position(std::string(args[0]));
  if (position) {
    std::cout << position->x << ' ' << position->y << '\n';
  } else {
    std::cout << "none\n";
  }
  return 0;
}

// load DIR prints what the file's writer would write back; save DIR reads the record strictly
// from standard input and stores it.
template <class T, auto Load, auto Encode, auto Save>
int settings(Args args) {
  if (args.size() != 2) return usage(kSynopsis);
  const std::filesystem::path dir(args[1]);
  if (args[0] == "load") {
    // What was loaded was read by the strict reader (or is the default), so it is UTF-8.
    std::cout << json::utf8_by_construction(Encode(Load(dir))) << '\n';
    return 0;
  }
  if (args[0] != "save") return usage(kSynopsis);
  auto record = json::read<T>(read_stdin());
  if (!record) return refused(record.error());
  if (auto saved = Save(dir, *record); !saved) return reason(saved.error());
  return 0;
}

int speech_cache(Args args) {
  if (args.size() != 2) return usage(kSynopsis);
  const std::filesystem::path path(args[1]);
  if (args[0] == "load") {
    std::cout << json::utf8_by_construction(
                     shell::encode_verify_cache(shell::load_verify_cache(path)))
              << '\n';
    return 0;
  }
  if (args[0] != "save") return usage(kSynopsis);
  auto fresh = json::read<shell::AssetStamps>(read_stdin());
  if (!fresh) return refused(fresh.error());
  shell::speech_verify_cache(path, *fresh);
  return 0;
}

}  // namespace

// devlink shell-file ...: the shell's settings files read and written as the shell does; a
// failure prints its reason code (exit 1), a refused input "refused: " and the reader's message.
int cmd_shell_file(Args args) {
  if (args.empty()) return usage(kSynopsis);
  const std::string_view file = args[0];
  const Args rest = args.subspan(1);
  if (file == "config") return config(rest);
  if (file == "window-position") return window_position(rest);
  if (file == "choice") {
    return settings<shell::Choice, shell::load_choice, shell::encode_choice, shell::save_choice>(
        rest);
  }
  if (file == "surface-state") {
    return settings<shell::SurfaceStateFile, shell::load_surface_state, shell::encode_surface_state,
                    shell::save_surface_state>(rest);
  }
  if (file == "migrations") {
    return settings<shell::ClientMigrationsFile, shell::load_client_migrations,
                    shell::encode_client_migrations, shell::save_client_migrations>(rest);
  }
  if (file == "update-notice" && (rest.empty() || (rest.size() == 1 && rest[0] == "--event"))) {
    auto folder = platform::folders::update_cache();
    auto notice = folder ? shell::read_update_notice(*folder) : std::nullopt;
    if (!notice) {
      std::cout << "none\n";
    } else if (rest.empty()) {
      std::cout << json::utf8_by_construction(json::inspected(*notice)) << '\n';
    } else {
      std::cout << shell::session::update_notice_event(*notice).dump() << '\n';
    }
    return 0;
  }
  if (file == "speech-cache") return speech_cache(rest);
  return usage(kSynopsis);
}

}  // namespace kesu::devlink
