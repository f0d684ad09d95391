#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorbus/uninstall/records.h"
#include "internal/pellmorbus/uninstall/removal.h"
#include "internal/testing/wait.h"

namespace pellmorbus {
namespace {

TEST(UninstallRecords, ActionsDecideOK) {
  uninstallResult r;
  // No status is given, so this covers the default of "ok".
  appendUninstallAction(r, {.Name = "a"});
  EXPECT_EQ(r.Actions.back().Status, "ok");
  appendUninstallAction(r, {.Name = "b", .Status = "warning"});
  EXPECT_TRUE(r.OK);
  appendUninstallAction(r, {.Name = "c", .Status = "error", .Error = "boom"});
  EXPECT_FALSE(r.OK);
  // A good action after the error must not bring OK back.
  appendUninstallAction(r, {.Name = "d", .Status = "removed"});
  EXPECT_FALSE(r.OK);
  r.Home = "/h";
  uninstallAction detailed{.Name = "e", .Status = "skipped", .Path = "/p"};
  detailed.SetDetail("marker_path", "/m");
  appendUninstallAction(r, detailed);
  auto printed = nlohmann::json::parse(encodeUninstallResult(r));
  // Comparing the whole object also shows that unset fields such as path and error are not
  // printed.
  EXPECT_EQ(printed["actions"][0], nlohmann::json({{"name", "a"}, {"status", "ok"}}));
  EXPECT_EQ(printed["actions"][4]["detail"]["marker_path"], "/m");
  EXPECT_FALSE(printed.contains("confirmed"));
  // The raw text is checked because parsing would hide key order and indentation, both part of the
  // printed form.
  EXPECT_TRUE(encodeUninstallResult(r).starts_with("{\n  \"ok\": false,\n  \"dry_run\": false,\n  \"home\": \"/h\""));

  // ResumeDetached stays false here, yet the detached command must still carry --resume-detached.
  uninstallOptions o{.NPM = "/opt/npm/bin/npm", .NPMExplicit = true, .SkipDocker = true, .AllAccounts = true};
  EXPECT_EQ(detachedUninstallRetryCommand("/u/.h.uninstall-x", o),
            (std::vector<std::string>{"pellmor", "uninstall", "--home", "/u/.h.uninstall-x", "--resume-detached", "--npm",
                                      "/opt/npm/bin/npm", "--skip-docker", "--all-accounts", "--yes"}));
  // NPM is set but not marked explicit, so --npm must be absent from the command.
  o = {.FerlinsHome = "/f", .NPM = "npm", .KeepSyncRoot = true};
  EXPECT_EQ(detachedUninstallRetryCommand("/d", o),
            (std::vector<std::string>{"pellmor", "uninstall", "--home", "/d", "--resume-detached", "--ferlins-home", "/f",
                                      "--keep-sync-root", "--yes"}));
}

class UninstallRemovalTest : public testing::TempDirTest {};

TEST_F(UninstallRemovalTest, GuardedRemoval) {
  uninstallRemovedSet removed;
  struct Refusal {
    std::string path, error;
  };
  // Each spelling has to be refused after expansion and cleaning: "/." becomes "/", and "~"
  // becomes the same folder as P("user"). These paths go to the real removal function, so the
  // refusals are what keeps them from being deleted.
  for (const Refusal& c : std::vector<Refusal>{
           {"~", "refusing to remove user home directory"},
           {P("user"), "refusing to remove user home directory"},
           {"/", "refusing to remove filesystem root"},
           {"/.", "refusing to remove filesystem root"},
           {"  ", "empty path"},
           // The folder above HOME (the test's own folder), as the Ferlins
           // home or any other tree.
           {dir_, "refusing to remove " + dir_ + ": it contains your home directory"},
       }) {
    uninstallAction a = removeTreeForUninstall("remove_pellmor_home", c.path, removed);
    EXPECT_EQ(a.Status, "error") << c.path;
    EXPECT_EQ(a.Error, c.error) << c.path;
  }
  // System folders are only asked about, never handed to a removal.
  for (const char* system : {"/usr", "/etc/", "/var", "/home"}) {
    EXPECT_EQ(uninstallProtectedFolderReason(system), "it is a system folder") << system;
  }
  // A folder below the home is not protected; only the home itself and the folders above it are.
  EXPECT_EQ(uninstallProtectedFolderReason(P("user/.pellmor-io")), "");
  // With HOME pointed elsewhere the password database's home is refused too.
  {
    base::ScopedOverride pw(uninstallPasswordHome, [this] { return P("real-home"); });
    SetEnv("HOME", P("other"));
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(base::MkdirAll(P("real-home"), 0700));
    EXPECT_EQ(removeTreeForUninstall("x", P("real-home"), removed).Error, "refusing to remove user home directory");
    EXPECT_TRUE(Exists("real-home"));
  }

  ASSERT_FALSE(base::MkdirAll(P("tree/a/b"), 0700));
  ASSERT_FALSE(base::MkdirAll(P("outside"), 0700));
  Put("outside/keep", "kept");
  Put("tree/a/b/file", "x");
  // Both links lead out of the tree, one to a directory and one to a file. If the walk followed
  // either, outside/keep would be lost.
  ASSERT_FALSE(base::Symlink(P("outside"), P("tree/a/link")));
  ASSERT_FALSE(base::Symlink(P("outside/keep"), P("tree/filelink")));
  // The trailing slash checks that the reported path and the recorded key are the cleaned ones,
  // which the second call relies on.
  uninstallAction first = removeTreeForUninstall("remove_pellmor_home", P("tree/"), removed);
  EXPECT_EQ(first.Status, "removed") << first.Error;
  EXPECT_EQ(first.Path, P("tree"));
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(Get("outside/keep"), "kept");
  uninstallAction second = removeTreeForUninstall("remove_pellmor_home", P("tree"), removed);
  EXPECT_EQ(second.Status, "skipped");
  EXPECT_EQ(second.Message, "already removed");

  // A new set keeps the earlier removal from influencing the steps below.
  uninstallRemovedSet fresh;
  uninstallAction missing = removeTreeForUninstall("x", P("nothing"), fresh);
  EXPECT_EQ(missing.Message, "path does not exist");
  // Only real removals are recorded; a path that was missing is not.
  EXPECT_TRUE(fresh.empty());

  // A link at the top is removed as a link.
  ASSERT_FALSE(base::Symlink(P("outside"), P("toplink")));
  EXPECT_EQ(removeTreeForUninstall("x", P("toplink"), fresh).Status, "removed");
  EXPECT_TRUE(Exists("outside/keep"));

  ASSERT_FALSE(base::MkdirAll(P("theirs"), 0700));
  {
    // The directory was created under the real user id, so pretending to be 4242 makes it look
    // like someone else's without needing a second account.
    base::ScopedOverride euid(base::Geteuid, [] { return uid_t{4242}; });
    uninstallAction foreign = removeTreeForUninstall("x", P("theirs"), fresh);
    EXPECT_EQ(foreign.Status, "error");
    EXPECT_EQ(foreign.Error, "refusing to remove path: owner mismatch");
  }
  EXPECT_TRUE(Exists("theirs"));
}

TEST_F(UninstallRemovalTest, PathRulesMarkersAndSharedSurfaces) {
  EXPECT_TRUE(uninstallPathContains("/a/b", "/a/b"));
  EXPECT_TRUE(uninstallPathContains("/a/b/", "/a/b/c"));
  // The two share a string prefix but not a path component, which a plain prefix comparison would
  // get wrong.
  EXPECT_FALSE(uninstallPathContains("/a/b", "/a/bc"));
  // The child cleans to /a/c, outside the parent.
  EXPECT_FALSE(uninstallPathContains("/a/b", "/a/b/../c"));
  // The accepted names carry 24 lowercase digits. The refused ones have, in turn, uppercase
  // digits, 22 digits, 26 digits, no leading dot, no name before the infix, and no text at all.
  for (const auto& [path, want] : std::vector<std::pair<std::string, bool>>{
           {"/u/.home.uninstall-0123456789abcdef01234567", true},
           {"/u/..hidden.uninstall-0123456789abcdef01234567", true},
           {"/u/.home.uninstall-0123456789ABCDEF01234567", false},
           {"/u/.home.uninstall-0123456789abcdef012345", false},
           {"/u/.home.uninstall-0123456789abcdef0123456789", false},
           {"/u/home.uninstall-0123456789abcdef01234567", false},
           {"/u/.uninstall-0123456789abcdef01234567", false},
           {"", false},
       }) {
    EXPECT_EQ(isDetachedUninstallHome(path), want) << path;
  }
  ASSERT_FALSE(base::MkdirAll(P("home/bus"), 0700));
  uninstallRemovedSet removed;
  // The marker file is never created; its path lying inside the tree is enough to keep the home.
  uninstallAction kept = removeTreePreservingDockerMarker("remove_pellmor_home", P("home"), P("home/bus/docker-agent.json"), removed);
  EXPECT_EQ(kept.Status, "skipped");
  EXPECT_EQ(kept.DetailStrings("x").size(), 0u);
  EXPECT_EQ(nlohmann::json::parse(*kept.Detail)["marker_path"], P("home/bus/docker-agent.json"));
  EXPECT_TRUE(Exists("home"));
  EXPECT_EQ(planRemoveTreePreservingDockerMarker("remove_pellmor_home", P("home"), "").Status, "planned");

  // The trailing slash in "/h/" must not make root count as its own descendant.
  EXPECT_EQ(savedPrincipalDescendantNames({{.Name = "root", .Home = "/h"}, {.Name = "kid", .Home = "/h/kid"}}, "/h/"),
            std::vector<std::string>{"kid"});
  // No registry: nothing to preserve.
  EXPECT_FALSE(preserveSharedInstallForUninstall(P("home")).preserve);
  ASSERT_FALSE(base::MkdirAll(P("user/.config/pellmor-io"), 0700));
  // The saved account lives in "elsewhere", outside the "home" being removed, so the shared
  // install has to be preserved and the account named.
  Put("user/.config/pellmor-io/config.toml",
      "schema_version = 1\n\n[principals.work]\norigin = \"https://pellmor.example\"\naccount = \"acme\"\nhome = \"" +
          P("elsewhere") + "\"\n");
  uninstallSharedInstall shared = preserveSharedInstallForUninstall(P("home"));
  EXPECT_TRUE(shared.preserve);
  EXPECT_EQ(shared.reason, "shared with saved Pellmor account work");
}

TEST_F(UninstallRemovalTest, DetachRenamesInPlace) {
  ASSERT_FALSE(base::MkdirAll(P("accounts/.pellmor-io/bus"), 0700));
  Put("accounts/.pellmor-io/bus/file", "x");
  // Draws 0 and 1 fill the buffer with 0xaa and draw 2 with 0xbb. The 0xaa name exists already, so
  // two attempts are used up and the third succeeds, well within the limit of eight.
  int draws = 0;
  base::ScopedOverride random(RandomRead, [&](std::span<uint8_t> buf) {
    std::fill(buf.begin(), buf.end(), static_cast<uint8_t>(draws++ < 2 ? 0xaa : 0xbb));
    return base::Error();
  });
  // The first candidate is taken.
  ASSERT_FALSE(base::Mkdir(P("accounts/..pellmor-io.uninstall-aaaaaaaaaaaaaaaaaaaaaaaa"), 0700));
  auto detached = detachSealedHomeForUninstall(P("accounts/.pellmor-io"));
  ASSERT_TRUE(detached) << detached.error().Message();
  EXPECT_EQ(*detached, P("accounts/..pellmor-io.uninstall-bbbbbbbbbbbbbbbbbbbbbbbb"));
  EXPECT_TRUE(isDetachedUninstallHome(*detached));
  // The content is still there under the new name, so the home was moved whole and nothing was
  // deleted.
  EXPECT_EQ(Get("accounts/..pellmor-io.uninstall-bbbbbbbbbbbbbbbbbbbbbbbb/bus/file"), "x");
  EXPECT_FALSE(Exists("accounts/.pellmor-io"));

  ASSERT_FALSE(base::MkdirAll(P("accounts/h"), 0700));
  draws = 0;
  // A constant source yields the same taken name on each of the eight attempts, which leads to the
  // final error.
  base::ScopedOverride same(RandomRead, [](std::span<uint8_t> buf) {
    std::fill(buf.begin(), buf.end(), uint8_t{0xcc});
    return base::Error();
  });
  ASSERT_FALSE(base::Mkdir(P("accounts/.h.uninstall-cccccccccccccccccccccccc"), 0700));
  auto full = detachSealedHomeForUninstall(P("accounts/h"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "could not allocate a unique detached home name");
  // Running out of names must leave the original home where it was.
  EXPECT_TRUE(Exists("accounts/h"));
}

class UninstallRunnerTest : public testing::TempDirTest {
 protected:
  // Writes an executable shell script below the test folder and returns its full path, ready to
  // run.
  std::string Script(const std::string& name, const std::string& body) {
    Put(name, "#!/bin/sh\n" + body, 0755);
    return P(name);
  }
};

TEST_F(UninstallRunnerTest, CommandsAndTheirTexts) {
  const base::Context& ctx = base::Background();
  std::string failing = Script("fail.sh", "echo 'something broke' >&2\nexit 1\n");
  // The last argument decides how a failure is graded: true gives "error" here, false gives
  // "warning" in the call further down.
  uninstallAction a = runUninstallExternalCommand(ctx, "uninstall_cli", failing, {"x"}, true);
  EXPECT_EQ(a.Status, "error");
  // The text joins the command line, the exit status and the captured output, without the final
  // newline echo printed.
  EXPECT_EQ(a.Error, failing + " x: exit status 1\nsomething broke");
  EXPECT_EQ(nlohmann::json::parse(*a.Detail)["output"], "something broke");
  EXPECT_EQ(runUninstallExternalCommand(ctx, "n", failing, {}, false).Status, "warning");

  std::string silent = Script("ok.sh", "exit 0\n");
  uninstallAction ok = runUninstallExternalCommand(ctx, "n", silent, {}, true);
  EXPECT_EQ(ok.Status, "removed");
  // A command that prints nothing leaves the detail unset instead of storing an empty output.
  EXPECT_FALSE(ok.Detail);
  EXPECT_EQ(ok.Args, std::vector<std::string>{silent});

  // The script starts a background child, notes its process id in a file beside itself and waits.
  // The 500 ms limit therefore expires while both are running, which shows whether the child is
  // stopped together with the shell.
  std::string sleeper = Script("sleep.sh", "sleep 30 &\necho $! > \"$0.child\"\nwait\n");
  uninstallProcessOutput slow = runUninstallCommand(ctx, std::chrono::milliseconds(500), sleeper, {});
  ASSERT_TRUE(slow.Err);
  EXPECT_EQ(slow.Err.Message(), sleeper + " timed out after 500ms");
  EXPECT_EQ(slow.Output, "");
  pid_t child = std::stoi(Get("sleep.sh.child"));
  EXPECT_TRUE(testing::TempDirTest::Exists("sleep.sh.child"));
  // The group is killed; the orphan is gone once init has reaped it.
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return ::kill(child, 0) != 0; })) << "child " << child << " survived its group";
  // The context is cancelled before the command is run, so the error must speak of cancellation
  // and not of the 5 second limit.
  base::CancelContext cancelled = base::WithCancel(ctx);
  cancelled.cancel();
  EXPECT_TRUE(runUninstallCommand(cancelled.ctx, std::chrono::seconds(5), silent, {}).Err.Message().starts_with(
      silent + " canceled: "));
  EXPECT_EQ(base::FormatDuration(kUninstallExternalCommandTimeout), "2m0s");
}

TEST_F(UninstallRunnerTest, ExecutablesAndTheNPMRemoval) {
  EXPECT_EQ(resolveUninstallExecutable("   ").error().Message(), "executable path cannot be empty");
  ASSERT_FALSE(base::MkdirAll(P("user/.local/bin"), 0755));
  // This npm merely echoes its arguments, so the removal command can be checked without touching
  // an installed package.
  std::string npm = Script("user/.local/bin/npm", "echo \"removed $*\"\n");
  // The script's folder comes first, ahead of any npm in the system folders.
  SetEnv("PATH", P("user/.local/bin") + ":/usr/bin:/bin");
  EXPECT_EQ(*resolveUninstallExecutable("npm"), npm);
  {
    auto wd = base::Getcwd();
    ASSERT_TRUE(wd);
    // The working directory belongs to the whole process, so it is saved before and restored at
    // the end of the block.
    ASSERT_EQ(::chdir(P("user").c_str()), 0);
    auto rel = resolveUninstallExecutable("./.local/bin/npm");
    // The error text stands in when resolving fails, so the mismatch is printed instead of reading
    // a value that is not there.
    EXPECT_EQ(rel ? *rel : rel.error().Message(), npm);
    EXPECT_FALSE(resolveUninstallExecutable("./.local/bin/missing"));
    ASSERT_EQ(::chdir(wd->c_str()), 0);
  }
  // Pinning returns the target behind the link, not the path of the link.
  ASSERT_FALSE(base::Symlink(npm, P("npm-link")));
  EXPECT_EQ(*pinUninstallExecutable(P("npm-link")), npm);
  EXPECT_TRUE(resolveUninstallExecutable("no-such-npm-here").error().Message().starts_with(
      "no-such-npm-here not found on PATH: "));

  uninstallAction removed = uninstallCLIForUninstall(base::Background(), "npm");
  EXPECT_EQ(removed.Status, "removed");
  EXPECT_EQ(nlohmann::json::parse(*removed.Detail)["output"], "removed uninstall -g @pellmor-io/cli");
  // Overwrites the same script, so the next removal finds an npm that writes to stderr and exits
  // with 2.
  Script("user/.local/bin/npm", "echo 'npm ERR! nope' >&2\nexit 2\n");
  uninstallAction failed = uninstallCLIForUninstall(base::Background(), "npm");
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(nlohmann::json::parse(*failed.Detail)["output"], "npm ERR! nope");

  // The three calls cover the choices in turn: skipped by option, preserved because it is shared,
  // and planned. Their actions land in the same result, so the indexes below follow the call
  // order.
  uninstallResult plan;
  addCLIPlanAction(plan, false, "", {.SkipCLI = true});
  addCLIPlanAction(plan, true, "shared with saved Pellmor account work", {});
  addCLIPlanAction(plan, false, "", {.NPM = "/opt/npm"});
  EXPECT_EQ(plan.Actions[0].Message, "--skip-cli set");
  EXPECT_EQ(plan.Actions[1].Message, "shared machine-wide CLI preserved: shared with saved Pellmor account work");
  EXPECT_EQ(plan.Actions[2].Status, "planned");
  EXPECT_EQ(plan.Actions[2].Args, (std::vector<std::string>{"/opt/npm", "uninstall", "-g", "@pellmor-io/cli"}));
}

}  // namespace
}  // namespace pellmorbus
