// Voice and draft messages: the page reports its voice session and wishes under a generation,
// hands over replies to speak, and reports the unsent input draft. Decoding applies no length
// limit to texts (the intake bounds the whole message) and gives `runtime_id` no meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop-shell/messages/kind.h"

namespace kesu::desktop_shell::message {

// Cancel the speech in progress.
struct SpeechCancel {
  bool operator==(const SpeechCancel&) const = default;
};

struct VoiceSession {
  std::uint64_t generation = 0;
  bool enabled = false;
  std::optional<std::string> runtime_id;  // its array position must be filled (null for none)
  bool operator==(const VoiceSession&) const = default;
};

constexpr auto json_record(json::For<VoiceSession>) {
  using T = VoiceSession;
  return described_kind<T>("Message::VoiceSession", json::field("generation", &T::generation),
                           json::field("enabled", &T::enabled),
                           json::field("runtime_id", &T::runtime_id));
}

// Switch the local voice engine on or off.
struct VoiceEngine {
  std::uint64_t generation = 0;
  bool enabled = false;
  bool operator==(const VoiceEngine&) const = default;
};

constexpr auto json_record(json::For<VoiceEngine>) {
  using T = VoiceEngine;
  return described_kind<T>("Message::VoiceEngine", json::field("generation", &T::generation),
                           json::field("enabled", &T::enabled));
}

struct VoiceListen {
  std::uint64_t generation = 0;
  std::optional<std::string> runtime_id;
  bool operator==(const VoiceListen&) const = default;
};

constexpr auto json_record(json::For<VoiceListen>) {
  using T = VoiceListen;
  return described_kind<T>("Message::VoiceListen", json::field("generation", &T::generation),
                           json::field("runtime_id", &T::runtime_id));
}

struct VoicePause {
  std::uint64_t generation = 0;
  bool operator==(const VoicePause&) const = default;
};

constexpr auto json_record(json::For<VoicePause>) {
  return described_kind<VoicePause>("Message::VoicePause",
                                    json::field("generation", &VoicePause::generation));
}

struct VoiceWanted {
  std::uint64_t generation = 0;
  bool on = false;
  bool operator==(const VoiceWanted&) const = default;
};

constexpr auto json_record(json::For<VoiceWanted>) {
  using T = VoiceWanted;
  return described_kind<T>("Message::VoiceWanted", json::field("generation", &T::generation),
                           json::field("on", &T::on));
}

// A reply text to speak; `record_id` names the reply, `generation` the voice session it is for.
struct VoiceReply {
  std::uint64_t generation = 0;
  std::optional<std::string> runtime_id;
  std::string record_id;
  std::string text;
  bool operator==(const VoiceReply&) const = default;
};

constexpr auto json_record(json::For<VoiceReply>) {
  using T = VoiceReply;
  return described_kind<T>("Message::VoiceReply", json::field("generation", &T::generation),
                           json::field("runtime_id", &T::runtime_id),
                           json::field("record_id", &T::record_id), json::field("text", &T::text));
}

// The unsent input; the longest page message (up to the intake's 6291520 bytes).
struct DraftUpdate {
  std::string text;
  std::uint64_t revision = 0;
  bool operator==(const DraftUpdate&) const = default;
};

constexpr auto json_record(json::For<DraftUpdate>) {
  using T = DraftUpdate;
  return described_kind<T>("Message::DraftUpdate", json::field("text", &T::text),
                           json::field("revision", &T::revision));
}

}  // namespace kesu::desktop_shell::message
