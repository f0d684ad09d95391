/*
 * Runs pairing completions, revocations and sign-ins against a fake service and compares what is
 * left on both sides: the home's files and lifecycle epoch, and the state the service holds for
 * the daemon. A credential is first issued by the fake through start, approve and redeem; then the
 * home is observed, sometimes changed behind the completion's back, and the completion runs on the
 * earlier observation. That order matters, because a change made before the observation would look
 * like ordinary starting state. The sign-in tests reuse the same fixture with homes chosen through
 * the account registry.
 */
#include "internal/pellmorbus/pairing/completion.h"

#include <cctype>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/http.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/base_seams.h"
#include "internal/base/unix_address.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/revocation.h"
#include "internal/pellmorbus/pairing/sign_in.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/testing/program.h"
#include "internal/testing/bus_service_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_request_count.h"
#include "internal/testing/fake_service_pairing.h"

namespace pellmorbus::testing {
namespace {

using json = nlohmann::json;

// Collects what a completion writes.
class Output {
 public:
  Output() : file_(std::tmpfile()) {}
  ~Output() { std::fclose(file_); }
  std::FILE* get() { return file_; }
  std::string Text() { return ReadAllOf(file_); }

 private:
  std::FILE* file_;
};

// Gives a test the fake service with one account, alice, and a home with no account selected.
// Other homes are made with HomeFor, so that pairings and epochs do not mix.
class CompletionTest : public ServiceTempDirTest {
 protected:
  void SetUp() override {
    ServiceTempDirTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    // These two variables change what a completion prints. One inherited from the shell running
    // the tests would break the exact comparison of the output.
    UnsetEnv("PELLMOR_IO_PAIR_AGENT_MODE");
    UnsetEnv("PELLMOR_IO_PAIR_NO_WELCOME");
    alice_ = svc_->Pairing().AddAccount("alice");
    paths_ = HomeFor("home", "");
  }

  // The home lies at rel below the test's temporary directory, with the fake as origin. An empty
  // account means that none is selected, so no account check can refuse the pairing.
  Paths HomeFor(const std::string& rel, const std::string& account) {
    Principal p{.Name = "", .Origin = svc_->BaseURL(), .Account = account, .Home = P(rel)};
    auto paths = ResolvePathsForPrincipal(p);
    EXPECT_TRUE(paths) << paths.error().Message();
    return *paths;
  }

  // A credential the fake issued for a started, approved and redeemed code.
  busPairRedeemResponse Redeemed(const std::string& accountID) {
    // Sends one JSON request to the fake and parses the answer. The status is not looked at, so a
    // refusal shows up when an expected key is missing from the answer.
    auto post = [&](const std::string& path, const json& body) {
      base::HTTPRequest req{.Method = "POST", .URL = svc_->BaseURL() + path, .Body = body.dump()};
      auto r = base::HTTPDo(base::Background(), req);
      EXPECT_TRUE(r);
      return json::parse(r->Body);
    };
    // The start answer holds two codes: the user code goes to the approval, as a person would
    // enter it, and the device code to the redeem. Going through all the steps gives a token the
    // fake knows, so a later revocation or replacement with it changes a state that StateOf can
    // read.
    json start = post("/daemon/pair/start", {{"label", "laptop"}});
    EXPECT_FALSE(svc_->Pairing().Approve(start["user_code"].get<std::string>(), accountID));
    json r = post("/daemon/pair/redeem", {{"device_code", start["device_code"]}});
    return busPairRedeemResponse{.DaemonToken = r["daemon_token"], .DaemonID = r["daemon_id"],
                                 .OwnerHandle = r["owner_handle"], .Label = r["label"],
                                 .Capabilities = r["capabilities"]};
  }

  // The snapshot the pairing command takes before it starts.
  busPairAuthState Snapshot(const Paths& paths) {
    // A file that cannot be parsed must still give an observation, so that one is asserted. The
    // read error is stored instead, because the recovery row depends on the completion seeing it.
    // Found stays false both on an error and when the file has no record for this origin.
    busPairAuthState s;
    auto obs = ObserveDaemonAuth(paths);
    EXPECT_TRUE(obs);
    s.Observation = obs->observation;
    auto all = ReadDaemonAuthsWithoutMigration(paths);
    if (!all) {
      s.ReadErr = all.error();
    } else if (auto it = all->find(svc_->BaseURL()); it != all->end()) {
      s.Found = true;
      s.Auth = it->second;
    }
    return s;
  }

  // Both the snapshot and the expected epoch are read at the moment of this call. A test that
  // imitates a concurrent change must therefore make it after Finish and before the completion.
  // The label differs from the "laptop" the service returns, which shows whose label was stored.
  busPairFinish Finish(const Paths& paths, busPairRedeemResponse redeemed, bool force = false) {
    return busPairFinish{.Snapshot = Snapshot(paths), .Label = "sent-label", .BaseURL = svc_->BaseURL(),
                         .Force = force, .Redeemed = std::move(redeemed),
                         .ExpectedEpoch = readAgentEnrollmentLifecycleEpoch(paths).value()};
  }

  // The id must be one the fake issued, since the lookup result is dereferenced unchecked.
  FakeDaemonState StateOf(const std::string& daemonID) { return svc_->Pairing().Daemon(daemonID)->State; }

  FakeAccount alice_;
  Paths paths_;
};

// A daemon id the service gave in another shape than "ld_" and hex is never
// stored (it would name files and reach the terminal): the credential is
// given back and the home keeps no pairing.
TEST_F(CompletionTest, ADaemonIDOfAnotherShapeIsRevokedAndNothingIsStored) {
  // With 32 digits "ld_" + hex32 is itself valid, so the cases built on it fail for the one thing
  // added or changed: a path part, a NUL, a line break, a space or upper case. The NUL is built
  // with an explicit length because a plain literal would end before it.
  const std::string hex32(32, 'a');
  for (const std::string& bad : {std::string("ld_1"), std::string("d"), "ld_" + std::string(301, 'a'),
                                 "ld_" + hex32 + "/x", "../../../../" + hex32, "ld_" + hex32 + std::string("\0", 1),
                                 "ld_" + hex32 + "\n", "LD_" + hex32, "ld_" + std::string(32, 'A'),
                                 " ld_" + hex32, std::string("\033]0;TITLE\a\033[31m")}) {
    // The ids hold control bytes, so the trace shows them quoted.
    SCOPED_TRACE(base::Quote(bad));
    busPairRedeemResponse r = Redeemed(alice_.AccountID);
    // The fake knows the daemon by its real id, which is needed for StateOf after the response is
    // altered. Revocation still reaches that daemon because the token, left untouched, identifies
    // it.
    const std::string issued = r.DaemonID;
    r.DaemonID = bad;
    Output out;
    auto stored = finishBusPairRecord(base::Background(), out.get(), paths_, Finish(paths_, r));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().Message().starts_with("pairing redeem returned an invalid daemon id"))
        << stored.error().Message();
    // The very short ids are left out because they could match by chance: "d" already occurs in
    // the word "redeem" of the expected message.
    if (bad.size() > 4) {
      EXPECT_EQ(stored.error().Message().find(bad), std::string::npos);
    }
    EXPECT_EQ(StateOf(issued), FakeDaemonState::kRevoked);
    EXPECT_FALSE(Exists("home/bus/daemon-auth.json"));
    // The refusal comes before the epoch is advanced. As the loop uses one home throughout, a
    // single advance in any round would still be seen here.
    EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(paths_).value(), 0u);
    EXPECT_EQ(out.Text(), "");
  }
  // The longest id of the shape is stored.
  busPairRedeemResponse r = Redeemed(alice_.AccountID);
  EXPECT_TRUE(validDaemonID(r.DaemonID)) << r.DaemonID;
  // Checks both ends of the range of 32 to 64 digits: 64 passes, while 65 and 31 fail.
  EXPECT_TRUE(validDaemonID("ld_" + std::string(64, 'f')));
  EXPECT_FALSE(validDaemonID("ld_" + std::string(65, 'f')));
  EXPECT_FALSE(validDaemonID("ld_" + std::string(31, 'f')));
}

// What the service says reaches the terminal escaped as a label is: no
// control sequence, line break, NUL or direction override comes through.
TEST_F(CompletionTest, ServiceTextsAreShownEscaped) {
  // The NUL row passes its length, 3, since a string made from the bare literal would be just "a".
  // U+202E turns the reading direction, so "evil", the override and "txt.exe" would be displayed
  // as "evilexe.txt".
  struct Case {
    std::string given, shown;
  } cases[] = {
      {"ld_0123456789abcdef0123456789abcdef", "ld_0123456789abcdef0123456789abcdef"},
      {"Jörg's laptop", "Jörg's laptop"},
      {"\033]0;TITLE\a\033[31m", "\"\\x1b]0;TITLE\\a\\x1b[31m\""},
      {"a\nb", "\"a\\nb\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"evil\u202Etxt.exe", "\"evil\\u202etxt.exe\""},
      {"say \"hi\"", R"("say \"hi\"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(pairingShown(c.given), c.shown) << base::Quote(c.given);
}

TEST_F(CompletionTest, StoresTheRedeemedCredentialAndReports) {
  busPairRedeemResponse r = Redeemed(alice_.AccountID);
  // With no label from the service, the stored record and the message must fall back to the one
  // that was sent.
  r.Label = "";
  Output out;
  auto stored = finishBusPairRecord(base::Background(), out.get(), paths_, Finish(paths_, r));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(Perm("home/bus/daemon-auth.json"), 0600u);
  auto saved = LoadDaemonAuthForOrigin(svc_->BaseURL(), paths_);
  // Two separate answers are checked: that the read succeeded, and that it found a record for the
  // origin.
  ASSERT_TRUE(saved && *saved);
  const DaemonAuth& a = **saved;
  EXPECT_EQ(a, *stored);
  EXPECT_EQ(a.DaemonID, r.DaemonID);
  EXPECT_EQ(a.Token, r.DaemonToken);
  EXPECT_EQ(a.BaseURL, svc_->BaseURL());
  // The redeem response has no account field. The id is carried inside the token, so the stored
  // value and the one parsed from the token must both be alice's.
  EXPECT_EQ(a.AccountID, alice_.AccountID);
  EXPECT_EQ(daemonTokenAccountID(r.DaemonToken), alice_.AccountID);
  EXPECT_EQ(a.OwnerHandle, "alice");
  EXPECT_EQ(a.Label, "sent-label");  // the service gave none
  EXPECT_EQ(a.Capabilities, r.Capabilities);
  // A UTC time to the second, such as 2026-01-01T00:00:00Z, has 20 characters.
  EXPECT_EQ(a.PairedAt.size(), 20u);
  // A new home starts at epoch 0 and one stored completion advances it once.
  EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(paths_).value(), 1u);

  std::string text = out.Text();
  // The whole text is compared, so an added line or a changed order fails as well.
  EXPECT_EQ(text, "\nPaired this computer as \"sent-label\" (daemon " + r.DaemonID +
                      ").\nManage or revoke paired computers in the web app under Settings -> Paired computers.\n"
                      "\nNew to Pellmor? Open your welcome doc and meet Wenzo, your guide: " +
                      svc_->BaseURL() + "/welcome\n");
  EXPECT_EQ(text.find(r.DaemonToken), std::string::npos);

  // Agent mode leaves out both lines.
  SetEnv("PELLMOR_IO_PAIR_AGENT_MODE", "1");
  // The first home is already paired; a fresh one keeps this a plain insert without force.
  Paths other = HomeFor("home2", "");
  Output quiet;
  ASSERT_TRUE(finishBusPairRecord(base::Background(), quiet.get(), other, Finish(other, Redeemed(alice_.AccountID))));
  EXPECT_EQ(quiet.Text().find("Manage"), std::string::npos);
  EXPECT_EQ(quiet.Text().find("welcome"), std::string::npos);
}

// Each outcome stores exactly one record or nothing; whatever is not stored
// is revoked at the service.
TEST_F(CompletionTest, OutcomeTable) {
  // One way a completion can end. The before step shapes what the snapshot sees, while the after
  // step plays another process that acts during the approval.
  struct Row {
    std::string name;
    std::string account;  // the home's selected account
    bool force = false;
    // Prepares the home before the snapshot, and changes it after.
    std::function<void(const Paths&)> before, after;
    std::string wantError;  // "" when stored
    bool revokeFails = false;
  };
  // Inserts directly rather than through a completion, which would also advance the epoch. Used as
  // an after step, it thus reaches the check of the stored pairing and not the epoch check. The
  // credential is a real one of the fake, so it can be marked as replaced.
  auto pairExisting = [this](const Paths& p) {
    busPairRedeemResponse old = Redeemed(alice_.AccountID);
    ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(
        p, DaemonAuth{.DaemonID = old.DaemonID, .Token = old.DaemonToken, .BaseURL = svc_->BaseURL(),
                      .Label = "old", .PairedAt = "2026-01-01T00:00:00Z"}));
  };
  // The first three rows cover the three ways to store: no record gives an insert, a readable
  // record with force a compare-and-swap, and an unreadable file with force the recovery rewrite.
  // The others each stop the completion for a different reason.
  std::vector<Row> rows = {
      {"insert", "", false, nullptr, nullptr, ""},
      {"compare and swap", "", true, pairExisting, nullptr, ""},
      {"recovery rewrite", "", true,
       [this](const Paths& p) {
         // Resolving paths does not make the folder, so it is created before the broken file is
         // put there.
         ASSERT_FALSE(base::MkdirAll(p.Bus, 0700));
         // Put takes a path below the temporary directory, so that prefix and its slash are cut
         // off. With dir_ "/tmp/x", "/tmp/x/row2/bus" from position 7 is "row2/bus".
         Put(p.Bus.substr(dir_.size() + 1) + "/daemon-auth.json", "{garbage");
       },
       nullptr, ""},
      {"lost swap", "", false, nullptr, pairExisting,
       "pairing changed while approval was in progress; kept the newer local pairing and discarded this completion"},
      {"epoch moved", "", false, nullptr,
       [](const Paths& p) { ASSERT_TRUE(bumpAgentEnrollmentLifecycleEpoch(p)); },
       "pairing lifecycle changed while approval was pending; the superseded approval was revoked"},
      {"epoch moved, revocation refused", "", false, nullptr,
       [](const Paths& p) { ASSERT_TRUE(bumpAgentEnrollmentLifecycleEpoch(p)); },
       "this superseded approval could not be revoked", true},
      {"account mismatch", "ag_0000000000ff", false, nullptr, nullptr,
       "pairing was approved while signed in as account alice, but selected account is ag_0000000000ff; no local "
       "pairing was saved"},
      {"store failure", "", false, nullptr,
       [](const Paths& p) { ASSERT_TRUE(SealDaemonAuthTeardownIfEmpty(p)); },
       "pairing was approved but the daemon credentials could not be saved ("},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A home of its own per row keeps the epoch and pairing of one row from deciding the next. The
    // number is also how the final count finds these homes again.
    Paths p = HomeFor("row" + std::to_string(n++), row.account);
    if (row.before) row.before(p);
    busPairRedeemResponse r = Redeemed(alice_.AccountID);
    // Must stay ahead of the after step: taken later, the snapshot and epoch would already include
    // the change and the row would be stored instead of refused.
    busPairFinish f = Finish(p, r, row.force);
    if (row.after) row.after(p);
    // Read after the after step, so the comparison below shows that the other process's pairing
    // survives the refused completion.
    auto before = base::ReadFile(p.Bus + "/daemon-auth.json");
    // The scripted 500 has to be used up by this row's revocation, since the rows that follow
    // expect theirs to succeed.
    if (row.revokeFails) svc_->ScriptAnswer("/daemon/self-revoke", FakeHTTPResponse{500, {}, "{}"});
    Output out;
    auto stored = finishBusPairRecord(base::Background(), out.get(), p, f);
    auto after = base::ReadFile(p.Bus + "/daemon-auth.json");
    if (row.wantError.empty()) {
      ASSERT_TRUE(stored) << stored.error().Message();
      auto all = LoadDaemonAuths(p);
      ASSERT_TRUE(all) << all.error().Message();
      // Exactly one record: a swap or recovery rewrite takes the place of what was there and does
      // not add to it.
      ASSERT_EQ(all->size(), 1u);
      EXPECT_EQ(all->begin()->second.DaemonID, r.DaemonID);
      EXPECT_EQ(StateOf(r.DaemonID), FakeDaemonState::kActive);
      EXPECT_EQ(Perm(p.Bus.substr(dir_.size() + 1) + "/daemon-auth.json"), 0600u);
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().Message().find(row.wantError), std::string::npos) << stored.error().Message();
    EXPECT_EQ(stored.error().Message().find(r.DaemonToken), std::string::npos);
    // Where there was no pairing file, the refusal must not leave one behind, not even an empty
    // one.
    EXPECT_EQ(before.has_value(), after.has_value());
    if (before && after) {
      EXPECT_EQ(*before, *after);  // nothing stored
    }
    // The scripted answer takes the place of the fake's own handling, so the refused daemon is
    // still active there.
    EXPECT_EQ(StateOf(r.DaemonID), row.revokeFails ? FakeDaemonState::kActive : FakeDaemonState::kRevoked);
    EXPECT_EQ(out.Text(), "");
  }
  // Every approval the fake handed out is stored, replaced or revoked, but
  // for the one whose revocation the service refused.
  int unaccounted = 0;
  for (const auto& d : svc_->Pairing().Daemons()) {
    // Revoked and replaced daemons are settled. An active one must be found in some home, or it is
    // a live credential that nobody holds.
    if (d.State != FakeDaemonState::kActive) continue;
    bool kept = false;
    for (int i = 0; i < n; ++i) {
      auto all = ReadDaemonAuthsWithoutMigration(HomeFor("row" + std::to_string(i), ""));
      // A home whose pairing file cannot be read holds no usable record and so accounts for no
      // daemon.
      if (!all) continue;
      for (const auto& [_, a] : *all) kept = kept || a.DaemonID == d.DaemonID;
    }
    if (!kept) ++unaccounted;
  }
  // The one left over is from the row "epoch moved, revocation refused".
  EXPECT_EQ(unaccounted, 1);
}

TEST_F(CompletionTest, ForcedRePairMarksThePreviousDaemonReplaced) {
  busPairRedeemResponse old = Redeemed(alice_.AccountID);
  ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(
      paths_, DaemonAuth{.DaemonID = old.DaemonID, .Token = old.DaemonToken, .BaseURL = svc_->BaseURL(),
                         .Label = "old \"one\"", .PairedAt = "2026-01-01T00:00:00Z"}));
  // This entry has no daemon id, while the next already names one. The replacement must fill in
  // the previous daemon's id on the first and leave the second alone.
  ASSERT_FALSE(enrollJournalRecord(paths_, enrollJournalEntry{.EnrollmentID = "e1", .Handle = "acme.alpha"}));
  enrollJournalEntry kept{.EnrollmentID = "e2", .DaemonID = "ld_other"};
  ASSERT_FALSE(enrollJournalRecord(paths_, kept));

  busPairRedeemResponse next = Redeemed(alice_.AccountID);
  Output out;
  auto stored = finishBusPairRecord(base::Background(), out.get(), paths_, Finish(paths_, next, true));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(enrollJournalLookup(paths_, "e1").entry.DaemonID, old.DaemonID);
  EXPECT_EQ(enrollJournalLookup(paths_, "e2").entry.DaemonID, "ld_other");

  // Keeps the last match; a single replacement has been made so far.
  FakeHTTPRequest replace;
  for (const auto& req : svc_->Requests()) {
    if (req.Path == "/daemon/replace-previous") replace = req;
  }
  EXPECT_EQ(replace.Header("Authorization"), "Bearer " + next.DaemonToken);
  EXPECT_FALSE(replace.Header("X-Pellmor-CLI-Version").has_value());
  json wantBody{{"previous_daemon_id", old.DaemonID}, {"previous_daemon_token", old.DaemonToken}};
  // The bodies are compared as text. That works because nlohmann's json keeps object keys sorted,
  // so building order does not matter.
  EXPECT_EQ(replace.Body, wantBody.dump());
  EXPECT_EQ(StateOf(old.DaemonID), FakeDaemonState::kReplaced);
  EXPECT_EQ(StateOf(next.DaemonID), FakeDaemonState::kActive);
  std::string text = out.Text();
  EXPECT_TRUE(base::HasPrefix(text, "Marked previous daemon " + old.DaemonID + " (\"old \\\"one\\\"\") as replaced")) << text;
  EXPECT_EQ(text.find(old.DaemonToken), std::string::npos);

  // The service refusing the mark only warns.
  busPairRedeemResponse third = Redeemed(alice_.AccountID);
  // The new pairing is already stored when the mark is sent, so a refusal there must not turn the
  // completion into a failure.
  svc_->ScriptAnswer("/daemon/replace-previous", FakeHTTPResponse{500, {}, "{}"});
  Output warned;
  ASSERT_TRUE(finishBusPairRecord(base::Background(), warned.get(), paths_, Finish(paths_, third, true)));
  EXPECT_NE(warned.Text().find("but the server could not mark it replaced (HTTP 500)"), std::string::npos) << warned.Text();

  // The same daemon id again: swapped, but nothing to mark.
  size_t requests = svc_->Requests().size();
  // The credential was redeemed before the requests were counted, and Finish reads just the home.
  // An unchanged count therefore means that the completion itself sent neither a replacement nor a
  // revocation.
  busPairRedeemResponse same = third;
  same.Label = "renamed";
  ASSERT_TRUE(finishBusPairRecord(base::Background(), nullptr, paths_, Finish(paths_, same, true)));
  EXPECT_EQ(svc_->Requests().size(), requests);
  EXPECT_EQ(LoadDaemonAuthForOrigin(svc_->BaseURL(), paths_).value()->Label, "renamed");
}

TEST_F(CompletionTest, AccountSelectionAndPredicates) {
  // An upper-case selected account id matches the token's lower-case one.
  std::string upperID = alice_.AccountID;
  // The cast matters because toupper is undefined for negative char values other than EOF.
  for (char& c : upperID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Paths upper = HomeFor("upper", upperID);
  EXPECT_TRUE(finishBusPairRecord(base::Background(), nullptr, upper, Finish(upper, Redeemed(alice_.AccountID))));
  // A selected handle with no handle redeemed is refused and revoked.
  Paths byHandle = HomeFor("handle", "alice");
  busPairRedeemResponse r = Redeemed(alice_.AccountID);
  // The token still belongs to alice, but a selected handle can be compared with nothing but the
  // redeemed handle. Without one the match cannot be shown, so the pairing is refused.
  r.OwnerHandle = "";
  auto refused = finishBusPairRecord(base::Background(), nullptr, byHandle, Finish(byHandle, r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(StateOf(r.DaemonID), FakeDaemonState::kRevoked);

  // The two records differ in label and pairing time, which must not count as a change of the
  // pairing.
  DaemonAuth a{.DaemonID = "d", .Token = "t", .BaseURL = "b", .Label = "x", .PairedAt = "1"};
  DaemonAuth b{.DaemonID = "d", .Token = "t", .BaseURL = "b", .Label = "y", .PairedAt = "2"};
  // Two separate error objects with the same text: read failures are matched by what they say, not
  // by identity.
  base::Error e1 = base::Error::New("boom"), e2 = base::Error::New("boom");
  EXPECT_TRUE(daemonAuthSnapshotMatches(true, {}, true, {}, a, b));
  EXPECT_TRUE(daemonAuthSnapshotMatches(false, e1, false, e2, a, b));
  EXPECT_FALSE(daemonAuthSnapshotMatches(true, {}, false, {}, a, b));
  EXPECT_FALSE(daemonAuthSnapshotMatches(false, e1, false, {}, a, b));

  // The account id sits between "pdt_" and "_ld_". Six hexadecimal digits after "ag_" are accepted
  // here, and three give an empty result.
  std::string token = "pdt_ag_abcdef_ld_" + std::string(32, '1') + "_" + std::string(32, '2');
  EXPECT_EQ(daemonTokenAccountID(token), "ag_abcdef");
  EXPECT_EQ(daemonTokenAccountID("pdt_ag_abc_ld_" + std::string(32, '1') + "_" + std::string(32, '2')), "");
  DaemonAuth stored{.Token = token, .AccountID = "ag_000000"};
  // Even with no account selected, a record whose stored id disagrees with its own token fails
  // verification.
  EXPECT_FALSE(daemonAuthMatchesSelectedAccountForVerification("", stored));  // stored id contradicts the token
  // Account ids are compared without regard to case, so this now agrees with the token's
  // "ag_abcdef".
  stored.AccountID = "AG_ABCDEF";
  EXPECT_TRUE(daemonAuthMatchesSelectedAccountForVerification("ag_abcdef", stored));
  EXPECT_FALSE(daemonAuthMatchesSelectedAccountForVerification("ag_111111", stored));
  EXPECT_TRUE(daemonAuthStrictlyMatchesSelectedAccount("", stored));
  EXPECT_FALSE(daemonAuthStrictlyMatchesSelectedAccount("alice", stored));
}

TEST_F(CompletionTest, RevocationHelpers) {
  // Trailing slashes are dropped from the base URL, so "///" ends up as empty as "". Both must
  // fail before a request goes out, hence the count.
  for (std::string base : {"", "///"}) {
    size_t before = svc_->Requests().size();
    auto r = busUnpairSelfRevoke(base::Background(), DaemonAuth{.Token = "t", .BaseURL = base});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no base URL in the daemon credentials");
    EXPECT_EQ(svc_->Requests().size(), before);
  }
  base::Error refused = revokeUnusedLoginPairing(svc_->BaseURL(), "unknown-token");
  EXPECT_EQ(refused.Message(),
            "the unused pairing could not be confirmed revoked (HTTP 401); revoke it in the web app under Settings -> "
            "Paired computers");
  base::Error joined = combineUnusedLoginCleanup(base::Error::New("first"), refused);
  EXPECT_TRUE(base::HasPrefix(joined.Message(), "first; the unused pairing"));
  // The combined error keeps the cleanup error findable as well as showing its text.
  EXPECT_TRUE(base::Is(joined, refused));
  base::Error alone = base::Error::New("alone");
  // With no cleanup error the first one comes back as the same object, not as a wrapped copy.
  EXPECT_TRUE(combineUnusedLoginCleanup(alone, {}).SameAs(alone));

  FakeDaemon d = svc_->Pairing().AddDaemon(alice_.AccountID, "x");
  // The two added slashes must be trimmed, or the request path would not be the one the fake
  // serves.
  auto ok = busUnpairSelfRevoke(base::Background(), DaemonAuth{.Token = d.Token, .BaseURL = svc_->BaseURL() + "//"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 200);
  // Unlike the replacement request, a self-revocation carries the version header.
  EXPECT_TRUE(svc_->Requests().back().Header("X-Pellmor-CLI-Version").has_value());
}


// Sign-in against saved accounts (no PELLMOR_IO_HOME): a registry write that
// fails after the credential step rolls the pairing file back and revokes
// the new pairing exactly once, whatever the step did.
class SignInTest : public CompletionTest {
 protected:
  void SetUp() override {
    CompletionTest::SetUp();
    // With a home set explicitly the saved accounts would not be used, so this has to follow the
    // base SetUp.
    UnsetEnv("PELLMOR_IO_HOME");
    SetEnv("PELLMOR_IO_BASE_URL", svc_->BaseURL());
  }
  size_t Revokes() { return CountRequests(*svc_, "/daemon/self-revoke"); }
};

TEST_F(SignInTest, FailedRegistryWriteRestoresTheCredentialAndRevokesOnce) {
  // The three starting points make the credential step differ: no record yet, a record lacking its
  // account data, and a record with an outdated handle.
  enum Before { kNothingSaved, kWithoutMetadata, kStaleHandle };
  for (Before before : {kNothingSaved, kWithoutMetadata, kStaleHandle}) {
    SCOPED_TRACE(before);
    std::string authFile = P("user/.pellmor-io/bus/daemon-auth.json");
    std::string registry = P("user/.config/pellmor-io/config.toml");
    (void)base::RemoveAll(P("user"));
    ASSERT_EQ(::mkdir(P("user").c_str(), 0700), 0);
    std::string previousDaemon;
    if (before != kNothingSaved) {
      auto first = authLoginRegister(nullptr, svc_->BaseURL(), Redeemed(alice_.AccountID), "");
      ASSERT_TRUE(first) << first.error().Message();
      Paths paths = first->state.paths;
      DaemonAuth stored = *LoadDaemonAuthForOrigin(svc_->BaseURL(), paths).value();
      // The swap below succeeds only against the exact stored record, so the change is made on a
      // copy and the original is passed as the expected value.
      DaemonAuth changed = stored;
      if (before == kWithoutMetadata) {
        changed.AccountID.clear();
        changed.OwnerHandle.clear();
      } else {
        changed.OwnerHandle = "alice-old";
      }
      ASSERT_TRUE(CompareAndSwapDaemonAuthForOrigin(svc_->BaseURL(), paths, stored, changed).value());
      previousDaemon = stored.DaemonID;
    }
    // Done before the files are read, so that creating the registry is not mistaken for something
    // the failed sign-in left behind.
    ASSERT_TRUE(EnsurePrincipalRegistry());  // as the command does before pairing
    std::string fileBefore = ReadFileOrEmpty(authFile);
    std::string registryBefore = ReadFileOrEmpty(registry);
    size_t revokesBefore = Revokes();
    busPairRedeemResponse redeemed = Redeemed(alice_.AccountID);
    {
      // The override ends with this block, so the next round can sign in and write the registry
      // normally.
      base::ScopedOverride failing(detail::writePrincipalRegistryFn,
                                   [](const std::string&, int64_t, std::string_view, detail::principalTable&) {
                                     return base::Error::New("disk full");
                                   });
      auto r = authLoginRegister(nullptr, svc_->BaseURL(), redeemed, "");
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("disk full"), std::string::npos) << r.error().Message();
      EXPECT_EQ(r.error().Message().find(redeemed.DaemonToken), std::string::npos);
    }
    // A missing file reads as empty, so in the round with nothing saved this also accepts a
    // pairing file that was removed again.
    EXPECT_EQ(ReadFileOrEmpty(authFile), fileBefore);
    EXPECT_EQ(ReadFileOrEmpty(registry), registryBefore);
    EXPECT_EQ(StateOf(redeemed.DaemonID), FakeDaemonState::kRevoked);
    EXPECT_EQ(Revokes(), revokesBefore + 1);
    if (!previousDaemon.empty()) {
      // The restored file holds this daemon's credential again, so the service must not have
      // revoked it or marked it replaced.
      EXPECT_EQ(StateOf(previousDaemon), FakeDaemonState::kActive);
    }
  }
}

// A second account's home (below "principals") whose daemon socket no
// shorter name can reach (here the link folder of the macOS road is taken by
// a file) is refused at sign-in, naming the path, the limit and the next
// step: nothing is saved and the new pairing is revoked. Once the folder is
// free the same sign-in adds the account.
TEST_F(SignInTest, AHomeWhoseDaemonCouldNeverListenIsRefusedAtSignIn) {
  SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://staging.example");  // the built-in staging home is not the fake's
  ASSERT_TRUE(authLoginRegister(nullptr, svc_->BaseURL(), Redeemed(alice_.AccountID), ""));
  const FakeAccount bob = svc_->Pairing().AddAccount("bob");
  ASSERT_FALSE(base::Mkdir(P("links"), 0700));
  // The two overrides choose the road without /proc names and move its link folder into the test's
  // directory, so the result does not depend on the machine and the real folder is untouched.
  base::ScopedOverride road(base::UnixSocketProcNames, [] { return false; });
  base::ScopedOverride root(base::UnixSocketLinkRoot, [this] { return P("links"); });
  // The link folder's name contains the effective user id, so the blocking file must be named the
  // same way.
  const std::string taken = P("links/pellmor-" + std::to_string(base::Geteuid()));
  Put("links/pellmor-" + std::to_string(base::Geteuid()), "not a folder");
  const std::string registry = P("user/.config/pellmor-io/config.toml");
  const std::string registryBefore = ReadFileOrEmpty(registry);

  busPairRedeemResponse redeemed = Redeemed(bob.AccountID);
  auto refused = authLoginRegister(nullptr, svc_->BaseURL(), redeemed, "");
  ASSERT_FALSE(refused) << refused->principal.Home;
  const std::string msg = refused.error().Message();
  // The error kind must survive the added advice, so that callers can test for it and need not
  // parse the text.
  EXPECT_TRUE(base::Is(refused.error(), base::ErrUnixSocketPathTooLong)) << msg;
  EXPECT_NE(msg.find(P("user/.pellmor-io/principals/")), std::string::npos) << msg;
  EXPECT_NE(msg.find("/daemon.sock is "), std::string::npos) << msg;
  EXPECT_NE(msg.find("more than the " + std::to_string(base::kUnixSocketPathMax) + " a Unix socket address holds"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find(taken + ", is not a folder: remove it, then run the command again"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(redeemed.DaemonToken), std::string::npos);
  EXPECT_EQ(StateOf(redeemed.DaemonID), FakeDaemonState::kRevoked);
  EXPECT_EQ(ReadFileOrEmpty(registry), registryBefore);

  ASSERT_FALSE(base::Remove(taken));
  // A new credential is redeemed because the refused sign-in revoked the first one.
  auto added = authLoginRegister(nullptr, svc_->BaseURL(), Redeemed(bob.AccountID), "");
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(added->added);
  EXPECT_NE(added->principal.Home.find("/principals/"), std::string::npos);
}

}  // namespace
}  // namespace pellmorbus::testing
