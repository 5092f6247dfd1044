// Raw notifications of changes to the system's network configuration: links, addresses, routes
// and the resolver configuration. A watch thread ("device-macos-network-watch") calls back once
// per notification; what a burst of them means is for the caller to decide.
//
//   auto watch = kesu::platform::network_changes::start([&] { ++raw; });
//   if (!watch) log(watch.error());   // the thread could not subscribe and has ended
//   ...
//   watch->reset();                   // stops the thread and joins it
//
// On Linux the thread listens to rtnetlink (the link, IPv4 and IPv6 address and route groups):
// every message is one notification; and to inotify on the folder of /etc/resolv.conf: every
// event naming resolv.conf (written, created, removed, renamed over) is one notification. An
// eventfd stops it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kesu::platform::network_changes {

// A running watch thread. Destroying it stops the thread and joins it; no callback runs after.
class Watch {
 public:
  virtual ~Watch() = default;
};

// Starts the watch thread and returns once it has subscribed to the system's notifications. The
// error (the system's text) means it could not, and the thread has already ended. `on_change`
// runs on the watch thread and must not block.
[[nodiscard]] std::expected<std::unique_ptr<Watch>, std::string> start(
    std::function<void()> on_change);

}  // namespace kesu::platform::network_changes
