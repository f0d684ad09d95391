/*
 * Checks the write credential snapshot against real files in a temporary home. Configure writes a
 * configuration and, if asked, a key; the tests then call ReadWriteCredentialState and compare the
 * whole struct, so a field that changes unexpectedly fails too. The cases cover a home without
 * configuration, the combinations of scope and key, and configurations that cannot be read.
 */
#include "internal/pellmorsync/live/write_consent.h"

#include <optional>

#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/test_fixture.h"

namespace pellmorsync {
namespace {

class WriteConsentTest : public testing::EngineTest {
 protected:
  // Leaves an existing credentials file alone when key is nullopt, so a caller that needs none
  // must remove it first. Both background switches are on, which lets the tests tell values that
  // were read from the defaults of false.
  void Configure(std::string scope, bool push, std::optional<std::string> key) {
    Config cfg{.Version = 1,
               .BaseURL = "https://docs.example",
               .Root = P("root"),
               .Scope = std::move(scope),
               .ConfigGeneration = 1,
               .BackgroundSync = true,
               .LiveSyncEnabled = true,
               .PushEnabled = push};
    ASSERT_FALSE(detail::writeConfig(Paths(), cfg));
    if (key) {
      ASSERT_FALSE(detail::writeCredentials(Paths(), Credentials{.Version = 1, .APIKey = *key}));
    }
  }
};

TEST_F(WriteConsentTest, AnUnconfiguredHomeHoldsNothing) {
  auto state = ReadWriteCredentialState(HomeDir());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, WriteCredentialState{});
}

TEST_F(WriteConsentTest, TheCredentialCountsOnlyForAWriteScopeAndAKey) {
  // Each row changes what decides the two flags: a read scope with a good key, a blank key, a
  // narrowed write scope, the broad scope, a missing file, and a scope in the wrong letter case.
  // The broad row has push off, which shows that holding a credential does not depend on the push
  // switch.
  struct Case {
    std::string scope;
    bool push;
    std::optional<std::string> key;  // nullopt: no credentials file
    bool has, broad;
  } cases[] = {
      {"library-sync:read:team-wiki", true, "pmlsk2.ag_a.k.s", false, false},
      {"library-sync:write:my-files", true, "   ", false, false},
      {"library-sync:write:my-files", true, "pmlsk2.ag_a.k.s", true, false},
      {"library-sync:write", false, "pmlsk2.ag_a.k.s", true, true},
      {"library-sync:write", true, std::nullopt, false, false},
      {"Library-Sync:Write", true, "pmlsk2.ag_a.k.s", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + " key=" + c.key.value_or("<none>"));
    (void)base::Unlink(P(SyncRel("credentials.json")));
    // The rows share one home, so the key of the row before has to be gone by now; otherwise the
    // nullopt row would find the key of the "library-sync:write" row above it and report a
    // credential.
    Configure(c.scope, c.push, c.key);
    auto state = ReadWriteCredentialState(HomeDir());
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(*state, (WriteCredentialState{.Configured = true,
                                            .HasWriteCredential = c.has,
                                            .BroadWriteScope = c.broad,
                                            .PushEnabled = c.push,
                                            .BackgroundSync = true,
                                            .LiveSyncEnabled = true,
                                            .Root = P("root"),
                                            .BaseURL = "https://docs.example"}));
  }
}

TEST_F(WriteConsentTest, AConfigurationThatCannotBeReadIsAnError) {
  MkdirAll(SyncRel());
  // The other tests write version 1; a higher version must be refused with its own message, not
  // read as far as it is understood.
  Put(SyncRel("config.json"), R"({"version": 2, "base_url": "https://docs.example"})");
  auto newer = ReadWriteCredentialState(HomeDir());
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Message(), "sync config was written by a newer pellmor binary");

  // Text that is no JSON must also be an error and not pass for an unconfigured home; the message
  // is left open.
  Put(SyncRel("config.json"), "{not json");
  EXPECT_FALSE(ReadWriteCredentialState(HomeDir()));
}

}  // namespace
}  // namespace pellmorsync
