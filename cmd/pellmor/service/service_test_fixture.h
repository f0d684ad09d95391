// Test wiring of the fake service managers (internal/testing/
// fake_user_manager.h) into the command package's replaceable values: for
// the fixture's life the platform uses systemd user services (or launchd),
// and every systemctl (or launchctl) call is answered by the fake in this
// process. No real service manager is ever run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/pellmor/seams.h"
#include "internal/base/exec.h"
#include "internal/testing/fake_user_manager.h"

namespace pellmor::cmd::testing {

inline CombinedOutput FakeManagerCombinedOutput(const pellmorbus::testing::FakeManagerAnswer& a) {
  CombinedOutput out{a.output, {}};
  if (a.exitCode != 0) {
    base::ExitStatus st;
    st.code = a.exitCode;
    out.Err = base::Error::WithPayload(base::ExitStatusText(st), st);
  }
  return out;
}

class ScopedFakeUserManager {
 public:
  ScopedFakeUserManager(std::string unitDir, std::vector<std::string> baseEnv)
      : fake(std::move(unitDir), std::move(baseEnv)),
        systemd_(useSystemdUserServices, [] { return true; }),
        launchd_(useLaunchdServices, [] { return false; }),
        available_(systemdUserManagerAvailable, [](const base::Context&) { return true; }),
        systemctl_(systemctlCombinedOutput, [this](const base::Context&, const std::vector<std::string>& args) {
          return FakeManagerCombinedOutput(fake.Systemctl(args));
        }) {}

  pellmorbus::testing::FakeUserManager fake;

 private:
  base::ScopedOverride<bool()> systemd_, launchd_;
  base::ScopedOverride<bool(const base::Context&)> available_;
  base::ScopedOverride<CombinedOutput(const base::Context&, const std::vector<std::string>&)> systemctl_;
};

// For its life the platform uses launchd, and every launchctl call is
// answered by fake: the scripted FakeLaunchctl, or the stand-in launchd
// (FakeLaunchd), which runs the agents it loads.
template <class Fake>
class ScopedFakeLaunchdOf {
 public:
  template <class... Args>
  explicit ScopedFakeLaunchdOf(Args&&... args)
      : fake(std::forward<Args>(args)...),
        launchd_(useLaunchdServices, [] { return true; }),
        systemd_(useSystemdUserServices, [] { return false; }),
        launchctl_(launchctlCombinedOutput, [this](const base::Context&, const std::vector<std::string>& a) {
          return FakeManagerCombinedOutput(fake.Launchctl(a));
        }) {}

  Fake fake;

 private:
  base::ScopedOverride<bool()> launchd_, systemd_;
  base::ScopedOverride<CombinedOutput(const base::Context&, const std::vector<std::string>&)> launchctl_;
};
using ScopedFakeLaunchctl = ScopedFakeLaunchdOf<pellmorbus::testing::FakeLaunchctl>;
using ScopedFakeLaunchd = ScopedFakeLaunchdOf<pellmorbus::testing::FakeLaunchd>;

}  // namespace pellmor::cmd::testing
