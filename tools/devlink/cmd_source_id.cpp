#include <iostream>

#include "commands.h"
#include "device-link/device_link.h"

namespace kesu::devlink {

int cmd_source_id(Args args) {
  if (args.size() != 5) return usage("source-id TENANT DEVICE SESSION CLOCK KEY");
  device_link::SessionIdentity identity{std::string(args[0]), std::string(args[1]),
                                        std::string(args[2]), std::string(args[3])};
  auto source = device_link::scoped_source_id(identity, args[4]);
  if (!source) return fail(source.error());
  std::cout << *source << '\n';
  return 0;
}

}  // namespace kesu::devlink
