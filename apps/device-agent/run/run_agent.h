// The device agent's whole run: options, configuration and token; the control block, signals,
// console and network watch; the first attachment of the device link; the capture; serving the
// link (and regaining it) until a stop or an end reason; the ordered end of the run.
//
//   AgentLaunch launch{arguments, take_device_token_from_environment()};
//   auto end = runtime->block_on(run_agent(*runtime, std::move(launch)));
//   // none: a clean end (exit 0, no line); else the end reason main prints and maps to the exit
//   // code ("link_refused" 23, "client_update_required" 0, anything else 1)
//
// Lines on standard error along the way: "device-agent waiting for the service: CODE",
// "device-agent reached the service", "device-agent connected; local commands: pause, resume,
// stop", "device-agent link lost: CODE", "device-agent link resumed", "device-agent quit: CODE".
// A transport probe prints its report on standard output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/secret.h"

namespace kesu::device_agent {

struct AgentLaunch {
  std::vector<std::string> arguments;              // after the program path
  std::optional<base::SecretString> device_token;  // taken out of the environment by main
};

[[nodiscard]] base::async::asio::awaitable<std::optional<std::string>> run_agent(
    base::async::Runtime& runtime, AgentLaunch launch);

}  // namespace kesu::device_agent
