#include <iostream>

#include "commands.h"
#include "device-agent/builtin_connectors/path_expansion.h"

namespace kesu::devlink {

// devlink expand-path TEXT: the expanded path (its raw bytes), or the message with exit 1.
int cmd_expand_path(Args args) {
  if (args.size() != 1) return usage("expand-path TEXT");
  auto path = device_agent::builtin_connectors::expand_user_path(args[0]);
  if (!path) {
    std::cout << path.error() << '\n';
    return 1;
  }
  std::cout << path->native() << '\n';
  return 0;
}

}  // namespace kesu::devlink
