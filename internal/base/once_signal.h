// A one-way signal between tasks: closed once, then closed for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"

namespace base {

// Any number of tasks may wait for it; closing it again changes nothing.
class OnceSignal {
 public:
  OnceSignal() = default;
  OnceSignal(const OnceSignal&) = delete;
  OnceSignal& operator=(const OnceSignal&) = delete;

  void Close();
  bool Closed() const;
  // True when the signal closed; false when ctx ended first (a context that
  // never ends waits for the close).
  bool Wait(const Context& ctx) const;
  // True when the signal closed; false when the bound passed first.
  bool WaitFor(std::chrono::nanoseconds bound) const;

 private:
  // Shared with the wake-up a Wait registers on its context, which may run
  // after the Wait (and the signal) are gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace base
