// Signing out of library sync and in again, run as the real program in a
// temp home against the fake service: the mirror a sign-out leaves behind is
// taken back by the next sign-in into the same root, even once the home has
// forgotten it, so each document is there once and no edit made meanwhile is
// lost, also when the document was renamed, changed or removed on the service
// meanwhile; another account's or origin's mirror is refused; a pass killed
// half-way through taking it back is finished by the next one.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

const std::string kReloginKey = "pmlsk2.ag_alice.key_1.relogin-secret";
const std::map<std::string, std::string> kReloginEnv{{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}};
const std::string kNotes = "user/Docs/My Files/Notes.md";
const std::string kWiki = "user/Docs/Team Wiki/Wiki.md";

class SyncReloginProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    if (HasFatalFailure()) return;
    auto& lib = svc_->Library();
    lib.AddKey(kReloginKey, "ag_alice", "key_1", "My library");
    lib.PutDocument({.Slug = "notes", .Title = "Notes", .History = {"# Notes\n"}, .Lineage = "lin_notes"});
    lib.PutDocument({.Slug = "wiki", .Title = "Wiki", .History = {"# Wiki\n"}, .Lineage = "lin_wiki"});
    lib.PutRow({.VisibleInstanceID = "vi_notes", .Section = "my-files", .Name = "Notes", .DocSlug = "notes"});
    lib.PutRow({.VisibleInstanceID = "vi_wiki", .Section = "team-wiki", .Name = "Wiki", .DocSlug = "wiki"});
  }
  ProgramOutcome Sync(std::vector<std::string> args) {
    args.insert(args.begin(), "sync");
    return Run(args, Env(kReloginEnv));
  }
  ProgramOutcome Login(const std::string& root, const std::string& key = kReloginKey) {
    return RunWithInput({"sync", "login", "--api-key-stdin", "--root", P(root)}, key + "\n", kReloginEnv);
  }
  void SignIn(const std::string& root) {
    auto o = Login(root);
    ASSERT_EQ(o.code, 0) << o.err;
  }
  void SignOut() {
    auto o = Sync({"logout", "--yes"});
    ASSERT_EQ(o.code, 0) << o.err;
  }
  // A pass; its record.
  nlohmann::json Once() {
    auto o = Sync({"once"});
    EXPECT_EQ(o.code, 0) << o.err;
    return o.Out();
  }
  // The mirror's document folders, each name in them sorted.
  std::vector<std::string> Mirror() {
    std::vector<std::string> out;
    for (const std::string folder : {"My Files", "Team Wiki"}) {
      std::vector<std::string> names = List("user/Docs/" + folder);
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) out.push_back(folder + "/" + name);
    }
    return out;
  }
  // Signed out, the state of this home forgotten by a sign-in into another
  // root, and signed out of that too: the mirror in Docs is all that is
  // left of the first sign-in.
  void SignOutAndForget() {
    SignOut();
    SignIn("user/Other");
    SignOut();
  }
  // A retained projection made writable and edited, as a user does.
  void Edit(const std::string& rel, const std::string& line) { Put(rel, Get(rel) + line, 0644); }
  // The recoveries `sync conflicts` lists: original path and kept bytes.
  std::vector<std::pair<std::string, std::string>> Kept() {
    auto listed = Sync({"conflicts", "--json"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    std::vector<std::pair<std::string, std::string>> out;
    const nlohmann::json items = listed.Out()["conflicts"];
    for (const auto& item : items) {
      std::string artifact = item["artifactPath"];
      out.emplace_back(item["originalPath"].get<std::string>(), Get(artifact.substr(P("").size())));
    }
    return out;
  }
  const std::vector<std::string> once_ = {"My Files/Notes.md", "Team Wiki/Wiki.md"};
};

// Signed out and in again to the same root, straight away and after the
// home forgot the mirror, twice: each document once, the service's text in
// it, and every edit made while signed out kept where sync conflicts shows
// it. A file deleted meanwhile comes back; signing in twice is one sign-in.
TEST_F(SyncReloginProgramTest, SigningInAgainTakesTheMirrorBack) {
  InitHome({});
  SignIn("user/Docs");
  Once();
  ASSERT_EQ(Mirror(), once_);
  const std::string notes = Get(kNotes), wiki = Get(kWiki);

  // Straight back in: the state was kept.
  SignOut();
  Edit(kNotes, "\nFirst edit while signed out.\n");
  ASSERT_EQ(::unlink(P(kWiki).c_str()), 0);
  SignIn("user/Docs");
  SignIn("user/Docs");
  auto back = Once();
  EXPECT_EQ(back["recoveriesPreserved"], 1) << back;
  EXPECT_EQ(Mirror(), once_);
  EXPECT_EQ(Get(kNotes), notes);
  EXPECT_EQ(Perm(kNotes), 0444u);
  EXPECT_EQ(Get(kWiki), wiki);
  auto kept = Kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], std::pair(P(kNotes), notes + "\nFirst edit while signed out.\n"));

  // Back in after the home forgot the mirror: its files are the
  // documents' own, taken back, never doubled.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SignOutAndForget();
    if (round == 0) Edit(kNotes, "\nSecond edit while signed out.\n");
    SignIn("user/Docs");
    auto taken = Once();
    EXPECT_EQ(taken["documentsWritten"], 2) << taken;
    EXPECT_EQ(taken["recoveriesPreserved"], round == 0 ? 1 : 0) << taken;
    EXPECT_EQ(Mirror(), once_);
    EXPECT_EQ(Get(kNotes), notes);
    EXPECT_EQ(Perm(kNotes), 0444u);
    EXPECT_EQ(Get(kWiki), wiki);
    kept = Kept();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NE(std::find(kept.begin(), kept.end(), std::pair(P(kNotes), notes + "\nSecond edit while signed out.\n")),
              kept.end());
    // The next pass has nothing more to do.
    auto again = Once();
    EXPECT_EQ(again["recoveriesPreserved"], 0) << again;
    EXPECT_EQ(Mirror(), once_);
    EXPECT_EQ(Kept().size(), 2u);
  }

  // The document changed on the service while nobody was signed in: the
  // unchanged file takes the new text, with nothing kept.
  SignOutAndForget();
  ASSERT_TRUE(svc_->Library().UpdateDocument("wiki", "# Wiki\n\nSecond revision.\n"));
  SignIn("user/Docs");
  auto updated = Once();
  EXPECT_EQ(updated["recoveriesPreserved"], 0) << updated;
  EXPECT_EQ(Mirror(), once_);
  EXPECT_TRUE(Get(kWiki).ends_with("# Wiki\n\nSecond revision.\n")) << Get(kWiki);
  EXPECT_EQ(Kept().size(), 2u);
}

// Signed out and straight back in while the service moved on: a document
// renamed there moves its file, one updated there takes the new text, one
// removed there goes; every file edited meanwhile is kept first, and each
// document is there once.
TEST_F(SyncReloginProgramTest, WhatTheServiceChangedMeanwhileReachesTheMirrorOnce) {
  InitHome({});
  SignIn("user/Docs");
  Once();
  const std::string renamed = "user/Docs/My Files/Notes Renamed.md";
  SignOut();
  Edit(kNotes, "\nEdited before the rename.\n");
  Edit(kWiki, "\nEdited before the update.\n");
  const std::string editedNotes = Get(kNotes), editedWiki = Get(kWiki);
  svc_->Library().PutRow({.VisibleInstanceID = "vi_notes", .Section = "my-files", .Name = "Notes Renamed", .DocSlug = "notes"});
  ASSERT_TRUE(svc_->Library().UpdateDocument("wiki", "# Wiki\n\nSecond revision.\n"));
  SignIn("user/Docs");
  auto back = Once();
  EXPECT_EQ(back["recoveriesPreserved"], 2) << back;
  EXPECT_EQ(Mirror(), (std::vector<std::string>{"My Files/Notes Renamed.md", "Team Wiki/Wiki.md"}));
  EXPECT_TRUE(Get(renamed).ends_with("# Notes\n")) << Get(renamed);
  EXPECT_TRUE(Get(kWiki).ends_with("# Wiki\n\nSecond revision.\n")) << Get(kWiki);
  auto kept = Kept();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{{P(kNotes), editedNotes}, {P(kWiki), editedWiki}}));

  // A second round: the renamed document, edited meanwhile, is removed on
  // the service.
  SignOut();
  Edit(renamed, "\nEdited before the removal.\n");
  const std::string editedRenamed = Get(renamed);
  svc_->Library().RemoveDocument("notes");
  SignIn("user/Docs");
  auto removed = Once();
  EXPECT_EQ(removed["documentsRemoved"], 1) << removed;
  EXPECT_EQ(Mirror(), (std::vector<std::string>{"Team Wiki/Wiki.md"}));
  kept = Kept();
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_NE(std::find(kept.begin(), kept.end(), std::pair(P(renamed), editedRenamed)), kept.end());
}

// Another account's mirror in the root, or one of the same account at
// another origin, is not taken: the sign-in is refused by the root's marker
// with the choices left, twice alike, and touches nothing; its owner then
// takes it back.
TEST_F(SyncReloginProgramTest, AnotherAccountsOrOriginsMirrorIsRefused) {
  InitHome({});
  SignIn("user/Docs");
  Once();
  SignOutAndForget();
  const std::string notes = Get(kNotes);
  const std::string bob = "pmlsk2.ag_bob.key_1.bob-secret";
  svc_->Library().AddKey(bob, "ag_bob", "key_1", "Bob's library");
  auto other = pellmorbus::testing::FakeService::StartForTest();
  ASSERT_TRUE(other);
  other->Library().AddKey(kReloginKey, "ag_alice", "key_1", "My library");
  other->Library().PutDocument({.Slug = "notes", .Title = "Notes", .History = {"# Elsewhere\n"}, .Lineage = "lin_o"});
  other->Library().PutRow({.VisibleInstanceID = "vi_notes", .Section = "my-files", .Name = "Notes", .DocSlug = "notes"});
  struct Stranger {
    std::string name, key, baseURL, mismatch;
  };
  for (const Stranger& s : std::vector<Stranger>{{"another account", bob, svc_->BaseURL(), "human_id_hash"},
                                                 {"another origin", kReloginKey, other->BaseURL(), "base_url_hash"}}) {
    SCOPED_TRACE(s.name);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = RunWithInput({"sync", "login", "--api-key-stdin", "--root", P("user/Docs"), "--base-url", s.baseURL},
                                  s.key + "\n", {{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}, {"PELLMOR_IO_BASE_URL", s.baseURL}});
      EXPECT_EQ(refused.code, 1) << refused.out;
      EXPECT_TRUE(Has(refused.err, "sync root belongs to a different account, server, or PELLMOR_IO_HOME (" +
                                       s.mismatch + " mismatch); " + P("user/Docs") +
                                       " holds a mirror that is not this sign-in's, and nothing in it was changed: "
                                       "sign in with --root and another folder, or move that folder aside, then run "
                                       "`pellmor sync login` again"))
          << refused.err;
      EXPECT_FALSE(Exists("user/.pellmor-io/sync/config.json"));
      EXPECT_EQ(Mirror(), once_);
      EXPECT_EQ(Get(kNotes), notes);
    }
  }
  other->Stop();
  SignIn("user/Docs");
  Once();
  EXPECT_EQ(Mirror(), once_);
  EXPECT_TRUE(Kept().empty());
}

// The pass that takes the mirror back is killed while it waits for the
// second document, after the first (edited meanwhile) was kept and
// replaced: the next pass takes the rest back and keeps the edit once.
TEST_F(SyncReloginProgramTest, AKilledPassIsFinishedByTheNext) {
  InitHome({});
  SignIn("user/Docs");
  Once();
  const std::string notes = Get(kNotes), wiki = Get(kWiki);
  SignOutAndForget();
  Edit(kNotes, "\nEdited while signed out.\n");
  Edit(kWiki, "\nThis one too.\n");
  SignIn("user/Docs");

  // The pass asks for notes, then for wiki, which the service holds.
  const size_t notesAsked = Count("/docs/notes"), wikiAsked = Count("/docs/wiki");
  svc_->InjectFault("/docs/wiki", pellmorbus::testing::FakeFault::kDelay, 1, std::chrono::seconds(30));
  pid_t pid = Spawn({"sync", "once"}, "killed", Env(kReloginEnv));
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return Count("/docs/wiki") == wikiAsked + 1; }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(Wait(pid, "killed").signal, SIGKILL);
  EXPECT_EQ(Count("/docs/notes"), notesAsked + 1);
  EXPECT_EQ(Get(kNotes), notes);  // the first was done

  auto finished = Once();
  EXPECT_EQ(Mirror(), once_);
  EXPECT_EQ(Get(kNotes), notes);
  EXPECT_EQ(Get(kWiki), wiki);
  auto kept = Kept();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{
                      {P(kNotes), notes + "\nEdited while signed out.\n"},
                      {P(kWiki), wiki + "\nThis one too.\n"}}));
  EXPECT_EQ(Once()["recoveriesPreserved"], 0);
}

}  // namespace
}  // namespace pellmor::cmd
