#include <iostream>
#include <thread>

#include "base/async/runtime.h"
#include "commands.h"
#include "net/network_watch.h"

namespace kesu::devlink {

// devlink netwatch SECONDS: runs the network watch for SECONDS once it has subscribed, which it
// tells with "watching" on standard output; every published generation prints "device-agent
// network change detected (generation=N)" on standard error.
int cmd_netwatch(Args args) {
  if (args.size() != 1) return usage("netwatch SECONDS");
  auto seconds = parse_u64(args[0]);
  if (!seconds || *seconds > 86'400) return fail("SECONDS must be a whole number from 0 to 86400");
  auto rt = base::async::Runtime::create({.worker_threads = 1});
  if (!rt) return fail(rt.error());
  auto watch = network::start_network_watch(**rt, true);
  if (watch.state() != network::NetworkWatch::State::running)
    return fail("the network watch could not subscribe to the system's notifications");
  std::cout << "watching" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  return 0;
}

}  // namespace kesu::devlink
