// The rules that keep a web view on its one page: which navigations it follows and which
// responses it shows. Pure functions, so the delegates (web_view.cpp) and the tests share them.
//
//   if (navigation_action_policy(&page_url, action) == Policy::allow) follow();
//   if (navigation_response_policy(response) == Policy::cancel) drop();
#pragma once

#include <string_view>

#include "base/url/url.h"
#include "platform/web_view.h"

namespace kesu::desktop_shell::web {

// Allow only a navigation of the top frame (where the system says which frame) to the page URL,
// fragments aside; cancel without a page (a torn-down view), without a target frame, or to any
// other URL. Where the system does not say which frame, a subframe that loads the page URL is
// caught by the response rule.
[[nodiscard]] platform::web_view::Policy navigation_action_policy(
    const base::url::Url* page_url, const platform::web_view::NavigationAction& action);

// Cancel what the view cannot show, anything not for the top frame, and attachments.
[[nodiscard]] platform::web_view::Policy navigation_response_policy(
    const platform::web_view::NavigationResponse& response);

// A "Content-Disposition" value that, after leading white space, begins with "attachment" in any
// case.
[[nodiscard]] bool is_attachment(std::string_view content_disposition);

}  // namespace kesu::desktop_shell::web
