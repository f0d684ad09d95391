#include "internal/pellmorbus/daemon/worker_pool.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/wait.h"

namespace pellmorbus {
namespace {

using testing::EventCount;
using testing::Gate;
using testing::kHangBound;

TEST(WorkerPoolTest, ANewTaskNeverWaitsForABusyThread) {
  auto pool = WorkerPool::Make(1, kHangBound);
  // The tasks hold what they touch: the second thread may be the idle one
  // the waits below see while the first is still on its way out of the
  // gate, after this test has returned.
  auto release = std::make_shared<Gate>();
  auto started = std::make_shared<EventCount>();
  auto second = std::make_shared<EventCount>();
  ASSERT_TRUE(pool->Run([started, release] {
    started->Add();
    release->Wait();
  }));
  ASSERT_TRUE(started->WaitAtLeast(1));
  // The only thread is busy: the next task gets a thread of its own.
  ASSERT_TRUE(pool->Run([second] { second->Add(); }));
  EXPECT_TRUE(second->WaitAtLeast(1));
  release->Open();
  EXPECT_TRUE(pool->WaitIdle(1, kHangBound));
  pool->Shutdown();
  EXPECT_TRUE(pool->WaitIdle(0, kHangBound));
}

TEST(WorkerPoolTest, AnIdleThreadTakesTheNextTask) {
  auto pool = WorkerPool::Make(2, kHangBound);
  std::thread::id first, second;
  EventCount done;
  ASSERT_TRUE(pool->Run([&] {
    first = std::this_thread::get_id();
    done.Add();
  }));
  ASSERT_TRUE(done.WaitAtLeast(1));
  ASSERT_TRUE(pool->WaitIdle(1, kHangBound));
  ASSERT_TRUE(pool->Run([&] {
    second = std::this_thread::get_id();
    done.Add();
  }));
  ASSERT_TRUE(done.WaitAtLeast(2));
  EXPECT_EQ(first, second);

  // Many tasks at once all run; at most two threads stay.
  constexpr int kTasks = 40;
  Gate release;
  EventCount ran;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool->Run([&] {
      release.Wait();
      ran.Add();
    }));
  }
  release.Open();
  ASSERT_TRUE(ran.WaitAtLeast(kTasks));
  EXPECT_TRUE(pool->WaitIdle(2, kHangBound));

  // After Shutdown the idle threads end, and a task still runs.
  pool->Shutdown();
  EXPECT_TRUE(pool->WaitIdle(0, kHangBound));
  EventCount late;
  ASSERT_TRUE(pool->Run([&] { late.Add(); }));
  EXPECT_TRUE(late.WaitAtLeast(1));
  EXPECT_TRUE(pool->WaitIdle(0, kHangBound));
}

}  // namespace
}  // namespace pellmorbus
