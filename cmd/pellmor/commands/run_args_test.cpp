#include <gtest/gtest.h>

#include "cmd/pellmor/commands/run.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

class RunArgsTest : public pellmorbus::testing::TempDirTest {};

TEST_F(RunArgsTest, ParsesTargetsAndRefusesBadLines) {
  UnsetEnv("PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT");
  UnsetEnv("PELLMOR_IO_RUNTIME_REQUEST_MODEL");
  constexpr std::string_view kRequiresRuntime =
      "pellmor run requires --runtime, an agent profile like `pellmor run orvo.reviewer`, or a Ferlins bot name "
      "like `pellmor run reviewer`";
  struct Case {
    Args args;
    std::string bot, runtime, profile, model;
    Args rest;
    std::string err;
    bool detach = false;
  };
  const std::vector<Case> cases = {
      {{}, "default"},
      {{"--detach"}, "default", "", "", "", {}, "", true},
      {{"reviewer", "--detach"}, "reviewer", "", "", "", {}, "", true},
      {{"--", "reviewer"}, "reviewer"},
      {{"@acme.alpha"}, "acme.alpha"},
      {{"reviewer", "second"}, "", "", "", "", {}, std::string(kRequiresRuntime)},
      {{"--profile", "acme.alpha"}, "", "", "", "", {}, std::string(kRequiresRuntime)},
      {{"--unknown"}, "", "", "", "", {}, std::string(kRequiresRuntime)},
      {{"Reviewer"}, "", "", "", "", {}, "invalid Ferlins bot name"},
      {{"--runtime", "claude", "--profile=@acme.alpha", "--verbose", "--", "--extra", "word"},
       "", "claude", "acme.alpha", "", {"--verbose", "--extra", "word"}},
      {{"---runtime=codex", "--profile", "acme.alpha", "--model", " gpt-5 "}, "", "codex", "acme.alpha", "gpt-5"},
      {{"--model="}, "", "", "", "", {}, "flag needs an argument: --model"},
      {{"reviewer", "--model"}, "", "", "", "", {}, "flag needs an argument: --model"},
      {{"reviewer", "--model", "   "}, "", "", "", "", {}, "invalid model"},
      {{"reviewer", "--model", "a\nb"}, "", "", "", "", {}, "invalid --model value"},
      {{"--detach=true"}, "", "", "", "", {}, "--detach does not accept a value; use bare --detach"},
      {{"reviewer", "--role", "task"}, "", "", "", "", {}, "pellmor run <bot> only starts the main Ferlins session"},
      {{"reviewer", "--role", "side"}, "", "", "", "", {}, "invalid runtime role"},
      {{"--runtime", "claude", "--profile", "Not Valid"}, "", "", "", "", {}, "invalid profile"},
      {{"reviewer", "--setup-attempt-id", "fla_short"}, "", "", "", "", {}, "invalid setup attempt id"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    auto got = ParseRuntimeRunArgs(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << line;
      EXPECT_EQ(got.error().Message(), c.err) << line;
      continue;
    }
    ASSERT_TRUE(got) << line << ": " << got.error().Message();
    EXPECT_EQ(got->Bot, c.bot) << line;
    EXPECT_EQ(got->Runtime, c.runtime) << line;
    EXPECT_EQ(got->Profile, c.profile) << line;
    EXPECT_EQ(got->Model, c.model) << line;
    EXPECT_EQ(got->Args, c.rest) << line;
    EXPECT_EQ(got->Detach, c.detach) << line;
    EXPECT_EQ(got->Role, "main") << line;
  }
}

TEST_F(RunArgsTest, RequestedModelComesFromTheEnvironmentUnlessFlagged) {
  SetEnv("PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT", "1");
  UnsetEnv("PELLMOR_IO_RUNTIME_REQUEST_MODEL");
  auto empty = ParseRuntimeRunArgs({"acme.alpha"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ModelExplicit);
  EXPECT_EQ(empty->Model, "");
  SetEnv("PELLMOR_IO_RUNTIME_REQUEST_MODEL", " env-model ");
  auto fromEnv = ParseRuntimeRunArgs({"acme.alpha"});
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->Model, "env-model");
  auto flagged = ParseRuntimeRunArgs({"acme.alpha", "--model", "flag-model"});
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->Model, "flag-model");
}

TEST(RunShortcutTest, DefaultGuideIsOneEnabledEntry) {
  auto entry = [](std::string name, std::string handle, bool enabled) {
    pellmorbus::BotRegistryEntry e;
    e.Name = std::move(name);
    e.Handle = std::move(handle);
    e.ManagedSession.Enabled = enabled;
    return e;
  };
  pellmorbus::BotsByName registry = {{"wenzo", entry("wenzo", "acme.wenzo", true)},
                                     {"helper", entry("helper", "acme.default", false)}};
  auto one = SelectManagedDefaultFerlinsRunShortcut(registry);
  ASSERT_TRUE(one && one->Found);
  EXPECT_EQ(one->Entry.Handle, "acme.wenzo");
  registry["default"] = entry("default", "acme.guide", true);
  auto two = SelectManagedDefaultFerlinsRunShortcut(registry);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "Ferlins default bot is ambiguous; use the full handle");
  auto none = SelectManagedDefaultFerlinsRunShortcut({{"helper", entry("helper", "acme.helper", true)}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);
}

}  // namespace
}  // namespace pellmor::cmd
