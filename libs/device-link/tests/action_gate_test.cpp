#include "device-link/action_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kesu::device_link::action {
namespace {

using kesu::action::Action;
using protocol::ActionCommand;

const SessionIdentity kIdentity{"tenant/a", "device-1", "s-1", "clock-1"};
constexpr std::uint64_t kFence = 7;
constexpr std::uint64_t kNow = 1'000;

ActionCommand command(std::string id, std::uint64_t sequence) {
  ActionCommand c;
  c.session_id = "s-1";
  c.fence = kFence;
  c.command_id = std::move(id);
  c.sequence = sequence;
  c.expected_source_id = "device:" + std::string(64, 'a');
  c.client_clock_id = "clock-1";
  c.expires_at_100ns = 5'000;
  c.action = Action{Action::MoveTo{1, 2}};
  return c;
}

ActionGate make_gate() {
  auto gate = ActionGate::create(kIdentity, kFence);
  EXPECT_TRUE(gate);
  return *std::move(gate);
}

bool admitted(const BeginResult& r) { return std::holds_alternative<Admitted>(r); }
std::optional<Refusal> refusal(const BeginResult& r) {
  if (const auto* refused = std::get_if<Refused>(&r)) return refused->kind;
  return std::nullopt;
}
ActionReceipt receipt(const BeginResult& r) {
  EXPECT_TRUE(std::holds_alternative<ActionReceipt>(r));
  if (const auto* receipt = std::get_if<ActionReceipt>(&r)) return *receipt;
  return {};
}

TEST(ActionGate, CreateChecksTheIdentity) {
  EXPECT_TRUE(ActionGate::create(SessionIdentity{std::string(128, 'a'), "d", "s", "c"}, 0));
  EXPECT_EQ(ActionGate::create(SessionIdentity{"t", "d", "s", std::string(129, 'c')}, 0).error(),
            frame::LinkError::InvalidIdentity);
  EXPECT_EQ(ActionGate::create(SessionIdentity{"t a", "d", "s", "c"}, 0).error(),
            frame::LinkError::InvalidIdentity);
}

TEST(ActionGate, RefusesCommandsThatDoNotBelongOrAreMalformed) {
  struct Case {
    const char* what;
    void (*change)(ActionCommand&);
    Refusal kind;
  };
  const Case cases[] = {
      {"other session", [](ActionCommand& c) { c.session_id = "s-2"; }, Refusal::Mismatch},
      {"other fence", [](ActionCommand& c) { c.fence = kFence + 1; }, Refusal::Mismatch},
      {"empty command id", [](ActionCommand& c) { c.command_id = ""; }, Refusal::Invalid},
      {"command id of 129 bytes", [](ActionCommand& c) { c.command_id = std::string(129, 'c'); }, Refusal::Invalid},
      {"other clock", [](ActionCommand& c) { c.client_clock_id = "clock-2"; }, Refusal::Mismatch},
      {"expiry 0", [](ActionCommand& c) { c.expires_at_100ns = 0; }, Refusal::Mismatch},
      {"invalid decision",
       [](ActionCommand& c) { c.decision = kesu::action::DecisionRegion{{0, 0, 6, 8}, "00", {}, {}}; },
       Refusal::Invalid},
      {"upper-case source id",
       [](ActionCommand& c) { c.expected_source_id = "device:" + std::string(63, 'a') + "A"; }, Refusal::Invalid},
      {"source id of 70 bytes",
       [](ActionCommand& c) { c.expected_source_id = "device:" + std::string(63, 'a'); }, Refusal::Invalid},
      {"source id of 72 bytes",
       [](ActionCommand& c) { c.expected_source_id = "device:" + std::string(65, 'a'); }, Refusal::Invalid},
      {"source id prefix", [](ActionCommand& c) { c.expected_source_id = "Device:" + std::string(64, 'a'); },
       Refusal::Invalid},
      {"no canonical text", [](ActionCommand& c) { c.action = Action{Action::TypeText{"\xff", {}}}; },
       Refusal::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ActionGate gate = make_gate();
    ActionCommand bad = command("c-1", 5);
    c.change(bad);
    EXPECT_EQ(refusal(gate.begin_at(bad, true, kNow)), c.kind);
    // Nothing was stored and the sequence did not move.
    EXPECT_FALSE(gate.pending_receipt(bad.command_id));
    EXPECT_TRUE(admitted(gate.begin_at(command("c-2", 5), true, kNow)));
  }
  // A decision that validates is fine.
  ActionGate gate = make_gate();
  ActionCommand good = command("c-1", 0);
  good.decision = kesu::action::DecisionRegion{{0, 0, 4, 4}, "7F", {}, {}};
  EXPECT_TRUE(admitted(gate.begin_at(good, true, kNow)));
}

TEST(ActionGate, LimitsTheCanonicalText) {
  ActionCommand c = command("c-1", 0);
  c.action = Action{Action::TypeText{"", {}}};
  const std::size_t empty = protocol::canonical_text(c)->size();
  std::get<Action::TypeText>(c.action.kind).text.assign(ActionGate::kMaxCanonicalBytes - empty, 'x');
  ASSERT_EQ(protocol::canonical_text(c)->size(), ActionGate::kMaxCanonicalBytes);
  ActionGate gate = make_gate();
  EXPECT_TRUE(admitted(gate.begin_at(c, true, kNow)));

  c.command_id = "c-2";
  c.sequence = 1;
  std::get<Action::TypeText>(c.action.kind).text.push_back('x');
  EXPECT_EQ(refusal(gate.begin_at(c, true, kNow)), Refusal::TooLarge);
}

TEST(ActionGate, SequencesMustRise) {
  ActionGate gate = make_gate();
  EXPECT_TRUE(admitted(gate.begin_at(command("c-1", 0), true, kNow)));  // any first sequence

  ActionReceipt used = receipt(gate.begin_at(command("c-2", 0), true, kNow));
  ActionReceipt expected;
  expected.session_id = "s-1";
  expected.fence = kFence;
  expected.command_id = "c-2";
  expected.sequence = 0;
  expected.client_clock_id = "clock-1";
  expected.outcome = ActionOutcome::Rejected;
  expected.code = kSequenceAlreadyUsed;
  EXPECT_EQ(used, expected);
  // Not stored: the table still describes c-1, which is still answered as pending.
  EXPECT_FALSE(gate.pending_receipt("c-2"));
  EXPECT_EQ(receipt(gate.begin_at(command("c-1", 0), true, kNow)).code, kExecutionUnconfirmed);

  EXPECT_TRUE(admitted(gate.begin_at(command("c-3", 1), true, kNow)));
  EXPECT_FALSE(gate.pending_receipt("c-1"));  // a newer command replaced it
  // An older command sent again fails the sequence check.
  EXPECT_EQ(receipt(gate.begin_at(command("c-1", 0), true, kNow)).code, kSequenceAlreadyUsed);
}

TEST(ActionGate, RepeatsGetTheStoredReceipt) {
  ActionGate gate = make_gate();
  const ActionCommand first = command("c-1", 4);
  ASSERT_TRUE(admitted(gate.begin_at(first, true, kNow)));
  ActionReceipt pending = *gate.pending_receipt("c-1");
  EXPECT_EQ(pending.outcome, ActionOutcome::Unknown);
  EXPECT_EQ(pending.code, kExecutionUnconfirmed);
  EXPECT_EQ(pending.command_id, "c-1");
  EXPECT_EQ(pending.sequence, 4u);
  EXPECT_FALSE(pending.entered_input);
  EXPECT_FALSE(pending.source_id || pending.begun_100ns || pending.completed_100ns);

  // Delivered again before it finished: the pending receipt, not a second execution.
  EXPECT_EQ(receipt(gate.begin_at(first, true, kNow)), pending);

  ActionReceipt done = pending;
  done.outcome = ActionOutcome::Executed;
  done.code = "ok";
  done.entered_input = true;
  done.source_id = first.expected_source_id;
  done.begun_100ns = 1'100;
  done.completed_100ns = 1'100;
  ASSERT_EQ(gate.finish(done), done);
  // After finishing, even expired and with the link lost: the final receipt.
  gate.set_link_lost(true);
  EXPECT_EQ(receipt(gate.begin_at(first, false, 0)), done);
  gate.set_link_lost(false);

  // The same identifier with any other content is refused.
  const std::pair<const char*, void (*)(ActionCommand&)> changes[] = {
      {"action", [](ActionCommand& c) { c.action = Action{Action::MoveTo{1, 3}}; }},
      {"expiry", [](ActionCommand& c) { c.expires_at_100ns += 1; }},
      {"sequence", [](ActionCommand& c) { c.sequence += 1; }},
      {"temporal request", [](ActionCommand& c) { c.temporal_request_id = "t"; }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    ActionCommand other = first;
    change(other);
    EXPECT_EQ(refusal(gate.begin_at(other, true, kNow)), Refusal::Invalid);
  }
  // Once the owner closes the gate, only the repeat is answered.
  gate.close();
  EXPECT_EQ(receipt(gate.begin_at(first, true, kNow)), done);
  EXPECT_EQ(refusal(gate.begin_at(command("c-2", 9), true, kNow)), Refusal::Invalid);
}

TEST(ActionGate, AdmissionRejections) {
  struct Case {
    bool clock_available;
    std::uint64_t now;
    bool link_lost;
    bool paused;
    std::string_view code;
  };
  const Case cases[] = {
      {false, kNow, false, false, kExpiredOrClockUnavailable},
      {true, 0, false, false, kExpiredOrClockUnavailable},
      {true, 5'000, false, false, kExpiredOrClockUnavailable},  // reached expires_at_100ns
      {true, 9'000, false, false, kExpiredOrClockUnavailable},
      {true, 4'999, true, true, kDeviceLinkLost},
      {true, kNow, false, true, kLocallyPaused},
      {false, kNow, true, true, kExpiredOrClockUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ActionGate gate = make_gate();
    gate.set_link_lost(c.link_lost);
    gate.set_locally_paused(c.paused);
    ActionReceipt r = receipt(gate.begin_at(command("c-1", 1), c.clock_available, c.now));
    EXPECT_EQ(r.outcome, ActionOutcome::Rejected);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(gate.pending_receipt("c-1"), r);  // stored, so a repeat gets it
    EXPECT_EQ(receipt(gate.begin_at(command("c-1", 1), true, kNow)), r);
    // A rejected command cannot be finished.
    ActionReceipt done = r;
    done.outcome = ActionOutcome::Executed;
    EXPECT_EQ(gate.finish(done).error(), Refusal::Invalid);
  }
}

TEST(ActionGate, StampsARejectionOnce) {
  ActionGate gate = make_gate();
  ActionReceipt rejected = receipt(gate.begin_at(command("c-1", 1), false, 0));
  auto stamped = gate.stamp_rejection("c-1", std::string("device:" + std::string(64, 'b')), 2'000);
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->source_id, "device:" + std::string(64, 'b'));
  EXPECT_EQ(stamped->completed_100ns, 2'000u);
  EXPECT_EQ(stamped->code, rejected.code);
  // A second stamp keeps the first.
  EXPECT_EQ(gate.stamp_rejection("c-1", std::string("other"), 3'000), stamped);
  EXPECT_EQ(gate.pending_receipt("c-1"), *stamped);

  EXPECT_EQ(gate.stamp_rejection("c-9", std::nullopt, 1).error(), Refusal::Invalid);
  ASSERT_TRUE(admitted(gate.begin_at(command("c-2", 2), true, kNow)));
  EXPECT_EQ(gate.stamp_rejection("c-2", std::nullopt, 1).error(), Refusal::Invalid);  // pending, not rejected
}

TEST(ActionGate, FinishRefusalsLeaveThePendingReceipt) {
  ActionGate gate = make_gate();
  ASSERT_TRUE(admitted(gate.begin_at(command("c-1", 1), true, kNow)));
  const ActionReceipt pending = *gate.pending_receipt("c-1");

  struct Case {
    const char* what;
    void (*change)(ActionReceipt&);
    Refusal kind;
  };
  const Case cases[] = {
      {"code of 65 bytes", [](ActionReceipt& r) { r.code.assign(65, 'x'); }, Refusal::Invalid},
      {"completed before begun", [](ActionReceipt& r) { r.begun_100ns = 10; r.completed_100ns = 9; }, Refusal::Invalid},
      {"other sequence", [](ActionReceipt& r) { r.sequence = 2; }, Refusal::Invalid},
      {"unknown command", [](ActionReceipt& r) { r.command_id = "c-2"; }, Refusal::Invalid},
      {"other session", [](ActionReceipt& r) { r.session_id = "s-2"; }, Refusal::Mismatch},
      {"other fence", [](ActionReceipt& r) { r.fence = 1; }, Refusal::Mismatch},
      {"other clock", [](ActionReceipt& r) { r.client_clock_id = "k"; }, Refusal::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ActionReceipt bad = pending;
    bad.outcome = ActionOutcome::Executed;
    c.change(bad);
    EXPECT_EQ(gate.finish(bad).error(), c.kind);
    EXPECT_EQ(gate.pending_receipt("c-1"), pending);
  }

  ActionReceipt done = pending;
  done.outcome = ActionOutcome::Rejected;
  done.code.assign(64, 'x');
  done.begun_100ns = 10;
  done.completed_100ns = 10;
  ASSERT_EQ(gate.finish(done), done);
  EXPECT_EQ(gate.finish(done).error(), Refusal::Invalid);  // no longer pending
}

}  // namespace
}  // namespace kesu::device_link::action
