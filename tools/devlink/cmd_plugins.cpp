#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "commands.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/records/settings_file.h"
#include "device-link/profile_dir.h"

namespace kesu::devlink {

namespace shell = desktop_shell;
namespace plugins = desktop_shell::plugins;

// The store's answer: "ok", or its reason code with exit status 1 (cmd_plugin_store.cpp).
int answer_done(const plugins::Done& done);

namespace {

constexpr std::string_view kPluginsSynopsis =
    "plugins list | plugins check DIR | plugins install DIR | plugins remove ID\n"
    "  | plugins choose companion|theme [ID] [--base B]\n"
    "  | plugins set voice|step_aside|start_page on|off | plugins connector ID on|off\n"
    "  | plugins chosen companion|theme|voice | plugins write-settings DIR NAME < BYTES\n"
    "  | plugins create-companion NAME PICTURE --whole|--round\n"
    "  | plugins create-theme NAME BASE TINT BLUR [--accent C] [--picture P]\n"
    "  | plugins choose-default-companion | plugins market-install-companion ID\n"
    "  | plugins --device ID OPERATION ... (plugins --device ID for the list)";

std::optional<bool> on_off(std::string_view word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

int list(const std::filesystem::path& dir) {
  for (const plugins::InstalledPlugin& p : plugins::list_installed_plugins(dir)) {
    std::cout << p.manifest.id << '\t'
              << base::json::Codec<shell::PluginKind>::name(p.manifest.kind) << '\t'
              << p.manifest.name << '\n';
  }
  return 0;
}

int choose(const std::filesystem::path& dir, Args args) {
  auto parsed = parse_args(args, {"--base"}, {});
  if (!parsed.complete || parsed.positionals.empty() || parsed.positionals.size() > 2 ||
      parsed.options.size() > 1) {
    return usage(kPluginsSynopsis);
  }
  const std::string_view kind = parsed.positionals[0];
  if (kind != "companion" && kind != "theme") return usage(kPluginsSynopsis);
  std::optional<std::string_view> id;
  if (parsed.positionals.size() == 2) id = parsed.positionals[1];
  std::optional<std::string_view> base;
  if (!parsed.options.empty()) base = parsed.options[0].second;
  return answer_done(plugins::choose_plugin(
      dir, kind == "companion" ? shell::PluginKind::Companion : shell::PluginKind::Theme, id,
      base));
}

int set(const std::filesystem::path& dir, Args args) {
  if (args.size() != 2) return usage(kPluginsSynopsis);
  auto on = on_off(args[1]);
  if (!on) return usage(kPluginsSynopsis);
  if (args[0] == "voice") return answer_done(plugins::set_voice_enabled(dir, *on));
  if (args[0] == "step_aside") return answer_done(plugins::set_step_aside(dir, *on));
  if (args[0] == "start_page") return answer_done(plugins::set_start_page(dir, *on));
  return usage(kPluginsSynopsis);
}

int chosen(const std::filesystem::path& dir, Args args) {
  if (args.size() != 1) return usage(kPluginsSynopsis);
  std::optional<shell::PluginKind> kind;
  if (args[0] == "companion") kind = shell::PluginKind::Companion;
  if (args[0] == "theme") kind = shell::PluginKind::Theme;
  if (args[0] == "voice") kind = shell::PluginKind::Voice;
  if (!kind) return usage(kPluginsSynopsis);
  auto plugin = plugins::chosen_plugin(dir, *kind);
  std::cout << (plugin ? plugin->manifest.id : std::string("none")) << '\n';
  return 0;
}

}  // namespace

// devlink plugins ...: the plugin store's operations on the program's own plugins folder
// (under XDG_DATA_HOME or HOME), made private first as the shell's start-up does. Answers and
// reason codes go to standard output; a reason code exits with status 1.
int cmd_plugins(Args args) {
  if (args.empty()) return usage(kPluginsSynopsis);
  const std::string_view op = args[0];
  const Args rest = args.subspan(1);
  auto dir = plugins::plugins_dir();
  if (!dir) return fail("no plugins folder: neither XDG_DATA_HOME nor HOME is an absolute path");
  if (!device_link::ensure_private_dir(*dir)) {
    return fail("the plugins folder " + dir->native() + " cannot be made");
  }
  if (op == "--device" && !rest.empty()) return cmd_plugin_store(*dir, rest[0], rest.subspan(1));
  if (auto done = companion_command(*dir, std::nullopt, op, rest)) return *done;
  if (op == "list" && rest.empty()) return list(*dir);
  if (op == "check" && rest.size() == 1) {
    auto loaded = plugins::load_manifest(std::filesystem::path(rest[0]));
    return answer_done(loaded ? plugins::Done{} : std::unexpected(loaded.error()));
  }
  if (op == "install" && rest.size() == 1) {
    auto installed = plugins::install_plugin_from_folder(*dir, std::filesystem::path(rest[0]));
    if (!installed) return answer_done(std::unexpected(installed.error()));
    std::cout << installed->id << '\n';
    return 0;
  }
  if (op == "remove" && rest.size() == 1) return answer_done(plugins::remove_plugin(*dir, rest[0]));
  if (op == "choose") return choose(*dir, rest);
  if (op == "set") return set(*dir, rest);
  if (op == "connector" && rest.size() == 2) {
    auto on = on_off(rest[1]);
    if (!on) return usage(kPluginsSynopsis);
    return answer_done(plugins::set_connector_enabled(*dir, rest[0], *on));
  }
  if (op == "chosen") return chosen(*dir, rest);
  if (op == "write-settings" && rest.size() == 2) {
    return answer_done(
        shell::write_settings_file(std::filesystem::path(rest[0]), rest[1], read_stdin()));
  }
  return usage(kPluginsSynopsis);
}

}  // namespace kesu::devlink
