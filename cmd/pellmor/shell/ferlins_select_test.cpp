/*
 * Exercises choosing a registry bot by name, handle or handle suffix, and resolving a profile from
 * an explicit name or a bot. The selector cases share one registry that is changed halfway, so the
 * later checks depend on the erase and insert before them. The profile case takes its paths from a
 * temporary-directory fixture.
 */
#include "cmd/pellmor/shell/ferlins_select.h"

#include <gtest/gtest.h>

#include "cmd/pellmor/shell/socket_auth.h"
#include "internal/base/context.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

// Fills in the names alone; the other fields keep their defaults.
pellmorbus::BotRegistryEntry entry(std::string name, std::string handle, std::vector<std::string> aliases = {}) {
  pellmorbus::BotRegistryEntry e;
  e.Name = std::move(name);
  e.Handle = std::move(handle);
  e.HandleAliases = std::move(aliases);
  return e;
}

TEST(FerlinsSelectTest, SelectsOneEntry) {
  pellmorbus::BotsByName registry = {
      {"helper", entry("helper", "alice.helper")},
      {"writer", entry("writer", "alice.writer", {"bob.scribe"})},
      {"scribe", entry("scribe", "carol.scribe")},
  };
  auto byName = SelectFerlinsEntryBySelector(registry, " helper ");
  ASSERT_TRUE(byName && byName->Found);
  EXPECT_EQ(byName->Entry.Handle, "alice.helper");
  // Matching ignores case: the stored handle is lower case.
  auto byHandle = SelectFerlinsEntryBySelector(registry, "ALICE.WRITER");
  ASSERT_TRUE(byHandle && byHandle->Found);
  EXPECT_EQ(byHandle->Entry.Name, "writer");
  // "scribe" is a slug of one entry: no fall-back to the handle suffix.
  auto slug = SelectFerlinsEntryBySelector(registry, "scribe");
  ASSERT_TRUE(slug && slug->Found);
  EXPECT_EQ(slug->Entry.Name, "scribe");

  // With the direct match gone, the suffix pass runs and finds two bots.
  registry.erase("scribe");
  registry.emplace("other", entry("other", "carol.scribe"));
  auto ambiguous = SelectFerlinsEntryBySelector(registry, "scribe");  // alias of writer and handle of other
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Message(), "Ferlins bot name \"scribe\" is ambiguous; use the full handle");
  // The dot rules out the suffix pass, and finding nothing is a result, not an error.
  auto none = SelectFerlinsEntryBySelector(registry, "nobody.here");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);
}

class ResolveProfileTest : public pellmorbus::testing::TempDirTest {};

TEST_F(ResolveProfileTest, BotsComeFromTheAgentTeamRegistry) {
  Paths paths;
  paths.Home = P("user/.pellmor-io");
  // A given profile comes back unchanged when no bot is named.
  EXPECT_EQ(*ResolveCLIProfile(base::Background(), "alice.agent", "", "", paths), "alice.agent");
  auto missing = ResolveCLIProfile(base::Background(), "", "helper", P("ferlins"), paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "bot \"helper\" is not loaded");
}

}  // namespace
}  // namespace pellmor::cmd
