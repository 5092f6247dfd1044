// The one remote-control status record every remote task shares (RemoteStatusState), written to
// "remote-control.status.json" for the desktop shell, and remote_status_texts, which picks the
// state word and the Chinese progress line a connected peer is shown.
//
//   RemoteStatusState state(profile_dir, blocking_pool_submit(runtime));
//   {
//     auto status = state.lock();                       // the record's mutex, held
//     status.reset_status_installed(/*enabled=*/true, config.revocation_epoch);
//     status.set_pending_sas(request);                   // writes only when it changed
//   }
//   auto projection = remote_status_texts(revision, snapshot, paused_local, paused_remote);
//
// Every change and the text it writes are made under the mutex, so the file always holds one
// consistent record. The writing itself (a temporary file, fsync, rename) runs on the blocking
// pool, one write at a time in the order of the updates, so an fsync never stalls a session;
// when writes queue up behind a slow disk only the newest text waits, since each one replaces
// the whole file anyway. Write failures are silent: the record in memory stays authoritative.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "device-agent/remote/state_files.h"
#include "device-link/protocol/remote_messages.h"
#include "device-link/protocol/temporal.h"

namespace kesu::device_agent::remote {

namespace protocol = device_link::protocol;

// Runs a job on a pool of blocking threads.
using SubmitBlocking = std::function<void(std::move_only_function<void()>)>;

// The runtime's blocking pool as a SubmitBlocking; the runtime must outlive its users.
[[nodiscard]] SubmitBlocking blocking_pool_submit(base::async::Runtime& runtime);

class RemoteStatusState {
 public:
  RemoteStatusState(fs::path profile_dir, SubmitBlocking submit);
  RemoteStatusState(const RemoteStatusState&) = delete;
  RemoteStatusState& operator=(const RemoteStatusState&) = delete;

  // The record with its mutex held, and the operations that must be called that way.
  class Guard {
   public:
    [[nodiscard]] records::RemoteControlStatus& status() { return state_->status_; }
    // The session id of the pair ticket on disk, set by the pairing flow.
    [[nodiscard]] std::optional<std::string>& ticket_session() { return state_->ticket_session_; }
    // The sessions whose frame stream is on; remote streaming is wanted while it is not empty.
    [[nodiscard]] std::set<std::string>& streaming_sessions() {
      return state_->streaming_sessions_;
    }
    [[nodiscard]] bool suppressed() const { return state_->suppressed_; }
    // While suppressed, write_remote_status writes nothing (the plugin is gone and its files with
    // it); the supervisor lifts it once remote control is active again.
    void set_suppressed(bool suppressed) { state_->suppressed_ = suppressed; }

    // Stamps `updated_at_ms` and, unless suppressed, hands the encoded record to the writer.
    void write_remote_status();
    // Plugin installed, the given switch and epoch, no peers, no request, "idle"; clears the
    // suppression and writes.
    void reset_status_installed(bool enabled, std::uint64_t revocation_epoch);
    // Plugin gone: everything cleared, "idle", the epoch; suppresses writes from now on and
    // writes nothing (the caller removes the file).
    void reset_status_uninstalled(std::uint64_t revocation_epoch);
    // Stores the pending short-code request and recomputes `relay_state` ("awaiting_sas",
    // "connected", "ready" or "idle"), then writes; an unchanged request changes nothing.
    void set_pending_sas(std::optional<records::PendingSasRequest> request);

   private:
    friend class RemoteStatusState;
    explicit Guard(RemoteStatusState& state) : lock_(state.mutex_), state_(&state) {}
    // Both resets: no ticket, no streams, no peers, no request, "idle"; suppressed unless
    // installed.
    void reset(bool installed, bool enabled, std::uint64_t revocation_epoch);
    std::unique_lock<std::mutex> lock_;
    RemoteStatusState* state_;
  };

  [[nodiscard]] Guard lock() { return Guard(*this); }

  // Waits until every write handed over so far has ended (tests; the end of remote control).
  void flush();

  // Queues the ordered writes of one status file (exposed for tests).
  class Writer;

 private:
  std::mutex mutex_;
  records::RemoteControlStatus status_{.relay_state = "idle"};
  std::optional<std::string> ticket_session_;
  std::set<std::string> streaming_sessions_;
  bool suppressed_ = false;
  std::shared_ptr<Writer> writer_;
};

// The first connected peer of that session gets `last_activity_ms` = now; none matching: nothing.
void touch_remote_peer(std::vector<records::ActiveRemotePeer>& peers, std::string_view session_id);

// The content of a "projection" message. The caller may give a state word (with or without a
// line of its own); otherwise a pause gives "paused", else the snapshot's run state, else
// "ready". The line is the caller's, else the pause's, else the snapshot's request stage, else
// the state's own line ("运行中" for a state without one). With a snapshot its progress members
// are copied; without one they stay empty, 0 and false.
[[nodiscard]] protocol::DesktopToRemote::Projection remote_status_texts(
    std::uint64_t revision, const protocol::RemoteProjectionSnapshot* snapshot, bool paused_local,
    bool paused_remote, std::optional<std::string_view> state = std::nullopt,
    std::optional<std::string_view> line = std::nullopt);

}  // namespace kesu::device_agent::remote
