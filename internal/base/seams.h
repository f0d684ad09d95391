// Replaceable function values for the outside world.
//
// Every touch point with the world outside the process (clock, sleep,
// running a program, path lookup, effective uid, user home, random bytes, OS
// name, ...) is a global `Seam<Fn>` whose default is the real operation.
// Tests replace one for a scope with `ScopedOverride`. Each package declares
// its seams in one `seams.h`, so a reader sees all of them in one place.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace base {

template <class Fn>
class Seam;

template <class R, class... Args>
class Seam<R(Args...)> {
 public:
  using Func = std::function<R(Args...)>;
  explicit Seam(Func real) : fn_(std::move(real)) {}

  R operator()(Args... args) const {
    Func f;
    {
      std::shared_lock lock(mu_);
      f = fn_;
    }
    return f(std::forward<Args>(args)...);
  }

  // Replaces the function and returns the previous one.
  Func Swap(Func next) {
    std::unique_lock lock(mu_);
    std::swap(fn_, next);
    return next;
  }

 private:
  mutable std::shared_mutex mu_;
  Func fn_;
};

// Replaces a seam for the lifetime of this object.
template <class Fn>
class ScopedOverride {
 public:
  template <class F>
  ScopedOverride(Seam<Fn>& seam, F&& replacement)
      : seam_(seam), previous_(seam.Swap(typename Seam<Fn>::Func(std::forward<F>(replacement)))) {}
  ~ScopedOverride() { seam_.Swap(std::move(previous_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Seam<Fn>& seam_;
  typename Seam<Fn>::Func previous_;
};

template <class Fn, class F>
ScopedOverride(Seam<Fn>&, F&&) -> ScopedOverride<Fn>;

}  // namespace base
