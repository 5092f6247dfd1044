#include "ui/capture/capture_types.h"

#include <algorithm>
#include <new>

#include "base/text.h"

namespace kesu::ui::capture_types {

Bytes::Bytes(std::span<const std::uint8_t> copy)
    : data_(std::make_unique_for_overwrite<std::uint8_t[]>(copy.size())), size_(copy.size()) {
  std::ranges::copy(copy, data_.get());
}

std::optional<Bytes> Bytes::try_uninitialized(std::size_t size) noexcept {
  Bytes b;
  b.data_.reset(new (std::nothrow) std::uint8_t[size]);  // default-initialised: not zeroed
  if (!b.data_) return std::nullopt;
  b.size_ = size;
  return b;
}

WindowRecord make_window_record(std::string_view class_name, std::string_view title,
                                std::uint64_t hwnd, std::uint32_t process_id,
                                std::optional<CaptureRect> rect) {
  WindowRecord r;
  r.class_name =
      shared_text(std::string(base::text::cut_at_char_boundary(class_name, kClassNameLimit)));
  r.title = shared_text(std::string(base::text::cut_at_char_boundary(title, kTitleLimit)));
  r.hwnd = hwnd;
  r.process_id = process_id;
  r.rect = rect;
  return r;
}

FocusUnknown focus_unknown(std::string_view reason) {
  return {std::string(base::text::cut_at_char_boundary(reason, kFocusReasonLimit))};
}

}  // namespace kesu::ui::capture_types
