// The launcher program's body: `run` carries out one mode and returns the process's exit code
// (0, 1, 87, 1602, 1603, 1618, 1625, 1633 or 5100; the process status keeps its low byte).
//
//   auto mode = select_launch_mode(arguments);
//   return mode ? run(*mode) : kExitBadCommandLine;
//
// The first steps are common to every mode: the folders (no HOME: 1), the worker modes, the
// bundle (1), the modes that only start the worker or run the diagnostic, the prerequisites, and
// for the interactive modes and --forget-local the session-owner lock.
#pragma once

#include "launcher/startup/launch_mode.h"

namespace kesu::launcher {

[[nodiscard]] int run(LaunchMode mode);

}  // namespace kesu::launcher
