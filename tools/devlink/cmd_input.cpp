#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "commands.h"
#include "device-link/protocol/action_json.h"
#include "ui/capture/screen_pixels.h"
#include "ui/input/kernel.h"

namespace kesu::devlink {

namespace {

namespace li = ui::live_input;
namespace wfs = ui::wgc_frame_source;

// A capture that runs while the actions do, so that pointer waits see real frames.
class CaptureAlongside {
 public:
  static std::expected<std::unique_ptr<CaptureAlongside>, std::string> start() {
    ui::capture_common::CapturePacing pacing;
    pacing.state().hold = false;
    pacing.state().active = true;
    auto pixels = wfs::CurrentPrimaryScreenPixels::with_pacing(pacing);
    if (!pixels) return std::unexpected(pixels.error());
    return std::unique_ptr<CaptureAlongside>(new CaptureAlongside(std::move(*pixels)));
  }
  ~CaptureAlongside() {
    stop_ = true;
    thread_.join();
  }

 private:
  explicit CaptureAlongside(wfs::CurrentPrimaryScreenPixels pixels) : pixels_(std::move(pixels)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        (void)pixels_.wait_current_until(until);
      }
    });
  }
  wfs::CurrentPrimaryScreenPixels pixels_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// devlink input [--deadline-ms N] [--capture] < ACTIONS.jsonl: runs each line's action (in the
// action command's JSON form) through one input kernel, with pre-flights that pass and a boundary
// that does nothing, each with a deadline N ms after its start when given; --capture runs a
// capture alongside so that pointer waits see real frames. Prints "ok" or the failure's text for
// each action; exit 1 if any failed.
int cmd_input(Args args) {
  constexpr std::string_view kUsage = "input [--deadline-ms N] [--capture]";
  const ParsedArgs parsed = parse_args(args, {"--deadline-ms"}, {"--capture"});
  std::optional<std::uint64_t> deadline_ms;
  bool capture = false;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--deadline-ms") {
      deadline_ms = parse_u64(value);
      if (!deadline_ms || *deadline_ms > 86'400'000)
        return fail("--deadline-ms must be a whole number from 0 to 86400000");
    } else {
      capture = true;
    }
  }
  if (!parsed.complete || !parsed.positionals.empty()) return usage(kUsage);

  std::vector<action::Action> actions;
  std::istringstream lines(read_stdin());
  std::string line;
  for (std::size_t n = 1; std::getline(lines, line); ++n) {
    if (line.empty()) continue;
    auto a = base::json::read<action::Action>(line);
    if (!a) return fail("line " + std::to_string(n) + ": " + a.error().message);
    actions.push_back(std::move(*a));
  }

  std::unique_ptr<CaptureAlongside> alongside;
  if (capture) {
    auto started = CaptureAlongside::start();
    if (!started) return fail(started.error());
    alongside = std::move(*started);
  }
  auto kernel = li::Kernel::create();
  if (!kernel) return fail(kernel.error().text());
  const std::atomic<bool> cancelled{false};
  int status = 0;
  for (const auto& a : actions) {
    li::Deadline deadline;
    if (deadline_ms) deadline = li::Clock::now() + std::chrono::milliseconds(*deadline_ms);
    auto r = kernel->execute_guarded_with_preflight_and_deadline(
        a, cancelled, [] { return li::Outcome{}; }, [] { return li::Outcome{}; }, [] {}, deadline);
    if (r) {
      std::cout << "ok\n";
    } else {
      std::cout << r.error().text() << '\n';
      status = 1;
    }
  }
  return std::cout.flush() ? status : 1;
}

}  // namespace kesu::devlink
