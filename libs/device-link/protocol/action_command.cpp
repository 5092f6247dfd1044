#include "device-link/protocol/action_command.h"

#include <string_view>
#include <variant>

#include "base/text.h"

namespace kesu::device_link::protocol {
namespace {

using kesu::action::Action;
using base::text::is_valid_utf8;

// Every string that reaches the text, as the reader guarantees it: valid UTF-8. Keys are scalar
// values or named keys by construction, and numbers always have a text.
bool strings_are_text(const ActionCommand& c) {
  if (!is_valid_utf8(c.session_id) || !is_valid_utf8(c.command_id) ||
      !is_valid_utf8(c.expected_source_id) || !is_valid_utf8(c.client_clock_id)) {
    return false;
  }
  if (c.temporal_request_id && !is_valid_utf8(*c.temporal_request_id)) return false;
  if (const auto* type = std::get_if<Action::TypeText>(&c.action.kind)) {
    if (!is_valid_utf8(type->text)) return false;
  }
  if (c.decision) {
    if (!is_valid_utf8(c.decision->luma)) return false;
    if (c.decision->core_rgb && !is_valid_utf8(*c.decision->core_rgb)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string_view> canonical_text(const ActionCommand& command) {
  if (!strings_are_text(command)) return std::unexpected(kCommandNotCanonical);
  return base::json::write(command);
}

}  // namespace kesu::device_link::protocol
