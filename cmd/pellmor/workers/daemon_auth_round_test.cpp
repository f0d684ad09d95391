/*
 * Takes one DaemonAuthRound through successive rounds over a real pairing file, which the tests
 * change between rounds by inserting, swapping and deleting a pairing or by writing raw text. The
 * round object keeps its memory from one Load to the next, so each verdict depends on the calls
 * before it and their order matters. Warnings are collected as text, so a test can count them.
 */
#include "cmd/pellmor/workers/daemon_auth_round.h"

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

using Found = DaemonAuthRound::Found;

class DaemonAuthRoundTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void SetUp() override {
    AccountHomeTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be checked for
    // here.
    if (HasFatalFailure()) return;
    // Load looks the pairing up by this origin, so it must be the one the tests store under.
    paths_.Principal.Origin = kOrigin;
  }
  pellmorbus::DaemonAuth Auth(const std::string& token) const {
    return pellmorbus::DaemonAuth{.DaemonID = "dmn_1", .Token = token, .BaseURL = kOrigin, .Label = "t"};
  }
  Found Load() {
    return round_.Load(paths_, [this](std::string_view event, std::string_view key, const std::string& value) {
      warnings_.push_back(std::string(event) + " " + std::string(key) + "=" + value);
    });
  }
  std::string AuthFile() const { return base::filepath::Join(paths_.Bus, pellmorbus::kDaemonAuthFileName); }
  // Put takes a path below the fixture's root, so the root that P("") gives is cut off.
  void WriteAuthFile(std::string_view data) { Put(AuthFile().substr(P("").size()), data); }

  static constexpr const char* kOrigin = "https://pellmor.example";
  DaemonAuthRound round_;
  std::vector<std::string> warnings_;
};

TEST_F(DaemonAuthRoundTest, ARefusedTokenIsSkippedUntilTheHomeHoldsAnother) {
  EXPECT_EQ(Load(), Found::kNone);
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(paths_, Auth("dtok_first0123456789")));
  ASSERT_EQ(Load(), Found::kUsable);
  EXPECT_EQ(round_.Auth().Token, "dtok_first0123456789");
  EXPECT_EQ(round_.Auth().DaemonID, "dmn_1");

  // The first refusal is the one to warn about; the rounds after it skip
  // the token without asking the service again.
  EXPECT_TRUE(round_.Revoke());
  EXPECT_FALSE(round_.Revoke());
  EXPECT_EQ(Load(), Found::kRevoked);
  EXPECT_EQ(Load(), Found::kRevoked);

  // Paired again: usable, and a refusal of the new token warns again.
  auto swapped = pellmorbus::CompareAndSwapDaemonAuthForOrigin(kOrigin, paths_, Auth("dtok_first0123456789"),
                                                               Auth("dtok_second012345678"));
  ASSERT_TRUE(swapped && *swapped);
  // The new token differs from the refused one, so Load clears both the token and the warned flag;
  // that is why the next Revoke returns true again.
  ASSERT_EQ(Load(), Found::kUsable);
  EXPECT_EQ(round_.Auth().Token, "dtok_second012345678");
  EXPECT_TRUE(round_.Revoke());
  EXPECT_EQ(Load(), Found::kRevoked);

  // Unpaired, then paired with the refused token once more: unpairing
  // forgot the refusal.
  auto deleted = pellmorbus::DeleteDaemonAuthForOriginIfCurrent(kOrigin, paths_, Auth("dtok_second012345678"));
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(Load(), Found::kNone);
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(paths_, Auth("dtok_second012345678")));
  EXPECT_EQ(Load(), Found::kUsable);
  // A refusal never goes through the warn callback; Revoke's return value leaves that warning to
  // the caller.
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(DaemonAuthRoundTest, AnUnreadablePairingIsWarnedAboutOncePerRunOfFailingRounds) {
  WriteAuthFile("{not json");
  EXPECT_EQ(Load(), Found::kProblem);
  EXPECT_EQ(Load(), Found::kProblem);
  ASSERT_EQ(warnings_.size(), 1u);
  // Only the start is compared, as the rest is the loader's own error text.
  EXPECT_TRUE(warnings_[0].starts_with("daemon_auth_unreadable error=")) << warnings_[0];

  // A readable round ends the run; the next failure warns again.
  ASSERT_FALSE(base::Remove(AuthFile()));
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(paths_, Auth("dtok_first0123456789")));
  EXPECT_EQ(Load(), Found::kUsable);
  WriteAuthFile("{not json");
  EXPECT_EQ(Load(), Found::kProblem);
  // Three rounds failed, but in two runs: one warning for the first two rounds and one for the
  // last.
  EXPECT_EQ(warnings_.size(), 2u);
}

}  // namespace
}  // namespace pellmor::cmd
