/*
 * Tests the operation registry without Docker: operations and continuations are begun by hand and
 * waitForOperations is run against them. Some tests end the work from a second thread or let a
 * short deadline pass. The closed flag is set directly under mu, so no real shutdown takes part.
 */
#include "cmd/pellmor/docker/controller.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

class PrincipalControllerRegistryTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the controller is built from the fixture's paths_.
    AccountHomeTest::SetUp();
    c_ = newPrincipalDockerController(base::Background(), paths_, false);
  }
  // Takes mu itself, so it must not be called while the test holds it.
  size_t registered() {
    std::lock_guard lock(c_->mu);
    return c_->operations.size();
  }
  std::shared_ptr<principalDockerController> c_;
};

TEST_F(PrincipalControllerRegistryTest, ClosedControllerRefusesAndLeavesRegistryAlone) {
  {
    std::lock_guard lock(c_->mu);
    c_->closed = true;
  }
  uint64_t gen = c_->operationsGeneration;
  auto op = c_->beginOperation(base::Background());
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Message(), "principal Docker runtime controller is closed");
  EXPECT_TRUE(base::Is(op.error(), errPrincipalDockerControllerClosed));
  EXPECT_EQ(registered(), 0u);
  // A refused operation must not count as a change, or it would wake waiters for nothing.
  EXPECT_EQ(c_->operationsGeneration, gen);
}

TEST_F(PrincipalControllerRegistryTest, EmptyRegistryReturnsAtOnce) {
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  // Even with a context that has ended: nothing to wait for.
  EXPECT_FALSE(c_->waitForOperations(ended));
  EXPECT_FALSE(c_->waitForOperations(base::Background()));
}

// The flag is set before the continuation begins, so this also shows that a closed controller
// still accepts one.
TEST_F(PrincipalControllerRegistryTest, ContinuationAfterCloseIsWaitedForNotCancelled) {
  {
    std::lock_guard lock(c_->mu);
    c_->closed = true;
  }
  principalOperationContext cont = c_->beginContinuation();
  EXPECT_EQ(registered(), 1u);
  // Written by the waiter thread and read here while that thread may still run, hence atomic.
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_FALSE(c_->waitForOperations(base::Background()));
    waited = true;
  });
  // The waiter has looked at the registry once the continuation would have
  // been cancelled; it is not.
  EXPECT_FALSE(cont.ctx.Wait(std::chrono::milliseconds(100)));
  EXPECT_FALSE(waited.load());
  // Removes the last entry, which is what lets the waiter return; without it the join below would
  // hang.
  c_->endOperation(cont.op);
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(registered(), 0u);
}

// The worker ends its operation only after being cancelled, so the wait can succeed only if it
// both cancels the operation and notices its end. The end may come before or after the waiter
// falls asleep; the generation counter covers both orders.
TEST_F(PrincipalControllerRegistryTest, EndingACancelledOperationWakesTheWaiter) {
  auto op = c_->beginOperation(base::Background());
  ASSERT_TRUE(op);
  std::thread worker([&] {
    // The operation ends once the wait cancelled it.
    op->ctx.WaitDone();
    c_->endOperation(op->op);
  });
  EXPECT_FALSE(c_->waitForOperations(base::Background()));
  worker.join();
  EXPECT_TRUE(op->ctx.Done());
  EXPECT_EQ(registered(), 0u);
  // Ending twice does nothing more.
  c_->endOperation(op->op);
  c_->endOperation(nullptr);
}

// Nobody ends either entry, so the wait has to give up after its 100 ms.
TEST_F(PrincipalControllerRegistryTest, OperationIgnoringCancellationMeetsTheDeadline) {
  auto op = c_->beginOperation(base::Background());
  ASSERT_TRUE(op);
  principalOperationContext cont = c_->beginContinuation();
  auto [deadline, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  base::Error err = c_->waitForOperations(deadline);
  cancel();
  EXPECT_EQ(err.Message(),
            "principal Docker runtime operations did not stop before shutdown deadline: context deadline exceeded");
  // The added text wraps the context's error, so callers can still recognise a deadline by its
  // kind.
  EXPECT_TRUE(base::Is(err, base::ErrContextDeadlineExceeded));
  // Everything was cancelled, the continuation too; both stay registered.
  EXPECT_TRUE(op->ctx.Done());
  EXPECT_TRUE(cont.ctx.Done());
  // Giving up does not empty the registry: one operation and one continuation make two.
  EXPECT_EQ(registered(), 2u);
  c_->endOperation(op->op);
  c_->endOperation(cont.op);
}

// Cancelling the caller reaches the operation through its derived context, with no wait or
// shutdown involved.
TEST_F(PrincipalControllerRegistryTest, OperationContextFollowsTheCaller) {
  auto [caller, cancel] = base::WithCancel(base::Background());
  auto op = c_->beginOperation(caller);
  ASSERT_TRUE(op);
  principalOperationContext cont = c_->beginContinuation();
  cancel();
  // Allows up to five seconds for the cancellation to arrive and returns as soon as it does.
  EXPECT_TRUE(op->ctx.Wait(std::chrono::seconds(5)));
  // A continuation is not derived from any caller.
  EXPECT_FALSE(cont.ctx.Done());
  c_->endOperation(op->op);
  c_->endOperation(cont.op);
}

}  // namespace
}  // namespace pellmor::cmd
