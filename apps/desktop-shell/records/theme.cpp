#include "desktop-shell/records/theme.h"

namespace kesu::desktop_shell {

std::expected<std::optional<Theme>, json::Error> Theme::deserialize(std::string_view text) {
  return json::read<std::optional<Theme>>(text);
}

std::expected<Theme, json::Error> Theme::deserialize_content(const json::Content& content,
                                                             std::uint32_t root) {
  return json::read<Theme>(content, root);
}

}  // namespace kesu::desktop_shell
