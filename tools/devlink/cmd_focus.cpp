#include <iostream>
#include <string>
#include <variant>

#include "base/json/writer.h"
#include "commands.h"
#include "ui/capture/foreground.h"
#include "ui/capture/topology.h"

namespace kesu::devlink {
namespace {

namespace ct = ui::capture_types;

void rect(base::json::Writer& w, const std::optional<ct::CaptureRect>& r) {
  if (!r) {
    w.value_null();
    return;
  }
  w.begin_array();
  for (std::int32_t v : {r->left, r->top, r->width, r->height}) w.value_i64(v);
  w.end_array();
}

// One line for a sampling or a combination of two: the focused control, or why there is none.
int print_facts(const std::variant<ct::ForegroundFacts, std::string>& facts) {
  base::json::Writer w;
  w.begin_object();
  if (const auto* reason = std::get_if<std::string>(&facts)) {
    w.key("reason");
    w.value_string(*reason);
  } else if (const auto* f = std::get_if<ct::FocusFocused>(&std::get<0>(facts).focus)) {
    w.key("focus");
    w.value_string("focused");
    w.key("role");
    w.value_string(*f->control.class_name);
    w.key("title");
    w.value_string(*f->control.title);
    w.key("rect");
    rect(w, f->control.rect);
    w.key("caret");
    rect(w, f->caret_rect);
  } else if (const auto* u = std::get_if<ct::FocusUnknown>(&std::get<0>(facts).focus)) {
    w.key("focus");
    w.value_string("unknown");
    w.key("reason");
    w.value_string(u->reason);
  } else {
    w.key("focus");
    w.value_string("none");
  }
  w.end_object();
  auto text = w.take();
  if (!text) {
    std::cout << base::json::write_error_text(text.error()) << '\n';
    return 1;
  }
  std::cout << *text << '\n';
  return std::cout.flush() ? 0 : 1;
}

std::variant<ct::ForegroundFacts, std::string> as_variant(
    ui::capture_common::ForegroundSampling sampling) {
  if (!sampling) return std::move(sampling.error());
  return std::move(*sampling);
}

}  // namespace

// devlink focus [--around]: the frontmost application's focused control as one foreground
// sampling sees it, one JSON line: {"focus":"focused","role":...,"title":...,"rect":[l,t,w,h],
// "caret":[...]|null}, {"focus":"none"}, {"focus":"unknown","reason":...}, or {"reason":...} when
// the foreground facts themselves are unavailable (exit 1 only when the display topology is).
// With --around: that line for a first sampling, then, after a line read on standard input, a
// second sampling combined with the first as a frame's readback combines the samplings around
// its copy, printed the same way.
int cmd_focus(Args args) {
  const bool around = args.size() == 1 && args[0] == "--around";
  if (!args.empty() && !around) return usage("focus [--around]");
  auto topology = ui::wgc_frame_source::current_display_topology();
  if (!topology) {
    std::cout << topology.error() << '\n';
    return 1;
  }
  auto before = ui::wgc_frame_source::sample_foreground_facts(*topology);
  if (!around) return print_facts(as_variant(std::move(before)));
  if (const int rc = print_facts(as_variant(before)); rc != 0) return rc;
  std::string line;
  if (!std::getline(std::cin, line)) return fail("no line on standard input");
  auto after = ui::wgc_frame_source::sample_foreground_facts(*topology);
  auto combined =
      ui::capture_common::coherent_window_observation(std::move(before), std::move(after));
  if (auto* reason = std::get_if<ct::SharedText>(&combined))
    return print_facts(std::string(**reason));
  return print_facts(std::move(std::get<ct::ForegroundFacts>(combined)));
}

}  // namespace kesu::devlink
