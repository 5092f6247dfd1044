#include "desktop-shell/web/policies.h"

#include "base/text.h"
#include "desktop-shell/web/web_view.h"

namespace kesu::desktop_shell::web {

using platform::web_view::Policy;

Policy navigation_action_policy(const base::url::Url* page_url,
                                const platform::web_view::NavigationAction& action) {
  if (!page_url || !action.has_target_frame || action.main_frame == false || !action.url) {
    return Policy::cancel;
  }
  return same_page_url(*page_url, *action.url) ? Policy::allow : Policy::cancel;
}

Policy navigation_response_policy(const platform::web_view::NavigationResponse& response) {
  if (!response.can_show_mime_type || !response.main_frame) return Policy::cancel;
  if (response.content_disposition && is_attachment(*response.content_disposition)) {
    return Policy::cancel;
  }
  return Policy::allow;
}

bool is_attachment(std::string_view value) {
  while (auto scalar = base::text::decode_first(value)) {
    if (!base::text::is_white_space(scalar->scalar)) break;
    value.remove_prefix(scalar->length);
  }
  return value.size() >= 10 && base::text::ascii_lower(value.substr(0, 10)) == "attachment";
}

}  // namespace kesu::desktop_shell::web
