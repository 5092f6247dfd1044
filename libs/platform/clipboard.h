// The text clipboard as the clipboard tools reach it: through two programs run as child
// processes. The paste program prints the clipboard's text on standard output (nothing, with
// status 0, when the clipboard is empty); the copy program replaces the clipboard's text with
// what it reads on standard input. Both end with status 0 on success.
//
//   auto paste = kesu::platform::clipboard::paste_program();
//   auto copy = kesu::platform::clipboard::copy_program();
//
// Linux: `xsel --clipboard --output` and `xsel --clipboard --input`, the X clipboard of the
// display named by DISPLAY (xsel leaves a background process that serves the copied text). The
// stand-in (KESU_PLATFORM_SIM) runs kesu-sim-tool, built beside the programs, which keeps the
// clipboard in the file named by the scenario's `clipboard` object (platform/sim/scenario.h).
// Chosen with the display backend, once per process.
#pragma once

#include "platform/child_program.h"

namespace kesu::platform::clipboard {

[[nodiscard]] ChildProgram paste_program();
[[nodiscard]] ChildProgram copy_program();

}  // namespace kesu::platform::clipboard
