// Stream capture of one display, as the capture layer calls it: the shareable-content query,
// content filter, stream configuration, stream output on a serial queue, start and stop, each
// answered through a completion with an optional error; samples carry an optional frame-status
// attachment, a presentation time and a retained image buffer.
//
//   auto& sc = kesu::platform::screen_capture::screen_capture();   // the process's backend
//   sc.get_shareable_content(false, true, [](auto content, auto error) { ... });
//   auto stream = sc.create_stream(filter, configuration, output);  // output: a StreamOutput
//   stream->add_stream_output(output, OutputType::screen, queue);
//   stream->start_capture([](std::optional<Error> e) { ... });      // samples then arrive on
//   `queue`
//
// Completions run on threads of the platform, never on the caller's. Without a backend the
// facility has no classes at all (has_class is false for every one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/serial_queue.h"

namespace kesu::platform::screen_capture {

// A platform error; its localized description may be missing.
struct Error {
  std::optional<std::string> localized_description;
};

// A rational time: value / timescale seconds.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;  // 1: valid
  std::int64_t epoch = 0;
};

inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'

// Frame status values of the status attachment.
inline constexpr std::int64_t kFrameComplete = 0, kFrameIdle = 1, kFrameBlank = 2,
                              kFrameSuspended = 3, kFrameStarted = 4, kFrameStopped = 5;

// An image buffer; its bytes are readable between lock_read_only and unlock_read_only.
class ImageBuffer {
 public:
  virtual ~ImageBuffer() = default;
  [[nodiscard]] virtual std::int32_t lock_read_only() = 0;  // 0, or the platform's status
  virtual void unlock_read_only() = 0;
  [[nodiscard]] virtual std::size_t width() const = 0;
  [[nodiscard]] virtual std::size_t height() const = 0;
  [[nodiscard]] virtual std::size_t bytes_per_row() const = 0;
  [[nodiscard]] virtual const std::uint8_t* base_address() const = 0;  // null: none
  // The fourth byte of each pixel is padding, not alpha (an X server's 24-bit depth in 32-bit
  // pixels): readers take every pixel as opaque.
  [[nodiscard]] virtual bool alpha_is_padding() const { return false; }
};

// The frame-status value of an attachment, as the platform's number object reads it.
struct FrameStatusValue {
  std::optional<std::int64_t> as_int64;
  std::optional<std::int32_t> as_int32;
};
// One entry of a sample's attachment array.
struct SampleAttachments {
  std::optional<FrameStatusValue> status;
};

class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  // The attachment array, none when the sample has none.
  [[nodiscard]] virtual std::optional<std::vector<SampleAttachments>> attachments() const = 0;
  [[nodiscard]] virtual Time presentation_time() const = 0;
  [[nodiscard]] virtual std::shared_ptr<ImageBuffer> image_buffer() const = 0;  // null: none
  // Another reference to this sample, kept after the output callback returns; null when the
  // platform refuses it.
  [[nodiscard]] virtual std::shared_ptr<SampleBuffer> retain() = 0;
};

enum class OutputType : std::int64_t { screen = 0, audio = 1 };

// The stream's output and delegate: samples arrive on the output's serial queue, one at a
// time; did_stop comes from a platform thread when the stream dies.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void did_output_sample(SampleBuffer* sample, OutputType type) = 0;  // sample may be null
  virtual void did_stop(const std::optional<Error>& error) = 0;
};

struct ShareableDisplay {
  display::DisplayId display_id = 0;
};
struct ShareableContent {
  std::optional<std::vector<std::shared_ptr<const ShareableDisplay>>> displays;  // none: not given
};
using ShareableContentCompletion = std::function<void(
    std::shared_ptr<const ShareableContent> content, std::optional<Error> error)>;
using Completion = std::function<void(std::optional<Error> error)>;

// One display, excluding no windows.
struct ContentFilter {
  std::shared_ptr<const ShareableDisplay> display;
};

struct StreamConfiguration {
  std::uint32_t width = 0, height = 0;
  std::uint32_t pixel_format = 0;
  bool shows_cursor = false;
  bool scales_to_fit = false;
  std::int64_t queue_depth = 0;
  Time minimum_frame_interval;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Unexpected: refused, with the platform's error when it gave one.
  [[nodiscard]] virtual std::expected<void, std::optional<Error>> add_stream_output(
      std::shared_ptr<StreamOutput> output, OutputType type,
      std::shared_ptr<SerialQueue> queue) = 0;
  virtual void start_capture(Completion done) = 0;
  virtual void stop_capture(Completion done) = 0;
};

// The classes of the facility; a platform without stream capture has none.
enum class Class { shareable_content, content_filter, stream_configuration, stream };

// The stream's output object is our own; only the stand-in refuses it, to test the answers.
enum class OutputObjectRefusal { none, alloc, init };

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  [[nodiscard]] virtual bool has_class(Class c) = 0;
  virtual void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                                     ShareableContentCompletion done) = 0;
  // Null: the platform returned no object.
  [[nodiscard]] virtual std::shared_ptr<ContentFilter> create_content_filter(
      std::shared_ptr<const ShareableDisplay> display) = 0;
  [[nodiscard]] virtual std::shared_ptr<StreamConfiguration> create_stream_configuration() = 0;
  [[nodiscard]] virtual std::shared_ptr<Stream> create_stream(
      std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
      std::shared_ptr<StreamOutput> delegate) = 0;

  // Registering the output object's class, asked once per process: a failure text or none.
  [[nodiscard]] virtual std::optional<std::string> output_class_registration_failure() {
    return std::nullopt;
  }
  [[nodiscard]] virtual OutputObjectRefusal output_object_refusal() {
    return OutputObjectRefusal::none;
  }
};

// The process's backend.
[[nodiscard]] ScreenCapture& screen_capture();

}  // namespace kesu::platform::screen_capture
