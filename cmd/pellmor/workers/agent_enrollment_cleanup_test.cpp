/*
 * Checks the cleanup of closed enrollments from end to end, against a fake service and real files
 * in a temporary home. The fixtures queue and close an enrollment, lay down a journal entry,
 * profile, backup and team registry, and pass the item to ProcessCleanup. The tests then compare
 * the files byte for byte, the journal, the log events and the acknowledgements the service
 * received. A separate record test covers the acknowledgement encoding and the parsing of error
 * codes. The central rule is that a cleanup which can't prove its case stays pending and keeps its
 * journal entry.
 */
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/testing/bus_service_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::ReadFileOrEmpty;
using ::testing::HasSubstr;

// Used both to pair the daemon and to queue enrollments at the fake, so the two sides agree on who
// owns them.
constexpr const char* kCleanupToken = "dtok_cleanup0123456789";

// Pins the exact acknowledgement bytes and the lenient reading of error bodies. Neither part needs
// the service or the home directory.
TEST(AgentEnrollmentRecordsTest, AckBodiesAndErrorCodes) {
  struct Case {
    AgentEnrollmentAck ack;
    std::string body;
  } cases[] = {
      {{.State = "installed", .CredentialID = "cred_1", .LocalAccountName = "  work "},
       R"({"credential_id":"cred_1","local_account_name":"work","state":"installed"})"},
      {{.State = "installed", .CredentialID = "cred_1", .LocalAccountName = "  "},
       R"({"credential_id":"cred_1","state":"installed"})"},
      {{.State = "failed", .LocalAccountName = "work"},
       R"({"credential_id":"","failure_code":"","failure_message":"","retryable":false,"state":"failed"})"},
      {{.State = "failed", .CredentialID = "c", .FailureCode = "CLEANUP",
        .FailureMessage = std::string(kCleanupAckMessage), .CleanupDone = true},
       R"({"cleanup_done":true,"credential_id":"c","failure_code":"CLEANUP","failure_message":"daemon reconciled a terminal enrollment's local install","retryable":false,"state":"failed"})"},
  };
  // The name "  work " is sent trimmed and a blank one is left out. A failed state drops the name
  // and carries its failure fields even when empty, and cleanup_done appears in the case that sets
  // it.
  for (const auto& c : cases) EXPECT_EQ(AgentEnrollmentAckBody(c.ack), c.body);

  // Comes to 70,021 bytes: 19 before the padding, 70,000 of padding and 2 after it. No code is
  // expected although "code" is the first key, so an oversized body must not be half read.
  std::string longObject = "{\"code\":\"X\",\"pad\":\"" + std::string(70000, 'a') + "\"}";
  // Text after a complete object is tolerated, the outer code wins over a nested one, and a brace
  // inside a string does not end the object. Arrays, numeric codes and an empty body give no code.
  struct Code {
    std::string body, code;
  } codes[] = {
      {R"({"code":"ENROLLMENT_EXPIRED"} trailing junk {)", "ENROLLMENT_EXPIRED"},
      {R"(  {"error":"x","code":"A","nested":{"code":"B"}})", "A"},
      {longObject, ""},
      {R"(["code"])", ""},
      {R"({"code":5})", ""},
      {R"({"code":"}"})", "}"},
      {"", ""},
  };
  for (const auto& c : codes) EXPECT_EQ(DecodeErrorCode(c.body), c.code) << c.body.substr(0, 40);
}

// Supplies a paired daemon, a worker and small helpers that lay down the pieces of an install.
// Tests combine them to describe one state of the disk before calling Pending.
class AgentEnrollmentCleanupTest : public pellmorbus::testing::ServiceProfileHomeTest {
 protected:
  void SetUp() override {
    ServiceProfileHomeTest::SetUp();
    // A fatal assertion inside a called function returns from that function alone, so set-up has
    // to stop here itself.
    if (HasFatalFailure()) return;
    auth_ = AddPairedDaemon(kCleanupToken);
    // The stored auth must equal the auth_ that Pending passes on, or ProcessCleanup would stop at
    // its pairing check.
    StoreDaemonAuth(auth_);
    if (HasFatalFailure()) return;
    worker_ = std::make_unique<AgentEnrollmentWorker>(paths_, "");
  }

  // A closed enrollment at the fake, and its listed clean-up.
  AgentEnrollmentListItem Closed(std::string handle = "alice.helper") {
    // The enrollment has to be closed at the fake as well: the test with an open one shows that
    // its confirmation is answered 200 and not accepted.
    std::string id = svc_->Agents().QueueEnrollment(kCleanupToken, {.Handle = handle});
    svc_->Agents().Close(id, pellmorbus::testing::FakeEnrollmentClose::kExpired);
    // The credential id is the same "cred_1" that Journal records.
    return AgentEnrollmentListItem{.EnrollmentID = id, .State = "expired", .Handle = handle, .CredentialID = "cred_1"};
  }
  // Records the install as the worker would find it. The journal holds a hash of the secret, so a
  // Profile call with the same secret makes the profile attributable and a different one makes it
  // foreign.
  void Journal(const AgentEnrollmentListItem& item, std::string secret, std::string ferlinsHandle = "") {
    pellmorbus::enrollJournalEntry e{.EnrollmentID = item.EnrollmentID,
                                     .DaemonID = "dmn_1",
                                     .Handle = item.Handle,
                                     .ProfilePath = AgentPath(item.Handle),
                                     .AgentID = "ag_enrolled",
                                     .CredentialID = "cred_1",
                                     .BaseURL = svc_->BaseURL(),
                                     .SecretSHA256 = pellmorbus::enrollSecretSHA256(secret),
                                     .FerlinsHandle = ferlinsHandle,
                                     .FerlinsHome = ferlinsHandle.empty() ? "" : team_};
    ASSERT_FALSE(pellmorbus::enrollJournalRecord(paths_, e));
  }
  // The path is fixed to alice.helper, so tests with another handle run without a backup.
  void Backup(std::string_view text) { Put("user/.pellmor-io/agents/alice.helper.json.enroll-backup", text); }
  // Writes the profile with the given secret, which is what the attribution compares with the
  // journaled hash.
  void Profile(const std::string& handle, const std::string& secret) {
    PutAgentFile(handle + ".json", ProfileText(handle, "", secret));
  }
  bool Journaled(const std::string& id) { return pellmorbus::enrollJournalLookup(paths_, id).found; }
  std::vector<json> Logs() { return pellmorbus::testing::ReadJsonLines(home_ + "/logs/pellmord.jsonl"); }
  // Reduces the log to its event names, for tests that care which event occurred and not about its
  // fields.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& l : Logs()) out.push_back(l.value("msg", ""));
    return out;
  }
  // True means the worker wants to try the item again; false means it was confirmed and finished.
  bool Pending(const AgentEnrollmentListItem& item) { return worker_->ProcessCleanup(base::Background(), auth_, item); }

  pellmorbus::DaemonAuth auth_;
  std::unique_ptr<AgentEnrollmentWorker> worker_;
  // Answers each profile reload with an empty string, which the cleanup reads as success. No test
  // here needs a listening daemon socket, and the real function returns when the fixture is
  // destroyed.
  base::ScopedOverride<std::string(const base::Context&, std::string_view, const Paths&)> reload_{
      ReloadAgentProfilesViaSocket, [](const base::Context&, std::string_view, const Paths&) { return std::string(); }};
};

// Without a journal entry the profile can't be tied to the enrollment. It stays as it is, yet the
// service still gets its confirmation, since there is nothing local to undo.
TEST_F(AgentEnrollmentCleanupTest, WithoutAJournalEntryNothingIsTouchedAndTheCleanupIsConfirmed) {
  Profile("alice.helper", "as_theirs");
  std::string before = ReadFileOrEmpty(AgentPath("alice.helper"));
  auto item = Closed();
  EXPECT_FALSE(Pending(item));
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper")), before);
  auto logs = Logs();
  // Exactly two lines, so the run logged no warning between the unattributed note and the final
  // one.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["msg"], "agent_enrollment.cleanup_unattributed");
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_EQ(logs[0]["component"], "agent.enrollment");
  EXPECT_EQ(logs[0]["data"]["journaled"], false);
  EXPECT_EQ(logs[1]["msg"], "agent_enrollment.cleanup_reconciled");
  EXPECT_EQ(logs[1]["data"]["attributed"], false);
  // The confirmation's exact bytes.
  auto acks = svc_->Agents().Acks();
  ASSERT_EQ(acks.size(), 1u);
  // Built with the encoder whose output the record test pins, so this shows which fields the
  // cleanup fills in.
  EXPECT_EQ(acks[0].Body, AgentEnrollmentAckBody({.State = "failed", .CredentialID = "cred_1", .FailureCode = "CLEANUP",
                                                  .FailureMessage = std::string(kCleanupAckMessage),
                                                  .CleanupDone = true}));
}

// Covers both ends of a plain cleanup: back to the bytes from before the enrollment, or no profile
// at all.
TEST_F(AgentEnrollmentCleanupTest, AttributedPlainProfilesGoBackToTheirBackupOrAway) {
  // Installed over a backed-up profile: the backup moves back.
  auto item = Closed();
  Journal(item, "as_enrolled");
  Profile("alice.helper", "as_enrolled");
  Backup(ProfileText("alice.helper", "", "as_before"));
  // The secret "as_enrolled" matches the journaled hash, so the run is attributed, the backup's
  // "as_before" profile comes back and the backup name disappears.
  EXPECT_FALSE(Pending(item));
  EXPECT_THAT(ReadFileOrEmpty(AgentPath("alice.helper")), HasSubstr("as_before"));
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper") + ".enroll-backup"));
  EXPECT_FALSE(Journaled(item.EnrollmentID));

  // An absent profile without backup: nothing is written, the entry goes.
  auto gone = Closed("alice.gone");
  Journal(gone, "as_enrolled");
  // A profile that is already gone is no obstacle: the item finishes in one call.
  EXPECT_FALSE(Pending(gone));
  EXPECT_FALSE(base::Lstat(AgentPath("alice.gone")));
  EXPECT_FALSE(Journaled(gone.EnrollmentID));
}

// A plain profile's backup that is no JSON object stops the clean-up at the
// binding restore; one without a complete identity restores no binding but
// its bytes come back.
TEST_F(AgentEnrollmentCleanupTest, BackupsThatCannotOrNeedNotRestoreABinding) {
  // One item is used for two attempts. The first leaves the journal entry behind, and that is what
  // lets the second succeed once the backup is usable.
  auto item = Closed();
  Journal(item, "as_enrolled");
  Profile("alice.helper", "as_enrolled");
  const std::string installed = ReadFileOrEmpty(AgentPath("alice.helper"));
  Backup("[1]");
  // The backup is read for the binding restore before the profile is touched. "[1]" fails there,
  // so the installed bytes and the journal entry are both still in place.
  EXPECT_TRUE(Pending(item));
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper")), installed);
  EXPECT_TRUE(Journaled(item.EnrollmentID));
  bool seen = false;
  for (const auto& l : Logs()) {
    // Filters for the one event, because the log may hold other lines from the same run.
    if (l.value("msg", "") != "agent_enrollment.binding_restore_failed") continue;
    seen = true;
    EXPECT_EQ(l["level"], "warn");
    EXPECT_EQ(l["component"], "agent.enrollment");
    EXPECT_EQ(l["data"]["error"], "invalid enrollment profile backup");
    EXPECT_EQ(l["data"]["enrollment_id"], item.EnrollmentID);
    EXPECT_EQ(l["data"]["profile_path"], AgentPath("alice.helper"));
  }
  EXPECT_TRUE(seen);

  // A backup naming its agent but no credential: bytes back, no binding.
  const std::string before = ProfileText("alice.helper", R"("agent_id": "ag_before")", "as_before");
  Backup(before);
  // The same item again, now with a readable backup, stands for the retry after a pending result.
  EXPECT_FALSE(Pending(item));
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper")), before);
  // The binding registry file was never created, which shows that no binding was written for this
  // backup.
  EXPECT_FALSE(base::Lstat(home_ + "/sync/bindings.json"));
  EXPECT_FALSE(Journaled(item.EnrollmentID));
}

// A profile equal to its backup would pass the attribution inside the profile transaction.
// ProcessCleanup decides earlier and by the secret alone, so the transaction is not entered and
// both files stay.
TEST_F(AgentEnrollmentCleanupTest, AForeignSecretIsLeftAloneEvenWhenItEqualsItsBackup) {
  auto item = Closed();
  Journal(item, "as_enrolled");
  Profile("alice.helper", "as_someone_else");
  std::string profile = ReadFileOrEmpty(AgentPath("alice.helper"));
  Backup(profile);
  // Foreign content does not hold up the cleanup: it is confirmed, and the journal entry goes
  // while the backup remains.
  EXPECT_FALSE(Pending(item));
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper")), profile);
  EXPECT_TRUE(base::Lstat(AgentPath("alice.helper") + ".enroll-backup"));
  EXPECT_FALSE(Journaled(item.EnrollmentID));
  EXPECT_THAT(Events(), ::testing::Contains("agent_enrollment.cleanup_unattributed"));
}

// The cases run in order in one home directory, so what one leaves behind is there for the next.
// Each must stay pending and log its own event.
TEST_F(AgentEnrollmentCleanupTest, WhateverCannotBeProvenStaysPending) {
  struct Case {
    const char* what;
    std::function<AgentEnrollmentListItem()> lay;
    std::string event;
  } cases[] = {
      {"an unreadable journal",
       [&] {
         auto item = Closed();
         // Overwrites the journal with text that does not parse. The worker must not take this for
         // an empty journal, which would be confirmed as unattributed.
         Put("user/.pellmor-io/bus/enroll-journal.json", "{not json");
         return item;
       },
       "agent_enrollment.cleanup_journal_indeterminate"},
      {"a confirmation answered 200",
       [&] {
         // Clears the broken journal that the previous case left, so that Journal can record a new
         // entry.
         EXPECT_FALSE(base::Remove(home_ + "/bus/enroll-journal.json"));
         // Queued but not closed, so the fake answers the confirmation with 200. The worker
         // rejects that answer and keeps the item pending.
         std::string id = svc_->Agents().QueueEnrollment(kCleanupToken, {.Handle = "alice.open"});
         auto item = AgentEnrollmentListItem{.EnrollmentID = id, .Handle = "alice.open", .CredentialID = "c"};
         Journal(item, "as_x");
         return item;
       },
       "agent_enrollment.cleanup_ack_rejected"},
      {"a path without .json",
       [&] {
         auto item = Closed();
         // There is no agent or credential id, so no binding is looked for. No file exists at the
         // path either, yet the run gets as far as the suffix check, so a missing profile is not
         // taken for a foreign one.
         pellmorbus::enrollJournalEntry e{.EnrollmentID = item.EnrollmentID, .Handle = item.Handle,
                                          .ProfilePath = home_ + "/agents/alice.helper.txt", .SecretSHA256 = "x"};
         EXPECT_FALSE(pellmorbus::enrollJournalRecord(paths_, e));
         return item;
       },
       "agent_enrollment.profile_lock_failed"},
      {"a team bot's path without .json",
       [&] {
         auto item = Closed();
         // The same path with a team handle takes the Ferlins branch, which reports its refusal
         // under the transaction lock event instead.
         pellmorbus::enrollJournalEntry e{.EnrollmentID = item.EnrollmentID, .Handle = item.Handle,
                                          .ProfilePath = home_ + "/agents/alice.helper.txt", .SecretSHA256 = "x",
                                          .FerlinsHandle = item.Handle, .FerlinsHome = team_};
         EXPECT_FALSE(pellmorbus::enrollJournalRecord(paths_, e));
         return item;
       },
       "agent_enrollment.profile_transaction_lock_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)base::Remove(home_ + "/logs/pellmord.jsonl");
    auto item = c.lay();
    EXPECT_TRUE(Pending(item));
    EXPECT_THAT(Events(), ::testing::Contains(c.event));
  }
  // The 200 kept its journal entry.
  EXPECT_EQ(svc_->Agents().Acks().size(), 1u);

  // A replaced pairing: pending, and the next listing is unconditional.
  worker_->SetListETag("\"old\"");
  // Differs from the stored auth in its token alone, which is enough for the pairing to count as
  // replaced.
  pellmorbus::DaemonAuth stale = auth_;
  stale.Token = "dtok_previous";
  EXPECT_TRUE(worker_->ProcessCleanup(base::Background(), stale, Closed()));
  // The tag set above is gone, so the service can't answer the next listing as unchanged.
  EXPECT_EQ(worker_->ListETag(), "");
  EXPECT_THAT(Events(), ::testing::Contains("agent_enrollment.cleanup_pairing_changed"));
}

// Adds a team directory with a bot registry, for enrollments whose journal entry names a Ferlins
// handle.
class FerlinsEnrollmentCleanupTest : public AgentEnrollmentCleanupTest {
 protected:
  // Builds an entry whose profile path follows from the handle as given. Tests change single
  // fields, such as DisplayName, to tell two versions of one bot apart.
  pellmorbus::BotRegistryEntry Bot(std::string name, std::string handle, std::string secretSuffix = "") {
    (void)secretSuffix;
    pellmorbus::BotRegistryEntry e;
    e.Name = std::move(name);
    e.BotAgentID = "ag_bot";
    e.Handle = handle;
    e.CredentialProfile = AgentPath(handle);
    e.AgentInstructions = "";
    return e;
  }
  void Registry(const std::vector<pellmorbus::BotRegistryEntry>& bots) {
    ASSERT_FALSE(base::MkdirAll(team_, 0700));
    // Written with the product's own encoder, so tests can compare the file with a fresh encoding
    // byte for byte.
    Put("team/registry.json", pellmorbus::EncodeFerlinsRegistry(bots));
  }
};

// No backup means the bot did not exist before the enrollment, so its entry is removed and not
// replaced.
TEST_F(FerlinsEnrollmentCleanupTest, ABotWithoutBackupLeavesTheRegistryAndItsProfileGoes) {
  auto item = Closed();
  Journal(item, "as_enrolled", "ALICE.helper");  // the bot's handle in another case
  Profile("alice.helper", "as_enrolled");
  Profile("alice.zeta", "as_zeta");
  auto zeta = Bot("zeta", "alice.zeta");
  // The blanks around the handle, together with the journal's upper case, show that entries are
  // matched after trimming and lowering. zeta must survive the rewrite.
  Registry({Bot("helper", " alice.helper "), zeta});
  EXPECT_FALSE(Pending(item));
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper")));
  EXPECT_EQ(ReadFileOrEmpty(team_ + "/registry.json"), pellmorbus::EncodeFerlinsRegistry({zeta}));
  EXPECT_FALSE(Journaled(item.EnrollmentID));
}

// With a backup and a journaled previous entry, registry and profile both return to their state
// before the enrollment.
TEST_F(FerlinsEnrollmentCleanupTest, ABotWithBackupGetsItsPreviousEntryAndBytesBack) {
  auto item = Closed();
  auto previous = Bot("helper", "alice.helper");
  previous.DisplayName = "Before";
  // Filled in by hand because Journal has no argument for the previous registry entry. Without an
  // agent id there is also no binding to retire.
  pellmorbus::enrollJournalEntry e{.EnrollmentID = item.EnrollmentID, .DaemonID = "dmn_1", .Handle = item.Handle,
                                   .ProfilePath = AgentPath("alice.helper"),
                                   .SecretSHA256 = pellmorbus::enrollSecretSHA256("as_enrolled"),
                                   .FerlinsHandle = "alice.helper", .FerlinsHome = team_};
  std::string encoded = pellmorbus::EncodeFerlinsRegistry({previous});
  auto doc = json::parse(encoded);
  // The journal holds the bare entry and not a whole registry, so the first element is taken out
  // of the encoded document.
  e.PrevFerlinsRegistry = doc["bots"][0].dump();
  ASSERT_FALSE(pellmorbus::enrollJournalRecord(paths_, e));
  Profile("alice.helper", "as_enrolled");
  std::string before = ProfileText("alice.helper", "", "as_before");
  Backup(before);
  auto installed = Bot("helper", "alice.helper");
  installed.DisplayName = "Installed";
  // The bot is listed before "alpha" on purpose: the order checked below can then come from the
  // sort and not from the input.
  Registry({installed, Bot("alpha", "alice.alpha")});
  Profile("alice.alpha", "as_alpha");

  EXPECT_FALSE(Pending(item));
  EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper")), before);
  EXPECT_FALSE(base::Lstat(AgentPath("alice.helper") + ".enroll-backup"));
  std::string registry = ReadFileOrEmpty(team_ + "/registry.json");
  auto entries = pellmorbus::DecodeFerlinsRegistryEntries(registry);
  ASSERT_TRUE(entries);
  // Still two entries, so the previous one replaced the installed one and was not added beside it.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Name, "alpha");  // sorted by name
  EXPECT_EQ((*entries)[1].DisplayName, "Before");
  // Decoding and encoding again gives the same bytes, so the file is in the encoder's own form.
  EXPECT_EQ(registry, pellmorbus::EncodeFerlinsRegistry(*entries));
  EXPECT_TRUE(registry.ends_with("}\n"));
}

// The registry is rewritten before the profile cleanup runs. When that cleanup fails on the
// unusable backup, the old registry bytes must come back.
TEST_F(FerlinsEnrollmentCleanupTest, AnInvalidBackupPutsTheRegistryBackAndStaysPending) {
  auto item = Closed();
  Journal(item, "as_enrolled", "alice.helper");
  Profile("alice.helper", "as_enrolled");
  Backup("[1]");
  Registry({Bot("helper", "alice.helper")});
  // Remove set is off (a backup exists) and no previous entry: unchanged, so
  // add one to see the rewrite undone.
  pellmorbus::enrollJournalEntry e = pellmorbus::enrollJournalLookup(paths_, item.EnrollmentID).entry;
  // A previous entry makes the registry step replace the bot's entry, so there is a real change to
  // roll back.
  e.PrevFerlinsRegistry = R"({"name":"helper","handle":"alice.helper","credential_profile":")" +
                          AgentPath("alice.helper") + R"(","agent_instructions":"old"})";
  ASSERT_FALSE(pellmorbus::enrollJournalRecord(paths_, e));
  // Taken before the run: the rollback has to restore exactly these bytes, not just an equivalent
  // registry.
  std::string registry = ReadFileOrEmpty(team_ + "/registry.json");
  EXPECT_TRUE(Pending(item));
  EXPECT_EQ(ReadFileOrEmpty(team_ + "/registry.json"), registry);
  auto logs = Logs();
  bool seen = false;
  for (const auto& l : logs) {
    if (l["msg"] == "agent_enrollment.registry_cleanup_failed") {
      seen = true;
      // The error from the cleanup step itself is logged with no rollback note added, so putting
      // the registry back succeeded.
      EXPECT_EQ(l["data"]["error"], "invalid enrollment profile backup");
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(Journaled(item.EnrollmentID));
}

// The backup is looked at once before the locks and again under them; a
// backup that appears or vanishes in between leaves everything as it was.
TEST_F(FerlinsEnrollmentCleanupTest, ABackupThatChangesBeforeTheLocksKeepsTheCleanupPending) {
  // Both directions matter. A backup that appears would make the planned removal of the entry
  // wrong; one that vanishes would leave nothing to restore from.
  for (bool appears : {true, false}) {
    SCOPED_TRACE(appears ? "appears" : "vanishes");
    auto item = Closed();
    Journal(item, "as_enrolled", "alice.helper");
    Profile("alice.helper", "as_enrolled");
    const std::string backupPath = AgentPath("alice.helper") + ".enroll-backup";
    // Sets the opposite of what the race will produce, so the first look and the one under the
    // locks disagree.
    if (appears) {
      (void)base::Remove(backupPath);
    } else {
      Backup(ProfileText("alice.helper", "", "as_before"));
    }
    Registry({Bot("helper", "alice.helper")});
    const std::string registry = ReadFileOrEmpty(team_ + "/registry.json");
    const std::string profile = ReadFileOrEmpty(AgentPath("alice.helper"));
    // Runs at the point between the first look at the backup and the taking of the locks, which
    // makes the race happen in the same place in each run.
    base::ScopedOverride race(AgentEnrollmentInstallPoint, [&](std::string_view where, const std::string& path) {
      if (where == "cleanup_backup_seen") {
        EXPECT_EQ(path, AgentPath("alice.helper"));
        if (appears) {
          Backup(ProfileText("alice.helper", "", "as_racer"));
        } else {
          EXPECT_FALSE(base::Remove(backupPath));
        }
      }
      return base::Error();
    });
    (void)base::Remove(home_ + "/logs/pellmord.jsonl");
    EXPECT_TRUE(Pending(item));
    // The mismatch is found before the first registry write, so neither the registry nor the
    // profile has changed.
    EXPECT_EQ(ReadFileOrEmpty(team_ + "/registry.json"), registry);
    EXPECT_EQ(ReadFileOrEmpty(AgentPath("alice.helper")), profile);
    // The backup is left as the race made it: present when it appeared, absent when it vanished.
    EXPECT_EQ(base::Lstat(backupPath).has_value(), appears);
    // The entry stays, so a later attempt can start from the backup state it then finds.
    EXPECT_TRUE(Journaled(item.EnrollmentID));
    bool seen = false;
    for (const auto& l : Logs()) {
      if (l.value("msg", "") != "agent_enrollment.registry_cleanup_failed") continue;
      seen = true;
      EXPECT_EQ(l["data"]["error"], "enrollment backup state changed before registry cleanup");
      EXPECT_EQ(l["data"]["enrollment_id"], item.EnrollmentID);
    }
    EXPECT_TRUE(seen);
  }
}

}  // namespace
}  // namespace pellmor::cmd
