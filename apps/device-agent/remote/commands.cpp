#include "device-agent/remote/commands.h"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "base/async/select.h"
#include "device-link/remote/remote_validators.h"

namespace kesu::device_agent::remote {
namespace {

using Message = protocol::RemoteToDesktop;
using Control = protocol::ControlClientMessage;

inline constexpr std::string_view kStagePaused = "已暂停 AI";
inline constexpr std::string_view kStageLocalPauseFirst = "本机物理暂停优先，请在电脑端恢复";
inline constexpr std::string_view kStageResumed = "已恢复就绪";
inline constexpr std::string_view kStageReadOnlyResume = "只读监控权限无法远程恢复";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStageRemoteStop = "已触发远程紧急停止";

// Queues a control message, waiting at most 2 s for room; a full or closed queue is not told
// to the peer.
asio::awaitable<void> queue_waiting(RemoteSession& session, Control& message) {
  const auto ex = co_await asio::this_coro::executor;
  auto send = session.context.control.send(std::move(message));
  auto give_up = base::async::sleep_for(ex, kControlQueueWait);
  (void)co_await base::async::select(std::move(send), std::move(give_up));
}

std::string_view task_receipt_reason(RemoteSession& session, const Message::TaskSubmit& task) {
  const auto& controls = *session.context.controls;
  if (session.peer.tier == records::PeerTier::ReadOnlySupervisor) return kReadOnlySupervisor;
  if (controls.stop_requested->load()) return kDeviceStopped;
  if (controls.local_paused->load()) return kPausedLocally;
  if (!device_link::validate_remote_task_submit(session.peer.peer_id, session.peer.peer_label,
                                                task.content))
    return kInvalidTaskPayload;
  if (controls.link_epoch->load() % 2 != 0) return kCloudLinkOffline;
  auto queued = session.context.control.try_send(Control{
      Control::RemoteTaskSubmit{session.peer.peer_id, session.peer.peer_label, task.content}});
  if (!queued) return kControlChannelBusy;
  return kSubmitted;
}

asio::awaitable<bool> submit_task(RemoteSession& session, const Message::TaskSubmit& task) {
  const auto reason = task_receipt_reason(session, task);
  const protocol::DesktopToRemote receipt{
      protocol::DesktopToRemote::TaskReceipt{reason == kSubmitted, std::string(reason)}};
  co_return co_await session.send(receipt);
}

asio::awaitable<bool> pause(RemoteSession& session) {
  session.context.controls->set_pause_request(/*local=*/false, /*paused=*/true);
  Control paused{Control::Paused{true}};
  co_await queue_waiting(session, paused);
  session.refresh_pause();
  set_session_streaming(session.guard, false);
  co_return co_await session.send_command_projection(std::nullopt, kStagePaused);
}

asio::awaitable<bool> resume(RemoteSession& session) {
  if (session.peer.tier == records::PeerTier::ReadOnlySupervisor) {
    session.refresh_pause();
    co_return co_await session.send_command_projection(std::nullopt, kStageReadOnlyResume);
  }
  session.context.controls->set_pause_request(/*local=*/false, /*paused=*/false);
  session.refresh_pause();
  set_session_streaming(session.guard, session.frames_allowed());
  if (session.paused_local)
    co_return co_await session.send_command_projection(std::nullopt, kStageLocalPauseFirst);
  if (session.stream_wanted) session.request_frame();
  co_return co_await session.send_command_projection(std::nullopt, kStageResumed);
}

asio::awaitable<bool> emergency_stop(RemoteSession& session) {
  session.context.controls->set_pause_request(/*local=*/false, /*paused=*/true);
  Control stop{Control::RemoteStop{session.peer.peer_id, "remote_emergency_stop"}};
  co_await queue_waiting(session, stop);
  Control paused{Control::Paused{true}};
  co_await queue_waiting(session, paused);
  session.refresh_pause();
  set_session_streaming(session.guard, false);
  co_return co_await session.send_command_projection(kStateStopped, kStageRemoteStop);
}

// Whether frames may go now, from the control block's flags as they are.
bool frames_allowed_now(const RemoteSession& session) {
  const auto& controls = *session.context.controls;
  return session.attached && session.stream_wanted && !controls.local_paused->load() &&
         !controls.remote_paused->load();
}

}  // namespace

asio::awaitable<bool> handle_remote_message(RemoteSession& session, const Message& message) {
  if (const auto* task = std::get_if<Message::TaskSubmit>(&message.kind))
    co_return co_await submit_task(session, *task);
  if (std::holds_alternative<Message::Pause>(message.kind)) co_return co_await pause(session);
  if (std::holds_alternative<Message::Resume>(message.kind)) co_return co_await resume(session);
  if (std::holds_alternative<Message::Stop>(message.kind))
    co_return co_await emergency_stop(session);
  if (std::holds_alternative<Message::RequestFrame>(message.kind)) {
    if (frames_allowed_now(session)) session.request_frame();
    co_return true;
  }
  if (const auto* stream = std::get_if<Message::SetStream>(&message.kind)) {
    session.stream_wanted = stream->frames;
    const bool on = frames_allowed_now(session);
    set_session_streaming(session.guard, on);
    if (on) session.request_frame();
    co_return true;
  }
  if (const auto* ping = std::get_if<Message::Ping>(&message.kind)) {
    const protocol::DesktopToRemote pong{protocol::DesktopToRemote::Pong{ping->ts_ms}};
    co_return co_await session.send(pong);
  }
  co_return true;  // a hello inside a connected session changes nothing
}

void release_pair_ticket(RemoteStatusState& status, const fs::path& profile_dir,
                         std::string_view session_id) {
  bool cleared = false;
  {
    auto locked = status.lock();
    auto& ticket = locked.ticket_session();
    if (ticket && *ticket == session_id) {
      ticket.reset();
      cleared = true;
    }
  }
  if (cleared) remove_pair_ticket_files(profile_dir);
}

}  // namespace kesu::device_agent::remote
