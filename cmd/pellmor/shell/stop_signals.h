// A context that ends at the first SIGINT or SIGTERM, for commands that
// must clean up when they are interrupted (the daemon, upgrades). The
// handlers only write one byte to a pipe; one thread turns it into the
// cancellation. SIGPIPE is ignored while it lives (writes to a gone peer
// fail with EPIPE instead of ending the process). The previous handlers come
// back when it goes away. One at a time per process.
#pragma once

#include <signal.h>

#include <thread>

#include "internal/base/context.h"

namespace pellmor::cmd {

class StopSignalContext {
 public:
  explicit StopSignalContext(const base::Context& parent);
  ~StopSignalContext();
  StopSignalContext(const StopSignalContext&) = delete;
  StopSignalContext& operator=(const StopSignalContext&) = delete;

  const base::Context& ctx() const { return cc_.ctx; }

 private:
  base::CancelContext cc_;
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {}, oldTerm_ {}, oldPipe_ {};
  std::thread reader_;
};

}  // namespace pellmor::cmd
