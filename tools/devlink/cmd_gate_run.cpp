#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/json/record.h"
#include "commands.h"
#include "device-link/action_gate.h"
#include "device-link/protocol/control_client.h"

// Receipts are spelled as on the wire (protocol/control_client.h): every member in order,
// absent optional members as null.

namespace kesu::devlink {
namespace {

namespace json = base::json;
using device_link::action::ActionGate;
using device_link::action::ActionReceipt;
using device_link::action::Refusal;

struct Header {
  std::array<std::string, 4> identity;  // tenant, device, session, client clock
  std::uint64_t fence = 0;
};
constexpr auto json_record(json::For<Header>) {
  return json::record<Header>("GateScript", json::field("identity", &Header::identity),
                              json::field("fence", &Header::fence));
}

// One step: exactly one of begin, finish, stamp_rejection and pending_receipt.
struct Step {
  std::optional<device_link::protocol::ActionCommand> begin;
  bool clock_available = false;
  std::uint64_t now_100ns = 0;
  bool locally_paused = false;
  bool link_lost = false;
  std::optional<ActionReceipt> finish;
  std::optional<std::string> stamp_rejection;
  std::optional<std::string> source_id;
  std::optional<std::uint64_t> completed_100ns;
  std::optional<std::string> pending_receipt;
};
constexpr auto json_record(json::For<Step>) {
  using R = Step;
  constexpr unsigned kOpt = json::defaulted;
  return json::record<R>("GateStep", json::field("begin", &R::begin, kOpt),
                         json::field("clock_available", &R::clock_available, kOpt),
                         json::field("now_100ns", &R::now_100ns, kOpt),
                         json::field("locally_paused", &R::locally_paused, kOpt),
                         json::field("link_lost", &R::link_lost, kOpt),
                         json::field("finish", &R::finish, kOpt),
                         json::field("stamp_rejection", &R::stamp_rejection, kOpt),
                         json::field("source_id", &R::source_id, kOpt),
                         json::field("completed_100ns", &R::completed_100ns, kOpt),
                         json::field("pending_receipt", &R::pending_receipt, kOpt));
}

std::string_view refusal_name(Refusal r) {
  switch (r) {
    case Refusal::Mismatch:
      return "mismatch";
    case Refusal::TooLarge:
      return "too_large";
    case Refusal::Invalid:
      return "invalid";
  }
  return "invalid";
}

// A receipt's texts come from a command the reader took, so they are UTF-8.
std::string receipt_text(const ActionReceipt& receipt) {
  auto text = json::write(receipt);
  return text ? std::move(*text) : std::string(json::write_error_text(text.error()));
}

std::string line_error(std::size_t number, std::string_view message) {
  return "line " + std::to_string(number) + ": " + std::string(message);
}

}  // namespace

// Drives one action gate through a script of JSON lines (header, then one step a line) and
// prints one result line per step, closing the gate after a refused command as its owner does.
int cmd_gate_run(Args args) {
  if (!args.empty()) return usage("gate-run < SCRIPT.jsonl");
  std::istringstream in(read_stdin());
  std::string line;
  std::size_t number = 0;
  std::optional<ActionGate> gate;
  while (std::getline(in, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!gate) {
      auto header = json::read<Header>(line);
      if (!header) return fail(line_error(number, header.error().message));
      auto& id = header->identity;
      auto created = ActionGate::create({id[0], id[1], id[2], id[3]}, header->fence);
      if (!created) return fail(line_error(number, "invalid session identity"));
      gate.emplace(*std::move(created));
      continue;
    }
    auto step = json::read<Step>(line);
    if (!step) return fail(line_error(number, step.error().message));
    const int kinds = step->begin.has_value() + step->finish.has_value() +
                      step->stamp_rejection.has_value() + step->pending_receipt.has_value();
    if (kinds != 1) {
      return fail(line_error(
          number, "a step has exactly one of begin, finish, stamp_rejection, pending_receipt"));
    }

    if (step->begin) {
      gate->set_locally_paused(step->locally_paused);
      gate->set_link_lost(step->link_lost);
      auto result = gate->begin_at(*step->begin, step->clock_available, step->now_100ns);
      if (const auto* refused = std::get_if<device_link::action::Refused>(&result)) {
        gate->close();
        std::cout << "refused " << refusal_name(refused->kind) << '\n';
      } else if (const auto* receipt = std::get_if<ActionReceipt>(&result)) {
        std::cout << "receipt " << receipt_text(*receipt) << '\n';
      } else {
        std::cout << "admitted " << receipt_text(*gate->pending_receipt(step->begin->command_id))
                  << '\n';
      }
    } else if (step->finish) {
      auto receipt = gate->finish(*std::move(step->finish));
      if (receipt)
        std::cout << "receipt " << receipt_text(*receipt) << '\n';
      else
        std::cout << "refused " << refusal_name(receipt.error()) << '\n';
    } else if (step->stamp_rejection) {
      auto receipt =
          gate->stamp_rejection(*step->stamp_rejection, step->source_id, step->completed_100ns);
      if (receipt)
        std::cout << "receipt " << receipt_text(*receipt) << '\n';
      else
        std::cout << "refused " << refusal_name(receipt.error()) << '\n';
    } else {
      auto receipt = gate->pending_receipt(*step->pending_receipt);
      if (receipt)
        std::cout << "receipt " << receipt_text(*receipt) << '\n';
      else
        std::cout << "none\n";
    }
  }
  if (!gate) return fail("no script header line");
  return 0;
}

}  // namespace kesu::devlink
