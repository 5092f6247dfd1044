// Starting a program that outlives the request to start it (the browser): in a session of its
// own, with the process's environment, every signal at its default action, standard input and
// output the null device and standard error inherited; a thread of ours reaps it when it exits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kesu::platform::linux_backend {

// program with one argument; search_path: program is a name looked up on PATH. The error is
// the system's text ("No such file or directory (os error 2)").
[[nodiscard]] std::expected<void, std::string> start_detached(const std::string& program,
                                                              std::string_view argument,
                                                              bool search_path);

}  // namespace kesu::platform::linux_backend
