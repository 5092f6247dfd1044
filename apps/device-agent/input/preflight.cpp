#include "device-agent/input/preflight.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "device-agent/run/exe_dir.h"
#include "device-agent/run/status_lines.h"
#include "platform/capture_clock.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "ui/capture/topology.h"

namespace kesu::device_agent::input {
namespace {

using action::Action;
namespace wl = platform::window_list;

constexpr auto kFreshFrameWait = std::chrono::milliseconds(500);

std::optional<std::string> link_and_clock(PreflightContext& ctx, std::uint64_t link_epoch,
                                          const device_link::protocol::ActionCommand& c) {
  if (ctx.controls->link_epoch->load() != link_epoch) return "device_link_lost";
  if (c.client_clock_id != ctx.identity.client_clock_id)
    return "action_expired_or_clock_unavailable";
  auto now = platform::capture_clock::now_100ns();
  if (!now || *now == 0 || *now >= c.expires_at_100ns) return "action_expired_or_clock_unavailable";
  return std::nullopt;
}

std::optional<std::string> source_check(PreflightContext& ctx,
                                        const device_link::protocol::ActionCommand& c) {
  std::lock_guard lock(ctx.records->source_key_mutex);
  return check_capture_source(ctx.identity, c.expected_source_id, ctx.records->source_key);
}

bool is_keyboard(const Action& a) {
  return std::holds_alternative<Action::TypeText>(a.kind) ||
         std::holds_alternative<Action::PressKey>(a.kind) ||
         std::holds_alternative<Action::PressModifiedKey>(a.kind) ||
         std::holds_alternative<Action::HoldKey>(a.kind);
}

// The points a pointer action is tested at: its one point, or a path's first and last.
std::vector<action::Point> target_points(const Action& a) {
  return std::visit(
      [](const auto& k) -> std::vector<action::Point> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Action::DragPath> ||
                      std::is_same_v<K, Action::MouseDragPath>) {
          if (k.points.empty()) return {};
          return {k.points.front(), k.points.back()};
        } else if constexpr (requires { k.x; }) {
          return {{k.x, k.y}};
        } else {
          return {};
        }
      },
      a.kind);
}

std::optional<action::Point> requested_point(const Action& a) {
  if (is_keyboard(a)) return std::nullopt;
  auto points = target_points(a);
  if (points.empty()) return std::nullopt;
  return points.front();
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::ranges::equal(a, b);
}

}  // namespace

void wait_for_fresh_frame(const ui::capture_common::CapturePacing& pacing,
                          capture::CaptureProgress& progress, const std::atomic<bool>& stop) {
  const auto start = std::chrono::steady_clock::now();
  auto frame = pacing.flush_pending_frame(kFreshFrameWait);
  if (!frame || *frame == 0) return;
  (void)progress.wait_for(*frame, start + kFreshFrameWait, [&] { return stop.load(); });
}

std::optional<std::string> check_capture_source(const device_link::SessionIdentity& identity,
                                                std::string_view expected_source_id,
                                                const std::optional<std::string>& source_key) {
  if (!source_key || source_key->empty()) return "capture_unavailable";
  auto scoped = device_link::scoped_source_id(identity, *source_key);
  if (scoped && *scoped == expected_source_id) return std::nullopt;
  return "capture_source_changed";
}

bool decision_region_changed(
    const action::DecisionRegion& region,
    const std::optional<ui::capture_types::CurrentPrimaryScreenCapture>& frame) {
  if (!frame) return false;
  const auto* rgba = frame->rgba();
  if (!rgba || !*rgba) return false;
  const auto bytes = (*rgba)->span();
  auto changed =
      region.changed_share(bytes, frame->width, frame->height, frame->origin_x, frame->origin_y);
  if (!changed) return false;
  if (*changed > 0.5f) return true;
  auto core = region.core_changed_share(bytes, frame->width, frame->height, frame->origin_x,
                                        frame->origin_y);
  return core && *core > 0.24f;
}

bool is_client_process(std::int64_t pid) {
  if (pid == 0) return false;
  if (pid == ::getpid()) return true;
  const auto& client = current_exe_dir();
  if (!client) return false;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || !exe.has_parent_path()) return false;
  const auto folder = canonical_or_unresolved(exe.parent_path());
  return same_folder(folder, *client);
}

bool target_under_client_window(const Action& a) {
  if (a.is_system_shortcut_for_platform("macos")) return false;
  if (is_keyboard(a)) {
    auto& ws = platform::workspace::workspace();
    if (!ws.has_class() || !ws.has_shared_workspace()) return false;
    auto app = ws.frontmost_application();
    if (!app || app->process_identifier < 0) return false;
    return is_client_process(app->process_identifier);
  }
  if (std::holds_alternative<Action::MoveTo>(a.kind)) return false;
  for (const auto& p : target_points(a)) {
    auto logical = ui::wgc_frame_source::capture_to_logical(p.x, p.y);
    if (!logical) continue;
    auto windows = wl::window_list().copy_window_info(
        wl::kOptionOnScreenOnly | wl::kOptionExcludeDesktopElements, wl::kNullWindow);
    if (!windows) continue;
    const auto [lx, ly] = *logical;
    for (const auto& w : *windows) {
      if (w.alpha && !(*w.alpha > 0)) continue;
      if (!w.bounds || !(w.bounds->width > 0) || !(w.bounds->height > 0)) continue;
      const auto& b = *w.bounds;
      if (!(b.x <= lx && lx < b.x + b.width && b.y <= ly && ly < b.y + b.height)) continue;
      std::int64_t pid = 0;
      if (w.owner_pid) {
        if (w.owner_pid->as_int64) {
          pid = *w.owner_pid->as_int64;
        } else if (w.owner_pid->as_int32) {
          pid = *w.owner_pid->as_int32;
        }
        if (pid < INT32_MIN || pid > INT32_MAX) pid = 0;
      }
      if (is_client_process(pid)) return true;
      break;
    }
  }
  return false;
}

std::string requested_point_text(const Action& a) {
  auto p = requested_point(a);
  if (!p) return "None";
  return "Some((" + std::to_string(p->x) + ", " + std::to_string(p->y) + "))";
}

void log_blocked_action(const Action& a) {
  print_status_line("device-agent action failed: code=" + std::string(kBlockedByClientWindow) +
                    " entered_input=false requested=" + requested_point_text(a));
}

std::optional<std::string> preflight_action(PreflightContext& ctx, std::uint64_t link_epoch,
                                            const device_link::protocol::ActionCommand& c) {
  if (auto code = link_and_clock(ctx, link_epoch, c)) return code;
  bool wait = c.decision.has_value();
  if (!wait) {
    std::lock_guard lock(ctx.records->source_key_mutex);
    wait = !ctx.records->source_key || ctx.records->source_key->empty();
  }
  if (wait) wait_for_fresh_frame(ctx.pacing, ctx.records->progress, *ctx.controls->stop_requested);
  std::lock_guard lock(ctx.records->source_key_mutex);
  if (auto code = check_capture_source(ctx.identity, c.expected_source_id, ctx.records->source_key))
    return code;
  if (c.decision) {
    const auto latest = ctx.captures.borrow();
    if (decision_region_changed(*c.decision, latest.capture))
      return "target_changed_since_decision";
  }
  if (target_under_client_window(c.action)) {
    log_blocked_action(c.action);
    return std::string(kBlockedByClientWindow);
  }
  return std::nullopt;
}

std::optional<std::string> preflight_action_step(PreflightContext& ctx, std::uint64_t link_epoch,
                                                 const device_link::protocol::ActionCommand& c) {
  if (auto code = link_and_clock(ctx, link_epoch, c)) return code;
  return source_check(ctx, c);
}

}  // namespace kesu::device_agent::input
