/*
 * Exercises the plan and the removal on real files in the fixture's test directory, where one
 * Codex home is reachable both through a link and by its physical path. Whole-home cases go
 * through the entry points in plugins.h and compare the full list of actions as text lines, while
 * the two table tests call the single-path functions directly. Failures are injected by overriding
 * file operations for a limited scope, and a crash is played by a forked child that exits in the
 * middle of a removal. After a crash or a retained quarantine, a further run is expected to clear
 * what was left.
 */
#include "cmd/pellmor/uninstall/codex_skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/linked_codex_home_fixture.h"
#include "cmd/pellmor/uninstall/plugins.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/docs/skill_files.h"
#include "internal/pellmorbus/docs/skill_files_test_fixture.h"
#include "internal/pellmorbus/docs/skill_install.h"
#include "internal/pellmorbus/docs/skill_transactions.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
namespace pb = pellmorbus;

// Ownership rests on the marker line; the removal code does not look at the front matter or the
// body.
const std::string kProductOwned = "---\nname: pellmor\n---\n" + std::string(pb::kPellmorSkillMarker) + "\nbody\n";
const std::string kListenOwned = "---\nname: listen\n---\n" + std::string(pb::kCodexListenSkillMarker) + "\nbody\n";

// An action without Detail gives an empty object, so tests can call value() and contains() with no
// null check.
json CodexSkillDetail(const pb::uninstallAction& a) { return a.Detail ? json::parse(*a.Detail) : json::object(); }

// "name status path message" per action, the path relative to the test
// directory, for whole-plan comparisons.
std::vector<std::string> CodexSkillLines(const std::vector<pb::uninstallAction>& actions, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    // The slash in the prefix test keeps a sibling directory whose name merely starts like root
    // from being cut. With root /t/a, the path /t/a/user/x becomes user/x.
    std::string path = a.Path.starts_with(root + "/") ? a.Path.substr(root.size() + 1) : a.Path;
    // Error and Detail are not part of the line, so tests that care about them check them
    // separately.
    out.push_back(a.Name + " " + a.Status + " " + path + " " + a.Message);
  }
  return out;
}

class UninstallCodexSkillsTest : public LinkedCodexHomeTest {
 protected:
  void SetUp() override {
    LinkedCodexHomeTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the setup would go on with a home that was never prepared.
    if (HasFatalFailure()) return;
    // A base::Error is true when something failed, so ASSERT_FALSE on a call means that the call
    // must succeed.
    ASSERT_FALSE(base::MkdirAll(P("user/.codex/skills/pellmor"), 0700));
    ASSERT_FALSE(base::MkdirAll(P("user/.codex/skills/listen"), 0700));
    product_ = P("user/.codex/skills/pellmor/SKILL.md");
    listen_ = P("user/.codex/skills/listen/SKILL.md");
  }
  // The default 0644 passes the ownership check; the path table uses 0664 to fail it.
  void Write(const std::string& path, std::string_view data, mode_t mode = 0644) {
    pellmorbus::testing::WriteSkillTestFile(path, data, mode);
  }
  std::string Read(const std::string& path) { return pellmorbus::testing::ReadSkillTestFile(path); }
  // Uses lstat, so a link counts as there even when its target is gone.
  bool There(const std::string& path) { return static_cast<bool>(base::Lstat(path)); }
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    // A missing directory gives an empty list just as an empty one does, so an empty result does
    // not prove that the directory exists.
    if (auto entries = base::ReadDir(dir)) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The fixed reason text shows up only in the messages of preserved actions.
  std::vector<pb::uninstallAction> Plan(bool preserve = false, const std::vector<std::string>& historical = {}) {
    return planCodexAgentSkillRemovalsForUninstall(preserve, "shared install", historical);
  }
  std::vector<pb::uninstallAction> Remove(bool preserve = false, const std::vector<std::string>& historical = {}) {
    return removeCodexAgentSkillsForUninstall(preserve, "shared install", historical);
  }
  std::vector<std::string> Lines(const std::vector<pb::uninstallAction>& actions) {
    return CodexSkillLines(actions, dir_);
  }
  // A private uninstall quarantine left by a run that died after moving the
  // skill in.
  std::string Interrupted(const std::string& skillDir, const std::string& content) {
    std::string d = skillDir + "/" + std::string(pb::kSkillUninstallDirPrefix) + "crash";
    EXPECT_FALSE(base::Mkdir(d, 0700));
    Write(d + "/owned", content);
    return d;
  }

  std::string product_, listen_;
};

// One physical home through the link, a relative and an unknown historical
// home, an edited skill, a pair, and the preserved variant.
TEST_F(UninstallCodexSkillsTest, PlanAcrossHomes) {
  Write(product_, kProductOwned);
  // The hard link gives SKILL.md a second link under one of the leftover prefixes, which the plan
  // must read as an installer pair and not as a bad link count.
  ASSERT_FALSE(base::Link(product_, P("user/.codex/skills/pellmor/.SKILL.md.previous.1")));
  Write(listen_, "the user's own listen notes\n");
  // Planning runs no recovery, so this directory is expected as a warning of its own.
  ASSERT_FALSE(base::Mkdir(P("user/.codex/skills/listen/.SKILL.md.refresh.left"), 0700));
  // A relative historical home is taken against the working directory.
  auto cwd = base::Getcwd();
  ASSERT_TRUE(cwd);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // Three homes are planned. The linked one gives three lines, since the pair link gets none of
  // its own, and the two without any skills give two skipped lines each, seven in all.
  auto plan = Plan(false, {P("gone"), "rel"});
  // The working directory belongs to the whole process, so it is put back before any check on the
  // plan can end the test.
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
  // Sorted homes: codex-link (the physical user/.codex), gone, rel;
  // user/.codex itself is the same home and is not planned again.
  EXPECT_EQ(Lines(plan),
            (std::vector<std::string>{
                "remove_codex_pellmor_skill planned user/.codex/skills/pellmor/SKILL.md remove the marker-owned "
                "Pellmor Codex skill and its installer recovery link",
                "remove_codex_listen_skill skipped user/.codex/skills/listen/SKILL.md Codex skill was preserved "
                "because it is not Pellmor-owned",
                "remove_codex_listen_skill_quarantine warning user/.codex/skills/listen/.SKILL.md.refresh.left "
                "existing Codex skill path is not a safe regular file; retry state was retained",
                "remove_codex_pellmor_skill skipped gone/skills/pellmor/SKILL.md path does not exist",
                "remove_codex_listen_skill skipped gone/skills/listen/SKILL.md path does not exist",
                "remove_codex_pellmor_skill skipped rel/skills/pellmor/SKILL.md path does not exist",
                "remove_codex_listen_skill skipped rel/skills/listen/SKILL.md path does not exist",
            }));
  // The pair link has no line above because it travels in the Detail of the skill's own action.
  EXPECT_EQ(CodexSkillDetail(plan[0]).value("recovery_pair_path", ""),
            P("user/.codex/skills/pellmor/.SKILL.md.previous.1"));

  // A blank or hostile historical home: one warning, nothing else.
  for (const std::string& bad : {std::string(""), std::string("  "), std::string("/tmp/a\nb"),
                                std::string("/tmp/a\0b", 8)}) {
    // The explicit length of 8 keeps the NUL byte and the b after it in the last string; built
    // from the literal alone it would end at /tmp/a.
    auto refused = Plan(false, {bad});
    // The linked home is still good, yet it is not planned either: one bad historical home refuses
    // the whole plan.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].Name, "remove_codex_agent_skills");
    EXPECT_EQ(refused[0].Status, "warning");
    EXPECT_THAT(refused[0].Error, ::testing::StartsWith("invalid historical Codex home \""));
  }
  EXPECT_EQ(Plan(false, {""})[0].Error, "invalid historical Codex home \"\"");

  // Preserved: every candidate skipped, and the removal touches nothing,
  // not even the leftover a recovery would clear.
  for (const auto& actions : {Plan(true), Remove(true)}) {
    // The three are the product SKILL.md, the listen SKILL.md and the refresh directory. The pair
    // link is left out here too.
    ASSERT_EQ(actions.size(), 3u);
    for (const auto& a : actions) {
      EXPECT_EQ(a.Status, "skipped") << a.Path;
      EXPECT_EQ(a.Message, "marker-owned shared skill preserved: shared install");
    }
  }
  EXPECT_EQ(Names(P("user/.codex/skills/pellmor")), (std::vector<std::string>{".SKILL.md.previous.1", "SKILL.md"}));
  EXPECT_TRUE(There(P("user/.codex/skills/listen/.SKILL.md.refresh.left")));
}

// The decision for one path, row by row.
TEST_F(UninstallCodexSkillsTest, PathTable) {
  const std::string d = P("user/.codex/skills/pellmor");
  // A row builds one state of the path with make and names the outcome expected for it. The
  // lambdas only run inside the loop, after the directories have been reset.
  struct Row {
    std::string what;
    std::function<void()> make;
    std::string status, message;
  } rows[] = {
      {"missing", [] {}, "skipped", "path does not exist"},
      {"symlink", [&] { ASSERT_FALSE(base::Symlink(P("elsewhere"), product_)); }, "warning",
       "existing Codex skill path is not a safe regular file; retry state was retained"},
      {"directory", [&] { ASSERT_FALSE(base::Mkdir(product_, 0700)); }, "warning",
       "existing Codex skill path is not a safe regular file; retry state was retained"},
      {"group-writable, marker", [&] { Write(product_, kProductOwned, 0664); }, "warning",
       "marker-bearing Codex skill was preserved because its ownership, mode, or link count is unsafe; retry state "
       "was retained"},
      {"group-writable, foreign", [&] { Write(product_, "mine\n", 0664); }, "skipped",
       "Codex skill was preserved because its ownership, mode, or link count is not Pellmor-owned"},
      {"two links, unrelated name",
       [&] {
         Write(product_, kProductOwned);
         // The name backup has none of the leftover prefixes, so this second link cannot pass for
         // the installer's, unlike .SKILL.md.pellmor.7 in the next row.
         ASSERT_FALSE(base::Link(product_, d + "/backup"));
       },
       "warning",
       "marker-bearing Codex skill was preserved because its ownership, mode, or link count is unsafe; retry state "
       "was retained"},
      {"two links, installer pair",
       [&] {
         Write(product_, kProductOwned);
         ASSERT_FALSE(base::Link(product_, d + "/.SKILL.md.pellmor.7"));
       },
       "planned", "remove the marker-owned Pellmor Codex skill and its installer recovery link"},
      {"foreign", [&] { Write(product_, "mine\n"); }, "skipped",
       "Codex skill was preserved because it is not Pellmor-owned"},
      {"owned", [&] { Write(product_, kProductOwned); }, "planned", "remove the marker-owned Pellmor Codex skill"},
      {"skill directory is a link",
       [&] {
         // The loop has just made d as a real directory, and it must go before a link can take its
         // name. The target holds an owned skill, so a plan that followed the link would find
         // something to remove.
         ASSERT_FALSE(base::RemoveAll(d));
         ASSERT_FALSE(base::MkdirAll(P("elsewhere"), 0700));
         Write(P("elsewhere/SKILL.md"), kProductOwned);
         ASSERT_FALSE(base::Symlink(P("elsewhere"), d));
       },
       "warning", "could not safely inspect the existing Codex skill path; retry state was retained"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Resets the state so that no file, mode or link carries over from one row to the next.
    ASSERT_FALSE(base::RemoveAll(d));
    ASSERT_FALSE(base::RemoveAll(P("elsewhere")));
    ASSERT_FALSE(base::MkdirAll(d, 0700));
    row.make();
    // Called directly, so neither recovery nor the scan for leftovers plays a part and the result
    // depends on this one path.
    pb::uninstallAction a = planCodexOwnedSkillRemovalAtPathForUninstall(
        product_, kCodexPellmorSkillAction, pb::kPellmorSkillMarker, "Codex Pellmor skill");
    EXPECT_EQ(a.Name, "remove_codex_pellmor_skill");
    EXPECT_EQ(a.Path, product_);
    EXPECT_EQ(a.Status, row.status);
    EXPECT_EQ(a.Message, row.message);
    // Warnings that come from a failed check carry its text in Error. The symlink and directory
    // rows fail the plain file type test, which has no error to pass on.
    EXPECT_EQ(!a.Error.empty(), row.status == "warning" && row.what != "symlink" && row.what != "directory")
        << a.Error;
    // A skill that is not removed is never touched, and the skill directory
    // behind a link is the one inspected only.
    if (row.status != "planned" && row.what != "missing") {
      // The symlink row points at a target that does not exist, which There still counts as
      // present.
      EXPECT_TRUE(There(product_));
    }
  }
  // This works because the link row is the last one; a later row would have cleared the target
  // directory again.
  EXPECT_EQ(Read(P("elsewhere/SKILL.md")), kProductOwned);
}

// Ours go, whatever else is there stays; leftovers are recovered first and
// an installer pair is collapsed before the removal.
TEST_F(UninstallCodexSkillsTest, RemovesOwnedSkillsAndKeepsTheRest) {
  Write(product_, kProductOwned);
  ASSERT_FALSE(base::Link(product_, P("user/.codex/skills/pellmor/.SKILL.md.previous.1")));
  // A leftover name that is a link is never followed.
  Write(P("outside"), kProductOwned);
  // The target carries the marker, so following the link would make it look like an owned skill.
  // The name matches a leftover prefix, which puts it among the candidates.
  ASSERT_FALSE(base::Symlink(P("outside"), P("user/.codex/skills/pellmor/.SKILL.md.previous.evil")));
  Write(listen_, kListenOwned);
  // An unrelated file, which must survive and which also keeps the listen directory from being
  // removed.
  Write(P("user/.codex/skills/listen/notes.md"), "the user's\n");
  // This is a file of its own with one link, not a hard link to SKILL.md, so it is no installer
  // pair and gets a quarantine action.
  Write(P("user/.codex/skills/listen/.SKILL.md.pellmor.old"), kListenOwned);
  const std::string leftover = P("user/.codex/skills/listen/.SKILL.md.refresh.left");
  ASSERT_FALSE(base::Mkdir(leftover, 0700));
  // With a file inside, the directory cannot go by a plain rmdir; it takes recovery to clear it.
  Write(leftover + "/publication.sha256", std::string(32, 'x'), 0600);
  // A historical home whose listen skill the user rewrote.
  ASSERT_FALSE(base::MkdirAll(P("old/skills/listen"), 0700));
  Write(P("old/skills/listen/SKILL.md"), "rewritten by the user\n");

  auto actions = Remove(false, {P("old")});
  // The refresh directory has no line because recovery cleared it before the plan was made, and
  // the pair link has none because the skill's action covers it.
  EXPECT_EQ(Lines(actions),
            (std::vector<std::string>{
                "remove_codex_pellmor_skill removed user/.codex/skills/pellmor/SKILL.md removed the Pellmor-owned "
                "Codex skill",
                "remove_codex_pellmor_skill_quarantine warning user/.codex/skills/pellmor/.SKILL.md.previous.evil "
                "existing Codex skill path is not a safe regular file; retry state was retained",
                "remove_codex_listen_skill removed user/.codex/skills/listen/SKILL.md removed the Pellmor-owned "
                "Codex skill",
                "remove_codex_listen_skill_quarantine removed user/.codex/skills/listen/.SKILL.md.pellmor.old "
                "removed the Pellmor-owned Codex skill",
                "remove_codex_pellmor_skill skipped old/skills/pellmor/SKILL.md path does not exist",
                "remove_codex_listen_skill skipped old/skills/listen/SKILL.md Codex skill was preserved because it "
                "is not Pellmor-owned",
            }));
  EXPECT_EQ(CodexSkillDetail(actions[0]).value("recovery_pair_path", ""),
            P("user/.codex/skills/pellmor/.SKILL.md.previous.1"));
  // The pair link went with the skill, while the symlink stays and keeps its directory in place.
  EXPECT_EQ(Names(P("user/.codex/skills/pellmor")), std::vector<std::string>{".SKILL.md.previous.evil"});
  EXPECT_EQ(Read(P("outside")), kProductOwned);
  EXPECT_EQ(Names(P("user/.codex/skills/listen")), std::vector<std::string>{"notes.md"});
  EXPECT_EQ(Read(P("old/skills/listen/SKILL.md")), "rewritten by the user\n");

  // A second run finds nothing left to do; once the link is gone, the empty
  // skill directory goes too.
  for (const auto& a : Remove(false, {P("old")})) EXPECT_NE(a.Status, "removed") << a.Path;
  ASSERT_FALSE(base::Remove(P("user/.codex/skills/pellmor/.SKILL.md.previous.evil")));
  // The directory is removed only as the last step of a successful skill removal, so an owned
  // skill has to be there again to trigger it.
  Write(product_, kProductOwned);
  for (const auto& a : Remove(false, {P("old")})) {
    if (a.Path == product_) {
      EXPECT_EQ(a.Status, "removed");
    }
  }
  EXPECT_FALSE(There(P("user/.codex/skills/pellmor")));
}

// A run that dies with the skill in its quarantine is finished by the next
// one; a leftover that recovery must not trust stops every removal.
TEST_F(UninstallCodexSkillsTest, CrashMidRemovalIsRecoveredByTheNextRun) {
  Write(product_, kProductOwned);
  Write(listen_, kListenOwned);
  // A separate process lets the crash be real: _exit runs no destructors or exit handlers, so the
  // files stay as they were at that moment.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child dies where the quarantined listen skill would be deleted.
    base::ScopedOverride die(pb::SkillRemove, [](const std::string& path) -> base::Error {
      // The match on /listen/ lets the product skill be removed first, and the /owned ending picks
      // the delete of the skill itself, not that of its quarantine directory.
      if (path.find("/listen/.SKILL.md.uninstall.") != std::string::npos && path.ends_with("/owned")) {
        ::_exit(42);
      }
      // Other removals stay real, so the run reaches the listen skill in a true state.
      return base::Remove(path);
    });
    (void)removeCodexAgentSkillsForUninstall(false, "", {});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The code 42 shows that the child died inside the override; 0 would mean the run ended without
  // getting there.
  ASSERT_EQ(WEXITSTATUS(status), 42);
  EXPECT_FALSE(There(product_));  // removed before the crash
  std::vector<std::string> left = Names(P("user/.codex/skills/listen"));
  // SKILL.md has already moved, so the quarantine directory is the only name left.
  ASSERT_EQ(left.size(), 1u);
  ASSERT_THAT(left[0], ::testing::StartsWith(".SKILL.md.uninstall."));
  EXPECT_EQ(Read(P("user/.codex/skills/listen/" + left[0] + "/owned")), kListenOwned);

  // A leftover that is a link stops all removals, and the run is incomplete.
  ASSERT_FALSE(base::MkdirAll(P("user/.codex/skills/pellmor"), 0700));
  // The child's run took the first copy and its directory, so a new one is needed to show that a
  // refused run leaves it alone.
  Write(product_, kProductOwned);
  const std::string unsafe = P("user/.codex/skills/pellmor/.SKILL.md.uninstall.link");
  // The link leads to the real quarantine of the other skill, so following it from here would
  // reach the listen skill's saved copy.
  ASSERT_FALSE(base::Symlink(P("user/.codex/skills/listen/" + left[0]), unsafe));
  pb::uninstallResult refused;
  pb::uninstallRemovedSet removed;
  EXPECT_FALSE(removePluginFilesForUninstall(refused, removed, {}, false, ""));
  const pb::uninstallAction& stop = refused.Actions.back();
  EXPECT_EQ(stop.Name, "remove_codex_agent_skills");
  EXPECT_EQ(stop.Status, "warning");
  EXPECT_EQ(stop.Path, product_);
  EXPECT_EQ(stop.Message, "could not recover interrupted private Codex skill cleanup; retry state was retained");
  // The error names the link itself and not the directory it points to.
  EXPECT_EQ(stop.Error, "unsafe Codex skill recovery directory: " + unsafe);
  EXPECT_EQ(Read(product_), kProductOwned);
  // The product skill is recovered first, so the run stops before it gets to the listen
  // quarantine, which must be unchanged.
  EXPECT_EQ(Names(P("user/.codex/skills/listen")), left);

  // Once the link is gone the next run completes the interrupted removal.
  ASSERT_FALSE(base::Remove(unsafe));
  pb::uninstallResult done;
  EXPECT_TRUE(removePluginFilesForUninstall(done, removed, {}, false, ""));
  // Also holds if the listen directory itself is gone, which Names does not tell apart.
  EXPECT_TRUE(Names(P("user/.codex/skills/listen")).empty());
  EXPECT_FALSE(There(P("user/.codex/skills/pellmor")));
}

// A failure at each step of the quarantine puts the skill back (or says
// exactly where it is), and the next run finishes what is left.
TEST_F(UninstallCodexSkillsTest, QuarantineStepFailures) {
  const std::string d = P("user/.codex/skills/listen");
  // The leading slash ties the prefix to the start of a path component; both the quarantine
  // directory and a file inside it match.
  auto inQuarantine = [](const std::string& path) {
    return path.find("/" + std::string(pb::kSkillUninstallDirPrefix)) != std::string::npos;
  };
  auto fail = [](const std::string& what) { return base::Errorf("injected %s failure", what); };
  // The two flags split the outcomes: the skill is back at its path, or the action's Detail says
  // where the quarantine is.
  struct Row {
    std::string what;
    std::function<void(std::vector<std::shared_ptr<void>>&)> inject;
    std::string status, message;
    bool skillBack;  // the owned skill is at its path afterwards
    bool retained;   // detail names the quarantine, which is still there
  };
  // Each injection is a ScopedOverride kept alive in the holder.
  using Holder = std::vector<std::shared_ptr<void>>;
  // A shared_ptr<void> made from the typed pointer remembers the right deleter, so overrides of
  // different functions can share one vector and are all undone when it goes.
  auto hold = [](Holder& h, auto* o) { h.push_back(std::shared_ptr<void>(o)); };
  // The removal of the skill moved into the quarantine fails.
  auto failOwnedRemoval = [&](Holder& h) {
    hold(h, new base::ScopedOverride(pb::SkillRemove, [&](const std::string& path) -> base::Error {
      // Only the delete of the skill fails. Removing the quarantine directory stays real, so a
      // restore can run to its end.
      if (inQuarantine(path) && path.ends_with("/owned")) return fail("remove");
      return base::Remove(path);
    }));
  };
  Row rows[] = {
      {"make the quarantine",
       [&](Holder& h) {
         hold(h, new base::ScopedOverride(pb::SkillMakeTempDir, [&](const std::string&) -> base::Result<std::string> {
           return std::unexpected(fail("mkdir"));
         }));
       },
       "warning", "could not remove the Pellmor-owned Codex skill", true, false},
      {"move into the quarantine",
       [&](Holder& h) {
         hold(h, new base::ScopedOverride(pb::SkillRename, [&](const std::string&, const std::string&) {
           // The action keeps the plan's message in this case, which is why the row expects the
           // text of a planned removal.
           return fail("rename");
         }));
       },
       "warning", "remove the marker-owned Pellmor Codex skill", true, false},
      {"changed while moving",
       [&](Holder& h) {
         hold(h, new base::ScopedOverride(pb::SkillRename, [&](const std::string& from, const std::string& to) {
           // The move really happens, and then the file is appended to in its new place. Its
           // identity, link count and marker still match, so the digest alone gives the change
           // away.
           base::Error err = base::Rename(from, to);
           if (!err) {
             auto fd = base::Open(to, O_WRONLY | O_APPEND, 0);
             if (fd) (void)base::WriteAll(fd->get(), "another writer\n");
           }
           return err;
         }));
       },
       "skipped", "Codex skill changed concurrently and was preserved", true, false},
      {"delete the quarantined skill", failOwnedRemoval, "warning",
       "could not remove the Pellmor-owned Codex skill; restored it for retry", true, false},
      {"delete and restore",
       [&](Holder& h) {
         // Two different operations are overridden at once: the delete fails, and then so does the
         // move back.
         failOwnedRemoval(h);
         hold(h, new base::ScopedOverride(pb::SkillRenameNoReplace, [&](const std::string&, const std::string&) {
           return fail("restore");
         }));
       },
       "warning", "could not remove or restore the quarantined Pellmor-owned Codex skill", false, true},
      {"delete the empty quarantine",
       [&](Holder& h) {
         hold(h, new base::ScopedOverride(pb::SkillRemove, [&](const std::string& path) -> base::Error {
           // The reverse of failOwnedRemoval: the skill is deleted for real and the directory
           // around it cannot be, so an empty quarantine stays.
           if (inQuarantine(path) && !path.ends_with("/owned")) return fail("rmdir");
           return base::Remove(path);
         }));
       },
       "warning", "removed the Pellmor-owned Codex skill but retained an empty private quarantine", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_FALSE(base::RemoveAll(d));
    ASSERT_FALSE(base::MkdirAll(d, 0700));
    Write(listen_, kListenOwned);
    // The plan is made before any override is in place, so the failure can only strike the
    // removal.
    pb::uninstallAction planned = planCodexOwnedSkillRemovalAtPathForUninstall(
        listen_, kCodexListenSkillAction, pb::kCodexListenSkillMarker, "Codex listen skill");
    ASSERT_EQ(planned.Status, "planned");
    pb::uninstallAction a;
    {
      // The holder ends with this block, so the checks and the follow-up run below use the real
      // operations again.
      Holder h;
      row.inject(h);
      a = removePlannedCodexOwnedSkillForUninstall(planned);
    }
    EXPECT_EQ(a.Status, row.status);
    EXPECT_EQ(a.Message, row.message);
    if (row.status == "warning") {
      EXPECT_THAT(a.Error, HasSubstr("injected"));
    } else {
      EXPECT_EQ(a.Error, "");
    }
    EXPECT_EQ(There(listen_), row.skillBack);
    if (row.skillBack) {
      // Only the start is compared, because the row that changes the file while moving leaves
      // another writer's line at its end.
      EXPECT_THAT(Read(listen_), ::testing::StartsWith(kListenOwned));
    }
    const json detail = CodexSkillDetail(a);
    if (row.retained) {
      const std::string q = detail.value("quarantine_path", "");
      EXPECT_TRUE(inQuarantine(q)) << q;
      EXPECT_TRUE(There(q));
      // Both retained rows name the quarantine, but only the one whose restore failed has an error
      // to record for it.
      EXPECT_EQ(detail.contains("restore_error"), row.what == "delete and restore");
      // The next run clears what was retained.
      for (const auto& next : Remove()) EXPECT_NE(next.Status, "warning") << next.Path << ": " << next.Error;
      // One row left the skill in the quarantine and the other left it empty; a single ordinary
      // run must clear either.
      EXPECT_FALSE(There(q));
      EXPECT_FALSE(There(listen_));
    } else {
      EXPECT_FALSE(detail.contains("quarantine_path"));
      EXPECT_EQ(Names(d), std::vector<std::string>{"SKILL.md"});  // no quarantine left behind
    }
  }
}

}  // namespace
}  // namespace pellmor::cmd
