// Relay messages: what the service's relay asks of the device (RelayServerMessage) and the
// device's short status replies about each stream (RelayClientMessage). Neither carries payload
// bytes; those travel in other messages of the relay connection.
//
//   auto message = protocol::RelayServerMessage::deserialize(text);
//   if (!message) fail("relay_message_invalid");   // never log the reader's text
//   auto reply =
//   protocol::encode_relay_client_message({protocol::RelayClientMessage::Opened{stream}});
//
// "direct_open" carries the provider's Authorization value: it is kept in a SecretString, the
// reader's messages never quote strings of a relay message, and the record is written only with
// json::write_secret.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/secret.h"
#include "device-link/protocol/frames_channel.h"

namespace kesu::device_link::protocol {

namespace json = kesu::base::json;

// The first kind of RelayServerMessage, declared before it: a variant's first alternative with
// member initialisers must be complete for the variant to be default-constructible.
struct RelayServerMessageOpen {
  std::uint64_t stream = 0;
  bool operator==(const RelayServerMessageOpen&) const = default;
};

struct RelayServerMessage {
  using Open = RelayServerMessageOpen;
  struct Close {
    std::uint64_t stream = 0;
    bool operator==(const Close&) const = default;
  };
  struct DirectOpen {
    std::uint64_t stream = 0;
    std::string path;                  // the provider path of the request
    base::SecretString authorization;  // the provider request's Authorization value
    std::uint64_t template_bytes = 0;  // length of the request template that follows
    std::vector<DirectImage> images;
  };
  struct DirectCancel {
    std::uint64_t stream = 0;
    bool operator==(const DirectCancel&) const = default;
  };
  // The frame revisions to keep for later direct-mode images (a set: order and repeats carry no
  // meaning).
  struct FramesKeep {
    std::vector<std::uint64_t> revisions;
    bool operator==(const FramesKeep&) const = default;
  };

  using Kind = std::variant<Open, Close, DirectOpen, DirectCancel, FramesKeep>;
  Kind kind;

  // Reads one message; only white space may follow it.
  [[nodiscard]] static std::expected<RelayServerMessage, json::Error> deserialize(
      std::string_view text);
};

constexpr auto json_tagged(json::For<RelayServerMessage::Kind>) {
  return json::tagged<RelayServerMessage::Kind>(
      "RelayServerMessage", "type",
      {"open", "close", "direct_open", "direct_cancel", "frames_keep"});
}
constexpr auto json_record(json::For<RelayServerMessage::Open>) {
  using T = RelayServerMessage::Open;
  return json::record<T>("RelayServerMessage::Open", json::field("stream", &T::stream))
      .struct_variant();
}
constexpr auto json_record(json::For<RelayServerMessage::Close>) {
  using T = RelayServerMessage::Close;
  return json::record<T>("RelayServerMessage::Close", json::field("stream", &T::stream))
      .struct_variant();
}
constexpr auto json_record(json::For<RelayServerMessage::DirectOpen>) {
  using T = RelayServerMessage::DirectOpen;
  return json::record<T>(
             "RelayServerMessage::DirectOpen", json::field("stream", &T::stream),
             json::field("path", &T::path), json::field("authorization", &T::authorization),
             json::field("template_bytes", &T::template_bytes), json::field("images", &T::images))
      .struct_variant();
}
constexpr auto json_record(json::For<RelayServerMessage::DirectCancel>) {
  using T = RelayServerMessage::DirectCancel;
  return json::record<T>("RelayServerMessage::DirectCancel", json::field("stream", &T::stream))
      .struct_variant();
}
constexpr auto json_record(json::For<RelayServerMessage::FramesKeep>) {
  using T = RelayServerMessage::FramesKeep;
  return json::record<T>("RelayServerMessage::FramesKeep", json::field("revisions", &T::revisions))
      .struct_variant();
}

// The first kind of RelayClientMessage, declared before it: a variant's first alternative with
// member initialisers must be complete for the variant to be default-constructible.
struct RelayClientMessageOpened {
  std::uint64_t stream = 0;
  bool operator==(const RelayClientMessageOpened&) const = default;
};

struct RelayClientMessage {
  using Opened = RelayClientMessageOpened;
  struct OpenFailed {
    std::uint64_t stream = 0;
    std::string code;
    bool operator==(const OpenFailed&) const = default;
  };
  struct Closed {
    std::uint64_t stream = 0;
    bool operator==(const Closed&) const = default;
  };
  struct DirectRefused {
    std::uint64_t stream = 0;
    std::string code;
    bool operator==(const DirectRefused&) const = default;
  };
  // The head of the provider's answer; absent headers are written as null.
  struct DirectHead {
    std::uint64_t stream = 0;
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    std::optional<std::string> request_id;
    std::uint64_t upload_bytes = 0;
    std::uint64_t ms_until_headers = 0;
    bool operator==(const DirectHead&) const = default;
  };
  struct DirectEnded {
    std::uint64_t stream = 0;
    bool complete = false;
    bool operator==(const DirectEnded&) const = default;
  };

  using Kind = std::variant<Opened, OpenFailed, Closed, DirectRefused, DirectHead, DirectEnded>;
  Kind kind;

  bool operator==(const RelayClientMessage&) const = default;
};

constexpr auto json_tagged(json::For<RelayClientMessage::Kind>) {
  return json::tagged<RelayClientMessage::Kind>(
      "RelayClientMessage", "type",
      {"opened", "open_failed", "closed", "direct_refused", "direct_head", "direct_ended"});
}
constexpr auto json_record(json::For<RelayClientMessage::Opened>) {
  using T = RelayClientMessage::Opened;
  return json::record<T>("RelayClientMessage::Opened", json::field("stream", &T::stream))
      .struct_variant();
}
constexpr auto json_record(json::For<RelayClientMessage::OpenFailed>) {
  using T = RelayClientMessage::OpenFailed;
  return json::record<T>("RelayClientMessage::OpenFailed", json::field("stream", &T::stream),
                         json::field("code", &T::code))
      .struct_variant();
}
constexpr auto json_record(json::For<RelayClientMessage::Closed>) {
  using T = RelayClientMessage::Closed;
  return json::record<T>("RelayClientMessage::Closed", json::field("stream", &T::stream))
      .struct_variant();
}
constexpr auto json_record(json::For<RelayClientMessage::DirectRefused>) {
  using T = RelayClientMessage::DirectRefused;
  return json::record<T>("RelayClientMessage::DirectRefused", json::field("stream", &T::stream),
                         json::field("code", &T::code))
      .struct_variant();
}
constexpr auto json_record(json::For<RelayClientMessage::DirectHead>) {
  using T = RelayClientMessage::DirectHead;
  return json::record<T>("RelayClientMessage::DirectHead", json::field("stream", &T::stream),
                         json::field("status", &T::status),
                         json::field("content_type", &T::content_type),
                         json::field("request_id", &T::request_id),
                         json::field("upload_bytes", &T::upload_bytes),
                         json::field("ms_until_headers", &T::ms_until_headers))
      .struct_variant()
      .none_as_null();
}
constexpr auto json_record(json::For<RelayClientMessage::DirectEnded>) {
  using T = RelayClientMessage::DirectEnded;
  return json::record<T>("RelayClientMessage::DirectEnded", json::field("stream", &T::stream),
                         json::field("complete", &T::complete))
      .struct_variant();
}

// The compact JSON text of a reply: "type" first, then the kind's members in order; refused
// when a text of the reply is not UTF-8.
[[nodiscard]] std::expected<std::string, json::WriteError> encode_relay_client_message(
    const RelayClientMessage& message);

}  // namespace kesu::device_link::protocol
