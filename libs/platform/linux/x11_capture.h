// Stream capture of one X display: shared-memory grabs of its part of the root window (plain
// XGetImage without MIT-SHM), alpha set and the cursor drawn in one pass, box-filtered down when
// the configured size is smaller, delivered on the stream's serial queue when the screen, the
// pointer or the cursor changed. Internal to the X11 backend.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/linux/x11_hub.h"
#include "platform/screen_capture.h"

namespace kesu::platform::x11 {

[[nodiscard]] std::shared_ptr<screen_capture::Stream> make_stream(
    Hub& hub, display::DisplayId display, const screen_capture::StreamConfiguration& configuration,
    std::shared_ptr<screen_capture::StreamOutput> delegate,
    std::shared_ptr<SerialQueue> completions);

// One region of the root read into an image of its own: a shared-memory image (its segment
// marked for removal once attached, so it goes with its last user) when the server allows it,
// else a fresh XGetImage at each grab. The connection must outlive it.
class RootGrab {
 public:
  // Null when shared memory was asked for and the server refused it.
  [[nodiscard]] static std::unique_ptr<RootGrab> make(Display* d, int x, int y, unsigned width,
                                                      unsigned height, bool shared_memory);
  RootGrab(const RootGrab&) = delete;
  RootGrab& operator=(const RootGrab&) = delete;
  ~RootGrab();
  // Reads the region now; false when the server refused (the region left the screen).
  [[nodiscard]] bool take();
  [[nodiscard]] std::uint8_t* pixels() const;
  [[nodiscard]] std::size_t bytes_per_row() const;

 private:
  RootGrab(Display* d, int x, int y, unsigned width, unsigned height)
      : display_(d), x_(x), y_(y), width_(width), height_(height) {}
  Display* display_;
  int x_, y_;
  unsigned width_, height_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shared_ = false;
};

// The grab's pixels (B, G, R, X) as a sample's: X set to 255 and the cursor's premultiplied
// ARGB image drawn at (cursor_x, cursor_y) relative to the grab, clipped to it.
void finish_pixels(std::uint8_t* pixels, std::size_t width, std::size_t height,
                   std::size_t bytes_per_row, const unsigned long* cursor, int cursor_width,
                   int cursor_height, int cursor_x, int cursor_y);

// Box-filters BGRA `from` into the smaller `to`.
void box_filter(const std::uint8_t* from, std::size_t from_width, std::size_t from_height,
                std::size_t from_row, std::uint8_t* to, std::size_t to_width, std::size_t to_height,
                std::size_t to_row);

}  // namespace kesu::platform::x11
