// The records in which the capture layer hands a screen image to the rest of the agent: the
// captured frame and the window observation attached to it (which window was in front, which
// control had the focus, and from which stream and at which moment the frame came).
//
// Texts and pixels are shared (reference-counted), so copies handed to several consumers share
// the bytes. Texts from the system are cut at a character boundary to their limits by
// make_window_record and FocusUnknown's maker.
//
//   capture_types::CurrentPrimaryScreenCapture c;
//   auto rgba = capture_types::Bytes::try_uninitialized(w * h * 4);   // none: no memory
//   fill(rgba->data());
//   c.pixels = capture_types::shared_bytes(std::move(*rgba));        // or a reason text
//   if (auto* rgba = c.rgba()) send((*rgba)->span());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace kesu::ui::capture_types {

// Frame buffers: made uninitialised, without throwing, and filled once (base/bytes.h); the
// frame packet and the retained frames share the same buffer.
using Bytes = base::Bytes;

using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const Bytes>;

[[nodiscard]] inline SharedText shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}
[[nodiscard]] inline SharedBytes shared_bytes(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

// Left, top, width, height in capture pixels.
struct CaptureRect {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

inline constexpr std::size_t kClassNameLimit = 1024;
inline constexpr std::size_t kTitleLimit = 2048;
inline constexpr std::size_t kFocusReasonLimit = 256;

// The foreground window or the focused control, in the wire form's names.
struct WindowRecord {
  SharedText class_name;  // at most 1024 bytes
  SharedText title;       // at most 2048 bytes
  std::uint64_t hwnd = 0;
  std::uint32_t process_id = 0;
  std::optional<CaptureRect> rect;
  bool visible = true;
  bool minimized = false;
};

// A window record with its texts cut to their limits (valid UTF-8 in, valid UTF-8 out).
[[nodiscard]] WindowRecord make_window_record(std::string_view class_name, std::string_view title,
                                              std::uint64_t hwnd, std::uint32_t process_id,
                                              std::optional<CaptureRect> rect);

struct ForegroundRectKnown {
  CaptureRect rect;
};
struct ForegroundRectUnknown {
  std::string reason;
};
using ForegroundRect = std::variant<ForegroundRectKnown, ForegroundRectUnknown>;

struct FocusFocused {
  WindowRecord control;
  std::optional<CaptureRect> caret_rect;
};
struct FocusNone {};
struct FocusUnknown {
  std::string reason;  // at most 256 bytes
};
using Focus = std::variant<FocusFocused, FocusNone, FocusUnknown>;
[[nodiscard]] FocusUnknown focus_unknown(std::string_view reason);

// The value of one foreground sampling. It carries no occlusion information.
struct ForegroundFacts {
  ForegroundRect foreground_rect;
  WindowRecord foreground;
  Focus focus;
};

// Attached to a copied frame: the combined facts of the samplings before and after the copy (or
// why they could not be trusted), the stream that delivered the frame and when.
struct WindowObservation {
  std::variant<ForegroundFacts, SharedText> facts;
  SharedText source_id;                // the stream's source key
  std::int64_t system_relative_100ns;  // the sample's presentation time, capture clock
  std::uint64_t frames_discarded;      // discarded in the process so far
};

// One captured frame.
struct CurrentPrimaryScreenCapture {
  std::optional<std::uint64_t> revision;             // given when the capture is accepted
  std::optional<std::uint64_t> captured_at_unix_ms;  // wall clock at the end of the copy
  // RGBA, width × height × 4 bytes, rows packed; or why this capture has no image.
  std::variant<SharedBytes, std::string> pixels;
  std::optional<WindowObservation> observation;  // only when the frame was copied
  std::int32_t origin_x = 0, origin_y = 0;       // the capture display's origin, capture pixels
  std::uint32_t width = 0, height = 0;

  [[nodiscard]] const SharedBytes* rgba() const { return std::get_if<SharedBytes>(&pixels); }
  [[nodiscard]] const std::string* unavailable() const { return std::get_if<std::string>(&pixels); }
};

}  // namespace kesu::ui::capture_types
