/*
 * Drives the gate through its three functions while changing environment variables, which the
 * engine fixture's helpers set and clear. The main table shows the precedence: a given override
 * decides alone, then the environment has to be staging, and then the origin's host must not be a
 * default-off one.
 */
#include "internal/pellmorsync/engine/local_sync_v2_gate.h"

#include <gtest/gtest.h>

#include "internal/pellmorsync/engine/test_fixture.h"

namespace pellmorsync::detail {
namespace {

class GateTest : public testing::EngineTest {};

TEST_F(GateTest, AnswersTheOverrideTheEnvironmentAndTheHost) {
  struct Case {
    const char* override_value;  // nullptr: unset
    const char* env;
    const char* base_url;
    const char* origin;
    bool want;
  };
  // The "yes" row would be on without its override, so a filled value that is not understood turns
  // the gate off. In the last three rows the origin is empty and the base URL, if set, is judged
  // in its place.
  const Case cases[] = {
      {" TRUE ", nullptr, nullptr, "https://pellmor.example", true},
      {"1", nullptr, nullptr, "", true},
      {"yes", "staging", nullptr, "https://dev.example", false},
      {"0", "staging", nullptr, "https://dev.example", false},
      {nullptr, "Staging", nullptr, "https://dev.example", true},
      {nullptr, " staging ", nullptr, "https://PELLMOR.example:8443", false},
      {nullptr, "staging", nullptr, "https://www.pellmor.example", false},
      {nullptr, "staging", nullptr, "https://ferlins.example", false},
      {nullptr, "staging", nullptr, "https://preview.pellmor.example", false},
      {nullptr, "", nullptr, "https://dev.example", false},
      {nullptr, "production", nullptr, "https://dev.example", false},
      {nullptr, "staging", nullptr, "dev.example", false},  // no scheme: no host
      {nullptr, "staging", "https://pellmor.example", "", false},
      {nullptr, "staging", "::bad", "", true},
      {nullptr, "staging", nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.override_value ? c.override_value : "(unset)") + " / " + (c.env ? c.env : "") +
                 " / " + c.origin);
    // Each variable is set or cleared in every round, since a value left from the row before would
    // change the answer.
    if (c.override_value) {
      SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", c.override_value);
    } else {
      UnsetEnv("PELLMOR_IO_LOCAL_SYNC_V2");
    }
    SetEnv("PELLMOR_IO_ENV", c.env ? c.env : "");
    if (c.base_url) {
      SetEnv("PELLMOR_IO_BASE_URL", c.base_url);
    } else {
      UnsetEnv("PELLMOR_IO_BASE_URL");
    }
    EXPECT_EQ(localSyncV2ClientEnabled(c.origin), c.want);
  }
  // Letter case, the port and a trailing slash do not keep a host from being recognised.
  EXPECT_TRUE(localSyncV2ClientDefaultOffOrigin("https://WWW.Ferlins.example:443/"));
  EXPECT_FALSE(localSyncV2ClientDefaultOffOrigin("https://dev.example"));
  // Text that gives no host is not a default-off origin.
  EXPECT_FALSE(localSyncV2ClientDefaultOffOrigin("%%"));
}

TEST_F(GateTest, ServiceOverride) {
  // A blank value reads like an unset one and gives "", which keeps "not set" apart from "switched
  // off".
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, ""}, {"  ", ""}, {"1", "true"}, {"TRUE", "true"}, {"off", "false"}, {"0", "false"}};
  for (const auto& [value, want] : cases) {
    if (value) {
      SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", value);
    } else {
      UnsetEnv("PELLMOR_IO_LOCAL_SYNC_V2");
    }
    EXPECT_EQ(localSyncV2ServiceOverride(), want) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace pellmorsync::detail
