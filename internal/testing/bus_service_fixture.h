// Test homes next to a fake hosted service on loopback, started for each
// test, with XDG_CACHE_HOME pointing into the temporary directory.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/teams/registry_test_fixture.h"
#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

// Home (a TempDirTest) and the service in svc_.
template <class Home>
class WithFakeService : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    if (this->HasFatalFailure()) return;
    this->SetEnv("XDG_CACHE_HOME", this->P("cache"));
    svc_ = FakeService::StartForTest();
    ASSERT_TRUE(svc_);
  }

  std::unique_ptr<FakeService> svc_;
};

// A bare temporary directory and the service.
using ServiceTempDirTest = WithFakeService<TempDirTest>;

// A profile home with team_ naming its (not yet created) agent-team home
// (registry_test_fixture.h) and the service, for the tests of the daemon's
// workers.
class ServiceProfileHomeTest : public WithFakeService<TeamHomeTest> {
 protected:
  // Daemon "dmn_1" of "alice" with token becomes known to the service;
  // returns its credential for the service's origin (not stored yet).
  DaemonAuth AddPairedDaemon(const std::string& token) {
    svc_->AddPairedDaemon(token, "dmn_1", "alice");
    return DaemonAuth{.DaemonID = "dmn_1", .Token = token, .BaseURL = svc_->BaseURL(), .Label = "t"};
  }
  // The service's origin becomes the principal's.
  void UseServiceOrigin() { paths_.Principal.Origin = svc_->BaseURL(); }
  // Stores the daemon's credential in the home.
  void StoreDaemonAuth(const DaemonAuth& auth) {
    auto stored = InsertDaemonAuthForOriginIfAbsent(paths_, auth);
    ASSERT_TRUE(stored) << stored.error().Message();
  }
};

}  // namespace pellmorbus::testing
