// The strict JSON reader against nlohmann::json::parse on the same texts in the same run:
// a 256 KiB control message read into its records, and a 125-level nested app call.
#include <benchmark/benchmark.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace json = kesu::base::json;

namespace bench {

struct Point {
  std::int32_t x = 0, y = 0;
};
constexpr auto json_record(json::For<Point>) {
  return json::record<Point>("Point", json::field("x", &Point::x), json::field("y", &Point::y));
}
namespace action {
struct DragPath {
  std::vector<Point> points;
};
constexpr auto json_record(json::For<DragPath>) {
  return json::record<DragPath>("Action::DragPath", json::field("points", &DragPath::points)).struct_variant();
}
struct TypeText {
  std::string text;
  std::optional<std::uint64_t> interval_ms;
};
constexpr auto json_record(json::For<TypeText>) {
  return json::record<TypeText>("Action::TypeText", json::field("text", &TypeText::text),
                                json::field("interval_ms", &TypeText::interval_ms, json::defaulted))
      .struct_variant();
}
}  // namespace action
struct Action : std::variant<action::DragPath, action::TypeText> {
  using variant::variant;
};
constexpr auto json_tagged(json::For<Action>) { return json::tagged<Action>("Action", "type", {"drag_path", "type_text"}); }

struct DecisionRegion {
  std::array<std::int32_t, 4> rect{};
  std::string luma;
};
constexpr auto json_record(json::For<DecisionRegion>) {
  return json::record<DecisionRegion>("DecisionRegion", json::field("rect", &DecisionRegion::rect),
                                      json::field("luma", &DecisionRegion::luma));
}
struct ActionCommand {
  std::string session_id;
  std::uint64_t fence = 0;
  std::string command_id;
  std::uint64_t sequence = 0;
  std::optional<std::string> temporal_request_id;
  Action action;
  std::optional<DecisionRegion> decision;
};
constexpr auto json_record(json::For<ActionCommand>) {
  using R = ActionCommand;
  return json::record<R>("ActionCommand", json::field("session_id", &R::session_id), json::field("fence", &R::fence),
                         json::field("command_id", &R::command_id), json::field("sequence", &R::sequence),
                         json::field("temporal_request_id", &R::temporal_request_id), json::field("action", &R::action),
                         json::field("decision", &R::decision, json::defaulted));
}
namespace control {
struct ActionMessage {
  ActionCommand command;
};
constexpr auto json_record(json::For<ActionMessage>) {
  return json::record<ActionMessage>("ControlServerMessage::Action", json::field("command", &ActionMessage::command))
      .struct_variant();
}
struct AppCall {
  std::uint64_t call_id = 0;
  std::string tool;
  json::FreeValue arguments;
};
constexpr auto json_record(json::For<AppCall>) {
  return json::record<AppCall>("AppCall", json::field("call_id", &AppCall::call_id), json::field("tool", &AppCall::tool),
                               json::field("arguments", &AppCall::arguments));
}
struct AppCallMessage {
  AppCall call;
};
constexpr auto json_record(json::For<AppCallMessage>) {
  return json::record<AppCallMessage>("ControlServerMessage::AppCall", json::field("call", &AppCallMessage::call))
      .struct_variant();
}
struct Ping {};
}  // namespace control
struct ControlMessage : std::variant<control::ActionMessage, control::AppCallMessage, control::Ping> {
  using variant::variant;
};
constexpr auto json_tagged(json::For<ControlMessage>) {
  return json::tagged<ControlMessage>("ControlServerMessage", "type", {"action", "app_call", "ping"});
}

// A drag along 10,000 points and a 64 KiB luma grid: 256 KiB in all.
std::string control_message() {
  std::string points;
  for (int i = 0; i < 20000 && points.size() < 190 * 1024; ++i) {
    if (!points.empty()) points += ',';
    points += "{\"x\":" + std::to_string(i * 37 % 3840) + ",\"y\":" + std::to_string(-(i * 53 % 2160)) + "}";
  }
  std::string text = R"({"type":"action","command":{"session_id":"session-1","fence":7,"command_id":"cmd-42",)"
                     R"("sequence":9,"temporal_request_id":null,"action":{"type":"drag_path","points":[)" +
                     points + R"(]},"decision":{"rect":[0,0,256,256],"luma":")";
  while (text.size() < 256 * 1024 - 4) text += "0f";
  text.resize(256 * 1024 - 4);
  text += "\"}}}";
  return text;
}

std::string nested_app_call() {
  return R"({"type":"app_call","call":{"call_id":1,"tool":"t","arguments":)" + std::string(125, '[') +
         std::string(125, ']') + "}}";
}

void read_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = json::read<ControlMessage>(text);
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace bench

static const std::string kControl = bench::control_message();
static const std::string kNested = bench::nested_app_call();

static void BM_control_256k_ours(benchmark::State& s) { bench::read_ours(s, kControl); }
static void BM_control_256k_nlohmann(benchmark::State& s) { bench::read_nlohmann(s, kControl); }
static void BM_nested_125_ours(benchmark::State& s) { bench::read_ours(s, kNested); }
static void BM_nested_125_nlohmann(benchmark::State& s) { bench::read_nlohmann(s, kNested); }
BENCHMARK(BM_control_256k_ours);
BENCHMARK(BM_control_256k_nlohmann);
BENCHMARK(BM_nested_125_ours);
BENCHMARK(BM_nested_125_nlohmann);
