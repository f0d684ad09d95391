/*
 * Checks the daemon workers' seam and the command gate against combinations of the gate's
 * environment variables, set and restored by a scoped helper.
 */
#include "cmd/pellmor/shell/local_sync_v2_gate.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/pellmor/workers/daemon_workers.h"

namespace pellmor::cmd {
namespace {

// Sets the variable, or unsets it for a null value, and restores the earlier state on destruction;
// unset and empty stay distinct.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the test passes literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The daemon's seam asks the same gate as the sync engine.
TEST(LocalSyncV2GateTest, TheDaemonSeamFollowsTheGate) {
  ScopedEnv base_url("PELLMOR_IO_BASE_URL", nullptr);
  ScopedEnv staging_url("PELLMOR_IO_STAGING_BASE_URL", nullptr);
  {
    ScopedEnv v2("PELLMOR_IO_LOCAL_SYNC_V2", nullptr);
    ScopedEnv env("PELLMOR_IO_ENV", "staging");
    EXPECT_TRUE(LocalSyncV2EnabledForOrigin("https://dev.example"));
    EXPECT_FALSE(LocalSyncV2EnabledForOrigin("https://pellmor.example"));
    EXPECT_TRUE(localSyncV2DefaultOffOrigin("https://www.pellmor.example"));
  }
  {
    // An explicit true turns the gate on even for the host that was off above.
    ScopedEnv v2("PELLMOR_IO_LOCAL_SYNC_V2", "true");
    ScopedEnv env("PELLMOR_IO_ENV", nullptr);
    EXPECT_TRUE(LocalSyncV2EnabledForOrigin("https://pellmor.example"));
  }
  ScopedEnv v2("PELLMOR_IO_LOCAL_SYNC_V2", nullptr);
  ScopedEnv env("PELLMOR_IO_ENV", nullptr);
  EXPECT_FALSE(localSyncV2EnabledForOrigin("https://dev.example"));
}

}  // namespace
}  // namespace pellmor::cmd
