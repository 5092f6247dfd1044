#include <iostream>
#include <string>

#include "desktop-shell/messages/inspect.h"
#include "devlink.h"

namespace kesu::devlink {

namespace shell_inspect = desktop_shell::inspect;

// devlink decode shell:MODE [--written | --page] [--content] < FILE: one value read with the
// mode's reader and shown as asked, or "refused: " and the reader's message (exit 1).
int cmd_decode_shell(Args args) {
  std::string synopsis = "decode shell:MODE [--written | --page] [--content] < FILE   (MODE:";
  for (const auto& m : shell_inspect::modes()) {
    synopsis += " " + std::string(m.name);
    if (m.content || m.page || !m.written) {
      synopsis += std::string("[") + (m.content ? "c" : "") + (m.page ? "p" : "") +
                  (m.written ? "" : "r") + "]";
    }
  }
  synopsis += "; c: offers --content, p: offers --page, r: read only, no --written)";

  const auto* mode = shell_inspect::find(args[0].substr(std::string_view("shell:").size()));
  auto parsed = parse_args(args.subspan(1), {}, {"--written", "--page", "--content"});
  if (!mode || !parsed.complete || !parsed.positionals.empty()) return usage(synopsis);
  auto source = shell_inspect::Source::text;
  auto output = shell_inspect::Output::inspected;
  for (const auto& option : parsed.options) {
    const std::string_view name = option.first;
    if (name == "--content" && mode->content) {
      source = shell_inspect::Source::content;
    } else if (name == "--written" && mode->written && output == shell_inspect::Output::inspected) {
      output = shell_inspect::Output::written;
    } else if (name == "--page" && mode->page && output == shell_inspect::Output::inspected) {
      output = shell_inspect::Output::page;
    } else {
      return usage(synopsis);
    }
  }

  auto shown = mode->decode(read_stdin(), source, output);
  if (!shown) {
    std::cout << "refused: " << shown.error() << '\n';
    return 1;
  }
  std::cout << *shown << '\n';
  return 0;
}

}  // namespace kesu::devlink
