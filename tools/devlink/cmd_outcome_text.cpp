// devlink outcome-text KIND STAGE: the session reply the launcher gives the desktop shell for a
// failure of that kind (cancelled, not_enabled, unauthorized, refused, failed) at that stage.
#include <iostream>

#include "commands.h"
#include "launcher_output.h"

namespace kesu::devlink {

int cmd_outcome_text(Args args) {
  constexpr std::string_view kUsage =
      "outcome-text cancelled|not_enabled|unauthorized|refused|failed STAGE";
  const ParsedArgs p = parse_args(args, {}, {});
  if (!p.complete || p.positionals.size() != 2) return usage(kUsage);
  const auto kind = launcher::kind_from_name(p.positionals[0]);
  if (!kind) return usage(kUsage);
  const launcher::FlowError error{"", std::string(p.positionals[1]), *kind, false};
  std::cout << document_json(launcher::error_reply(error)) << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
