// What the remote-control commands of devlink print while a task runs: one line at a time from
// any thread, every control message the task queues ("control JSON") and every new content of the
// status file ("status JSON").
#pragma once

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "device-link/protocol/control_client.h"

namespace kesu::devlink {

inline void say(std::string_view line) {
  static std::mutex print_mutex;
  std::lock_guard lock(print_mutex);
  std::cout << line << '\n' << std::flush;
}

inline base::async::asio::awaitable<void> print_control(
    base::async::Receiver<device_link::protocol::ControlClientMessage> rx) {
  while (auto message = co_await rx.recv()) {
    auto text = device_link::protocol::encode_control_client_message(*message);
    say("control " + (text ? *text : std::string("<not written>")));
  }
}

// Prints the status file whenever its content changes.
class StatusPrinter {
 public:
  explicit StatusPrinter(std::filesystem::path file) : file_(std::move(file)) {}
  void poll() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::ostringstream content;
    content << in.rdbuf();
    if (content.str() == last_) return;
    last_ = content.str();
    say("status " + last_);
  }

 private:
  std::filesystem::path file_;
  std::string last_;
};

}  // namespace kesu::devlink
