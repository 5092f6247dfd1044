#include "desktop-shell/records/connector.h"

namespace kesu::desktop_shell {

std::expected<std::optional<Connector>, json::Error> Connector::deserialize(std::string_view text) {
  return json::read<std::optional<Connector>>(text);
}

std::expected<Connector, json::Error> Connector::deserialize_content(const json::Content& content,
                                                                     std::uint32_t root) {
  return json::read<Connector>(content, root);
}

}  // namespace kesu::desktop_shell
