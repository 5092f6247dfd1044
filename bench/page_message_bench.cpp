// Page messages decoded against nlohmann::json::parse of the same texts in the same run: the
// largest message a page sends (a 6 MiB draft_update, one long text with escapes and Chinese
// characters) and a 24 KiB surface_interactive_rects.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop-shell/messages/message.h"

namespace {

namespace shell = kesu::desktop_shell;

// Just under 6 MiB: Chinese text (three bytes a character), ASCII words, and an escaped quotation
// mark, line feed and \u-escaped character every few dozen bytes.
std::string draft_update() {
  const std::string chunk =
      "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c hello, "
      "world \\\"quoted\\\"\\n\\u4f60 next line\\t";
  std::string text = R"({"type":"draft_update","revision":42,"text":")";
  while (text.size() + chunk.size() + 2 < 6 * 1024 * 1024) text += chunk;
  text += "\"}";
  return text;
}

// Just under 24 KiB of rectangles, integers and fractions mixed.
std::string interactive_rects() {
  std::string text = R"({"type":"surface_interactive_rects","input_focused":true,"rects":[)";
  for (int i = 0; text.size() < 24 * 1024 - 40; ++i) {
    if (i) text += ',';
    text += "[" + std::to_string(i % 800) + "," + std::to_string(i * 7 % 600) + ".5," +
            std::to_string(i % 800 + 120) + ".25," + std::to_string(i * 7 % 600 + 40) + "]";
  }
  text += "]}";
  return text;
}

void decode_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = shell::decode_page_message(text);
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string kDraft = draft_update();
const std::string kRects = interactive_rects();

void BM_draft_update_6m_ours(benchmark::State& s) {
  decode_ours(s, kDraft);
}
void BM_draft_update_6m_nlohmann(benchmark::State& s) {
  parse_nlohmann(s, kDraft);
}
void BM_interactive_rects_24k_ours(benchmark::State& s) {
  decode_ours(s, kRects);
}
void BM_interactive_rects_24k_nlohmann(benchmark::State& s) {
  parse_nlohmann(s, kRects);
}

}  // namespace

BENCHMARK(BM_draft_update_6m_ours);
BENCHMARK(BM_draft_update_6m_nlohmann);
BENCHMARK(BM_interactive_rects_24k_ours);
BENCHMARK(BM_interactive_rects_24k_nlohmann);
