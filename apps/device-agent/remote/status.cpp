#include "device-agent/remote/status.h"

#include <sys/stat.h>

#include <array>
#include <utility>

namespace kesu::device_agent::remote {

class RemoteStatusState::Writer : public std::enable_shared_from_this<Writer> {
 public:
  Writer(fs::path profile_dir, SubmitBlocking submit)
      : path_(std::move(profile_dir)), submit_(std::move(submit)) {}

  // Hands the newest text over; one drain job at a time writes, in order.
  void enqueue(std::string text) {
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(text);
      if (running_) return;
      running_ = true;
    }
    submit_(Drain(shared_from_this()));
  }

  void flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !running_; });
  }

 private:
  // The pool's job. Dropped without running (the pool shutting down), it lets the writer go idle.
  struct Drain {
    std::shared_ptr<Writer> writer;
    explicit Drain(std::shared_ptr<Writer> w) : writer(std::move(w)) {}
    Drain(Drain&& other) noexcept : writer(std::move(other.writer)) {}
    Drain& operator=(Drain&&) = delete;
    ~Drain() {
      if (writer) writer->stop();
    }
    void operator()() { std::exchange(writer, nullptr)->drain(); }
  };

  void drain() {
    for (;;) {
      std::string text;
      {
        std::lock_guard lock(mutex_);
        if (!pending_) {
          running_ = false;  // under the lock: a later enqueue starts a new job
          idle_.notify_all();
          return;
        }
        text = std::move(*pending_);
        pending_.reset();
      }
      write(text);
    }
  }

  // The job was dropped without running: the pool is shutting down and nothing more is written.
  void stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    idle_.notify_all();
  }

  void write(const std::string& text) const {
    // A missing profile folder (a link to a folder counts as one) means nothing is written.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    (void)write_file_atomically(path_ / kRemoteStatusFile, text, /*private_file=*/false);
  }

  const fs::path path_;
  const SubmitBlocking submit_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<std::string> pending_;
  bool running_ = false;
};

SubmitBlocking blocking_pool_submit(base::async::Runtime& runtime) {
  return [&runtime](std::move_only_function<void()> job) {
    (void)runtime.spawn_blocking(std::move(job));  // detached: the writer learns its end itself
  };
}

RemoteStatusState::RemoteStatusState(fs::path profile_dir, SubmitBlocking submit)
    : writer_(std::make_shared<Writer>(std::move(profile_dir), std::move(submit))) {}

void RemoteStatusState::flush() {
  writer_->flush();
}

void RemoteStatusState::Guard::write_remote_status() {
  auto& s = *state_;
  s.status_.updated_at_ms = unix_ms_now();
  if (s.suppressed_) return;
  auto text = records::encode_remote_status(s.status_);
  if (!text) return;
  s.writer_->enqueue(std::move(*text));
}

void RemoteStatusState::Guard::reset(bool installed, bool enabled, std::uint64_t revocation_epoch) {
  auto& s = *state_;
  s.suppressed_ = !installed;
  s.ticket_session_.reset();
  s.streaming_sessions_.clear();
  s.status_.plugin_installed = installed;
  s.status_.enabled = enabled;
  s.status_.connected_peers.clear();
  s.status_.pending_sas.reset();
  s.status_.relay_state = "idle";
  s.status_.revocation_epoch = revocation_epoch;
}

void RemoteStatusState::Guard::reset_status_installed(bool enabled,
                                                      std::uint64_t revocation_epoch) {
  reset(/*installed=*/true, enabled, revocation_epoch);
  write_remote_status();
}

void RemoteStatusState::Guard::reset_status_uninstalled(std::uint64_t revocation_epoch) {
  reset(/*installed=*/false, /*enabled=*/false, revocation_epoch);
  state_->status_.updated_at_ms = unix_ms_now();
}

void RemoteStatusState::Guard::set_pending_sas(std::optional<records::PendingSasRequest> request) {
  auto& status = state_->status_;
  if (status.pending_sas == request) return;
  status.pending_sas = std::move(request);
  if (status.pending_sas)
    status.relay_state = "awaiting_sas";
  else if (!status.connected_peers.empty())
    status.relay_state = "connected";
  else if (status.plugin_installed && status.enabled)
    status.relay_state = "ready";
  else
    status.relay_state = "idle";
  write_remote_status();
}

void touch_remote_peer(std::vector<records::ActiveRemotePeer>& peers, std::string_view session_id) {
  for (auto& peer : peers) {
    if (peer.session_id == session_id) {
      peer.last_activity_ms = unix_ms_now();
      return;
    }
  }
}

namespace {

constexpr std::string_view kLocalPauseLine = "本机已暂停";
constexpr std::string_view kRemotePauseLine = "远程已暂停";

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kStateLines = {{
    {"ready", "电脑端Tavren已就绪"},
    {"connected", "电脑端Tavren已就绪"},
    {"starting", "正在准备对话"},
    {"generating", "正在思考"},
    {"resolving", "正在处理操作"},
    {"waiting", "等待新的信息"},
    {"finishing", "正在结束"},
    {"finished", "本次处理已结束"},
    {"closing", "正在关闭"},
    {"closed", "本次处理已关闭"},
    {"stopping", "正在停止"},
    {"stopped", "本次运行已停止"},
    {"failed", "本次运行失败"},
    {"paused", "已暂停"},
}};

// The snapshot's request stage when it has one, else the state's own line.
std::string_view line_for(std::string_view state,
                          const protocol::RemoteProjectionSnapshot* snapshot) {
  if (snapshot && !snapshot->request_stage.empty()) return snapshot->request_stage;
  for (const auto& [name, line] : kStateLines)
    if (name == state) return line;
  return "运行中";
}

}  // namespace

protocol::DesktopToRemote::Projection remote_status_texts(
    std::uint64_t revision, const protocol::RemoteProjectionSnapshot* snapshot, bool paused_local,
    bool paused_remote, std::optional<std::string_view> state,
    std::optional<std::string_view> line) {
  std::string_view chosen_state;
  std::string_view chosen_line;
  if (state) {
    chosen_state = *state;
    chosen_line = line            ? *line
                  : paused_local  ? kLocalPauseLine
                  : paused_remote ? kRemotePauseLine
                                  : line_for(chosen_state, snapshot);
  } else if (paused_local) {
    chosen_state = "paused";
    chosen_line = line.value_or(kLocalPauseLine);
  } else if (paused_remote) {
    chosen_state = "paused";
    chosen_line = line.value_or(kRemotePauseLine);
  } else {
    chosen_state = snapshot && !snapshot->run_state.empty() ? std::string_view(snapshot->run_state)
                                                            : std::string_view("ready");
    chosen_line = line ? *line : line_for(chosen_state, snapshot);
  }

  protocol::DesktopToRemote::Projection p{.revision = revision,
                                          .state = std::string(chosen_state),
                                          .stage = std::string(chosen_line),
                                          .paused_local = paused_local,
                                          .paused_remote = paused_remote};
  if (snapshot) {
    p.response = snapshot->response;
    p.error = snapshot->error;
    p.request_stage = snapshot->request_stage;
    p.reasoning_characters_received = snapshot->reasoning_characters_received;
    p.turn_reasoning_characters_received = snapshot->turn_reasoning_characters_received;
    p.output_truncated = snapshot->output_truncated;
    p.retry_attempt = snapshot->retry_attempt;
    p.continuation_reason = snapshot->continuation_reason;
    p.resolving_physical_action = snapshot->resolving_physical_action;
    p.task_id = snapshot->task_id;
    p.request_seq = snapshot->request_seq;
    p.public_response_revision = snapshot->public_response_revision;
  }
  return p;
}

}  // namespace kesu::device_agent::remote
