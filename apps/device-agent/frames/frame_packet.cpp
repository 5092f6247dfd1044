#include "device-agent/frames/frame_packet.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/text.h"
#include "device-agent/frames/saturating.h"

namespace kesu::device_agent::frames {
namespace {

std::string cut_reason(std::string_view text) {
  return std::string(base::text::cut_at_char_boundary(text, kObservationReasonLimit));
}

frame::Rect rect_of(const capture_types::CaptureRect& r) {
  return {r.left, r.top, r.width, r.height};
}

std::optional<frame::Rect> rect_of(const std::optional<capture_types::CaptureRect>& r) {
  if (!r) return std::nullopt;
  return rect_of(*r);
}

std::string text_of(const capture_types::SharedText& text) {
  return text ? *text : std::string();
}

frame::ObservedWindow window_of(const capture_types::WindowRecord& w) {
  return {w.hwnd,    w.process_id, text_of(w.class_name), text_of(w.title), rect_of(w.rect),
          w.visible, w.minimized};
}

frame::FocusObservation focus_of(const capture_types::Focus& focus) {
  return std::visit(
      []<class F>(const F& f) -> frame::FocusObservation {
        if constexpr (std::is_same_v<F, capture_types::FocusFocused>) {
          return {frame::FocusObservation::Focused{window_of(f.control), rect_of(f.caret_rect)}};
        } else if constexpr (std::is_same_v<F, capture_types::FocusNone>) {
          return {frame::FocusObservation::None{}};
        } else {
          return {frame::FocusObservation::Unknown{cut_reason(f.reason)}};
        }
      },
      focus);
}

}  // namespace

frame::NativeWindowObservation frame_observation(
    const capture_types::WindowObservation& observation) {
  if (const auto* reason = std::get_if<capture_types::SharedText>(&observation.facts))
    return {frame::NativeWindowObservation::Unknown{cut_reason(text_of(*reason))}};
  const auto& facts = std::get<capture_types::ForegroundFacts>(observation.facts);
  frame::WindowFacts out;
  out.foreground = window_of(facts.foreground);
  out.focus = focus_of(facts.focus);
  if (const auto* known = std::get_if<capture_types::ForegroundRectKnown>(&facts.foreground_rect)) {
    out.foreground_rect = rect_of(known->rect);
  } else {
    out.occlusion_unknown_reason =
        cut_reason(std::get<capture_types::ForegroundRectUnknown>(facts.foreground_rect).reason);
  }
  return {frame::NativeWindowObservation::Known{std::move(out)}};
}

std::expected<frame::FramePacket, std::string> build_frame_packet(
    capture_types::CurrentPrimaryScreenCapture capture,
    const device_link::SessionIdentity& identity, const std::optional<frame::RetainedFrame>& base,
    bool rgb_frames) {
  using Failure = std::unexpected<std::string>;
  if (!capture.observation) return Failure("capture_stamp_missing");
  const auto& stamp = *capture.observation;
  if (!capture.revision) return Failure("capture_revision_missing");
  if (!capture.captured_at_unix_ms) return Failure("capture_time_missing");
  auto* rgba = std::get_if<capture_types::SharedBytes>(&capture.pixels);
  if (!rgba) return Failure("capture_unavailable");

  frame::FrameIdentity frame_identity{
      .tenant_id = identity.tenant_id,
      .device_id = identity.device_id,
      .session_id = identity.session_id,
      .source_id = text_of(stamp.source_id),
      .revision = *capture.revision,
      .client_clock_id = identity.client_clock_id,
      .captured_at_unix_ms = *capture.captured_at_unix_ms,
      .system_relative_100ns =
          static_cast<std::uint64_t>(std::max<std::int64_t>(stamp.system_relative_100ns, 0)),
      .capture_discard_count = stamp.frames_discarded,
  };
  auto observation = frame_observation(stamp);
  const frame::GlobalPoint origin{capture.origin_x, capture.origin_y};
  if (!frame::validate_native_window_observation(observation, frame_identity, capture.width,
                                                 capture.height, origin))
    return Failure("native_sampling_frame_mismatch");
  auto packet = frame::FramePacket::lossless_with_retained_rgb(
      std::move(frame_identity), capture.width, capture.height, origin, std::move(*rgba),
      std::move(observation), base, kFrameLimits, rgb_frames);
  if (!packet) return Failure("frame_encode_failed");
  return std::move(*packet);
}

void retain_frame(RetainedFrameStore& store, frame::RetainedFrame retained) {
  if (!retained.metadata || !retained.rgba) return;
  const auto& identity = retained.metadata->identity;
  std::lock_guard lock(store.mutex);
  if (store.source_key != identity.source_id) {
    store.frames.clear();
    store.pinned.clear();
    store.total_bytes = 0;
    store.source_key = identity.source_id;
  }
  if (!store.frames.empty() && store.frames.back().metadata->identity.revision >= identity.revision)
    return;
  store.total_bytes = saturating_add(store.total_bytes, retained.rgba->size());
  store.frames.push_back(std::move(retained));
  trim_retained_frames_locked(store);
}

void trim_retained_frames_locked(RetainedFrameStore& store) {
  if (store.frames.empty()) return;
  auto remove = [&](std::deque<frame::RetainedFrame>::iterator it) {
    store.total_bytes -= it->rgba->size();
    store.frames.erase(it);
  };
  while (store.total_bytes > RetainedFrameStore::kCapBytes) {
    // The newest frame is never a candidate of the first walk.
    auto candidate = std::find_if(store.frames.begin(), std::prev(store.frames.end()),
                                  [&](const frame::RetainedFrame& f) {
                                    return !store.pinned.contains(f.metadata->identity.revision);
                                  });
    if (candidate != std::prev(store.frames.end())) {
      remove(candidate);
    } else if (store.frames.size() >= 2) {
      remove(store.frames.begin());
    } else {
      break;  // one frame alone stays, however large
    }
  }
}

}  // namespace kesu::device_agent::frames
