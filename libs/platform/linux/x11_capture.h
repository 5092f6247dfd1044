// Stream capture of one X display: a sample is delivered on the stream's serial queue when the
// screen, the pointer or the cursor changed, and its pixels are grabbed only when a consumer
// first locks its image (so a capture that takes no samples grabs nothing, and while the newest
// sample waits unread, change is looked for only a few times a second): a shared-memory grab
// of the display's part of the root window (plain XGetImage without MIT-SHM), the cursor drawn
// on it and, when the configured size is smaller, box-filtered down. The fourth byte stays
// padding (the image says so), so that the reader's one copy makes the pixels opaque. Internal
// to the X11 backend.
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

// How many grabs the streams of this process have asked the server for so far.
[[nodiscard]] std::uint64_t grabs_taken();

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

// Draws the cursor's premultiplied ARGB image on the grab's pixels (B, G, R, X) at (cursor_x,
// cursor_y) relative to the grab, clipped to it; X is left as it is.
void draw_cursor(std::uint8_t* pixels, std::size_t width, std::size_t height,
                 std::size_t bytes_per_row, const unsigned long* cursor, int cursor_width,
                 int cursor_height, int cursor_x, int cursor_y);

// Box-filters BGRA `from` into the smaller `to`: output pixel (ox, oy) is the rounded average of
// source columns [ox·W/w, max(that + 1, (ox + 1)·W/w)) and the rows found the same way. One pass
// over the source, vectorised (SSE2) while a block holds at most 257 pixels.
void box_filter(const std::uint8_t* from, std::size_t from_width, std::size_t from_height,
                std::size_t from_row, std::uint8_t* to, std::size_t to_width, std::size_t to_height,
                std::size_t to_row);

}  // namespace kesu::platform::x11
