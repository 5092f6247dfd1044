// kesu-device-agent: answers --version, or runs the agent on its asynchronous runtime and turns
// the run's end reason into the last line on standard error and the exit code the launcher reads.
// Every end goes through exit_now, which ends the child process groups still recorded.
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/async/runtime.h"
#include "device-agent/run/exit.h"
#include "device-agent/run/options.h"
#include "device-agent/run/run_agent.h"
#include "device-agent/run/status_lines.h"
#include "device-link/panic.h"

namespace {

constexpr std::string_view kVersionLine = "kesu-device-agent 0.4.32";

}  // namespace

int main(int argc, char** argv) {
  using namespace kesu::device_agent;
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    print_output_line(kVersionLine);
    return 0;
  }
  // Before any thread starts: the token leaves the environment, and a closed pipe is an error
  // value rather than a signal.
  AgentLaunch launch{std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                     take_device_token_from_environment()};
  std::signal(SIGPIPE, SIG_IGN);

  auto runtime = kesu::base::async::Runtime::create({.max_blocking_threads = 512});
  if (!runtime) {
    print_status_line("device-agent failed to initialize runtime: " + runtime.error());
    return 1;
  }
  auto end = (*runtime)->block_on(run_agent(**runtime, std::move(launch)));
  if (!end) kesu::device_link::panic();  // the run itself never fails by exception
  if (*end) {
    print_status_line("device-agent stopped: " + **end);
    exit_now(exit_code_for_stop_reason(**end));
  }
  runtime->reset();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // exit_now's _exit skips the check the sanitizer runs at exit
#endif
  exit_now(0);  // the groups of released connectors still get their delayed SIGKILL
}
