// The action gate of one device-link session: decides whether an action command may run now,
// and keeps the receipt that answers it, so that a command delivered again gets the first
// delivery's receipt instead of running twice, and every command must carry a higher sequence
// than the one before.
//
// The input worker owns one gate per session and calls it from its own thread:
//
//   auto gate = ActionGate::create(identity, fence);            // refuses an invalid identity
//   gate->set_locally_paused(paused); gate->set_link_lost(lost);
//   auto result = gate->begin_at(command, clock_readable, now_100ns);
//   if (std::holds_alternative<Refused>(result)) gate->close();     // answer only repeats now
//   else if (auto* r = std::get_if<ActionReceipt>(&result)) send(*r);      // not executed
//   else {                                                          // Admitted: execute it
//     auto receipt = *gate->pending_receipt(command.command_id);
//     ... run the action, fill in the receipt ...
//     send(*gate->finish(std::move(receipt)));
//   }
//
// Only the most recent command that passed the sequence check is remembered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device-link/device_link.h"
#include "device-link/frames/frame.h"
#include "device-link/protocol/action_command.h"

namespace kesu::device_link::action {

enum class ActionOutcome : std::uint8_t { Executed, Rejected, Unknown };

// Codes the gate itself writes into receipts.
inline constexpr std::string_view kSequenceAlreadyUsed = "command_sequence_already_used";
inline constexpr std::string_view kExpiredOrClockUnavailable = "action_expired_or_clock_unavailable";
inline constexpr std::string_view kDeviceLinkLost = "device_link_lost";
inline constexpr std::string_view kLocallyPaused = "locally_paused";
inline constexpr std::string_view kExecutionUnconfirmed = "execution_unconfirmed";

// The answer to one command.
struct ActionReceipt {
  std::string session_id;
  std::uint64_t fence = 0;
  std::string command_id;
  std::uint64_t sequence = 0;
  std::string client_clock_id;
  std::optional<std::string> source_id;  // the capture source the action ran against
  std::optional<std::uint64_t> begun_100ns;
  std::optional<std::uint64_t> completed_100ns;
  bool entered_input = false;
  ActionOutcome outcome = ActionOutcome::Unknown;
  std::string code;

  bool operator==(const ActionReceipt&) const = default;
};

// Why the gate refused: no receipt goes out; the owner treats every kind alike.
enum class Refusal : std::uint8_t { Mismatch, TooLarge, Invalid };

struct Refused {
  Refusal kind;
  bool operator==(const Refused&) const = default;
};
// The action is to be executed now; its pending receipt is in the gate.
struct Admitted {
  bool operator==(const Admitted&) const = default;
};
// A receipt to send at once stands for "not executed (again)".
using BeginResult = std::variant<Refused, ActionReceipt, Admitted>;

class ActionGate {
 public:
  // Canonical texts longer than this are refused as too large.
  static constexpr std::size_t kMaxCanonicalBytes = 0x40000;
  static constexpr std::size_t kMaxCodeBytes = 64;

  // A gate for a session whose identity is valid; the fence is the session's.
  [[nodiscard]] static std::expected<ActionGate, frame::LinkError> create(SessionIdentity identity,
                                                                         std::uint64_t fence);

  // Admits, answers or refuses a command as read. clock_available says whether the capture
  // clock could be read just before the call; now_100ns is that reading.
  [[nodiscard]] BeginResult begin_at(const protocol::ActionCommand& command, bool clock_available,
                                     std::uint64_t now_100ns);

  // A copy of the stored receipt of command_id, or none.
  [[nodiscard]] std::optional<ActionReceipt> pending_receipt(std::string_view command_id) const;

  // Stores the final receipt of an admitted command and gives it back; changes nothing when it
  // refuses (Mismatch: another session's receipt; Invalid: no pending entry of that sequence,
  // a code over 64 bytes, or completion before beginning).
  [[nodiscard]] std::expected<ActionReceipt, Refusal> finish(ActionReceipt receipt);

  // Completes, once, a receipt that begin_at rejected at admission with the current source id
  // and completion time; a later call gives the stored receipt unchanged.
  [[nodiscard]] std::expected<ActionReceipt, Refusal> stamp_rejection(
      std::string_view command_id, std::optional<std::string> source_id,
      std::optional<std::uint64_t> completed_100ns);

  void set_locally_paused(bool paused) { locally_paused_ = paused; }
  void set_link_lost(bool lost) { link_lost_ = lost; }
  // After a refusal: from then on only a repeat of the stored command is answered.
  void close() { closed_ = true; }

  [[nodiscard]] const SessionIdentity& identity() const { return identity_; }
  [[nodiscard]] std::uint64_t fence() const { return fence_; }

 private:
  struct Entry {
    ActionReceipt receipt;  // its command_id is the entry's key
    std::array<std::uint8_t, 32> digest{};
  };

  ActionGate(SessionIdentity identity, std::uint64_t fence)
      : identity_(std::move(identity)), fence_(fence) {}

  Entry* find(std::string_view command_id);
  const Entry* find(std::string_view command_id) const;

  SessionIdentity identity_;
  std::uint64_t fence_;
  std::optional<std::uint64_t> last_sequence_;
  std::optional<Entry> entry_;  // the table: at most the most recent command's entry
  bool locally_paused_ = false;
  bool link_lost_ = false;
  bool closed_ = false;
};

}  // namespace kesu::device_link::action
