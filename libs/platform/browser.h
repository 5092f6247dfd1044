// The user's default web browser: opens a URL there and returns without waiting for the browser.
//
//   if (auto opened = kesu::platform::browser::open_url(url); !opened)
//     log(opened.error());   // "No such file or directory (os error 2)"
//
// The URL is one argument of the opener, never passed through a shell. On Linux the opener is
// `xdg-open URL`, found on PATH and started in a session of its own with the process's
// environment, standard input and output the null device, standard error inherited; it is
// reaped when it exits. The stand-in starts its scenario's `browser` program the same way, with
// the URL as its only argument. The error is the system's text of a start that failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kesu::platform::browser {

[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

}  // namespace kesu::platform::browser
