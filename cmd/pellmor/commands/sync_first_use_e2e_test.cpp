// A new user's library sync, run as the real program in a temp home against
// the fake service: sign-in by every road (with the exact requests it makes
// and a kill while it waits), the passes that follow it, write consent and a
// local edit pushed back; a library holding documents that cannot be
// mirrored, which every pass skips while it mirrors the rest; the conflicts
// status counts beside the listing's; a home not signed in; a writable
// page whose header an editor damaged; and a recovery copied twice.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_sync_login.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

const std::string kFirstUseKey = "pmlsk2.ag_alice.key_1.first-use-secret";
const std::string kSnapshotTarget = "/auth/library-sync/snapshot?v=2&materialization=incremental";
const std::string kActivateTarget = "/auth/library-sync/current-device/activate";
const std::string kConfig = "user/.pellmor-io/sync/config.json";
const std::string kCredentials = "user/.pellmor-io/sync/credentials.json";
const std::map<std::string, std::string> kNoV2{{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}};

class SyncFirstUseProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    if (HasFatalFailure()) return;
    auto& lib = svc_->Library();
    lib.AddKey(kFirstUseKey, "ag_alice", "key_1", "My library");
    lib.PutDocument({.Slug = "plan", .Title = "Plan", .History = {"# Plan\n"}, .Role = "owner", .ReadOnly = false});
    lib.PutDocument({.Slug = "wiki", .Title = "Wiki", .History = {"# Wiki\n"}});
    lib.PutDocument({.Slug = "gone", .Title = "Gone", .History = {"# Gone\n"}});
    lib.PutRow({.VisibleInstanceID = "vi_plan", .Section = "my-files", .Name = "Plan", .DocSlug = "plan"});
    lib.PutRow({.VisibleInstanceID = "vi_wiki", .Section = "team-wiki", .Name = "Wiki", .DocSlug = "wiki"});
    lib.PutRow({.VisibleInstanceID = "vi_gone", .Section = "team-wiki", .Name = "Gone", .DocSlug = "gone"});
  }
  ProgramOutcome Sync(std::vector<std::string> args, std::map<std::string, std::string> env = kNoV2) {
    args.insert(args.begin(), "sync");
    return Run(args, Env(std::move(env)));
  }
  ProgramOutcome LoginFromStdin(const std::string& key) {
    return RunWithInput({"sync", "login", "--api-key-stdin", "--root", P("user/Docs")}, key + "\n", kNoV2);
  }
  // "<method> <target>" of the requests from index `from` on, and whether
  // each of them carried the key as its bearer.
  std::vector<std::string> RequestsSince(size_t from, const std::string& key) {
    std::vector<std::string> out;
    auto all = svc_->Requests();
    for (size_t i = from; i < all.size(); ++i) {
      std::string line = all[i].Method + " " + all[i].Target;
      if (all[i].Bearer() != key) line += " (other bearer)";
      out.push_back(line);
    }
    return out;
  }
  struct FileState {
    std::string bytes;
    uint64_t ino = 0;
    std::chrono::sys_time<std::chrono::nanoseconds> mtime{};
    bool operator==(const FileState&) const = default;
  };
  // Write consent by device code with writeKey: My Files becomes writable
  // at the next pass.
  void EnableWrite(const std::string& writeKey) {
    pellmorbus::testing::FakeSyncDevices devices(*svc_);
    devices.SetInterval(1);
    svc_->Library().AddKey(writeKey, "ag_alice", "key_2", "My library");
    pid_t pid = Spawn({"sync", "write", "enable"}, "write", Env(kNoV2));
    ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return !devices.Codes().empty(); }));
    devices.Approve(devices.Codes().back().UserCode, writeKey);
    auto consent = Wait(pid, "write");
    ASSERT_EQ(consent.code, 0) << consent.err;
  }
  // `sync status`'s conflicts, in JSON and text, and the ids `sync conflicts`
  // lists; every count is the listing's.
  std::vector<std::string> ExpectStatusCountsTheListing() {
    auto listed = Sync({"conflicts", "--json"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    const nlohmann::json items = listed.Out()["conflicts"];
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item["id"]);
    auto text = Sync({"conflicts"});
    EXPECT_TRUE(text.out.starts_with(base::Sprintf("conflicts: %d\n", ids.size()))) << text.out;
    auto status = Sync({"status", "--json"});
    EXPECT_EQ(status.Out()["conflicts"], ids.size()) << status.out << listed.out;
    EXPECT_TRUE(Has(Sync({"status"}).out, base::Sprintf("\nconflicts: %d\n", ids.size())));
    return ids;
  }
  FileState State(const std::string& rel) {
    auto st = base::Lstat(P(rel));
    return FileState{Get(rel), st ? st->ino : 0, st ? st->mtime : decltype(FileState::mtime){}};
  }
};

// The whole first-use road, each step as a user types it.
TEST_F(SyncFirstUseProgramTest, SignInMirrorEditAndPushBack) {
  InitHome({});
  auto& lib = svc_->Library();
  lib.SetPageSize(2);       // three rows: two pages
  lib.SetPartialFetches(1);  // the first materialisation is still partial

  // Sign-in: the key is validated (one wait while partial, every page of
  // both rounds), then the device is activated, once.
  const size_t before = svc_->Requests().size();
  auto login = LoginFromStdin(kFirstUseKey);
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.Out()["scope"], "library-sync:read:team-wiki") << login.out;
  auto sent = RequestsSince(before, kFirstUseKey);
  ASSERT_EQ(sent.size(), 5u) << ::testing::PrintToString(sent);
  const std::string pages = sent[1].substr(sent[1].find("/auth/"), sent[1].find("/pages/") - sent[1].find("/auth/"));
  EXPECT_EQ(sent, (std::vector<std::string>{"GET " + kSnapshotTarget, "GET " + pages + "/pages/p1?v=2",
                                            "GET " + pages + "/pages/first?v=2", "GET " + pages + "/pages/p1?v=2",
                                            "POST " + kActivateTarget}));
  EXPECT_EQ(svc_->Requests().back().Body, "");

  // The first pass mirrors both sections.
  auto first = Sync({"once"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.Out()["documentsWritten"], 3) << first.out;
  const std::string plan = "user/Docs/My Files/Plan.md", wiki = "user/Docs/Team Wiki/Wiki.md",
                    gone = "user/Docs/Team Wiki/Gone.md";
  EXPECT_TRUE(Get(plan).ends_with("# Plan\n")) << Get(plan);
  EXPECT_TRUE(Get(wiki).ends_with("# Wiki\n")) << Get(wiki);
  EXPECT_TRUE(Get(gone).ends_with("# Gone\n")) << Get(gone);

  // A second pass changes no file.
  const FileState planAt = State(plan), wikiAt = State(wiki), goneAt = State(gone);
  auto second = Sync({"once"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.Out()["documentsRemoved"], 0) << second.out;
  EXPECT_EQ(State(plan), planAt);
  EXPECT_EQ(State(wiki), wikiAt);
  EXPECT_EQ(State(gone), goneAt);

  // A remote edit and a remote removal reach the disk.
  ASSERT_TRUE(lib.UpdateDocument("wiki", "# Wiki\n\nSecond revision.\n"));
  lib.RemoveDocument("gone");
  auto remote = Sync({"once"});
  ASSERT_EQ(remote.code, 0) << remote.err;
  EXPECT_EQ(remote.Out()["documentsRemoved"], 1) << remote.out;
  EXPECT_TRUE(Get(wiki).ends_with("# Wiki\n\nSecond revision.\n")) << Get(wiki);
  EXPECT_FALSE(Exists(gone));

  // An edit of the read-only wiki page is kept as a recovery; the file is
  // the service's again.
  const std::string served = Get(wiki);
  ASSERT_EQ(Perm(wiki), 0444u);
  Put(wiki, served + "\nA local note.\n", 0444);
  auto kept = Sync({"once"});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(kept.Out()["recoveriesPreserved"], 1) << kept.out;
  EXPECT_EQ(Get(wiki), served);
  auto conflicts = Sync({"conflicts", "--json"});
  ASSERT_EQ(conflicts.code, 0) << conflicts.err;
  ASSERT_EQ(conflicts.Out()["conflicts"].size(), 1u) << conflicts.out;
  EXPECT_EQ(conflicts.Out()["conflicts"][0]["originalPath"], P(wiki));
  auto diff = Sync({"recover", conflicts.Out()["conflicts"][0]["id"].get<std::string>(), "--diff"});
  ASSERT_EQ(diff.code, 0) << diff.err;
  EXPECT_TRUE(Has(diff.out, "A local note.")) << diff.out;

  // Write consent by device code: the granted key is validated and its
  // device activated like any other.
  pellmorbus::testing::FakeSyncDevices devices(*svc_);
  devices.SetInterval(1);
  const std::string writeKey = "pmlsk2.ag_alice.key_2.first-use-write";
  lib.AddKey(writeKey, "ag_alice", "key_2", "My library");
  const size_t beforeConsent = svc_->Requests().size();
  pid_t pid = Spawn({"sync", "write", "enable"}, "write", Env(kNoV2));
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return !devices.Codes().empty(); }));
  devices.Approve(devices.Codes().back().UserCode, writeKey);
  auto consent = Wait(pid, "write");
  ASSERT_EQ(consent.code, 0) << consent.err;
  EXPECT_EQ(consent.Out()["scope"], "library-sync:write:my-files") << consent.out;
  EXPECT_EQ(consent.Out()["push_enabled"], true) << consent.out;
  std::vector<std::string> withWriteKey;
  for (const std::string& line : RequestsSince(beforeConsent, writeKey)) {
    if (!line.ends_with("(other bearer)")) withWriteKey.push_back(line);
  }
  EXPECT_EQ(withWriteKey, (std::vector<std::string>{"GET " + kSnapshotTarget, "POST " + kActivateTarget}));
  EXPECT_EQ(devices.Activations(), std::vector<std::string>{writeKey});

  // The My Files page becomes writable; its edit is pushed back once,
  // under its idempotency key, and a later pass sends nothing more.
  auto writable = Sync({"once"});
  ASSERT_EQ(writable.code, 0) << writable.err;
  ASSERT_EQ(Perm(plan), 0644u);
  Put(plan, Get(plan) + "\nEdited here.\n", 0644);
  auto pushed = Sync({"once"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  auto applied = lib.Push().Applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Slug, "plan");
  EXPECT_EQ(applied[0].Markdown, "# Plan\n\nEdited here.\n");
  std::vector<pellmorbus::testing::FakeHTTPRequest> patches;
  for (const auto& r : svc_->Requests()) {
    if (r.Method == "PATCH") patches.push_back(r);
  }
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].Header("Idempotency-Key"), applied[0].IdempotencyKey);
  EXPECT_EQ(patches[0].Bearer(), writeKey);
  auto after = Sync({"once"});
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(pellmorbus::testing::CountRequests(*svc_, "/docs/plan", "PATCH"), 1u);
  EXPECT_EQ(lib.Push().Applied().size(), 1u);
  EXPECT_TRUE(Get(plan).ends_with("# Plan\n\nEdited here.\n")) << Get(plan);
}

// Every sign-in road validates before it writes: a kill during the wait, a
// revoked key and a second sign-in leave the home as they found it, or
// configured once more.
TEST_F(SyncFirstUseProgramTest, SignInRefusalsAndAKillLeaveNoConfiguration) {
  InitHome({});
  auto& lib = svc_->Library();
  const std::map<std::string, std::string> env{{"PELLMOR_IO_LIBRARY_SYNC_KEY", kFirstUseKey},
                                               {"PELLMOR_IO_LOCAL_SYNC_V2", "0"}};
  const std::vector<std::string> fromEnv{"sync", "login", "--api-key-env", "--root", P("user/Docs")};

  // Killed while it waits for the partial snapshot: nothing written.
  lib.SetPartialFetches(1);
  pid_t pid = Spawn(fromEnv, "killed", Env(env));
  ASSERT_TRUE(pellmorbus::testing::WaitUntil(
      [&] { return pellmorbus::testing::CountRequests(*svc_, "/auth/library-sync/snapshot") == 1; }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(Wait(pid, "killed").signal, SIGKILL);
  EXPECT_FALSE(Exists(kConfig));
  EXPECT_FALSE(Exists(kCredentials));
  EXPECT_EQ(Count(kActivateTarget), 0u);

  // A revoked key is refused by the service's answer, and nothing is kept.
  const std::string revoked = "pmlsk2.ag_alice.key_7.revoked-secret";
  lib.AddKey(revoked, "ag_alice", "key_7", "My library");
  lib.RevokeKey(revoked);
  const std::string refusal = "library sync login rejected the API key: library sync key was rejected (HTTP 403)";
  auto refused = LoginFromStdin(revoked);
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Has(refused.err, refusal)) << refused.err;
  EXPECT_FALSE(Exists(kConfig));
  EXPECT_FALSE(Exists(kCredentials));
  EXPECT_FALSE(Exists("user/Docs/.pellmor-sync-root.json"));

  // From the environment: validated, then activated.
  auto signedIn = Run(fromEnv, Env(env));
  ASSERT_EQ(signedIn.code, 0) << signedIn.err;
  EXPECT_EQ(Count(kActivateTarget), 1u);
  const std::string config = Get(kConfig), credentials = Get(kCredentials);

  // The revoked key again, now over a configured home: the old pair stays.
  refused = LoginFromStdin(revoked);
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Has(refused.err, refusal)) << refused.err;
  EXPECT_EQ(Get(kConfig), config);
  EXPECT_EQ(Get(kCredentials), credentials);
  EXPECT_EQ(Count(kActivateTarget), 1u);

  // A second sign-in with the good key: validated and activated again.
  auto again = Run(fromEnv, Env(env));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Count(kActivateTarget), 2u);
  EXPECT_EQ(nlohmann::json::parse(Get(kConfig))["config_generation"], 2);
}

// Documents that cannot be mirrored: slugs outside the document slugs and a
// projection the user replaced with a link. Each is skipped with a warning
// and a log line, counted by status, never requested or followed; every
// other document is mirrored on every pass.
TEST_F(SyncFirstUseProgramTest, ABadDocumentIsSkippedAndTheRestMirrored) {
  InitHome({});
  auto& lib = svc_->Library();
  for (std::string slug : {"..", "../../../etc/passwd", "%2e%2e"}) {
    lib.PutDocument({.Slug = slug, .History = {"# Hostile\n"}});
    lib.PutRow({.VisibleInstanceID = "vi_bad_" + std::to_string(slug.size()), .Section = "my-files",
                .Name = "Bad " + std::to_string(slug.size()), .DocSlug = slug});
  }
  ASSERT_EQ(LoginFromStdin(kFirstUseKey).code, 0);
  const std::string log = home_ + "/logs/pellmord.jsonl";
  auto skippedEvents = [&] {
    size_t n = 0;
    const std::string text = pellmorbus::testing::ReadFileOrEmpty(log);
    for (std::string_view line : base::SplitString(text, '\n')) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      n += j.is_object() && j.value("msg", "") == "sync.reconcile.document_skipped";
    }
    return n;
  };

  auto first = Sync({"once"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.Out()["documentsWritten"], 3) << first.out;
  for (std::string slug : {"\"..\"", "\"../../../etc/passwd\"", "\"%2e%2e\""}) {
    EXPECT_TRUE(Has(first.err, "pellmor sync: WARNING skipped document " + slug)) << first.err;
  }
  EXPECT_EQ(skippedEvents(), 3u);
  for (const auto& r : svc_->Requests()) {
    EXPECT_TRUE(r.Path.find("..") == std::string::npos && r.Path.find('%') == std::string::npos) << r.Target;
  }
  const std::string plan = "user/Docs/My Files/Plan.md", wiki = "user/Docs/Team Wiki/Wiki.md";
  EXPECT_TRUE(Get(plan).ends_with("# Plan\n")) << Get(plan);
  auto status = Sync({"status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.Out()["skippedDocuments"].size(), 3u) << status.out;
  EXPECT_EQ(status.Out()["documents"], 3) << status.out;

  // The user swaps the wiki page for a link to a file of their own.
  Put("user/mine.md", "mine\n");
  ASSERT_FALSE(base::Unlink(P(wiki)));
  ASSERT_EQ(::symlink(P("user/mine.md").c_str(), P(wiki).c_str()), 0);
  ASSERT_TRUE(lib.UpdateDocument("plan", "# Plan\n\nNewer.\n"));
  ASSERT_TRUE(lib.UpdateDocument("wiki", "# Wiki\n\nNewer.\n"));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto o = Sync({"once"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(Has(o.err, "skipped document \"wiki\" (vi_wiki): managed path refuses symlink: " + P(wiki))) << o.err;
    EXPECT_TRUE(Get(plan).ends_with("# Plan\n\nNewer.\n")) << Get(plan);
    EXPECT_EQ(Get("user/mine.md"), "mine\n");
    EXPECT_TRUE(base::Lstat(P(wiki))->IsSymlink());
    auto text = Sync({"status"});
    EXPECT_TRUE(Has(text.out, "skippedDocuments: 4\n")) << text.out;
    EXPECT_TRUE(Has(text.out, "skipped: wiki: managed path refuses symlink: " + P(wiki) + "\n")) << text.out;
    // The local scan passes over the link as well.
    auto scan = Sync({"watch", "--once"});
    EXPECT_EQ(scan.code, 0) << scan.err;
  }
  EXPECT_EQ(skippedEvents(), 3u + 2 * 4u);

  // The link gone, the page is mirrored again and nothing is skipped.
  ASSERT_FALSE(base::Unlink(P(wiki)));
  auto healed = Sync({"once"});
  ASSERT_EQ(healed.code, 0) << healed.err;
  EXPECT_TRUE(Get(wiki).ends_with("# Wiki\n\nNewer.\n")) << Get(wiki);
  EXPECT_EQ(Sync({"status", "--json"}).Out()["skippedDocuments"].size(), 3u);
}

// Every rewrite of a writable page keeps the file it replaced under a guard
// of its own, which is no conflict of the user's: `sync status` counts the
// recoveries `sync conflicts` lists, through pushes, a conflict with an edit
// on both sides, a read-only page's kept edit and their discards.
TEST_F(SyncFirstUseProgramTest, StatusCountsTheConflictsTheListingShows) {
  InitHome({});
  auto& lib = svc_->Library();
  ASSERT_EQ(LoginFromStdin(kFirstUseKey).code, 0);
  EnableWrite("pmlsk2.ag_alice.key_2.status-count-write");
  ASSERT_EQ(Sync({"once"}).code, 0);
  const std::string plan = "user/Docs/My Files/Plan.md", wiki = "user/Docs/Team Wiki/Wiki.md";
  ASSERT_EQ(Perm(plan), 0644u);
  EXPECT_TRUE(ExpectStatusCountsTheListing().empty());

  // Three edits pushed, each rewriting the page: nothing to settle.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Put(plan, Get(plan) + base::Sprintf("\nEdit %d.\n", i), 0644);
    auto pushed = Sync({"once"});
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_EQ(pushed.Out()["recoveriesPreserved"], 0) << pushed.out;
    EXPECT_TRUE(ExpectStatusCountsTheListing().empty());
  }
  ASSERT_EQ(lib.Push().Applied().size(), 3u);

  // An edit on both sides, and an edit of the read-only page: two to settle.
  Put(plan, Get(plan) + "\nMine.\n", 0644);
  ASSERT_TRUE(lib.UpdateDocument("plan", "# Plan\n\nTheirs.\n"));
  Put(wiki, Get(wiki) + "\nA note.\n", 0444);
  auto both = Sync({"once"});
  ASSERT_EQ(both.code, 0) << both.err;
  EXPECT_EQ(both.Out()["recoveriesPreserved"], 2) << both.out;
  EXPECT_TRUE(Get(plan).ends_with("# Plan\n\nTheirs.\n")) << Get(plan);
  std::vector<std::string> ids = ExpectStatusCountsTheListing();
  ASSERT_EQ(ids.size(), 2u);

  // The same pass again changes nothing; discarding each lowers both counts.
  ASSERT_EQ(Sync({"once"}).code, 0);
  EXPECT_EQ(ExpectStatusCountsTheListing(), ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto discarded = Sync({"recover", ids[i], "--discard", "--yes"});
    ASSERT_EQ(discarded.code, 0) << discarded.err;
    EXPECT_EQ(ExpectStatusCountsTheListing().size(), ids.size() - 1 - i);
  }
}

// A home that was never signed in, or was signed out, has nothing to pass,
// switch or scan: each such command says so and names the sign-in, writes
// no configuration, and works once signed in.
TEST_F(SyncFirstUseProgramTest, AnUnsignedHomeNamesTheSignIn) {
  InitHome({});
  const std::vector<std::vector<std::string>> commands{
      {"once"}, {}, {"enable"}, {"start", "--poll"}, {"disable"}, {"stop"},
      {"live", "enable"}, {"live", "disable"}, {"watch", "--once"}};
  auto expectRefused = [&] {
    for (const auto& args : commands) {
      auto o = Sync(args);
      EXPECT_EQ(o.code, 1) << ::testing::PrintToString(args) << o.out;
      EXPECT_TRUE(Has(o.err, "library sync is not configured; run pellmor sync login first"))
          << ::testing::PrintToString(args) << o.err;
      EXPECT_FALSE(Exists(kConfig)) << ::testing::PrintToString(args);
    }
  };
  expectRefused();

  ASSERT_EQ(LoginFromStdin(kFirstUseKey).code, 0);
  for (const auto& args : commands) {
    auto o = Sync(args);
    EXPECT_EQ(o.code, 0) << ::testing::PrintToString(args) << o.err;
  }
  auto out = Sync({"logout", "--yes"});
  ASSERT_EQ(out.code, 0) << out.err;
  expectRefused();
}

// A writable page whose header an editor damaged: with its line ends
// turned into CRLF the header is still ours and only the document goes back;
// cut short before its end marker, nothing of it is sent (the header is
// never the document) and the edit is kept as a recovery, once; mended, the
// edit is pushed.
TEST_F(SyncFirstUseProgramTest, AWritablePageWithADamagedHeaderSendsOnlyItsDocument) {
  InitHome({});
  auto& lib = svc_->Library();
  ASSERT_EQ(LoginFromStdin(kFirstUseKey).code, 0);
  EnableWrite("pmlsk2.ag_alice.key_2.damaged-header-write");
  ASSERT_EQ(Sync({"once"}).code, 0);
  const std::string plan = "user/Docs/My Files/Plan.md";
  ASSERT_EQ(Perm(plan), 0644u);
  auto patches = [&] { return pellmorbus::testing::CountRequests(*svc_, "/docs/plan", "PATCH"); };

  // Every line end turned into CRLF, and a line added.
  std::string crlf;
  for (char c : Get(plan) + "\nFrom another editor.\n") crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Put(plan, crlf, 0644);
  auto converted = Sync({"once"});
  ASSERT_EQ(converted.code, 0) << converted.err;
  ASSERT_EQ(lib.Push().Applied().size(), 1u);
  EXPECT_EQ(lib.Push().Applied()[0].Markdown, "# Plan\r\n\r\nFrom another editor.\r\n");
  EXPECT_EQ(converted.Out()["recoveriesPreserved"], 0) << converted.out;

  // The header cut short: nothing sent, the file as the user left it.
  ASSERT_EQ(Sync({"once"}).code, 0);
  const std::string served = Get(plan);
  const std::string cut = served.substr(0, served.find("section:"));
  Put(plan, cut, 0644);
  const size_t sentBefore = patches();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto o = Sync({"once"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.Out()["recoveriesPreserved"], pass == 0 ? 1 : 0) << o.out;
    EXPECT_EQ(patches(), sentBefore);
    EXPECT_EQ(Get(plan), cut);
    auto listed = Sync({"conflicts", "--json"});
    const nlohmann::json items = listed.Out()["conflicts"];
    ASSERT_EQ(items.size(), 1u) << listed.out;
    EXPECT_EQ(items[0]["reason"], "push_rejected");
    EXPECT_EQ(Get(items[0]["artifactPath"].get<std::string>().substr(P("").size())), cut);
  }
  EXPECT_EQ(lib.Push().Applied().size(), 1u);

  // The header mended: the edit goes back.
  Put(plan, served + "\nMended.\n", 0644);
  auto mended = Sync({"once"});
  ASSERT_EQ(mended.code, 0) << mended.err;
  ASSERT_EQ(lib.Push().Applied().size(), 2u);
  EXPECT_TRUE(lib.Push().Applied()[1].Markdown.ends_with("\nMended.\n")) << lib.Push().Applied()[1].Markdown;
  EXPECT_EQ(lib.Push().Applied()[1].Markdown.find("pellmor:projection"), std::string::npos);
}

// A kept edit copied next to its page twice: the second copy names the
// first and what to do; the first is untouched; once removed, the copy is
// made again.
TEST_F(SyncFirstUseProgramTest, ARecoveryCopiedTwiceNamesTheFirstCopy) {
  InitHome({});
  ASSERT_EQ(LoginFromStdin(kFirstUseKey).code, 0);
  ASSERT_EQ(Sync({"once"}).code, 0);
  const std::string wiki = "user/Docs/Team Wiki/Wiki.md";
  Put(wiki, Get(wiki) + "\nA local note.\n", 0444);
  ASSERT_EQ(Sync({"once"}).code, 0);
  auto listed = Sync({"conflicts", "--json"});
  const nlohmann::json items = listed.Out()["conflicts"];
  ASSERT_EQ(items.size(), 1u) << listed.out;
  const std::string id = items[0]["id"];

  auto first = Sync({"recover", id, "--copy-next-to-original"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string copy = first.Out()["outputPath"];
  const std::string rel = copy.substr(P("").size());
  EXPECT_TRUE(Get(rel).ends_with("\nA local note.\n")) << Get(rel);
  Put(rel, "my own version\n", 0600);

  auto again = Sync({"recover", id, "--copy-next-to-original"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(Has(again.err, "recovery " + id + " is already copied to " + copy +
                                 "; open that file, or remove it to copy again"))
      << again.err;
  EXPECT_EQ(Get(rel), "my own version\n");

  ASSERT_FALSE(base::Unlink(copy));
  auto third = Sync({"recover", id, "--copy-next-to-original"});
  ASSERT_EQ(third.code, 0) << third.err;
  EXPECT_TRUE(Get(rel).ends_with("\nA local note.\n")) << Get(rel);
}

// A home whose sign-out stopped after the credentials went but before the
// configuration did: a pass names the missing file and both ways on, every
// time, and changes nothing; either way then works.
TEST_F(SyncFirstUseProgramTest, AConfigurationWithoutItsCredentialsNamesTheWayOn) {
  InitHome({});
  ASSERT_EQ(LoginFromStdin(kFirstUseKey).code, 0);
  const std::string credentials = Get(kCredentials);
  ASSERT_EQ(::unlink(P(kCredentials).c_str()), 0);
  const std::string config = Get(kConfig);
  for (int round = 0; round < 2; ++round) {
    auto o = Sync({"once"});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_TRUE(Has(o.err, "library sync is signed out: its credentials " + P(kCredentials) +
                               " are missing; run pellmor sync login to sign in again, or pellmor sync logout to "
                               "finish signing out"))
        << o.err;
    EXPECT_EQ(Get(kConfig), config);
    EXPECT_FALSE(Exists(kCredentials));
  }
  ASSERT_EQ(LoginFromStdin(kFirstUseKey).code, 0);
  auto pass = Sync({"once"});
  EXPECT_EQ(pass.code, 0) << pass.err;

  ASSERT_EQ(::unlink(P(kCredentials).c_str()), 0);
  auto out = Sync({"logout", "--yes"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_FALSE(Exists(kConfig));
  EXPECT_TRUE(Has(Sync({"once"}).err, "library sync is not configured; run pellmor sync login first"));
}

}  // namespace
}  // namespace pellmor::cmd
