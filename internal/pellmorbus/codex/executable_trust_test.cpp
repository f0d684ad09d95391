// The managed Codex executable of a Codex home in both installation
// layouts, the homes and links that are refused, and the fence on a pinned
// executable whose bytes changed.
#include "internal/pellmorbus/codex/executable_trust.h"

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/delivery_test_fixture.h"
#include "internal/testing/codex_fixture.h"

namespace pellmorbus::testing {
namespace {

class ManagedCodexTest : public CodexHomeTest {};

TEST_F(ManagedCodexTest, BothLayoutsResolveInsideTheHome) {
  for (FakeCodexLayout layout : {FakeCodexLayout::kStandalone, FakeCodexLayout::kAppServerDaemon}) {
    const std::string home = P(layout == FakeCodexLayout::kStandalone ? "cx-standalone" : "cx-daemon");
    // A base::Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(base::MkdirAll(home, 0700));
    auto installed = InstallFakeCodex(home, "1.0.0", layout);
    ASSERT_TRUE(installed) << installed.error().Message();
    // The trailing slash must not survive into the result, which is compared with the resolved
    // home below.
    auto got = resolveManagedCodexExecutableAtHome(home + "/");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->home, *base::Realpath(home));
    EXPECT_EQ(got->executable, *base::Realpath(*installed));
  }
  // The home in use; with both layouts installed the standalone one is the
  // home's.
  auto daemon = InstallFakeCodex(codexHome_, "2.0.0", FakeCodexLayout::kAppServerDaemon);
  ASSERT_TRUE(daemon);
  auto got = ResolveManagedCodexInstallation();
  ASSERT_TRUE(got) << got.error().Message();
  // Only the daemon layout has been installed in this home so far, so the search has to pass over
  // the absent standalone path to reach it.
  EXPECT_EQ(got->executable, *base::Realpath(*daemon));
  auto standalone = InstallFakeCodex(codexHome_, "3.0.0", FakeCodexLayout::kStandalone);
  ASSERT_TRUE(standalone);
  got = ResolveManagedCodexInstallation();
  ASSERT_TRUE(got) << got.error().Message();
  // The daemon installation is still in place; the standalone path is found first and the search
  // stops there.
  EXPECT_EQ(got->executable, *base::Realpath(*standalone));
}

TEST_F(ManagedCodexTest, HomesAndInstallationsThatAreRefused) {
  // An installation whose `current` leaves the home.
  const std::string leaving = P("cx-leaving");
  ASSERT_FALSE(base::MkdirAll(leaving + "/packages/standalone", 0700));
  ASSERT_FALSE(base::MkdirAll(P("elsewhere"), 0700));
  ASSERT_TRUE(InstallFakeCodex(P("elsewhere"), "1.0.0"));
  // The target is an installation in another directory, so the candidate is found through the
  // link, but its resolved path falls outside the home.
  ASSERT_FALSE(base::Symlink(P("elsewhere/packages/standalone/1.0.0"), leaving + "/packages/standalone/current"));
  const std::string empty = P("cx-empty");
  ASSERT_FALSE(base::MkdirAll(empty, 0700));
  // This directory exists, so its refusal below cannot come from a failure to resolve it.
  ASSERT_FALSE(base::MkdirAll(P("as_secretvalue1/cx"), 0700));

  struct Case {
    std::string home;
    std::string error;
  };
  // The cases leave the function at different points. A relative or secret-looking home fails the
  // checks on its text, and a missing one fails in Realpath. The empty home runs through both
  // layouts without a hit, while the leaving one is refused at its first hit, with the same
  // message.
  for (const Case& c : std::vector<Case>{{"", "invalid CODEX_HOME"},
                                         {"relative/cx", "invalid CODEX_HOME"},
                                         {P("as_secretvalue1/cx"), "invalid CODEX_HOME"},
                                         {P("missing"), "invalid CODEX_HOME"},
                                         {empty, "managed Codex binary unavailable"},
                                         {leaving, "managed Codex binary unavailable"}}) {
    auto got = resolveManagedCodexExecutableAtHome(c.home);
    ASSERT_FALSE(got) << c.home;
    EXPECT_EQ(got.error().Message(), c.error) << c.home;
  }
}

class BoundExecutableTest : public CodexDeliveryTest {};

// Checks a pinned executable before and after its bytes change under an unchanged path. The
// validators must go from no error to their "changed" messages, and the fence must go from no
// result to a final error that is also written to the stored binding.
TEST_F(BoundExecutableTest, NewBytesBehindThePinnedPathFenceTheBinding) {
  StartWith({{.handle = "acme.alpha", .bot_name = "alpha"}});
  CodexListenBinding b = BindingOf(agents_[0]);
  PinToFakeCodex(b, "cx");
  PutBinding(b);
  const std::string executable = b.CodexPath;
  const base::Context ctx = base::Background();
  EXPECT_FALSE(delivery_->validateBoundCodexExecutable(b));
  EXPECT_FALSE(delivery_->fenceChangedBoundCodexExecutable(ctx, b));
  // The helper lookup now returns the fake Codex file too, so the single replacement below changes
  // both pinned executables at once.
  delivery_->trustHooks().pellmorExecutablePath = [&] { return base::Result<std::string>(executable); };
  EXPECT_FALSE(delivery_->validateBoundPellmorExecutable(b));

  // The same path, other bytes.
  auto bytes = base::ReadFile(executable);
  ASSERT_TRUE(bytes);
  const std::string replacement = executable + ".new";
  // Put gets a path relative to dir_, so the directory and its slash are cut off: with dir_ "/t",
  // "/t/cx/codex.new" loses 3 characters and becomes "cx/codex.new".
  Put(replacement.substr(dir_.size() + 1), *bytes + "\nrebuilt\n", 0755);
  // The rename puts a different file behind the old name, so the path comparisons still hold and
  // the generation is what gives the change away.
  ASSERT_FALSE(base::Rename(replacement, executable));

  // The binding in b still carries the generation from before the rename, which no longer matches
  // the hash of the new bytes.
  EXPECT_EQ(delivery_->validateBoundCodexExecutable(b).Message(), "bound Codex binary changed");
  EXPECT_EQ(delivery_->validateBoundPellmorExecutable(b).Message(), "bound Pellmor helper changed");
  auto fenced = delivery_->fenceChangedBoundCodexExecutable(ctx, b);
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->Code, "RESTART_REQUIRED");
  EXPECT_EQ(fenced->Message, "Codex executable changed; resume this thread and run $listen again");
  // Trying again cannot help, because the pinned generation stays different from the file's until
  // the thread is armed anew.
  EXPECT_FALSE(fenced->Retryable);
  // The record is read back from the store to show that the fence reached it as well; its code and
  // message differ from those handed to the caller.
  auto stored = Stored("acme.alpha");
  EXPECT_EQ(stored->State, "restart_required");
  EXPECT_EQ(stored->LastErrorCode, "CODEX_CHANGED");
  EXPECT_EQ(stored->LastErrorMessage, "the pinned Codex executable changed; resume this thread and re-arm $listen");
  EXPECT_FALSE(delivery_->ConflictBlocked("acme.alpha"));
}

}  // namespace
}  // namespace pellmorbus::testing
