#include "device-agent/run/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/thread_name.h"

namespace kesu::device_agent {

bool apply_console_line(AgentControls& controls, std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto word = base::text::trim(line);
  if (word == "pause") controls.set_pause_request(true, true);
  if (word == "resume") controls.set_pause_request(true, false);
  if (word != "stop") return false;
  controls.request_local_stop(StopReason::launcher_stop);
  return true;
}

void console_control_loop(std::shared_ptr<AgentControls> controls, int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string_view line(pending.data(), end + 1);
      if (!base::text::is_valid_utf8(line) || apply_console_line(*controls, line)) return;
      pending.erase(0, end + 1);
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      // A last line without its line feed still counts.
      if (!pending.empty() && base::text::is_valid_utf8(pending))
        (void)apply_console_line(*controls, pending);
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

bool start_console_control_loop(std::shared_ptr<AgentControls> controls) {
  try {
    std::thread([controls = std::move(controls)]() mutable {
      base::set_current_thread_name("device-console");
      console_control_loop(std::move(controls), STDIN_FILENO);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kesu::device_agent
