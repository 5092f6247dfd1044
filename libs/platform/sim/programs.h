// The stand-in's clipboard and opener programs (platform/clipboard.h, platform/opener.h):
// kesu-sim-tool, found beside the running program (the programs, devlink and the tests are
// built into one folder), with arguments that carry the scenario's knobs:
//
//   kesu-sim-tool paste [--file FILE] [--output-hex HEX] [--exit N]
//   kesu-sim-tool copy [--file FILE] [--exit N]
//   kesu-sim-tool open [--record FILE] [--exit N] -- ARGUMENTS...
//
// A knob `unstartable` gives a path beside it that does not exist.
#pragma once

#include <string>
#include <string_view>

#include "platform/child_program.h"
#include "platform/sim/scenario.h"

namespace kesu::platform::sim {

inline constexpr std::string_view kToolName = "kesu-sim-tool";

// The tool beside the running program; the bare name (looked up on PATH) when the running
// program's path cannot be read.
[[nodiscard]] std::string tool_path();

[[nodiscard]] ChildProgram paste_program(const ClipboardSpec& spec);
[[nodiscard]] ChildProgram copy_program(const ClipboardSpec& spec);
[[nodiscard]] ChildProgram open_program(const OpenerSpec& spec, std::string_view target);

}  // namespace kesu::platform::sim
