#include "device-link/protocol/action_command.h"

#include <string_view>

namespace kesu::device_link::protocol {

std::expected<std::string, std::string_view> canonical_text(const ActionCommand& command) {
  // The reader only ever holds UTF-8; a string that is not cannot be written, and such a
  // command has no canonical text.
  auto text = base::json::write(command);
  if (!text) return std::unexpected(kCommandNotCanonical);
  return std::move(*text);
}

}  // namespace kesu::device_link::protocol
