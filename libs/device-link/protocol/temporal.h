// Temporal capture requests and remote projection snapshots: two records the service sends
// inside control-channel messages ("temporal_prepare" and "remote_projection", see welcome.h).
// The agent only reads them; reading checks shape and types, and the value checks run later in
// temporal capture and in RemoteProjectionSnapshot validation.
//
//   auto request = protocol::TemporalRequest::deserialize(text);   // or an error
//   if (!request) return "invalid_protocol_message";                // the message is dropped whole
//
// Both records are also read as arrays of their members in declaration order. They are written
// (compact, every member, for inspection tools) with json::write.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::device_link::protocol {

namespace json = kesu::base::json;

// A request to prepare a burst of samples of one rectangle of a capture source. All members are
// required and none may be null.
struct TemporalRequest {
  std::string request_id;                       // names the capture in later temporal messages
  std::string source_id;                        // the capture source it refers to
  std::array<std::uint32_t, 2> dimensions{};    // width, height of the source in pixels
  std::array<std::int32_t, 2> global_origin{};  // the source's top-left pixel, global pixels
  std::array<std::int64_t, 4> rect{};           // x, y, width, height to sample, global pixels
  std::uint64_t duration_ms = 0;
  std::uint8_t max_samples = 0;

  bool operator==(const TemporalRequest&) const = default;

  [[nodiscard]] static std::expected<TemporalRequest, json::Error> deserialize(
      std::string_view text);
};

constexpr auto json_record(json::For<TemporalRequest>) {
  using T = TemporalRequest;
  return json::record<T>(
      "TemporalRequest", json::field("request_id", &T::request_id),
      json::field("source_id", &T::source_id), json::field("dimensions", &T::dimensions),
      json::field("global_origin", &T::global_origin), json::field("rect", &T::rect),
      json::field("duration_ms", &T::duration_ms), json::field("max_samples", &T::max_samples));
}

// The service's current view of a remote task, relayed to the paired mobile device. Every member
// may be absent (and then takes the value below); none may be null.
struct RemoteProjectionSnapshot {
  std::uint64_t projection_epoch = 0;
  std::uint64_t server_seq = 0;
  std::string task_id{};
  std::uint64_t request_seq = 0;
  std::string run_state{};
  std::string request_stage{};
  std::uint64_t reasoning_characters_received = 0;
  std::uint64_t turn_reasoning_characters_received = 0;
  bool output_truncated = false;
  std::uint32_t retry_attempt = 0;
  std::string continuation_reason{};
  bool resolving_physical_action = false;
  std::string response{};
  std::uint64_t public_response_revision = 0;
  std::string error{};

  bool operator==(const RemoteProjectionSnapshot&) const = default;

  [[nodiscard]] static std::expected<RemoteProjectionSnapshot, json::Error> deserialize(
      std::string_view text);
  // The value checks of the texts (remote_validators.cpp); an invalid snapshot is dropped.
  [[nodiscard]] bool validate() const noexcept;
};

constexpr auto json_record(json::For<RemoteProjectionSnapshot>) {
  using T = RemoteProjectionSnapshot;
  constexpr unsigned d = json::defaulted;
  return json::record<T>(
      "RemoteProjectionSnapshot", json::field("projection_epoch", &T::projection_epoch, d),
      json::field("server_seq", &T::server_seq, d), json::field("task_id", &T::task_id, d),
      json::field("request_seq", &T::request_seq, d), json::field("run_state", &T::run_state, d),
      json::field("request_stage", &T::request_stage, d),
      json::field("reasoning_characters_received", &T::reasoning_characters_received, d),
      json::field("turn_reasoning_characters_received", &T::turn_reasoning_characters_received, d),
      json::field("output_truncated", &T::output_truncated, d),
      json::field("retry_attempt", &T::retry_attempt, d),
      json::field("continuation_reason", &T::continuation_reason, d),
      json::field("resolving_physical_action", &T::resolving_physical_action, d),
      json::field("response", &T::response, d),
      json::field("public_response_revision", &T::public_response_revision, d),
      json::field("error", &T::error, d));
}

}  // namespace kesu::device_link::protocol
