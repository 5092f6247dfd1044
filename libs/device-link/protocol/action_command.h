// The service's order to perform one action (ActionCommand), read from the command member of a
// control-channel message, and its canonical text: the one byte string the action gate hashes
// to recognise the same command sent again.
//
//   auto command = base::json::read<protocol::ActionCommand>(text);   // or inside a message
//   if (!command) return invalid_protocol_message;       // command.error().message says why
//   auto canonical = protocol::canonical_text(*command);  // compact JSON, members in order
//
// The reader takes an object with exactly the ten members (temporal_request_id and decision may
// be absent or null) or an array of nine or ten values in member order; it checks shape and
// types only. The canonical text is written from the record as read, so member order, spacing,
// escapes and the choice among accepted forms in the received JSON never change it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "action/action.h"
#include "base/json/record.h"
#include "device-link/protocol/action_json.h"

namespace kesu::device_link::protocol {

struct ActionCommand {
  std::string session_id;
  std::uint64_t fence = 0;
  std::string command_id;
  std::uint64_t sequence = 0;
  std::string expected_source_id;  // "device:" + 64 lower-case hex digits when well formed
  std::string client_clock_id;
  std::uint64_t expires_at_100ns = 0;
  std::optional<std::string> temporal_request_id;
  kesu::action::Action action;
  std::optional<kesu::action::DecisionRegion> decision;

  bool operator==(const ActionCommand&) const = default;
};

constexpr auto json_record(base::json::For<ActionCommand>) {
  namespace json = base::json;
  using R = ActionCommand;
  return json::record<R>(
             "ActionCommand", json::field("session_id", &R::session_id),
             json::field("fence", &R::fence), json::field("command_id", &R::command_id),
             json::field("sequence", &R::sequence),
             json::field("expected_source_id", &R::expected_source_id),
             json::field("client_clock_id", &R::client_clock_id),
             json::field("expires_at_100ns", &R::expires_at_100ns),
             // Its array position must be filled (null for none); decision may end the array.
             json::field("temporal_request_id", &R::temporal_request_id),
             json::field("action", &R::action),
             json::field("decision", &R::decision, json::defaulted))
      .extra_elements_invalid_length();
}

// The reason a command has no canonical text: it holds a string that is not valid UTF-8, which
// no command read from JSON can.
inline constexpr std::string_view kCommandNotCanonical = "action_command_not_canonical";

// The compact JSON of the command: members in declaration order, absent optionals left out.
[[nodiscard]] std::expected<std::string, std::string_view> canonical_text(
    const ActionCommand& command);

}  // namespace kesu::device_link::protocol
