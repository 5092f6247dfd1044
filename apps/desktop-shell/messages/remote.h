// Remote-control messages: the page reads the remote-control view, switches remote control on or
// off, renames the device, asks for a pairing code, judges a short authentication code, and
// revokes one or every paired mobile device. Every member is required; decoding puts no bound on
// the texts (the intake checks slugs, session ids and peer ids).
#pragma once

#include <string>

#include "desktop-shell/messages/kind.h"

namespace kesu::desktop_shell::message {

struct RemoteControlRead {
  bool operator==(const RemoteControlRead&) const = default;
};
struct RemoteControlCreatePairQr {
  bool operator==(const RemoteControlCreatePairQr&) const = default;
};
struct RemoteControlRevokeAll {
  bool operator==(const RemoteControlRevokeAll&) const = default;
};

struct RemoteControlSetEnabled {
  bool enabled = false;
  bool operator==(const RemoteControlSetEnabled&) const = default;
};

constexpr auto json_record(json::For<RemoteControlSetEnabled>) {
  return described_kind<RemoteControlSetEnabled>(
      "Message::RemoteControlSetEnabled",
      json::field("enabled", &RemoteControlSetEnabled::enabled));
}

struct RemoteControlSetSlug {
  std::string slug;
  bool operator==(const RemoteControlSetSlug&) const = default;
};

constexpr auto json_record(json::For<RemoteControlSetSlug>) {
  return described_kind<RemoteControlSetSlug>("Message::RemoteControlSetSlug",
                                              json::field("slug", &RemoteControlSetSlug::slug));
}

// The user's judgement of the short code of one pairing session.
struct RemoteControlConfirmSas {
  std::string session_id;
  bool approve = false;
  bool operator==(const RemoteControlConfirmSas&) const = default;
};

constexpr auto json_record(json::For<RemoteControlConfirmSas>) {
  using T = RemoteControlConfirmSas;
  return described_kind<T>("Message::RemoteControlConfirmSas",
                           json::field("session_id", &T::session_id),
                           json::field("approve", &T::approve));
}

struct RemoteControlRevokePeer {
  std::string peer_id;
  bool operator==(const RemoteControlRevokePeer&) const = default;
};

constexpr auto json_record(json::For<RemoteControlRevokePeer>) {
  return described_kind<RemoteControlRevokePeer>(
      "Message::RemoteControlRevokePeer",
      json::field("peer_id", &RemoteControlRevokePeer::peer_id));
}

}  // namespace kesu::desktop_shell::message
