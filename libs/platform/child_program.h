// A program run as a child process in place of a system facility that is itself a command-line
// tool (the clipboard, the opener): which program, and its arguments. The caller chooses the
// child's standard streams, environment and working folder, starts it and judges its exit status.
//
//   auto p = kesu::platform::clipboard::paste_program();   // {"xsel", {"--clipboard", "--output"}}
//   spawn(p.program, p.args);
#pragma once

#include <string>
#include <vector>

namespace kesu::platform {

struct ChildProgram {
  std::string program;            // a bare name is looked up on PATH; one with "/" is a path
  std::vector<std::string> args;  // after the program name

  bool operator==(const ChildProgram&) const = default;
};

}  // namespace kesu::platform
