#include "desktop-shell/session/account_workers.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "desktop-shell/app/workers.h"
#include "device-link/panic.h"

namespace kesu::desktop_shell::session {
namespace {

// False when the thread could not be started and `fatal` is not set.
bool start_thread(std::function<void()> body, const char* name = nullptr, bool fatal = true) {
  try {
    std::thread([body = std::move(body), name] {
      if (name) (void)::pthread_setname_np(::pthread_self(), name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    if (!fatal) return false;
    std::fputs("failed to spawn thread\n", stderr);
    device_link::panic();
  }
}

void post_reply(const UiSender& sender, Json reply, const AccountJob& job) {
  post_to_main(sender, UiEvent{ui_events::AccountReply{.reply = std::move(reply),
                                                       .generation = job.job_generation,
                                                       .request_id = job.request_id}});
}

bool current(const AccountShared& shared, const AccountJob& job) {
  return job.job_generation == shared.account_generation.load();
}

}  // namespace

bool JobQueue::push(AccountJob job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::optional<AccountJob> JobQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  if (jobs_.empty()) return std::nullopt;
  AccountJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool login_type(std::string_view operation) {
  return operation == "login" || operation == "enroll" || operation == "register" ||
         operation == "switch_account";
}

AccountWorkers::AccountWorkers(std::shared_ptr<AccountShared> shared,
                               std::shared_ptr<JobQueue> status,
                               std::shared_ptr<JobQueue> operations)
    : shared_(std::move(shared)), status_(std::move(status)), operations_(std::move(operations)) {}

AccountWorkers::~AccountWorkers() {
  status_->close();
  operations_->close();
}

bool AccountWorkers::queue(const message::AuthRequest& request, std::uint64_t job_generation) {
  AccountJob job{.operation = request.operation,
                 .request_id = request.request_id,
                 .generation = request.generation,
                 .job_generation = job_generation,
                 .consent = request.consent};
  if (request.operation == "renew" || request.operation == "session") {
    return status_->push(std::move(job));
  }
  if (login_type(request.operation)) job.login_ticket = ++shared_->login_ticket;
  job.ready_epoch = shared_->ready_epoch.load();
  return operations_->push(std::move(job));
}

void AccountWorkers::reset(std::uint64_t generation) {
  shared_->account_generation = generation;
  {
    std::lock_guard lock(shared_->cache_mutex);
    shared_->ready_cache.reset();
  }
  if (shared_->login_busy) {
    spawn_worker([client = shared_->client] { cancel_login_job(client); });
  }
}

void account_session_worker(std::shared_ptr<AccountShared> shared, std::shared_ptr<JobQueue> queue,
                            UiSender sender, Sleeper sleep) {
  while (auto job = queue->pop()) {
    if (!current(*shared, *job)) continue;
    post_reply(
        sender,
        account_operation(shared->client, job->operation, job->generation, job->consent, sleep),
        *job);
  }
}

void account_operation_worker(std::shared_ptr<AccountShared> shared,
                              std::shared_ptr<JobQueue> queue, UiSender sender, Sleeper sleep) {
  while (auto job = queue->pop()) {
    if (!current(*shared, *job)) continue;
    if (!login_type(job->operation)) {
      Json reply =
          account_operation(shared->client, job->operation, job->generation, job->consent, sleep);
      if (job->operation == "logout") {
        std::lock_guard lock(shared->cache_mutex);
        shared->ready_cache.reset();
      }
      post_reply(sender, std::move(reply), *job);
      continue;
    }
    // Overtaken by a newer login-type request: answered at once, the launcher not asked.
    if (job->login_ticket < shared->login_ticket.load()) {
      post_reply(sender, temporarily_unavailable(), *job);
      continue;
    }
    // A ready reply cached after this job was queued, for the same page: the same answer.
    if (job->ready_epoch < shared->ready_epoch.load()) {
      std::optional<Json> cached;
      {
        std::lock_guard lock(shared->cache_mutex);
        const auto& ready = shared->ready_cache;
        if (ready && ready->job_generation == job->job_generation &&
            (job->operation != "switch_account" || ready->operation == "switch_account")) {
          cached = ready->reply;
        }
      }
      if (cached) {
        post_reply(sender, std::move(*cached), *job);
        continue;
      }
    }
    shared->login_busy = true;
    Json reply =
        account_operation(shared->client, job->operation, job->generation, job->consent, sleep);
    shared->login_busy = false;
    if (reply.is_object() && reply.contains("status") && reply["status"] == "ready") {
      {
        std::lock_guard lock(shared->cache_mutex);
        shared->ready_cache = AccountShared::Ready{job->operation, reply, job->job_generation};
      }
      ++shared->ready_epoch;
    }
    post_reply(sender, std::move(reply), *job);
  }
}

std::shared_ptr<AccountWorkers> start_account_workers(SessionClient client, UiSender sender,
                                                      Sleeper sleep) {
  auto shared = std::make_shared<AccountShared>();
  shared->client = std::move(client);
  auto status = std::make_shared<JobQueue>();
  auto operations = std::make_shared<JobQueue>();
  (void)start_thread([=] { account_session_worker(shared, status, sender, sleep); });
  (void)start_thread([=] { account_operation_worker(shared, operations, sender, sleep); });
  return std::make_shared<AccountWorkers>(shared, status, operations);
}

void report_task_running(std::shared_ptr<TaskRunningState> state, SessionClient client) {
  std::optional<std::uint64_t> last_sent;
  for (;;) {
    bool value = false;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->pending || state->closed; });
      if (!state->pending) return;  // closed
      value = *state->pending;
      generation = state->generation;
      state->pending.reset();
    }
    if (last_sent && generation < *last_sent) continue;
    Json request = launcher_request(client, "task_running_state", 0, false);
    request["task_running"] = value;
    (void)client_request(client, request);
    auto& nonce = request["nonce"].get_ref<std::string&>();
    base::secure_wipe(nonce.data(), nonce.size());
    last_sent = generation;
  }
}

std::shared_ptr<TaskRunningState> start_task_running_sync(SessionClient client) {
  auto state = std::make_shared<TaskRunningState>();
  // The kernel keeps 15 bytes of a thread's name. Without the thread nothing is reported.
  (void)start_thread([state, client = std::move(client)] { report_task_running(state, client); },
                     "vaxo-task-runni", /*fatal=*/false);
  return state;
}

void store_task_running(TaskRunningState& state, bool running) {
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return;
    ++state.generation;
    state.pending = running;
  }
  state.changed.notify_one();
}

void close_task_running(TaskRunningState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
  }
  state.changed.notify_all();
}

}  // namespace kesu::desktop_shell::session
