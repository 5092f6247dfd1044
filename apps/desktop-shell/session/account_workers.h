// The threads that carry the chat page's account operations to the launcher, and the one that
// tells the launcher whether the assistant is running a task. A login waits for the user in the
// browser, so operations run on a worker of their own, and the quick reads ("renew", "session")
// on another, never stuck behind a login. Results come back to the main thread as AccountReply
// events.
//
//   auto workers = start_account_workers(session_client(session), sender);
//   workers->queue(request, state.session_generation);    // main thread
//   workers->reset(state.session_generation);              // the chat page is new
//   auto task = start_task_running_sync(session_client(session));
//   store_task_running(*task, true);
//
// The workers end once the AccountWorkers record is gone and their queues are drained; the
// reporter once its state is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop-shell/app/ui_event.h"
#include "desktop-shell/messages/account.h"
#include "desktop-shell/session/account_replies.h"
#include "desktop-shell/session/launcher_session.h"

namespace kesu::desktop_shell::session {

struct AccountJob {
  std::string operation;
  std::uint64_t request_id = 0;
  std::uint64_t generation = 0;      // for the launcher (the page's)
  std::uint64_t job_generation = 0;  // the session generation at hand-over
  bool consent = false;
  std::uint64_t login_ticket = 0;  // 0 on the status queue
  std::uint64_t ready_epoch = 0;
};

// An unbounded queue whose receiver waits; closing it lets the receiver drain it and end.
class JobQueue {
 public:
  [[nodiscard]] bool push(AccountJob job);
  // The next job, or none once the queue is closed and empty.
  [[nodiscard]] std::optional<AccountJob> pop();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<AccountJob> jobs_;
  bool closed_ = false;
};

// What the main thread and the two workers share.
struct AccountShared {
  std::atomic<std::uint64_t> account_generation{0};
  std::atomic<std::uint64_t> login_ticket{0};
  std::atomic<std::uint64_t> ready_epoch{0};
  std::atomic<bool> login_busy{false};
  struct Ready {
    std::string operation;
    Json reply;
    std::uint64_t job_generation = 0;
  };
  std::mutex cache_mutex;
  std::optional<Ready> ready_cache;
  SessionClient client;
};

// Held by the main thread; dropping it closes both queues.
class AccountWorkers {
 public:
  AccountWorkers(std::shared_ptr<AccountShared> shared, std::shared_ptr<JobQueue> status,
                 std::shared_ptr<JobQueue> operations);
  AccountWorkers(const AccountWorkers&) = delete;
  AccountWorkers& operator=(const AccountWorkers&) = delete;
  ~AccountWorkers();

  // queue_account_operation: "renew" and "session" to the status queue, every other operation
  // to the operation queue (a login-type one raising the login ticket first); whether a queue
  // took the job.
  [[nodiscard]] bool queue(const message::AuthRequest& request, std::uint64_t job_generation);
  // reset_account_workers: the new account generation, the ready cache emptied, and a pending
  // login cancelled on a thread of its own.
  void reset(std::uint64_t generation);

  [[nodiscard]] const std::shared_ptr<AccountShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<AccountShared> shared_;
  std::shared_ptr<JobQueue> status_;
  std::shared_ptr<JobQueue> operations_;
};

// "login", "enroll", "register", "switch_account".
[[nodiscard]] bool login_type(std::string_view operation);

// The two queues and their threads. A thread that cannot be started ends the process.
[[nodiscard]] std::shared_ptr<AccountWorkers> start_account_workers(SessionClient client,
                                                                    UiSender sender,
                                                                    Sleeper sleep = real_sleeper());

// The thread bodies, exposed for tests that run them on threads of their own.
void account_session_worker(std::shared_ptr<AccountShared> shared, std::shared_ptr<JobQueue> queue,
                            UiSender sender, Sleeper sleep);
void account_operation_worker(std::shared_ptr<AccountShared> shared,
                              std::shared_ptr<JobQueue> queue, UiSender sender, Sleeper sleep);

struct TaskRunningState {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  std::optional<bool> pending;
  bool closed = false;
};

// The reporter "vaxo-task-running-sync": sends task_running_state for the latest stored value
// (older ones stored meanwhile are never sent).
[[nodiscard]] std::shared_ptr<TaskRunningState> start_task_running_sync(SessionClient client);
void report_task_running(std::shared_ptr<TaskRunningState> state, SessionClient client);
// Main thread: a new value with the generation raised, unless the reporter has stopped.
void store_task_running(TaskRunningState& state, bool running);
void close_task_running(TaskRunningState& state);

}  // namespace kesu::desktop_shell::session
