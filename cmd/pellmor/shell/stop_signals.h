// A context that ends at the first SIGINT or SIGTERM (or the signals
// given), for commands that must clean up when they are interrupted (the
// daemon, upgrades) or when their terminal hangs up (`run` attached to a
// container). The handlers only write one byte to a pipe; one thread turns
// it into the cancellation. SIGPIPE is ignored while it lives (writes to a
// gone peer fail with EPIPE instead of ending the process). The previous
// handlers come back when it goes away. One at a time per process.
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace pellmor::cmd {

class StopSignalContext {
 public:
  explicit StopSignalContext(const base::Context& parent) : StopSignalContext(parent, {SIGINT, SIGTERM}) {}
  StopSignalContext(const base::Context& parent, std::initializer_list<int> signals);
  ~StopSignalContext();
  StopSignalContext(const StopSignalContext&) = delete;
  StopSignalContext& operator=(const StopSignalContext&) = delete;

  const base::Context& ctx() const { return cc_.ctx; }
  // The first handled signal that arrived; 0 before one did. It is set
  // before ctx() is cancelled.
  int Signal() const { return signal_.load(); }

 private:
  base::CancelContext cc_;
  int pipe_[2] = {-1, -1};
  // The handled signals with the handlers they had, SIGPIPE's last.
  std::vector<std::pair<int, struct sigaction>> old_;
  std::thread reader_;
  std::atomic<int> signal_{0};
};

}  // namespace pellmor::cmd
