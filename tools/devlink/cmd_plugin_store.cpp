// devlink plugins --device ID ...: the plugin store's operations that also use the device's
// profile folder (surface state, market sources) or the key store (connector secrets).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/json/compact.h"
#include "base/json/record.h"
#include "base/secret.h"
#include "commands.h"
#include "desktop-shell/messages/market.h"
#include "desktop-shell/messages/plugin.h"
#include "desktop-shell/plugins/connectors.h"
#include "desktop-shell/plugins/market.h"
#include "desktop-shell/plugins/profile.h"
#include "desktop-shell/plugins/surfaces.h"
#include "desktop-shell/plugins/view.h"
#include "device-link/profile_dir.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {

namespace shell = desktop_shell;
namespace plugins = desktop_shell::plugins;
namespace message = desktop_shell::message;
namespace json = base::json;
namespace fs = std::filesystem;

// The store's answer: "ok", or its reason code with exit status 1 (cmd_plugins.cpp too).
int answer_done(const plugins::Done& done) {
  std::cout << (done ? std::string("ok") : done.error()) << '\n';
  return done ? 0 : 1;
}

namespace {

constexpr std::string_view kSynopsis =
    "plugins --device ID startup | plugins --device ID connector-add < REQUEST.json\n"
    "  | plugins --device ID surface choose [ID] | surface override SPEC.json|--clear\n"
    "  | plugins --device ID market-sources [save < LIST.json]\n"
    "  | plugins --device ID market-install menu|theme|remote-control|surface < ENTRY.json\n"
    "  | plugins --device ID view | export | import < PROFILE.json\n"
    "  | plugins --device ID remote view|enable on|off|pair|slug S|reject S|revoke-peer P|"
    "revoke-all";

int answer_id(const std::expected<shell::Manifest, std::string>& made) {
  std::cout << (made ? made->id : made.error()) << '\n';
  return made ? 0 : 1;
}

// The page message's members read from standard input, as the page would send them.
template <class T>
std::optional<T> read_members(std::string_view what) {
  auto record = json::read<T>(read_stdin());
  if (!record) {
    fail(std::string(what) + ": " + record.error().message);
    return std::nullopt;
  }
  return *std::move(record);
}

int connector_add(const fs::path& dir) {
  auto members = read_members<message::PluginConnectorAdd>("request");
  if (!members) return 1;
  const auto folder = platform::folders::key_store();
  if (!folder) return fail("no key store folder: HOME is not an absolute path");
  platform::keychain::FileKeychain keychain(*folder);
  plugins::ConnectorAddRequest request{members->id,
                                       members->name,
                                       members->author,
                                       members->description,
                                       members->version,
                                       std::move(members->connector),
                                       {}};
  for (auto& [name, value] : members->secrets) {
    request.secrets.emplace(name, base::SecretString::from(value));
    base::secure_wipe(value.data(), value.size());
  }
  return answer_id(plugins::add_connector_plugin(dir, keychain, std::move(request)));
}

int surface(const fs::path& dir, const fs::path& profile, Args args) {
  if (!args.empty() && args[0] == "choose" && args.size() <= 2) {
    std::optional<std::string_view> id;
    if (args.size() == 2) id = args[1];
    return answer_done(plugins::choose_surface(dir, profile, id));
  }
  if (args.size() != 2 || args[0] != "override") return usage(kSynopsis);
  if (args[1] == "--clear")
    return answer_done(plugins::save_surface_override(profile, std::nullopt));
  std::ifstream in{std::string(args[1]), std::ios::binary};
  if (!in) return fail(std::string(args[1]) + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  auto spec = json::read<shell::SurfaceSpec>(text.str());
  if (!spec) return fail("spec: " + spec.error().message);
  return answer_done(plugins::save_surface_override(profile, *spec));
}

template <class T>
plugins::EntryTexts texts_of(const T& m) {
  return {m.id, m.name, m.version, m.author, m.description};
}

int market_install(const fs::path& dir, const fs::path& profile, std::string_view kind) {
  if (kind == "menu") {
    auto m = read_members<message::MarketInstallMenu>("entry");
    return m ? answer_id(plugins::market_install_menu(dir, texts_of(*m), m->menu)) : 1;
  }
  if (kind == "theme") {
    auto m = read_members<message::MarketInstallTheme>("entry");
    return m ? answer_id(plugins::market_install_theme(dir, texts_of(*m), m->theme)) : 1;
  }
  if (kind == "remote-control") {
    auto m = read_members<message::MarketInstallRemoteControl>("entry");
    return m ? answer_id(
                   plugins::market_install_remote_control(dir, texts_of(*m), m->remote_control))
             : 1;
  }
  if (kind == "surface") {
    auto m = read_members<message::MarketInstallSurface>("entry");
    return m ? answer_id(plugins::market_install_surface(dir, profile, texts_of(*m), m->surface))
             : 1;
  }
  return usage(kSynopsis);
}

}  // namespace

// The store's operations on the plugins folder `dir` and the profile folder of the device.
int cmd_plugin_store(const fs::path& dir, std::string_view device, Args args) {
  if (args.empty()) return usage(kSynopsis);
  const auto app = platform::folders::app_support();
  const auto profile = app ? device_link::device_profile_dir(*app, device) : std::nullopt;
  if (!profile) return fail("the device profile folder cannot be made");
  const std::string_view op = args[0];
  const Args rest = args.subspan(1);
  if (auto done = companion_command(dir, *profile, op, rest)) return *done;
  if (auto done = remote_command(dir, *profile, device, op, rest)) return *done;
  if (op == "connector-add" && rest.empty()) return connector_add(dir);
  if (op == "surface") return surface(dir, *profile, rest);
  if (op == "market-sources" && rest.empty()) {
    std::cout << json::compact(
                     shell::market_sources_to_json(plugins::load_market_sources(*profile)))
              << '\n';
    return 0;
  }
  if (op == "market-sources" && rest.size() == 1 && rest[0] == "save") {
    auto list = shell::MarketSourceRecord::deserialize(read_stdin());
    if (!list) return fail("list: " + list.error().message);
    return answer_done(plugins::save_market_sources(*profile, *list));
  }
  if (op == "market-install" && rest.size() == 1) return market_install(dir, *profile, rest[0]);
  if (op == "view" && rest.empty()) {
    std::cout << json::compact(plugins::build_plugins_view(dir, *profile)) << '\n';
    return 0;
  }
  if (op == "export" && rest.empty()) {
    std::cout << shell::encode_profile_export(plugins::collect_profile_export(dir, *profile))
              << '\n';
    return 0;
  }
  if (op == "import" && rest.empty()) {
    auto summary = plugins::import_profile(dir, *profile, read_stdin());
    if (!summary) {
      std::cout << summary.error() << '\n';
      return 1;
    }
    std::cout << json::compact(shell::import_result_to_json(*summary)) << '\n';
    return 0;
  }
  return usage(kSynopsis);
}

}  // namespace kesu::devlink
