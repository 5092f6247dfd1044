// The service's welcome and control-channel messages, as the device agent reads them.
//
// A Welcome answers the device's hello on every connection of the link (control, frames, relay
// and each frame lane); every later message on the control channel is one ControlServerMessage,
// internally tagged by "type". The agent never writes these records; json::write gives their
// compact form with every member (absent optionals as null) for inspection tools.
//
//   auto welcome = protocol::Welcome::deserialize(text);
//   auto message = protocol::ControlServerMessage::deserialize(text);
//   if (!message) end_link("invalid_protocol_message");   // the reader's text stays in-process
//   std::visit(dispatch, message->kind);
//
// Reading checks shape and types only; the link session, the gate and remote control check the
// values. A message that fails to read yields nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"
#include "device-link/protocol/action_command.h"
#include "device-link/protocol/temporal.h"

namespace kesu::device_link::protocol {

namespace json = kesu::base::json;

struct Welcome {
  std::uint16_t protocol_version = 0;
  std::string session_id;
  std::uint64_t fence = 0;
  bool apps = false;
  std::optional<std::uint16_t> frame_lanes;  // none: not stated
  std::optional<bool> rgb_frames;
  std::optional<bool> frames_held;
  std::optional<bool> remote_relay_supported;

  bool operator==(const Welcome&) const = default;

  [[nodiscard]] static std::expected<Welcome, json::Error> deserialize(std::string_view text);
};

constexpr auto json_record(json::For<Welcome>) {
  using T = Welcome;
  // The array form may end after `fence`; null is "not stated" for the four optional members.
  constexpr unsigned d = json::defaulted;
  return json::record<T>("Welcome", json::field("protocol_version", &T::protocol_version),
                         json::field("session_id", &T::session_id), json::field("fence", &T::fence),
                         json::field("apps", &T::apps, d),
                         json::field("frame_lanes", &T::frame_lanes, d),
                         json::field("rgb_frames", &T::rgb_frames, d),
                         json::field("frames_held", &T::frames_held, d),
                         json::field("remote_relay_supported", &T::remote_relay_supported, d))
      .none_as_null();
}

// The body of an "app_call" message: a tool call for the connector host. `arguments` is handed
// on unchanged in content (objects held with sorted keys, a repeated key keeping its last value).
struct AppCall {
  std::uint64_t call_id = 0;
  std::string tool;
  json::FreeValue arguments;

  bool operator==(const AppCall&) const = default;
};

constexpr auto json_record(json::For<AppCall>) {
  using T = AppCall;
  return json::record<T>("AppCall", json::field("call_id", &T::call_id),
                         json::field("tool", &T::tool), json::field("arguments", &T::arguments));
}

struct ControlServerMessage {
  struct Action {
    ActionCommand command;
    bool operator==(const Action&) const = default;
  };
  struct TemporalPrepare {
    TemporalRequest request;
    bool operator==(const TemporalPrepare&) const = default;
  };
  struct TemporalTrigger {
    std::string request_id;
    bool operator==(const TemporalTrigger&) const = default;
  };
  struct TemporalRead {
    std::string request_id;
    bool operator==(const TemporalRead&) const = default;
  };
  struct TemporalCancel {
    std::string request_id;
    bool operator==(const TemporalCancel&) const = default;
  };
  // Kinds without members: other members beside "type" are ignored.
  struct Pause {
    bool operator==(const Pause&) const = default;
  };
  struct Resume {
    bool operator==(const Resume&) const = default;
  };
  struct FramesHold {
    bool operator==(const FramesHold&) const = default;
  };
  struct FramesRelease {
    bool operator==(const FramesRelease&) const = default;
  };
  struct FramesPace {
    std::optional<std::uint64_t> min_interval_ms;  // none: not stated
    bool operator==(const FramesPace&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct AppCall {
    protocol::AppCall call;
    bool operator==(const AppCall&) const = default;
  };
  struct RemoteProjection {
    RemoteProjectionSnapshot projection;
    bool operator==(const RemoteProjection&) const = default;
  };
  struct RemoteReconnectRequested {
    std::string session_id;
    std::string peer_id;
    std::string reconnect_nonce;
    bool operator==(const RemoteReconnectRequested&) const = default;
  };

  // The 14 kinds; the index of each is its position in the tag list.
  using Kind = std::variant<Action, TemporalPrepare, TemporalTrigger, TemporalRead, TemporalCancel,
                            Pause, Resume, FramesHold, FramesRelease, FramesPace, Ping, AppCall,
                            RemoteProjection, RemoteReconnectRequested>;
  Kind kind;

  bool operator==(const ControlServerMessage&) const = default;

  [[nodiscard]] static std::expected<ControlServerMessage, json::Error> deserialize(
      std::string_view text);
};

constexpr auto json_tagged(json::For<ControlServerMessage::Kind>) {
  return json::tagged<ControlServerMessage::Kind>(
      "ControlServerMessage", "type",
      {"action", "temporal_prepare", "temporal_trigger", "temporal_read", "temporal_cancel",
       "pause", "resume", "frames_hold", "frames_release", "frames_pace", "ping", "app_call",
       "remote_projection", "remote_reconnect_requested"});
}

constexpr auto json_record(json::For<ControlServerMessage::Action>) {
  using T = ControlServerMessage::Action;
  return json::record<T>("ControlServerMessage::Action", json::field("command", &T::command))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlServerMessage::TemporalPrepare>) {
  using T = ControlServerMessage::TemporalPrepare;
  return json::record<T>("ControlServerMessage::TemporalPrepare",
                         json::field("request", &T::request))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlServerMessage::TemporalTrigger>) {
  using T = ControlServerMessage::TemporalTrigger;
  return json::record<T>("ControlServerMessage::TemporalTrigger",
                         json::field("request_id", &T::request_id))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlServerMessage::TemporalRead>) {
  using T = ControlServerMessage::TemporalRead;
  return json::record<T>("ControlServerMessage::TemporalRead",
                         json::field("request_id", &T::request_id))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlServerMessage::TemporalCancel>) {
  using T = ControlServerMessage::TemporalCancel;
  return json::record<T>("ControlServerMessage::TemporalCancel",
                         json::field("request_id", &T::request_id))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlServerMessage::FramesPace>) {
  using T = ControlServerMessage::FramesPace;
  return json::record<T>("ControlServerMessage::FramesPace",
                         json::field("min_interval_ms", &T::min_interval_ms))
      .struct_variant()
      .none_as_null();
}
constexpr auto json_record(json::For<ControlServerMessage::AppCall>) {
  using T = ControlServerMessage::AppCall;
  return json::record<T>("ControlServerMessage::AppCall", json::field("call", &T::call))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlServerMessage::RemoteProjection>) {
  using T = ControlServerMessage::RemoteProjection;
  return json::record<T>("ControlServerMessage::RemoteProjection",
                         json::field("projection", &T::projection))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlServerMessage::RemoteReconnectRequested>) {
  using T = ControlServerMessage::RemoteReconnectRequested;
  return json::record<T>("ControlServerMessage::RemoteReconnectRequested",
                         json::field("session_id", &T::session_id),
                         json::field("peer_id", &T::peer_id),
                         json::field("reconnect_nonce", &T::reconnect_nonce))
      .struct_variant();
}

}  // namespace kesu::device_link::protocol
