// The threads of the daemon process's own workers (team resync and install,
// agent enrollment, runtime requests, owned agents). Each ends with the
// context it was started with; `bus run` waits for them before the process
// exits, so that no worker still runs while the program's globals (seams,
// loggers, libraries) are torn down.
#pragma once

#include <chrono>
#include <functional>

namespace pellmor::cmd {

// Runs fn on a thread of its own, counted until fn has returned and its
// captures are gone. Throws std::system_error, counting nothing, when no
// thread can be started.
void StartDaemonWorkerTask(std::function<void()> fn);

// Waits until every task of StartDaemonWorkerTask has ended; false when the
// bound passed first.
bool WaitForDaemonWorkerTasks(std::chrono::nanoseconds bound);

}  // namespace pellmor::cmd
