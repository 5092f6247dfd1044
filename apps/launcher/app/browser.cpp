#include "launcher/app/browser.h"

#include "base/url/url.h"
#include "platform/browser.h"

namespace kesu::launcher {

std::expected<void, std::string> open_url_in_browser(std::string_view url) {
  const auto parsed = base::url::Url::parse(url);
  if (!parsed || !platform::browser::open_url(parsed->href())) {
    return std::unexpected(std::string("nsworkspace_open_url_failed"));
  }
  return {};
}

}  // namespace kesu::launcher
