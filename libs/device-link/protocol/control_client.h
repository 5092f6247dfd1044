// What the device agent writes on the device link's control side: the Hello that opens every
// channel and lane of a link, and every ControlClientMessage it sends on the control channel
// (receipts, pause reports, temporal answers, pongs, tool lists, app results, remote requests).
//
//   protocol::Hello hello = protocol::Hello::for_session(identity, DeviceStartKind::user);
//   auto text = protocol::encode_hello(hello);       // {"protocol_version":4,...,"start":"user"}
//   hello.resume = protocol::HelloResume{fence};    // a re-attachment: ...,"resume":{"fence":7}}
//   auto paused = protocol::encode_control_client_message({ControlClientMessage::Paused{true}});
//
// Both are compact JSON with the members in a fixed order; "resume" is left out when absent, a
// receipt writes a missing source and missing times as null. The service reads them; the
// readers exist for the loopback service peer's checks and for inspection tools.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "device-link/action_gate.h"
#include "device-link/device_link.h"
#include "device-link/protocol/agent_files.h"

namespace kesu::device_link {

constexpr auto json_record(base::json::For<DeviceCapabilities>) {
  using T = DeviceCapabilities;
  namespace json = base::json;
  return json::record<T>("DeviceCapabilities", json::field("platform", &T::platform),
                         json::field("architecture", &T::architecture),
                         json::field("client_version", &T::client_version),
                         json::field("rgba_frames", &T::rgba_frames),
                         json::field("mechanical_input", &T::mechanical_input),
                         json::field("native_temporal_capture", &T::native_temporal_capture));
}

}  // namespace kesu::device_link

namespace kesu::device_link::action {

constexpr auto json_enum(base::json::For<ActionOutcome>) {
  return base::json::enumeration<ActionOutcome>("ReceiptOutcome",
                                                {"executed", "rejected", "unknown"});
}

// The receipt as it goes on the wire: every member, absent ones as null.
constexpr auto json_record(base::json::For<ActionReceipt>) {
  using T = ActionReceipt;
  namespace json = base::json;
  return json::record<T>("ActionReceipt", json::field("session_id", &T::session_id),
                         json::field("fence", &T::fence), json::field("command_id", &T::command_id),
                         json::field("sequence", &T::sequence),
                         json::field("client_clock_id", &T::client_clock_id),
                         json::field("source_id", &T::source_id),
                         json::field("begun_100ns", &T::begun_100ns),
                         json::field("completed_100ns", &T::completed_100ns),
                         json::field("entered_input", &T::entered_input),
                         json::field("outcome", &T::outcome), json::field("code", &T::code))
      .none_as_null();
}

}  // namespace kesu::device_link::action

namespace kesu::device_link::protocol {

namespace json = kesu::base::json;

// How this run of the agent was started, as the launcher says with --start.
enum class DeviceStartKind : std::uint8_t { automatic, user };

constexpr auto json_enum(json::For<DeviceStartKind>) {
  return json::enumeration<DeviceStartKind>("DeviceStartKind", {"automatic", "user"});
}

// A re-attachment after a link loss: the fence of the run's first link.
struct HelloResume {
  std::uint64_t fence = 0;
  bool operator==(const HelloResume&) const = default;
};

constexpr auto json_record(json::For<HelloResume>) {
  return json::record<HelloResume>("HelloResume", json::field("fence", &HelloResume::fence));
}

struct Hello {
  static constexpr std::uint16_t kProtocolVersion = 4;

  std::uint16_t protocol_version = kProtocolVersion;
  DeviceCapabilities capabilities;
  std::string tenant_id;
  std::string device_id;
  std::string session_id;
  std::string client_clock_id;
  DeviceStartKind start = DeviceStartKind::automatic;
  std::optional<HelloResume> resume;  // left out when absent

  bool operator==(const Hello&) const = default;

  // The run's first Hello: protocol 4, DeviceCapabilities::macos_native, no resume.
  [[nodiscard]] static Hello for_session(const SessionIdentity& identity, DeviceStartKind start);
  // The identity it carries.
  [[nodiscard]] SessionIdentity identity() const;

  [[nodiscard]] static std::expected<Hello, json::Error> deserialize(std::string_view text);
};

constexpr auto json_record(json::For<Hello>) {
  using T = Hello;
  return json::record<T>(
      "Hello", json::field("protocol_version", &T::protocol_version),
      json::field("capabilities", &T::capabilities), json::field("tenant_id", &T::tenant_id),
      json::field("device_id", &T::device_id), json::field("session_id", &T::session_id),
      json::field("client_clock_id", &T::client_clock_id), json::field("start", &T::start),
      json::field("resume", &T::resume, json::defaulted));
}

// The answer to one app call: content is a tool result, its shortened form or {"error": code}.
struct AppCallResult {
  std::uint64_t call_id = 0;
  bool ok = false;
  json::FreeValue content;
  bool operator==(const AppCallResult&) const = default;
};

constexpr auto json_record(json::For<AppCallResult>) {
  using T = AppCallResult;
  return json::record<T>("AppCallResult", json::field("call_id", &T::call_id),
                         json::field("ok", &T::ok), json::field("content", &T::content));
}

// The first kind of ControlClientMessage, declared before it (see relay_messages.h).
struct ControlClientMessageUserQuit {
  bool operator==(const ControlClientMessageUserQuit&) const = default;
};

struct ControlClientMessage {
  using UserQuit = ControlClientMessageUserQuit;
  struct Receipt {
    action::ActionReceipt receipt;
    bool operator==(const Receipt&) const = default;
  };
  struct Paused {
    bool paused = false;
    bool operator==(const Paused&) const = default;
  };
  struct TemporalPrepared {
    std::string request_id;
    bool operator==(const TemporalPrepared&) const = default;
  };
  struct TemporalTriggered {
    std::string request_id;
    bool operator==(const TemporalTriggered&) const = default;
  };
  struct TemporalCancelled {
    std::string request_id;
    bool operator==(const TemporalCancelled&) const = default;
  };
  struct TemporalFailed {
    std::string request_id;
    std::string code;
    bool operator==(const TemporalFailed&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct AppTools {
    std::vector<AppTool> tools;
    bool operator==(const AppTools&) const = default;
  };
  struct AppResult {
    AppCallResult result;
    bool operator==(const AppResult&) const = default;
  };
  struct RemoteTaskSubmit {
    std::string peer_id;
    std::string peer_label;
    std::string content;
    bool operator==(const RemoteTaskSubmit&) const = default;
  };
  struct RemoteStop {
    std::string peer_id;
    std::string reason;
    bool operator==(const RemoteStop&) const = default;
  };

  using Kind = std::variant<UserQuit, Receipt, Paused, TemporalPrepared, TemporalTriggered,
                            TemporalCancelled, TemporalFailed, Pong, AppTools, AppResult,
                            RemoteTaskSubmit, RemoteStop>;
  Kind kind;

  bool operator==(const ControlClientMessage&) const = default;

  [[nodiscard]] static std::expected<ControlClientMessage, json::Error> deserialize(
      std::string_view text);
};

constexpr auto json_tagged(json::For<ControlClientMessage::Kind>) {
  return json::tagged<ControlClientMessage::Kind>(
      "ControlClientMessage", "type",
      {"user_quit", "receipt", "paused", "temporal_prepared", "temporal_triggered",
       "temporal_cancelled", "temporal_failed", "pong", "app_tools", "app_result",
       "remote_task_submit", "remote_stop"});
}
constexpr auto json_record(json::For<ControlClientMessage::Receipt>) {
  using T = ControlClientMessage::Receipt;
  return json::record<T>("ControlClientMessage::Receipt", json::field("receipt", &T::receipt))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::Paused>) {
  using T = ControlClientMessage::Paused;
  return json::record<T>("ControlClientMessage::Paused", json::field("paused", &T::paused))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::TemporalPrepared>) {
  using T = ControlClientMessage::TemporalPrepared;
  return json::record<T>("ControlClientMessage::TemporalPrepared",
                         json::field("request_id", &T::request_id))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::TemporalTriggered>) {
  using T = ControlClientMessage::TemporalTriggered;
  return json::record<T>("ControlClientMessage::TemporalTriggered",
                         json::field("request_id", &T::request_id))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::TemporalCancelled>) {
  using T = ControlClientMessage::TemporalCancelled;
  return json::record<T>("ControlClientMessage::TemporalCancelled",
                         json::field("request_id", &T::request_id))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::TemporalFailed>) {
  using T = ControlClientMessage::TemporalFailed;
  return json::record<T>("ControlClientMessage::TemporalFailed",
                         json::field("request_id", &T::request_id), json::field("code", &T::code))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::AppTools>) {
  using T = ControlClientMessage::AppTools;
  return json::record<T>("ControlClientMessage::AppTools", json::field("tools", &T::tools))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::AppResult>) {
  using T = ControlClientMessage::AppResult;
  return json::record<T>("ControlClientMessage::AppResult", json::field("result", &T::result))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::RemoteTaskSubmit>) {
  using T = ControlClientMessage::RemoteTaskSubmit;
  return json::record<T>(
             "ControlClientMessage::RemoteTaskSubmit", json::field("peer_id", &T::peer_id),
             json::field("peer_label", &T::peer_label), json::field("content", &T::content))
      .struct_variant();
}
constexpr auto json_record(json::For<ControlClientMessage::RemoteStop>) {
  using T = ControlClientMessage::RemoteStop;
  return json::record<T>("ControlClientMessage::RemoteStop", json::field("peer_id", &T::peer_id),
                         json::field("reason", &T::reason))
      .struct_variant();
}

// The compact wire texts; a refusal means a text of the record is not UTF-8.
[[nodiscard]] std::expected<std::string, json::WriteError> encode_hello(const Hello& hello);
[[nodiscard]] std::expected<std::string, json::WriteError> encode_control_client_message(
    const ControlClientMessage& message);

}  // namespace kesu::device_link::protocol
