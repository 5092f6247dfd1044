// devlink launcher-endpoint: the launcher's check of its control-plane endpoint. Prints the
// accepted URL, or fails with the reason code. --development allows plain http to a loopback
// address, as an enrollment state marked for development does.
#include <iostream>

#include "commands.h"
#include "launcher/startup/prerequisites.h"

namespace kesu::devlink {

int cmd_launcher_endpoint(Args args) {
  const ParsedArgs parsed = parse_args(args, {}, {"--development"});
  if (!parsed.complete || parsed.positionals.size() != 1) {
    return usage("launcher-endpoint [--development] TEXT");
  }
  auto url = launcher::validate_endpoint(parsed.positionals[0], !parsed.options.empty());
  if (!url) return fail(url.error());
  std::cout << url->href() << '\n';
  return 0;
}

}  // namespace kesu::devlink
