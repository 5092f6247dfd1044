// Shaping a tool result for `app_result`: a 4 MiB result (1 KiB text items) written as compact
// JSON, its bytes counted and its texts shortened to 49,152 characters, against
// nlohmann::json::dump of the same value. The shaping must stay within 1.5x of the dump.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/value.h"
#include "device-agent/connectors/session.h"

namespace {

using kesu::base::json::FreeValue;
namespace connectors = kesu::device_agent::connectors;

const FreeValue& big_result() {
  static const FreeValue value = [] {
    FreeValue content = FreeValue::array();
    const std::string piece(1024, 'a');
    for (int i = 0; i < 4096; ++i) {
      FreeValue item = FreeValue::object();
      item["text"] = piece;
      item["type"] = "text";
      content.push_back(std::move(item));
    }
    FreeValue result = FreeValue::object();
    result["content"] = std::move(content);
    result["isError"] = false;
    return result;
  }();
  return value;
}

void BM_ShapeToolResult(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FreeValue value = big_result();
    state.ResumeTiming();
    auto shaped = connectors::shape_tool_result(std::move(value));
    benchmark::DoNotOptimize(shaped);
    state.PauseTiming();
    { auto gone = std::move(shaped); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(big_result().dump().size()));
}
BENCHMARK(BM_ShapeToolResult)->Unit(benchmark::kMillisecond);

// The same value, copied and released outside the timing as the shaping's is: a fresh tree (and
// the allocator's state after releasing one) costs the dump itself several milliseconds, so
// both sides pay it.
void BM_NlohmannDump(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FreeValue value = big_result();
    state.ResumeTiming();
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
    state.PauseTiming();
    { auto gone = std::move(value); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(big_result().dump().size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
