// A temporary account home for the tests of agent profiles, the agent-team
// registry and the runtime environment: HOME, XDG_CONFIG_HOME and
// PELLMOR_IO_HOME point into a temporary directory, the channel variables are
// cleared, and the home with its agents directory exists.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::testing {

inline constexpr std::string_view kHomeRel = "user/.pellmor-io";
inline constexpr std::string_view kTestOrigin = "https://agents.example";

class ProfileHomeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* name : {"FERLINS_HOME", "PELLMOR_IO_BASE_URL", "PELLMOR_IO_STAGING_BASE_URL",
                             "PELLMOR_IO_ENV", "PELLMOR_IO_LOCAL_SYNC_V2", "PELLMOR_IO_ACCOUNT"}) {
      UnsetEnv(name);
    }
    home_ = P(std::string(kHomeRel));
    ASSERT_FALSE(base::Mkdir(home_, 0700));
    ASSERT_FALSE(base::Mkdir(home_ + "/agents", 0700));
    auto paths = AccountHomePaths();  // the layout of home_ (kHomeRel)
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
  }

  // A profile file's text with the given extra members (each written as
  // `"key": value`, comma-separated, without braces).
  static std::string ProfileText(std::string_view handle, std::string_view extra = "",
                                 std::string_view secret = "as_secret1",
                                 std::string_view base_url = kTestOrigin) {
    std::string out = "{\"handle\": \"" + std::string(handle) + "\", \"agent_secret\": \"" +
                      std::string(secret) + "\", \"base_url\": \"" + std::string(base_url) + "\"";
    if (!extra.empty()) out += ", " + std::string(extra);
    return out + "}\n";
  }
  static std::string AliasText(std::string_view target, std::string_view extra = "") {
    std::string out = "{\"profile_kind\": \"alias\", \"alias_of\": \"" + std::string(target) +
                      "\", \"disabled_for_polling\": true";
    if (!extra.empty()) out += ", " + std::string(extra);
    return out + "}\n";
  }

  // Writes home/agents/<name> (name includes ".json").
  void PutAgentFile(const std::string& name, std::string_view text, mode_t mode = 0600) {
    std::string rel(kHomeRel);
    rel.append("/agents/").append(name);
    Put(rel, text, mode);
  }
  void PutProfile(const std::string& handle, std::string_view extra = "") {
    PutAgentFile(handle + ".json", ProfileText(handle, extra));
  }
  std::string AgentPath(const std::string& handle) const { return home_ + "/agents/" + handle + ".json"; }

  std::string home_;
  Paths paths_;
};

}  // namespace pellmorbus::testing
