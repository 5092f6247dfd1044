// Starting the launcher's two children, the device agent and the desktop shell: their command
// lines, standard streams and environments.
//
//   auto agent = spawn_device_agent(bundle / "kesu-device-agent", data_dir, state.development,
//                                   "automatic", token);
//   if (!agent) return std::unexpected(agent.error());   // "invalid_device_start_kind", ...
//   AgentLineReader lines(agent->errors.get(), kAgentLineLimit);  // agent_lines.h
//
// The agent runs as `AGENT --config DATA_DIR/device.json [--allow-loopback-development] --start
// KIND` in a process group of its own, with an environment of exactly child_environment's pairs
// and KESU_DEVICE_TOKEN, its standard input and standard error pipes to the launcher, its
// standard output the null device, every other descriptor closed, and default signal handling.
// Both children get SIGTERM as their parent-death signal: the launcher's end, even by kill -9 or
// a crash, ends them (they are forked by one thread that lives as long as the launcher).
// The block that holds the token is wiped once the agent has started.
//
// The shell runs as `SHELL --config DATA_DIR/shell.json [--allow-loopback-development]
// [--show-chat]` the same way, with child_environment's pairs and the extra ones (its session
// socket and nonce, or its app token), its standard input a pipe nothing is written to, its
// standard output and standard error the null device.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/secret.h"
#include "launcher/supervisor/child_environment.h"

namespace kesu::launcher {

struct AgentProcess {
  pid_t pid = -1;
  base::UniqueFd input;   // write end of the agent's standard input
  base::UniqueFd errors;  // read end of the agent's standard error
};

// `start_kind` is "automatic" or "user", else "invalid_device_start_kind"; a failed start gives
// "spawn_device_failed:" + system error.
[[nodiscard]] std::expected<AgentProcess, std::string> spawn_device_agent(
    const std::filesystem::path& agent, const std::filesystem::path& data_dir, bool development,
    std::string_view start_kind, const base::SecretString& device_token);

struct ShellProcess {
  pid_t pid = -1;
  base::UniqueFd input;  // write end of the shell's standard input, held while it runs
};

// A failed start gives "spawn_shell_failed:" + system error.
[[nodiscard]] std::expected<ShellProcess, std::string> spawn_desktop_shell(
    const std::filesystem::path& shell, const std::filesystem::path& data_dir, bool development,
    bool show_chat, std::span<const EnvironmentPair> extra);

}  // namespace kesu::launcher
