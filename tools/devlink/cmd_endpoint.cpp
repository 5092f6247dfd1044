#include <iostream>

#include "commands.h"
#include "device-link/device_link.h"

namespace kesu::devlink {

// Prints the endpoint as the agent would connect to it (after http -> ws, https -> wss), or
// "invalid" with exit status 1.
int cmd_endpoint(Args args) {
  bool allow_loopback = false;
  if (!args.empty() && args.front() == "--allow-loopback") {
    allow_loopback = true;
    args = args.subspan(1);
  }
  if (args.size() != 1) return usage("endpoint [--allow-loopback] URL");
  auto url = device_link::validate_endpoint(args.front(), allow_loopback);
  if (!url) {
    std::cout << "invalid\n";
    return 1;
  }
  std::cout << url->href() << '\n';
  return 0;
}

}  // namespace kesu::devlink
