#include <chrono>
#include <iostream>
#include <thread>

#include "base/json/writer.h"
#include "commands.h"
#include "device-link/frames/frame.h"
#include "ui/capture/screen_pixels.h"

namespace kesu::devlink {

namespace {

namespace wfs = ui::wgc_frame_source;
using ui::capture_types::CurrentPrimaryScreenCapture;

// A pacing state as a streaming consumer sets it: frames wanted, not held.
ui::capture_common::CapturePacing streaming_pacing(std::uint64_t min_interval_ms) {
  ui::capture_common::CapturePacing pacing;
  pacing.state().hold = false;
  pacing.state().active = true;
  pacing.state().min_interval_ms = min_interval_ms;
  return pacing;
}

void optional_string(base::json::Writer& w, std::string_view key, const std::string* v) {
  w.key(key);
  if (v) {
    w.value_string(*v);
  } else {
    w.value_null();
  }
}

using Line = std::expected<std::string, std::string>;

Line taken(base::json::Writer& w) {
  auto text = w.take();
  if (!text) return std::unexpected(std::string(base::json::write_error_text(text.error())));
  return std::move(*text);
}

// The digest of the pixels, or the reason it cannot be computed.
Line digest(const ui::capture_types::SharedBytes& rgba) {
  auto hex = device_link::frame::rgba_sha256(rgba->span());
  if (!hex) return std::unexpected(std::string(device_link::frame::link_error_name(hex.error())));
  return std::move(*hex);
}

Line capture_line(const CurrentPrimaryScreenCapture& c, std::uint64_t frame) {
  base::json::Writer w;
  w.begin_object();
  w.key("frame");
  w.value_u64(frame);
  w.key("revision");
  if (c.revision) {
    w.value_u64(*c.revision);
  } else {
    w.value_null();
  }
  w.key("size");
  w.value_string(std::to_string(c.width) + "x" + std::to_string(c.height));
  optional_string(w, "source", c.observation ? c.observation->source_id.get() : nullptr);
  w.key("rgba_sha256");
  if (const auto* rgba = c.rgba()) {
    auto hex = digest(*rgba);
    if (!hex) return hex;
    w.value_string(*hex);
  } else {
    w.value_null();
  }
  optional_string(w, "unavailable", c.unavailable());
  w.key("observation");
  if (!c.observation) {
    w.value_null();
  } else if (const auto* reason =
                 std::get_if<ui::capture_types::SharedText>(&c.observation->facts)) {
    w.begin_object();
    w.key("reason");
    w.value_string(**reason);
    w.end_object();
  } else {
    const auto& facts = std::get<ui::capture_types::ForegroundFacts>(c.observation->facts);
    w.begin_object();
    w.key("hwnd");
    w.value_u64(facts.foreground.hwnd);
    w.key("process_id");
    w.value_u64(facts.foreground.process_id);
    w.key("focus");
    w.value_string(std::holds_alternative<ui::capture_types::FocusNone>(facts.focus) ? "none"
                   : std::holds_alternative<ui::capture_types::FocusFocused>(facts.focus)
                       ? "focused"
                       : "unknown");
    w.end_object();
  }
  w.end_object();
  return taken(w);
}

std::optional<std::array<std::int64_t, 4>> parse_rect(std::string_view text) {
  std::array<std::int64_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto comma = text.find(',');
    if ((comma == std::string_view::npos) != (i == 3)) return std::nullopt;
    auto v = parse_i64(text.substr(0, comma));
    if (!v) return std::nullopt;
    out[i] = *v;
    text = i == 3 ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

}  // namespace

// devlink capture --seconds N [--interval-ms M] [--save FILE]: runs the capture thread on a
// pacing state set active and not held (min_interval_ms M, default 0) and prints one line per
// capture taken for N seconds: {"frame","revision","size","source","rgba_sha256","unavailable",
// "observation"}. --save writes the RGBA bytes of the last capture that had pixels. A start
// failure, or the end of the capture, prints its text (exit 1).
int cmd_capture(Args args) {
  constexpr std::string_view kUsage = "capture --seconds N [--interval-ms M] [--save FILE]";
  const ParsedArgs parsed = parse_args(args, {"--seconds", "--interval-ms", "--save"}, {});
  std::optional<std::uint64_t> seconds;
  std::uint64_t interval_ms = 0;
  std::optional<std::string> save;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--seconds") {
      seconds = parse_u64(value);
      if (!seconds || *seconds > 86'400)
        return fail("--seconds must be a whole number from 0 to 86400");
    } else if (name == "--interval-ms") {
      auto v = parse_u64(value);
      if (!v) return fail("--interval-ms must be an unsigned 64-bit number");
      interval_ms = *v;
    } else {
      save = std::string(value);
    }
  }
  if (!parsed.complete || !parsed.positionals.empty() || !seconds) return usage(kUsage);

  ui::capture_types::SharedBytes last;
  int status = 0;
  {
    auto pixels = wfs::CurrentPrimaryScreenPixels::with_pacing(streaming_pacing(interval_ms));
    if (!pixels) {
      std::cout << pixels.error() << '\n';
      return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
    while (auto next = pixels->wait_current_until(deadline)) {
      if (!*next) {
        std::cout << next->error() << '\n';
        status = 1;
        break;
      }
      auto line = capture_line(**next, pixels->latest_frame());
      if (!line) {
        status = fail(line.error());
        break;
      }
      std::cout << *line << std::endl;
      if (const auto* rgba = (*next)->rgba()) last = *rgba;
    }
  }  // the capture ends here, so none is taken (and traced) while the file is written
  if (save && last && !write_file(*save, last->span())) {
    std::cerr << "devlink: cannot write " << *save << '\n';
    status = 1;
  }
  return std::cout.flush() ? status : 1;
}

// devlink temporal --rect X,Y,W,H --duration-ms D --samples S [--trigger-after-ms T]: captures as
// devlink capture does, prepares a collection with the first capture's source, size and origin,
// triggers it after T ms (default 0) and waits for it; prints one line per sample
// {"revision","system_relative_100ns","rgba_sha256"}, then {"stop_reason","eligible_frames",
// "unsampled_frames","pre_window_frames","wgc_pending_discards"}. An error prints its text
// (exit 1).
int cmd_temporal(Args args) {
  constexpr std::string_view kUsage =
      "temporal --rect X,Y,W,H --duration-ms D --samples S [--trigger-after-ms T]";
  const ParsedArgs parsed =
      parse_args(args, {"--rect", "--duration-ms", "--samples", "--trigger-after-ms"}, {});
  std::optional<std::array<std::int64_t, 4>> rect;
  std::optional<std::uint64_t> duration, samples;
  std::uint64_t trigger_after = 0;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--rect") {
      rect = parse_rect(value);
      if (!rect) return fail("--rect must be X,Y,W,H with signed 64-bit numbers");
    } else if (name == "--duration-ms") {
      duration = parse_u64(value);
      if (!duration) return fail("--duration-ms must be an unsigned 64-bit number");
    } else if (name == "--samples") {
      samples = parse_u64(value);
      if (!samples || *samples > 255) return fail("--samples must be a whole number from 0 to 255");
    } else {
      auto v = parse_u64(value);
      if (!v || *v > 600'000)
        return fail("--trigger-after-ms must be a whole number from 0 to 600000");
      trigger_after = *v;
    }
  }
  if (!parsed.complete || !parsed.positionals.empty() || !rect || !duration || !samples)
    return usage(kUsage);

  auto pixels = wfs::CurrentPrimaryScreenPixels::with_pacing(streaming_pacing(0));
  if (!pixels) {
    std::cout << pixels.error() << '\n';
    return 1;
  }
  auto first =
      pixels->wait_current_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!first) {
    std::cout << "no capture within 10 seconds\n";
    return 1;
  }
  if (!*first) {
    std::cout << first->error() << '\n';
    return 1;
  }
  const auto& c = **first;
  wfs::temporal::CollectionRequest request;
  if (c.observation && c.observation->source_id) request.source_id = *c.observation->source_id;
  request.width = c.width;
  request.height = c.height;
  request.origin_x = c.origin_x;
  request.origin_y = c.origin_y;
  request.rect = *rect;
  request.duration_ms = *duration;
  request.max_samples = static_cast<std::uint8_t>(*samples);
  auto handle = pixels->feed().prepare(request);
  if (!handle) {
    std::cout << handle.error() << '\n';
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(trigger_after));
  if (auto t = handle->trigger(); !t) {
    std::cout << t.error() << '\n';
    return 1;
  }
  auto snap = handle->wait();
  if (!snap) {
    std::cout << snap.error() << '\n';
    return 1;
  }
  for (const auto& s : snap->samples) {
    base::json::Writer w;
    w.begin_object();
    w.key("revision");
    w.value_u64(s.revision.value_or(0));
    w.key("system_relative_100ns");
    w.value_i64(s.observation ? s.observation->system_relative_100ns : 0);
    w.key("rgba_sha256");
    auto hex = digest(*s.rgba());
    if (!hex) return fail(hex.error());
    w.value_string(*hex);
    w.end_object();
    auto line = taken(w);
    if (!line) return fail(line.error());
    std::cout << *line << '\n';
  }
  base::json::Writer w;
  w.begin_object();
  w.key("stop_reason");
  w.value_string(snap->stop_reason);
  w.key("eligible_frames");
  w.value_u64(snap->eligible_frames);
  w.key("unsampled_frames");
  w.value_u64(snap->unsampled_frames);
  w.key("pre_window_frames");
  w.value_u64(snap->pre_window_frames);
  w.key("wgc_pending_discards");
  w.value_u64(snap->wgc_pending_discards);
  w.end_object();
  auto line = taken(w);
  if (!line) return fail(line.error());
  std::cout << *line << '\n';
  handle->finish("temporal_read");
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
