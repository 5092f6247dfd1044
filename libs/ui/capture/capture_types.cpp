#include "ui/capture/capture_types.h"

#include <algorithm>

#include "base/text.h"

namespace kesu::ui::capture_types {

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
