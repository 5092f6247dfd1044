// The stand-in's scenario and control messages, as JSON records.
//
// A scenario (libs/platform/sim/scenarios/*.json, named by KESU_PLATFORM_SIM) describes the
// displays (id, exactly one main, logical bounds in points, mode in pixels, a framebuffer:
// background, painted rectangles in mode pixels, an optional animation rate), the pointer in
// logical points, the screen-recording permission, the desktop (the frontmost application, the
// windows front to back in logical points, the focused element, the accessibility trust), the
// control socket's path, the knobs that make the platform answer badly, and the session facts
// (session_info.h): `console_session` (true or false; absent: unknown) and `product_version`
// (1 to 63 bytes; absent: unreadable), the registry tool's output for the machine identity
// (`ioreg_output`, any text; absent: the tool fails), the system proxy settings
// (`proxy_settings`, optional), and the clipboard and opener programs (`clipboard`, `opener`;
// below):
//
//   {"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800]}],
//    "pointer":[720,450],"socket":"/tmp/kesu-sim-retina.sock",
//    "frontmost":{"pid":501,"bundle_id":"com.example.editor","name":"Editor"},
//    "windows":[{"pid":501,"number":77,"name":"notes.txt","bounds":[100,80,800,600]}],
//    "focus":{"element":{"role":"AXTextArea","position":[120,120],"size":[600,400]}}}
//
// The control socket takes one message per line, tagged by "op", and answers "ok" or
// "error: TEXT": move_pointer {x,y}, paint {display,rect,color}, set_mode {display,width,height},
// set_displays {displays}, set_permission {granted}, knobs {knobs} (replaces every knob; members
// left out take their defaults), stop_streams {error} (the streams' stop callback, with the
// error's description when given), set_frontmost {app} (none: no frontmost application),
// set_windows {windows}, set_focus {focus}, set_accessibility {trusted}, and the application's
// events reopen {}, menu {tag} and power {message: "can_sleep", "will_sleep" or "powered_on"},
// and the user's input key {code, down, flags, autorepeat} and set_cursor {visible}.
// The application part of a scenario: `alert_log` (a file path), `alert_answers` (integers),
// `status_log` (a file path: each show or removal of the menu-bar item, status_item.h) and
// `browser` (a program path).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace kesu::platform::sim {

struct PaintedRect {
  std::array<std::int32_t, 4> rect{};  // x, y, width, height in mode pixels
  std::string color;                   // "#rrggbb"
};

struct DisplaySpec {
  std::uint32_t id = 0;
  bool main = false;
  std::array<double, 4> bounds{};                    // logical x, y, width, height
  std::optional<std::array<std::uint32_t, 2>> mode;  // pixel width, height; none: no mode
  std::string background = "#1e2a38";
  std::vector<PaintedRect> rects;
  double animation_hz = 0;  // > 0: a block moves this many times a second
};

enum class ContentAnswer { ok, error, no_content, no_displays, missing_display, silent };
enum class CallAnswer { ok, error, silent };
enum class AddOutputAnswer { ok, error, error_without_object };
enum class Attachments { present, absent, empty, no_status };

// The frontmost application.
struct AppSpec {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
};

// One window of the window list. Values that are none are missing from its entry.
struct WindowSpec {
  std::int64_t pid = 0;
  std::uint8_t pid_width = 64;            // 64 or 32: how the owner's number reads
  std::optional<std::int64_t> layer = 0;  // null: the entry has no layer
  std::optional<std::int64_t> number;
  std::optional<std::string> name;
  std::optional<std::array<double, 4>> bounds;  // logical x, y, width, height
  double alpha = 1;
  bool on_screen = true;
  bool desktop = false;  // a desktop element (left out when the caller excludes them)
};

// The focused element, in logical points.
struct ElementSpec {
  std::optional<std::string> role;
  std::optional<std::string> title;
  std::optional<std::array<double, 2>> position;
  std::optional<std::array<double, 2>> size;
  std::optional<std::array<double, 4>> selection_bounds;  // none: no selected text range
};

// What the frontmost application's focused element is: an element, nothing (the read answers
// "no value"), or a read that fails with the error number.
struct FocusSpec {
  std::optional<ElementSpec> element;
  std::int32_t error = 0;
};

struct Knobs {
  ContentAnswer content = ContentAnswer::ok;
  std::optional<std::string> content_error;  // the error's description; none: it has none
  CallAnswer start = CallAnswer::ok;
  std::optional<std::string> start_error;
  CallAnswer stop = CallAnswer::ok;
  std::optional<std::string> stop_error;
  AddOutputAnswer add_output = AddOutputAnswer::ok;
  std::optional<std::string> add_output_error;
  Attachments attachments = Attachments::present;
  std::int64_t status = 0;                         // the frame status of every sample
  std::uint8_t status_width = 64;                  // 64 or 32: how the status number reads
  std::optional<std::array<std::int64_t, 2>> pts;  // value, timescale: replaces the clock's
  bool retain_fails = false;
  std::optional<std::string> missing_class;  // "SCShareableContent", "SCContentFilter", ...
  std::optional<std::string> null_object;    // "SCContentFilter", "SCStreamConfiguration",
                                             // "SCStream", "KesuSCStreamDelegate.alloc", ".init"
  std::optional<std::string> class_registration_error;
  std::int32_t reconfiguration_callback_error = 0;
  std::int32_t active_list_error = 0;
  bool duplicate_main = false;  // the main display is listed twice
  // Samples' image buffers: none at all, fewer pixels per row than configured, rows shorter
  // than width × 4 bytes, no base address, a lock that fails with this status.
  bool missing_image_buffer = false;
  std::uint32_t narrower_buffer = 0;
  bool short_rows = false;
  bool null_base_address = false;
  std::int32_t lock_status = 0;
  // What changes while a sample's pixels are read (between lock and unlock): the windows move by
  // one point (back and forth), the focus is lost (and found again by the next read).
  bool window_moves_during_copy = false;
  bool focus_lost_during_copy = false;
  // Power management (power.h): the registration gives no connection; a connection gives no
  // run-loop source.
  bool power_register_fails = false;
  bool power_source_fails = false;
  // Synthetic input (event_post.h, event_tap.h): the constructor that answers null
  // ("CGEventSourceCreate", "CGEventCreateMouseEvent", "CGEventCreateKeyboardEvent",
  // "CGEventCreateScrollWheelEvent2"), and whether a key tap is refused.
  std::optional<std::string> null_event;
  bool tap_refused = false;
};

// The system proxy dictionary the stand-in answers, by the system's ten key names:
//   "proxy_settings": {"HTTPSEnable": 1, "HTTPSProxy": "proxy.corp", "HTTPSPort": 8443,
//                      "ExceptionsList": ["*.local", "169.254/16"]}
struct ProxySettingsSpec {
  std::optional<std::int64_t> https_enable, https_port, http_enable, http_port, socks_enable,
      socks_port;
  std::optional<std::string> https_proxy, http_proxy, socks_proxy;
  std::optional<std::vector<std::string>> exceptions_list;
};

// The stand-in clipboard (platform/clipboard.h), played by kesu-sim-tool:
//   "clipboard": {"file": "/tmp/t/clipboard", "paste_exit": 0, "copy_exit": 0,
//                 "paste_output_hex": "e4b8ad0aff", "unstartable": false}
// `file` holds the clipboard's bytes as they are (a copy replaces it, mode 0600; missing: the
// clipboard is empty); without it the clipboard is always empty and a copy is read and dropped.
// The two programs end with their exit status after doing their work. `paste_output_hex` (at
// most 65536 hexadecimal digits, so that it fits one argument) gives raw bytes the paste program
// prints in place of the file's; `unstartable` names a program that does not exist.
struct ClipboardSpec {
  std::optional<std::string> file;
  std::uint8_t paste_exit = 0;
  std::uint8_t copy_exit = 0;
  std::optional<std::string> paste_output_hex;
  bool unstartable = false;
};

// The stand-in opener (platform/opener.h), played by kesu-sim-tool:
//   "opener": {"record": "/tmp/t/opened.jsonl", "exit": 0, "unstartable": false}
// Each run appends {"args":[...]} (the arguments it was given) to `record` when there is one,
// and ends with `exit`; `unstartable` names a program that does not exist.
struct OpenerSpec {
  std::optional<std::string> record;
  std::uint8_t exit = 0;
  bool unstartable = false;
};

struct Scenario {
  std::vector<DisplaySpec> displays;
  std::array<double, 2> pointer{};
  bool screen_recording = true;
  std::optional<std::string> socket;
  Knobs knobs;
  std::optional<AppSpec> frontmost;  // none: no application is frontmost
  std::vector<WindowSpec> windows;   // front to back
  FocusSpec focus;
  bool accessibility = true;                   // the process is trusted
  std::optional<bool> console_session;         // none: unknown
  std::optional<std::string> product_version;  // none: unreadable
  // What the registry tool prints for the platform expert device (machine_identity.h); none: the
  // tool cannot be run.
  std::optional<std::string> ioreg_output;
  std::optional<ProxySettingsSpec> proxy_settings;  // none: the system gives no proxy settings
  ClipboardSpec clipboard;
  OpenerSpec opener;
  // The application (alert.h, browser.h): where each alert is logged as one JSON line, the
  // answers of the next alerts in order, and the program that opens URLs (none: opening fails).
  std::optional<std::string> alert_log;
  std::vector<std::int64_t> alert_answers;
  // Where each show or removal of the menu-bar item is logged as one JSON line.
  std::optional<std::string> status_log;
  std::optional<std::string> browser;
  // Synthetic input: every posted event is appended to `event_log` as one JSON line; the cursor
  // is shown unless `cursor_visible` is false.
  std::optional<std::string> event_log;
  bool cursor_visible = true;
};

namespace op {
struct MovePointer {
  double x = 0, y = 0;
};
struct Paint {
  std::uint32_t display = 0;
  std::array<std::int32_t, 4> rect{};
  std::string color;
};
struct SetMode {
  std::uint32_t display = 0;
  std::uint32_t width = 0, height = 0;
};
struct SetDisplays {
  std::vector<DisplaySpec> displays;
};
struct SetPermission {
  bool granted = false;
};
struct SetKnobs {
  Knobs knobs;
};
struct StopStreams {
  std::optional<std::string> error;
};
struct SetFrontmost {
  std::optional<AppSpec> app;
};
struct SetWindows {
  std::vector<WindowSpec> windows;
};
struct SetFocus {
  FocusSpec focus;
};
struct SetAccessibility {
  bool trusted = false;
};
// The application's events (app_delegate.h, power.h).
struct Reopen {};
struct Menu {
  std::optional<std::int64_t> tag;  // none: an action without a sender
};
enum class PowerMessage { can_sleep, will_sleep, powered_on };
struct Power {
  PowerMessage message = PowerMessage::can_sleep;
};
// The user presses or releases a key (a key-down reaches the key taps; a held key counts as down
// in the combined session state).
struct Key {
  std::uint16_t code = 0;
  bool down = true;
  std::uint64_t flags = 0;
  bool autorepeat = false;
};
struct SetCursor {
  bool visible = true;
};
}  // namespace op

struct ControlMessage
    : std::variant<op::MovePointer, op::Paint, op::SetMode, op::SetDisplays, op::SetPermission,
                   op::SetKnobs, op::StopStreams, op::SetFrontmost, op::SetWindows, op::SetFocus,
                   op::SetAccessibility, op::Reopen, op::Menu, op::Power, op::Key, op::SetCursor> {
  using variant::variant;
};

// Reads and checks a scenario (1 to 32 displays, distinct ids, exactly one main, colours
// "#rrggbb", modes up to 16384 pixels a side, known class and object names, window owners read
// as 64- or 32-bit numbers).
[[nodiscard]] std::expected<Scenario, std::string> read_scenario(std::string_view json);
[[nodiscard]] std::expected<Scenario, std::string> load_scenario_file(const std::string& path);
[[nodiscard]] std::expected<ControlMessage, std::string> read_control_message(
    std::string_view json);

// "#rrggbb" as bytes B, G, R, 255 in one little-endian word; none when malformed.
[[nodiscard]] std::optional<std::uint32_t> bgra_of(std::string_view color);

[[nodiscard]] std::expected<void, std::string> check_displays(
    const std::vector<DisplaySpec>& displays);
[[nodiscard]] std::expected<void, std::string> check_knobs(const Knobs& knobs);
[[nodiscard]] std::expected<void, std::string> check_windows(
    const std::vector<WindowSpec>& windows);

}  // namespace kesu::platform::sim
