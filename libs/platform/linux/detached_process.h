// Starting a program that outlives the request to start it (the browser, the update worker, a
// relaunched launcher): in a session of its own, every signal at its default action, no
// descriptor beyond the three standard streams; a thread of ours reaps it when it exits.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::platform::linux_backend {

// What the started program gets besides its session.
struct DetachedStart {
  std::vector<std::string> args;                        // after the program's name
  std::optional<std::string> folder;                    // its working folder; ours unless set
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; ours unless set
  bool search_path = false;                             // program is a name looked up on PATH
  enum class Streams {
    inherited,          // our three streams
    null_input_output,  // the null device as input and output, our standard error
    null,               // the null device as all three
  } streams = Streams::inherited;
};

// The error is the system's text ("No such file or directory (os error 2)").
[[nodiscard]] std::expected<void, std::string> start_detached(const std::string& program,
                                                              const DetachedStart& start);

// program with one argument, standard input and output the null device, standard error ours,
// our environment; search_path: program is a name looked up on PATH.
[[nodiscard]] std::expected<void, std::string> start_detached(const std::string& program,
                                                              std::string_view argument,
                                                              bool search_path);

}  // namespace kesu::platform::linux_backend
