// devlink plugins --device ID remote ...: the shell's remote-control operations on the device's
// profile folder, as the chat page's messages make them (without the confirmations: nothing here
// approves a pairing code).
#include <iostream>

#include "commands.h"
#include "desktop-shell/plugins/remote_files.h"
#include "desktop-shell/plugins/remote_view.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {

namespace plugins = desktop_shell::plugins;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRemoteSynopsis =
    "plugins --device ID remote view | enable on|off | pair | slug SLUG | reject SESSION\n"
    "  | revoke-peer PEER | revoke-all";

int saved_answer(const plugins::RemoteSaved& saved) {
  std::cout << (saved ? std::string("ok") : saved.error()) << '\n';
  return saved ? 0 : 1;
}

}  // namespace

std::optional<int> remote_command(const fs::path& dir, const fs::path& profile,
                                  std::string_view device, std::string_view op, Args rest) {
  if (op != "remote") return std::nullopt;
  if (rest.empty()) return usage(kRemoteSynopsis);
  const auto folder = platform::folders::key_store();
  if (!folder) return fail("no key store folder: HOME is not an absolute path");
  platform::keychain::FileKeychain keychain(*folder);
  const std::string_view verb = rest[0];
  if (verb == "view" && rest.size() == 1) {
    auto view = plugins::build_remote_control_view(keychain, plugins::remote_plugin_installed(dir),
                                                   profile, device);
    if (view["ticket"].is_object()) view["ticket"]["pair_url_fragment"] = "<redacted>";
    std::cout << view.dump() << '\n';
    return 0;
  }
  if (verb == "enable" && rest.size() == 2 && (rest[1] == "on" || rest[1] == "off")) {
    return saved_answer(
        plugins::set_remote_control_enabled(keychain, dir, profile, device, rest[1] == "on"));
  }
  if (verb == "pair" && rest.size() == 1) {
    return saved_answer(plugins::request_remote_pairing(keychain, dir, profile, device));
  }
  if (verb == "slug" && rest.size() == 2) {
    return saved_answer(plugins::set_remote_slug(keychain, profile, device, rest[1]));
  }
  if (verb == "reject" && rest.size() == 2) {
    return saved_answer(
        plugins::confirm_remote_sas(keychain, dir, profile, device, rest[1], /*approve=*/false));
  }
  if (verb == "revoke-peer" && rest.size() == 2) {
    return saved_answer(plugins::revoke_remote_peer(keychain, profile, device, rest[1]));
  }
  if (verb == "revoke-all" && rest.size() == 1) {
    return saved_answer(plugins::revoke_all_remote_config(keychain, profile, device));
  }
  return usage(kRemoteSynopsis);
}

}  // namespace kesu::devlink
