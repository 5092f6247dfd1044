// Opening a URL in the user's default browser: the browser sign-in's authorization page.
//
//   if (auto opened = open_url_in_browser(url); !opened) return fail(opened.error());
//
// The text must parse as a URL (our URL parser); the browser gets the URL's serialisation as
// its one argument. A text that does not parse, or a browser that cannot be started, gives
// "nsworkspace_open_url_failed".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kesu::launcher {

[[nodiscard]] std::expected<void, std::string> open_url_in_browser(std::string_view url);

}  // namespace kesu::launcher
