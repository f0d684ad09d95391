#include "cmd/pellmor/workers/worker_tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellmor::cmd {

namespace {

struct workerTaskCount {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// Never freed: a task that ends while the process exits still finds it.
workerTaskCount& workerTasks() {
  static auto* count = new workerTaskCount;
  return *count;
}

void endWorkerTask() {
  workerTaskCount& c = workerTasks();
  std::lock_guard lock(c.mu);
  if (--c.running == 0) c.cv.notify_all();
}

}  // namespace

void StartDaemonWorkerTask(std::function<void()> fn) {
  {
    std::lock_guard lock(workerTasks().mu);
    ++workerTasks().running;
  }
  try {
    std::thread([fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // the captures go before the task counts as ended
      endWorkerTask();
    }).detach();
  } catch (...) {
    endWorkerTask();
    throw;
  }
}

bool WaitForDaemonWorkerTasks(std::chrono::nanoseconds bound) {
  workerTaskCount& c = workerTasks();
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, bound, [&] { return c.running == 0; });
}

}  // namespace pellmor::cmd
