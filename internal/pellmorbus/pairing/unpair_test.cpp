#include "internal/pellmorbus/pairing/unpair.h"

#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/testing/bus_service_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_request_count.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/program.h"

namespace pellmorbus::testing {
namespace {

class UnpairTest : public ServiceTempDirTest {
 protected:
  void SetUp() override {
    ServiceTempDirTest::SetUp();
    if (HasFatalFailure()) return;
    alice_ = svc_->Pairing().AddAccount("alice");
    auto paths = ResolvePathsForPrincipal(Principal{.Origin = svc_->BaseURL(), .Home = P("home")});
    ASSERT_TRUE(paths);
    paths_ = *paths;
    out_ = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(out_);
    TempDirTest::TearDown();
  }
  DaemonAuth Pair(const std::string& label) {
    FakeDaemon d = svc_->Pairing().AddDaemon(alice_.AccountID, label);
    DaemonAuth a{.DaemonID = d.DaemonID, .Token = d.Token, .BaseURL = svc_->BaseURL(),
                 .AccountID = alice_.AccountID, .OwnerHandle = "alice", .Label = label,
                 .PairedAt = "2026-01-01T00:00:00Z"};
    EXPECT_TRUE(InsertDaemonAuthForOriginIfAbsent(paths_, a).value_or(false));
    return a;
  }
  size_t Revokes() { return CountRequests(*svc_, "/daemon/self-revoke"); }

  FakeAccount alice_;
  Paths paths_;
  std::FILE* out_ = nullptr;
};

// A pairing or sign-in that completes while the person reads the prompt
// stops the unpair before anything is revoked or deleted.
TEST_F(UnpairTest, ChangeWhileConfirmationPendsRevokesAndDeletesNothing) {
  for (bool bumpEpoch : {true, false}) {
    SCOPED_TRACE(bumpEpoch);
    (void)base::RemoveAll(P("home"));
    DaemonAuth first = Pair("first");
    auto snap = busUnpairObserve(paths_);
    ASSERT_TRUE(snap) << snap.error().Message();
    ASSERT_TRUE(snap->auth);
    // Another process re-pairs the home.
    FakeDaemon next = svc_->Pairing().AddDaemon(alice_.AccountID, "next");
    DaemonAuth replacement = first;
    replacement.DaemonID = next.DaemonID;
    replacement.Token = next.Token;
    ASSERT_TRUE(CompareAndSwapDaemonAuthForOrigin(svc_->BaseURL(), paths_, first, replacement).value_or(false));
    if (bumpEpoch) {
      auto lock = acquireAgentEnrollmentLifecycleLock(paths_);
      ASSERT_TRUE(lock);
      ASSERT_TRUE(bumpAgentEnrollmentLifecycleEpoch(paths_));
    }
    size_t revokes = Revokes();
    base::Error err = busUnpairConfirmed(out_, paths_, *snap, {});
    EXPECT_TRUE(base::Is(err, errBusUnpairStateChanged)) << err.Message();
    EXPECT_NE(err.Message().find("pairing state changed while unpair confirmation was pending"), std::string::npos);
    EXPECT_EQ(Revokes(), revokes);
    auto stored = LoadDaemonAuthForOrigin(svc_->BaseURL(), paths_);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, replacement);
    // The lock was released: a fresh snapshot unpairs.
    auto again = busUnpairObserve(paths_);
    ASSERT_TRUE(again);
    EXPECT_FALSE(busUnpairConfirmed(out_, paths_, *again, {}));
    EXPECT_EQ(svc_->Pairing().Daemon(next.DaemonID)->State, FakeDaemonState::kRevoked);
    EXPECT_FALSE(base::Lstat(paths_.Bus + "/daemon-auth.json"));
  }
}

// The scoped clean-up with a clean-up that finishes: restored or removed by
// the backup, unreadable profiles and unfinished clean-ups retained, entries
// without a daemon id only for the last pairing.
TEST_F(UnpairTest, CleanupOfEnrolledProfiles) {
  ASSERT_EQ(::mkdir(P("home").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(P("home/agents").c_str(), 0700), 0);
  auto profile = [&](const std::string& name, const std::string& secret, bool backup) {
    std::string path = P("home/agents/" + name + ".json");
    EXPECT_FALSE(WritePrivateFileAtomic(path, "{\"agent_secret\":\"" + secret + "\"}", 0600));
    if (backup) {
      EXPECT_FALSE(WritePrivateFileAtomic(path + ".enroll-backup", "{}", 0600));
    }
    return path;
  };
  auto entry = [&](const std::string& id, const std::string& daemon, const std::string& path,
                   const std::string& secret) {
    return enrollJournalEntry{.EnrollmentID = id, .DaemonID = daemon, .Handle = id, .ProfilePath = path,
                              .SecretSHA256 = enrollSecretSHA256(secret), .WrittenAt = "2026-01-01T00:00:00Z"};
  };
  std::string unreadable = P("home/agents/dir.json");
  ASSERT_EQ(::mkdir(unreadable.c_str(), 0700), 0);
  enrollJournal journal = {
      {"e-restored", entry("e-restored", "d1", profile("restored", "s1", true), "s1")},
      {"e-removed", entry("e-removed", "d1", profile("removed", "s2", false), "s2")},
      {"e-foreign", entry("e-foreign", "d1", profile("foreign", "changed", false), "s3")},
      {"e-noid", entry("e-noid", "", profile("noid", "s4", false), "s4")},
      {"e-unreadable", entry("e-unreadable", "d1", unreadable, "s5")},
      {"e-unfinished", entry("e-unfinished", "d1", profile("unfinished", "s6", false), "s6")},
      {"e-other", entry("e-other", "d2", profile("other", "s7", false), "s7")},
  };
  std::vector<std::string> cleaned;
  base::ScopedOverride cleanup(cleanupClosedEnrollment,
                               [&](const base::Context&, const Paths&, const closedEnrollment& e) {
                                 cleaned.push_back(e.EnrollmentID);
                                 return e.EnrollmentID != "e-unfinished";
                               });
  int reloads = 0;
  auto reload = [&](const base::Context&, const Paths&) { return ++reloads == 1 ? std::string("no daemon") : ""; };
  struct Case {
    bool last;
    std::string summary;
    std::vector<std::string> left;
  };
  for (const Case& c : {Case{false, "Cleaned up 2 enrollment-installed agent profile(s): 1 removed, 1 restored",
                             {"e-noid", "e-other", "e-unfinished", "e-unreadable"}},
                        Case{true, "Cleaned up 3 enrollment-installed agent profile(s): 2 removed, 1 restored",
                             {"e-other", "e-unfinished", "e-unreadable"}}}) {
    SCOPED_TRACE(c.last);
    ASSERT_FALSE(enrollJournalSave(paths_, journal));
    std::rewind(out_);
    ASSERT_EQ(::ftruncate(::fileno(out_), 0), 0);
    busUnpairCleanupEnrolledProfilesScoped(out_, " d1 ", c.last, paths_, reload);
    std::string text = ReadAllOf(out_);
    EXPECT_NE(text.find(c.summary), std::string::npos) << text;
    EXPECT_EQ(text.find("the daemon did not reload after profile cleanup: no daemon") != std::string::npos, !c.last)
        << text;
    EXPECT_NE(text.find("could not read " + unreadable + " to attribute it"), std::string::npos) << text;
    EXPECT_NE(text.find("could not finish enrollment cleanup for e-unfinished"), std::string::npos) << text;
    EXPECT_NE(text.find("Note: 2 enrollment profile(s) still need cleanup"), std::string::npos) << text;
    auto left = enrollJournalLoad(paths_);
    ASSERT_TRUE(left);
    std::vector<std::string> ids;
    for (const auto& [id, _] : *left) ids.push_back(id);
    EXPECT_EQ(ids, c.left);
  }
  EXPECT_EQ(reloads, 2);
  // The entry of another daemon was never handed to the clean-up.
  EXPECT_EQ(std::count(cleaned.begin(), cleaned.end(), "e-other"), 0);
}

}  // namespace
}  // namespace pellmorbus::testing
