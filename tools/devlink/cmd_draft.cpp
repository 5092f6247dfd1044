// devlink draft save|load --profile DIR --endpoint E --device D: the chat window's input draft of
// that binding, with the drafts key of the key store (created on first use, as the shell does).
// A store that cannot be opened prints its reason code with exit status 1. save reads the text
// from standard input and prints "true" or "false"; load prints the text and a line feed,
// "none", or its reason code with exit status 1.
#include <iostream>

#include "base/secret.h"
#include "commands.h"
#include "desktop-shell/records/drafts.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {

int cmd_draft(Args args) {
  constexpr std::string_view kUsage = "draft save|load --profile DIR --endpoint E --device D";
  if (args.empty() || (args[0] != "save" && args[0] != "load")) return usage(kUsage);
  const bool save = args[0] == "save";
  const ParsedArgs parsed =
      parse_args(args.subspan(1), {"--profile", "--endpoint", "--device"}, {});
  std::optional<std::string_view> profile, endpoint, device;
  for (const auto& [name, value] : parsed.options) {
    auto& slot = name == "--profile" ? profile : name == "--endpoint" ? endpoint : device;
    if (slot) return usage(kUsage);
    slot = value;
  }
  if (!parsed.complete || !parsed.positionals.empty() || !profile || !endpoint || !device)
    return usage(kUsage);

  auto folder = platform::folders::key_store();
  if (!folder) return fail("no key store folder: HOME is not an absolute path");
  platform::keychain::FileKeychain keychain(*folder);
  auto store = desktop_shell::open_draft_store(keychain, std::string(*profile), *endpoint, *device);
  if (!store) {
    std::cout << store.error() << '\n';
    return 1;
  }

  if (save) {
    std::string input = read_stdin();
    const base::SecretString text = base::SecretString::from(input);
    base::secure_wipe(input.data(), input.capacity());
    std::cout << (desktop_shell::save_input_draft(text.view(), *store) ? "true" : "false") << '\n';
    return 0;
  }
  auto draft = desktop_shell::load_input_draft(*store);
  if (!draft) {
    std::cout << draft.error() << '\n';
    return 1;
  }
  if (!*draft) {
    std::cout << "none\n";
    return 0;
  }
  std::cout << (*draft)->view() << '\n';
  return 0;
}

}  // namespace kesu::devlink
