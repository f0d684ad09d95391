// The real program as a user runs it with a user service manager: the copy
// of pellmor whose systemctl is the test's stand-in user manager (which runs
// the units' daemons as systemd does), a HOME of realistic length, the fake
// hosted service on loopback with the accounts alice and bob, and `login`
// as the browser approves it. Signing in both gives bob a home of his own
// below alice's "principals".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/program.h"
#include "pellmor_systemctl_fixture.h"

namespace pellmor::cmd::testing {

class UserManagerProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  UserManagerProgramTest() : ProgramHomeTest(PELLMOR_SYSTEMCTL_FIXTURE_BINARY) {}
  void SetUp() override {
    ProgramHomeTest::SetUp();
    UnsetEnv("XDG_RUNTIME_DIR");
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    aliceID_ = svc_->Pairing().AddAccount("alice").AccountID;
    bobID_ = svc_->Pairing().AddAccount("bob").AccountID;
    user_ = P("home/pellmor-test-user");
    ASSERT_GE(user_.size(), 40u);
    ASSERT_FALSE(base::MkdirAll(user_ + "/.config/systemd/user", 0700));
    SetEnv("HOME", user_);
    SetEnv("XDG_CONFIG_HOME", user_ + "/.config");
    UseSavedAccounts(svc_->BaseURL());
    SetEnv("XDG_CACHE_HOME", user_ + "/.cache");
  }
  void TearDown() override {
    relay_.reset();
    manager_.reset();
    ProgramHomeTest::TearDown();
  }
  // The user manager, whose units start with the user's HOME, PATH and
  // folders, and extra (more NAME=value entries).
  void StartManager(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"HOME=" + user_, "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + user_ + "/.config",
                                    "XDG_CACHE_HOME=" + user_ + "/.cache"};
    env.insert(env.end(), extra.begin(), extra.end());
    manager_.emplace(user_ + "/.config/systemd/user", env);
    relay_.emplace(*manager_, user_);
    ASSERT_EQ(relay_->Failure(), "");
  }
  // `pellmor login` approved in the browser by accountID.
  pellmorbus::testing::ProgramOutcome Login(const std::string& accountID) {
    svc_->Pairing().AutoApprove(accountID);
    pellmorbus::testing::ProgramOutcome o = Run({"login", "--origin", svc_->BaseURL()});
    svc_->Pairing().AutoApprove("");
    return o;
  }
  // The manager started and both accounts signed in, as on the production
  // origin: the staging channel elsewhere, so that bob, a second account of
  // the fake's origin, gets a home of his own below "principals".
  void StartManagerAndSignInBoth() {
    SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://staging.example");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    for (const std::string& id : {aliceID_, bobID_}) {
      pellmorbus::testing::ProgramOutcome o = Login(id);
      ASSERT_EQ(o.code, 0) << o.out << o.err;
    }
  }
  // The check of doctor's answer by name.
  static nlohmann::json DoctorCheck(const pellmorbus::testing::ProgramOutcome& o, const std::string& name) {
    nlohmann::json out = o.Out();
    if (out.is_object()) {
      for (const nlohmann::json& c : out.value("checks", nlohmann::json::array())) {
        if (c.value("name", "") == name) return c;
      }
    }
    ADD_FAILURE() << "no check " << name << " in " << o.out;
    return nlohmann::json::object();
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  std::string aliceID_, bobID_, user_;
  std::optional<pellmorbus::testing::FakeUserManager> manager_;
  std::optional<pellmorbus::testing::FakeSystemctlRelay> relay_;
};

}  // namespace pellmor::cmd::testing
