#include <iostream>

#include "base/sha256.h"
#include "commands.h"
#include "device-link/protocol/action_command.h"

namespace kesu::devlink {

// Reads one action command from standard input and prints its canonical text and the text's
// SHA-256, the digest the action gate compares. No size limit here: that is the gate's.
int cmd_canon_command(Args args) {
  if (!args.empty()) return usage("canon-command < COMMAND.json");
  const std::string input = read_stdin();
  auto command = base::json::read<device_link::protocol::ActionCommand>(input);
  if (!command) {
    std::cout << "refused: " << command.error().message << '\n';
    return 1;
  }
  auto canonical = device_link::protocol::canonical_text(*command);
  if (!canonical) {
    std::cout << "refused: " << canonical.error() << '\n';
    return 1;
  }
  auto digest = base::sha256::hex(*canonical);
  if (!digest) return fail(digest.error());
  std::cout << *canonical << "\nsha256=" << *digest << '\n';
  return 0;
}

}  // namespace kesu::devlink
