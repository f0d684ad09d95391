// The release copy of the program (version 1.2.0) in a throw-away home, with
// the fake service on loopback and the fake npm in the test's HOME, for the
// tests of how the program brings itself up to date.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_npm.h"
#include "internal/testing/fake_service.h"
#include "pellmor_release_fixture.h"

namespace pellmor::cmd {

class ReleaseProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  ReleaseProgramTest() : ProgramHomeTest(PELLMOR_RELEASE_FIXTURE_BINARY) {}
  // The fake service in svc_; the fake npm installed in $HOME/.local/bin.
  void SetUp() override {
    ProgramHomeTest::SetUp();
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    ASSERT_EQ(npm_.Install(P("user")), "");
  }
  // path_ becomes this process's PATH with the fake npm first.
  void PutFakeNpmFirstOnPath() {
    std::string why;
    path_ = npm_.PathWithFakeFirst(base::Getenv("PATH"), &why);
    ASSERT_FALSE(path_.empty()) << why;
  }
  // The values of the variable name in the environment of a run of the fake
  // npm (or of a binary it installed), in their order.
  static std::vector<std::string> EnvValues(const pellmorbus::testing::FakeNpmRun& run, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& e : run.env) {
      if (e.starts_with(name + "=")) values.push_back(e.substr(name.size() + 1));
    }
    return values;
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  pellmorbus::testing::FakeNpm npm_;
  std::string path_;
};

}  // namespace pellmor::cmd
