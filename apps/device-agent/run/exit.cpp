#include "device-agent/run/exit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kesu::device_agent {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, pid_t> groups;
};

// Process-wide and never destroyed: an exit may race with threads that still register.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

int exit_code_for_stop_reason(std::string_view reason) {
  if (reason == "client_update_required") return 0;
  if (reason == "link_refused") return 23;
  return 1;
}

LiveProcessGroup::LiveProcessGroup(pid_t pgid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.groups.emplace(id_, pgid);
}

LiveProcessGroup::LiveProcessGroup(LiveProcessGroup&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

LiveProcessGroup& LiveProcessGroup::operator=(LiveProcessGroup&& other) noexcept {
  if (this != &other) {
    LiveProcessGroup gone(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

LiveProcessGroup::~LiveProcessGroup() {
  if (id_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.groups.erase(id_);
}

void stop_live_process_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  bool any = false;
  for (const auto& [id, pgid] : r.groups) {
    if (pgid <= 1) continue;  // kill(0) and kill(-1) would reach this group or every process
    ::kill(-pgid, SIGTERM);
    ::kill(pgid, SIGKILL);
    any = true;
  }
  if (any) {
    std::this_thread::sleep_for(kGroupGracePeriod);  // resumed after an interruption
    for (const auto& [id, pgid] : r.groups) {
      if (pgid > 1) ::kill(-pgid, SIGKILL);
    }
  }
  r.groups.clear();
}

void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  stop_live_process_groups();
  ::_exit(code);
}

}  // namespace kesu::device_agent
