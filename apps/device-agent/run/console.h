// The agent's standard input as its local control line: the launcher writes "stop" there, and a
// person at a terminal may type "pause", "resume" or "stop". Each line, without its line ending
// and trimmed of white space, is compared exactly; anything else is ignored.
//
//   start_console_control_loop(controls);   // a detached thread, for the life of the process
//
// End of input, a read error or a line that is not UTF-8 ends the thread without a stop; so
// does "stop", after it has asked for one (reason "launcher_stop").
#pragma once

#include <memory>
#include <string_view>

#include "device-agent/run/controls.h"

namespace kesu::device_agent {

// Applies one line (its line feed and a carriage return before it are removed first); true for
// "stop", after which the reader ends.
bool apply_console_line(AgentControls& controls, std::string_view line);

// The thread body: reads `fd` (standard input) line by line until it ends.
void console_control_loop(std::shared_ptr<AgentControls> controls, int fd);

// Starts console_control_loop on standard input on a detached thread; false when the thread
// cannot be started (the agent then runs without console control).
bool start_console_control_loop(std::shared_ptr<AgentControls> controls);

}  // namespace kesu::device_agent
