/*
 * Builds the controller and keeps its registry of running operations. Work enters through
 * beginOperation or beginContinuation and leaves through endOperation, and each of these changes
 * raises a generation counter under mu. waitForOperations cancels what may be cancelled and sleeps
 * until the counter moves, the registry is empty or its context ends. Cancel functions are called
 * with mu released.
 */
#include "cmd/pellmor/docker/controller.h"

#include <vector>

namespace pellmor::cmd {

const base::Error errPrincipalDockerControllerClosed =
    base::Error::Sentinel("principal Docker runtime controller is closed");

principalDockerController::~principalDockerController() = default;

std::shared_ptr<principalDockerController> newPrincipalDockerController(const base::Context& ctx,
                                                                        const pellmorbus::Paths& paths,
                                                                        bool unixUpstreamDisabled) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<principalDockerController> c(new principalDockerController());
  c->ctx = ctx;
  c->paths = paths;
  c->unixUpstreamDisabled = unixUpstreamDisabled;
  // Derived from the background and not from ctx: the end of the daemon's context must not look
  // like a finished shutdown.
  c->shutdownDone = base::WithCancel(base::Background());
  return c;
}

void principalDockerController::ensureOperationRegistryLocked() {
  // The set and the signal are members; only the done signal of a record
  // built without the builder can be missing.
  if (!shutdownDone.cancel) shutdownDone = base::WithCancel(base::Background());
}

void principalDockerController::signalOperationsChangedLocked() {
  ++operationsGeneration;
  operationsChanged.notify_all();
}

// The closed check and the insert share one hold of mu, so once closed is set under mu no new
// operation can slip in. The caller owes an endOperation for the op it gets; without it
// waitForOperations runs into its deadline.
base::Result<principalOperationContext> principalDockerController::beginOperation(const base::Context& caller) {
  base::CancelContext derived = base::WithCancel(caller);
  auto op = std::make_shared<principalControllerOperation>();
  op->cancel = derived.cancel;
  op->cancelOnClose = true;
  {
    std::lock_guard lock(mu);
    if (!closed) {
      ensureOperationRegistryLocked();
      operations.insert(op);
      signalOperationsChangedLocked();
      return principalOperationContext{derived.ctx, op};
    }
  }
  derived.cancel();
  return std::unexpected(errPrincipalDockerControllerClosed);
}

// Has no closed check on purpose of its callers' needs during a shutdown: work begun then is still
// registered and waited for. Being derived from the background, it ends only through its own
// cancel function.
principalOperationContext principalDockerController::beginContinuation() {
  base::CancelContext derived = base::WithCancel(base::Background());
  auto op = std::make_shared<principalControllerOperation>();
  op->cancel = derived.cancel;
  op->cancelOnClose = false;
  std::lock_guard lock(mu);
  ensureOperationRegistryLocked();
  operations.insert(op);
  signalOperationsChangedLocked();
  return {derived.ctx, op};
}

void principalDockerController::endOperation(const principalControllerOperationRef& op) {
  if (!op) return;
  if (op->cancel) op->cancel();
  std::lock_guard lock(mu);
  // A second end of the same operation erases nothing, so it neither raises the generation nor
  // wakes a waiter.
  if (operations.erase(op) > 0) {
    ensureOperationRegistryLocked();
    signalOperationsChangedLocked();
  }
}

base::Error principalDockerController::waitForOperations(const base::Context& waitCtx) {
  // Registered before mu is taken: the callback takes mu itself.
  auto stop = waitCtx.AfterFunc([this] {
    std::lock_guard lock(mu);
    operationsChanged.notify_all();
  });
  std::vector<base::CancelFunc> cancels;
  std::unique_lock lock(mu);
  for (;;) {
    ensureOperationRegistryLocked();
    // Tested before the context, so an empty registry is a success even when waitCtx has already
    // ended.
    if (operations.empty()) break;
    if (waitCtx.Done()) {
      // Past the deadline continuations are cancelled too. The entries stay registered; removing
      // them is left to endOperation.
      for (const auto& op : operations) cancels.push_back(op->cancel);
      lock.unlock();
      for (auto& c : cancels) {
        if (c) c();
      }
      stop();
      return base::Errorf("principal Docker runtime operations did not stop before shutdown deadline: %w",
                          waitCtx.Err());
    }
    // Collected anew on each pass, which picks up operations added since. One that is still
    // running is cancelled again, so cancel functions must bear repeated calls.
    for (const auto& op : operations) {
      if (op->cancelOnClose) cancels.push_back(op->cancel);
    }
    // Read under the same hold of mu as the list. If the generation is 1 here and an operation
    // ends while mu is released, it becomes 2 and the wait below returns at once instead of
    // missing the wake-up.
    uint64_t seen = operationsGeneration;
    // Cancelling only ends contexts; it never waits.
    lock.unlock();
    for (auto& c : cancels) {
      if (c) c();
    }
    cancels.clear();
    lock.lock();
    operationsChanged.wait(lock, [&] { return operationsGeneration != seen || waitCtx.Done(); });
  }
  lock.unlock();
  stop();
  return {};
}

}  // namespace pellmor::cmd
