// devlink plugins ... for the companions: the start-up steps (migrations, then the official
// companions), the user-made companions and themes, and the ways back to an official companion.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "commands.h"
#include "desktop-shell/plugins/official.h"
#include "desktop-shell/plugins/user_made.h"

namespace kesu::devlink {

namespace plugins = desktop_shell::plugins;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSynopsis =
    "plugins --device ID startup\n"
    "  | plugins create-companion NAME PICTURE --whole|--round\n"
    "  | plugins create-theme NAME BASE TINT BLUR [--accent C] [--picture P]\n"
    "  | plugins choose-default-companion | plugins market-install-companion ID";

int answer_id(const std::expected<desktop_shell::Manifest, std::string>& made) {
  std::cout << (made ? made->id : made.error()) << '\n';
  return made ? 0 : 1;
}

std::optional<std::uint8_t> byte_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

int create_companion(const fs::path& dir, Args args) {
  if (args.size() != 3 || (args[2] != "--whole" && args[2] != "--round")) {
    return usage(kSynopsis);
  }
  return answer_id(plugins::create_companion_from_picture(dir, args[0], fs::path(args[1]),
                                                          args[2] == "--whole"));
}

int create_theme(const fs::path& dir, Args args) {
  auto parsed = parse_args(args, {"--accent", "--picture"}, {});
  if (!parsed.complete || parsed.positionals.size() != 4) return usage(kSynopsis);
  const auto tint = byte_of(parsed.positionals[2]);
  const auto blur = byte_of(parsed.positionals[3]);
  if (!tint || !blur) return usage(kSynopsis);
  std::optional<std::string> accent;
  std::optional<fs::path> picture;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--accent") accent = std::string(value);
    if (name == "--picture") picture = fs::path(value);
  }
  return answer_id(plugins::create_theme_plugin(dir, parsed.positionals[0], parsed.positionals[1],
                                                accent, picture, *tint, *blur));
}

}  // namespace

std::optional<int> companion_command(const fs::path& dir, const std::optional<fs::path>& profile,
                                     std::string_view op, Args rest) {
  if (op == "startup" && profile) {
    if (!rest.empty()) return usage(kSynopsis);
    plugins::run_client_migrations(dir, *profile);
    const auto changed = plugins::ensure_official_companions(dir);
    std::cout << (!changed ? changed.error() : *changed ? "changed" : "unchanged") << '\n';
    return changed ? 0 : 1;
  }
  if (op == "create-companion") return create_companion(dir, rest);
  if (op == "create-theme") return create_theme(dir, rest);
  if (op == "choose-default-companion" && rest.empty()) {
    return answer_id(plugins::choose_default_companion(dir));
  }
  if (op == "market-install-companion" && rest.size() == 1) {
    return answer_id(plugins::market_install_companion(dir, rest[0]));
  }
  return std::nullopt;
}

}  // namespace kesu::devlink
