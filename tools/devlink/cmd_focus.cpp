#include <iostream>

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

}  // namespace

// devlink focus: the frontmost application's focused control as one foreground sampling sees it,
// one JSON line: {"focus":"focused","role":...,"title":...,"rect":[l,t,w,h],"caret":[...]|null},
// {"focus":"none"}, {"focus":"unknown","reason":...}, or {"reason":...} when the foreground
// facts themselves are unavailable (exit 1 only when the display topology is).
int cmd_focus(Args args) {
  if (!args.empty()) return usage("focus");
  auto topology = ui::wgc_frame_source::current_display_topology();
  if (!topology) {
    std::cout << topology.error() << '\n';
    return 1;
  }
  auto facts = ui::wgc_frame_source::sample_foreground_facts(*topology);
  base::json::Writer w;
  w.begin_object();
  if (!facts) {
    w.key("reason");
    w.value_string(facts.error());
  } else if (const auto* f = std::get_if<ct::FocusFocused>(&facts->focus)) {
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
  } else if (const auto* u = std::get_if<ct::FocusUnknown>(&facts->focus)) {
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

}  // namespace kesu::devlink
