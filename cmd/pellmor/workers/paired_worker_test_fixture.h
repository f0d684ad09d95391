// A profile home with its agent-team home and the fake service, as the
// daemon's workers see it: the daemon is paired at the fake under a token of
// the test's and the principal has the fake's origin.
#pragma once

#include <string>
#include <utility>

#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/testing/bus_service_fixture.h"

namespace pellmor::cmd {

class PairedWorkerTest : public pellmorbus::testing::ServiceProfileHomeTest {
 protected:
  explicit PairedWorkerTest(std::string token) : token_(std::move(token)) {}
  void SetUp() override {
    ServiceProfileHomeTest::SetUp();
    if (HasFatalFailure()) return;
    auth_ = AddPairedDaemon(token_);
    UseServiceOrigin();
  }
  // Stores the daemon's credential in the home.
  void Pair() { StoreDaemonAuth(auth_); }

  pellmorbus::DaemonAuth auth_;

 private:
  std::string token_;
};

}  // namespace pellmor::cmd
