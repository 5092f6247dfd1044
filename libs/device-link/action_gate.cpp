#include "device-link/action_gate.h"

#include <utility>

#include "base/sha256.h"

namespace kesu::device_link::action {
namespace {

// "device:" followed by 64 lower-case hexadecimal digits. Form only: whether it names the
// current source is the owner's pre-flight check.
bool is_source_id_form(std::string_view text) {
  constexpr std::string_view kPrefix = "device:";
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::expected<ActionGate, frame::LinkError> ActionGate::create(SessionIdentity identity,
                                                               std::uint64_t fence) {
  if (!identity.validate()) return std::unexpected(frame::LinkError::InvalidIdentity);
  return ActionGate(std::move(identity), fence);
}

ActionGate::Entry* ActionGate::find(std::string_view command_id) {
  if (entry_ && entry_->receipt.command_id == command_id) return &*entry_;
  return nullptr;
}

const ActionGate::Entry* ActionGate::find(std::string_view command_id) const {
  if (entry_ && entry_->receipt.command_id == command_id) return &*entry_;
  return nullptr;
}

BeginResult ActionGate::begin_at(const protocol::ActionCommand& command, bool clock_available,
                                 std::uint64_t now_100ns) {
  if (command.session_id != identity_.session_id) return Refused{Refusal::Mismatch};
  if (command.fence != fence_) return Refused{Refusal::Mismatch};
  if (command.command_id.empty() || command.command_id.size() > 128)
    return Refused{Refusal::Invalid};
  if (command.client_clock_id != identity_.client_clock_id) return Refused{Refusal::Mismatch};
  if (command.expires_at_100ns == 0) return Refused{Refusal::Mismatch};
  if (command.decision && !command.decision->validate()) return Refused{Refusal::Invalid};
  if (!is_source_id_form(command.expected_source_id)) return Refused{Refusal::Invalid};

  auto canonical = protocol::canonical_text(command);
  if (!canonical) return Refused{Refusal::Invalid};
  if (canonical->size() > kMaxCanonicalBytes) return Refused{Refusal::TooLarge};
  // A digest that was not computed must never match the stored one: no digest, no answer.
  const auto digest = base::sha256::digest(*canonical);
  if (!digest) return Refused{Refusal::Invalid};

  // A repeat is answered from the table whatever its state; other content under the same
  // identifier is refused rather than answered with the earlier command's receipt.
  if (const Entry* entry = find(command.command_id)) {
    if (entry->digest == *digest) return entry->receipt;
    return Refused{Refusal::Invalid};
  }
  if (closed_) return Refused{Refusal::Invalid};

  ActionReceipt receipt;
  receipt.session_id = identity_.session_id;
  receipt.fence = fence_;
  receipt.command_id = command.command_id;
  receipt.sequence = command.sequence;
  receipt.client_clock_id = identity_.client_clock_id;
  if (last_sequence_ && command.sequence <= *last_sequence_) {
    receipt.outcome = ActionOutcome::Rejected;
    receipt.code = kSequenceAlreadyUsed;
    return receipt;  // not stored: the table keeps describing the newer command
  }
  last_sequence_ = command.sequence;
  entry_.reset();

  const bool expired = !clock_available || now_100ns == 0 || now_100ns >= command.expires_at_100ns;
  if (expired) {
    receipt.code = kExpiredOrClockUnavailable;
  } else if (link_lost_) {
    receipt.code = kDeviceLinkLost;
  } else if (locally_paused_) {
    receipt.code = kLocallyPaused;
  } else {
    receipt.code = kExecutionUnconfirmed;
  }
  receipt.outcome =
      receipt.code == kExecutionUnconfirmed ? ActionOutcome::Unknown : ActionOutcome::Rejected;
  entry_ = Entry{receipt, *digest};
  if (receipt.outcome == ActionOutcome::Rejected) return receipt;
  return Admitted{};
}

std::optional<ActionReceipt> ActionGate::pending_receipt(std::string_view command_id) const {
  if (const Entry* entry = find(command_id)) return entry->receipt;
  return std::nullopt;
}

std::expected<ActionReceipt, Refusal> ActionGate::finish(ActionReceipt receipt) {
  if (receipt.session_id != identity_.session_id || receipt.fence != fence_ ||
      receipt.client_clock_id != identity_.client_clock_id) {
    return std::unexpected(Refusal::Mismatch);
  }
  Entry* entry = find(receipt.command_id);
  if (!entry || entry->receipt.outcome != ActionOutcome::Unknown ||
      entry->receipt.sequence != receipt.sequence || receipt.code.size() > kMaxCodeBytes) {
    return std::unexpected(Refusal::Invalid);
  }
  if (receipt.begun_100ns && receipt.completed_100ns &&
      *receipt.completed_100ns < *receipt.begun_100ns) {
    return std::unexpected(Refusal::Invalid);
  }
  entry->receipt = std::move(receipt);
  return entry->receipt;
}

std::expected<ActionReceipt, Refusal> ActionGate::stamp_rejection(
    std::string_view command_id, std::optional<std::string> source_id,
    std::optional<std::uint64_t> completed_100ns) {
  Entry* entry = find(command_id);
  if (!entry || entry->receipt.outcome != ActionOutcome::Rejected || entry->receipt.entered_input) {
    return std::unexpected(Refusal::Invalid);
  }
  if (!entry->receipt.completed_100ns) {
    entry->receipt.source_id = std::move(source_id);
    entry->receipt.completed_100ns = completed_100ns;
  }
  return entry->receipt;
}

}  // namespace kesu::device_link::action
