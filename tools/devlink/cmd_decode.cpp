#include <iostream>
#include <string>

#include "commands.h"
#include "device-link/protocol/inspect.h"

namespace kesu::devlink {

namespace inspect = device_link::protocol::inspect;

int cmd_decode_shell(Args args);  // the shell records' modes: cmd_decode_shell.cpp

// devlink decode KIND < message.json: the message written back, or "refused: " and the reader's
// message (exit 1). Both on standard output.
int cmd_decode(Args args) {
  std::string synopsis = "decode KIND < message.json   (KIND:";
  for (const auto& k : inspect::kinds()) synopsis += " " + std::string(k.name);
  synopsis += ")\n  decode shell:MODE ... < FILE   (devlink decode shell: lists the modes)";
  if (!args.empty() && args[0].starts_with("shell:")) return cmd_decode_shell(args);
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
