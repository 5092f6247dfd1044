// The page bridge's own rules from the command line:
//
//   devlink page-intake --from orb|chat < MSG.json
//     the intake's verdict on the text as a page of that origin posted it: "admitted " and the
//     message as devlink decode shell:message shows it, or "dropped" (both exit 0; the rules on
//     frames and page addresses need a web view).
//   devlink plugin-fetch URL
//     the plugin scheme's answer from the plugins folder (of XDG_DATA_HOME, else HOME): "200"
//     and the four headers as "Name: value" lines, or "error -1100" / "error -1000" with exit 1.
//     An empty URL stands for a request without one (-1000).
#include <iostream>

#include "base/json/inspect.h"
#include "commands.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/web/page_intake.h"
#include "desktop-shell/web/plugin_scheme.h"

namespace kesu::devlink {

int cmd_page_intake(Args args) {
  constexpr std::string_view kUsage = "page-intake --from orb|chat < MSG.json";
  const ParsedArgs p = parse_args(args, {"--from"}, {});
  if (!p.complete || !p.positionals.empty() || p.options.size() != 1) return usage(kUsage);
  const std::string_view from = p.options[0].second;
  if (from != "orb" && from != "chat") return usage(kUsage);
  const auto message = desktop_shell::parse_page_message(from == "orb", read_stdin());
  if (!message) {
    std::cout << "dropped\n";
    return 0;
  }
  auto shown = base::json::inspected(*message);
  if (!shown) return fail("page-intake: the admitted message cannot be shown");
  std::cout << "admitted " << *shown << '\n';
  return std::cout.flush() ? 0 : 1;
}

int cmd_plugin_fetch(Args args) {
  constexpr std::string_view kUsage = "plugin-fetch URL";
  const ParsedArgs p = parse_args(args, {}, {});
  if (!p.complete || p.positionals.size() != 1) return usage(kUsage);
  std::optional<std::string_view> url;
  if (!p.positionals[0].empty()) url = p.positionals[0];
  const auto answer = desktop_shell::serve_plugin_url(url, desktop_shell::plugins::plugins_dir());
  if (!answer) {
    std::cout << "error " << answer.error() << '\n';
    return 1;
  }
  std::cout << answer->status << '\n';
  for (const auto& [name, value] : answer->headers) std::cout << name << ": " << value << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
