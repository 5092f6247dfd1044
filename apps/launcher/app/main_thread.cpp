#include "launcher/app/main_thread.h"

#include <memory>

#include "platform/main_queue.h"

namespace kesu::launcher {

using BoxedTask = std::move_only_function<void()>;

void run_application() {
  platform::main_queue::run();
}

void run_boxed_main_task(void* boxed_task) {
  const std::unique_ptr<BoxedTask> task(static_cast<BoxedTask*>(boxed_task));
  if (task && *task) (*task)();
}

void main_thread_hop(std::move_only_function<void()> task) {
  auto box = std::make_unique<BoxedTask>(std::move(task));
  platform::main_queue::post(&run_boxed_main_task, box.release());
}

}  // namespace kesu::launcher
