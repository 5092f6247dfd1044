// Opening an http or https URL, or a local file or folder, with the user's default application:
// a program run as a child process that ends with status 0 once it has handed the target on.
//
//   auto open = kesu::platform::opener::open_program("https://example.com/");
//
// Linux: `xdg-open TARGET`. Never a bare `open`: on Debian that name may be openvt, which runs
// its argument as a command on a new console. xdg-open refuses "--", so none is passed: callers
// give only targets that begin with "/" or "http", which no program reads as an option. The
// stand-in (KESU_PLATFORM_SIM) runs kesu-sim-tool, which appends the arguments it was given as a
// JSON line to the file named by the scenario's `opener` object and ends as it prescribes.
// Chosen with the display backend, once per process.
#pragma once

#include <string_view>

#include "platform/child_program.h"

namespace kesu::platform::opener {

[[nodiscard]] ChildProgram open_program(std::string_view target);

}  // namespace kesu::platform::opener
