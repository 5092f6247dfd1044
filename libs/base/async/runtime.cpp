#include "base/async/runtime.h"

#include <random>
#include <system_error>

#include "base/thread_name.h"

namespace kesu::base::async {

namespace detail {

std::size_t random_start(std::size_t n) {
  if (n <= 1) return 0;
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

Runtime::Runtime(const Options& options)
    : io_(static_cast<int>(options.worker_threads)),
      guard_(io_.get_executor()),
      pool_(options.max_blocking_threads, options.blocking_keep_alive, "async-blocking") {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
  if (options.worker_threads == 0) {
    options.worker_threads = std::thread::hardware_concurrency();
    if (options.worker_threads == 0) options.worker_threads = 1;
  }
  std::unique_ptr<Runtime> rt(new Runtime(options));
  try {
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
      rt->workers_.emplace_back([r = rt.get()] {
        set_current_thread_name("async-worker");
        r->io_.run();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());  // the destructor stops the threads already started
  }
  return rt;
}

Runtime::~Runtime() {
  shutdown();
}

bool Runtime::track(std::uint64_t id, std::weak_ptr<detail::TaskBase> task) {
  std::lock_guard lock(tasks_mutex_);
  if (shutting_down_) return false;
  tasks_.emplace(id, std::move(task));
  return true;
}

void Runtime::untrack(std::uint64_t id) {
  std::lock_guard lock(tasks_mutex_);
  tasks_.erase(id);
  if (tasks_.empty()) tasks_cv_.notify_all();
}

void Runtime::shutdown() {
  std::vector<std::shared_ptr<detail::TaskBase>> live;
  {
    std::lock_guard lock(tasks_mutex_);
    if (stopped_) return;
    shutting_down_ = true;
    for (auto& [id, weak] : tasks_) {
      if (auto t = weak.lock()) live.push_back(std::move(t));
    }
  }
  for (auto& t : live) t->abort();
  live.clear();
  {
    std::unique_lock lock(tasks_mutex_);
    tasks_cv_.wait(lock, [&] { return tasks_.empty(); });
    stopped_ = true;
  }
  guard_.reset();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  std::vector<std::unique_ptr<OwnThread>> own;
  {
    std::lock_guard lock(tasks_mutex_);
    own = std::move(own_threads_);
  }
  own.clear();  // their tasks have ended: each thread ends as its context runs out of work
  pool_.shutdown();
}

}  // namespace kesu::base::async
