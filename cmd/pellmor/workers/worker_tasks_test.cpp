#include "cmd/pellmor/workers/worker_tasks.h"

#include <memory>

#include <gtest/gtest.h>

#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using namespace std::chrono_literals;

// `bus run` returns only once its workers have ended: the wait holds while a
// task runs (here it cannot end before the gate opens) and ends once the
// task and everything it captured are gone.
TEST(DaemonWorkerTasksTest, TheWaitHoldsUntilEveryTaskAndItsCapturesAreGone) {
  pellmorbus::testing::Gate release;
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  for (int i = 0; i < 2; ++i) StartDaemonWorkerTask([&release, captured] { release.Wait(); });
  captured.reset();
  EXPECT_FALSE(WaitForDaemonWorkerTasks(20ms));
  release.Open();
  EXPECT_TRUE(WaitForDaemonWorkerTasks(pellmorbus::testing::ScaledBound(60s)));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace pellmor::cmd
