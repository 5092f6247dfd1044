#include <iostream>
#include <string>

#include "commands.h"
#include "device-link/protocol/inspect.h"

namespace kesu::devlink {

namespace inspect = device_link::protocol::inspect;

// devlink decode KIND < message.json: the message written back, or "refused: " and the reader's
// message (exit 1). Both on standard output.
int cmd_decode(Args args) {
  std::string synopsis = "decode KIND < message.json   (KIND:";
  for (const auto& k : inspect::kinds()) synopsis += " " + std::string(k.name);
  synopsis += ")";
  if (args.size() != 1) return usage(synopsis);
  const auto* kind = inspect::find(args[0]);
  if (!kind) return usage(synopsis);
  const std::string text = read_stdin();
  auto back = kind->decode(text);
  if (!back) {
    std::cout << "refused: " << back.error() << '\n';
    return 1;
  }
  std::cout << *back << '\n';
  return 0;
}

}  // namespace kesu::devlink
