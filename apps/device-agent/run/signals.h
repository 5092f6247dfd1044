// The agent's interrupt and termination signals. Under the launcher (standard input not a
// terminal) an interrupt is ignored, announced ("device-agent ignored a console interrupt: the
// launcher owns this device") and logged as "console_interrupt_ignored"; at a terminal it stops
// the agent with "console_interrupt". A termination signal stops it with "launcher_stop". In a
// transport probe either signal just ends the run.
//
//   install_signal_handlers(runtime, controls, probe, log_path);   // once, from a task
//
// The listeners replace whatever disposition the process inherited (also an ignored SIGINT) and
// stay installed for the life of the process: once their task has ended a signal has no effect.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/async/runtime.h"
#include "device-agent/run/controls.h"

namespace kesu::device_agent {

// Decides now whether standard input is a terminal, then spawns the two signal tasks; a
// listener that cannot be registered leaves that signal's default action.
void install_signal_handlers(base::async::Runtime& runtime, std::shared_ptr<AgentControls> controls,
                             bool transport_probe, std::optional<std::filesystem::path> log);

}  // namespace kesu::device_agent
