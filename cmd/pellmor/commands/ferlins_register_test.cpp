/*
 * Exercises registration and its helpers against a temporary profile home, with the calls that
 * reach the daemon replaced through ScopedOverride for the length of a scope. The rollback tests
 * snapshot the bytes of the registry, the profiles and the bus config, make a registration fail,
 * and compare the snapshots. Another test runs the whole command with a pipe as standard input and
 * reads the secret back from the written profile. The remaining ones feed small tables or scripted
 * daemon answers to the orientation, warning and reset log helpers and check the exact texts.
 */
#include "cmd/pellmor/workers/ferlins_register.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/program.h"
#include "internal/testing/stdout_capture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// One origin serves the paths, the pairing and the input. The pairing is stored per origin, so a
// registration for a different one would not match the daemon that Pair() adds.
constexpr const char* kRegisterTestOrigin = "https://agents.example";

class FerlinsRegisterTest : public pellmorbus::testing::ProfileHomeTest {
 protected:
  // The base fixture owns paths_ and home_, so its SetUp has to run before the origin is set on
  // top of them.
  void SetUp() override {
    ProfileHomeTest::SetUp();
    // Keeps whatever follows the XDG cache variable inside the temporary directory and out of the
    // user's own cache.
    SetEnv("XDG_CACHE_HOME", P("cache"));
    team_ = P("team");
    paths_.Principal.Origin = kRegisterTestOrigin;
  }

  // Returns a complete, valid input, so a test changes just the field it is about. The alias
  // "alice.old" matters: it gives the registration a second profile file to write and to roll
  // back, and the rollback test counts those writes.
  FerlinsRegisterInput Input() {
    FerlinsRegisterInput in;
    in.Paths = paths_;
    in.FerlinsHome = team_;
    in.BaseURL = kRegisterTestOrigin;
    in.BotHandle = "alice.helper";
    in.AgentSecret = "as_secret1";
    in.BotSlug = "helper";
    in.BotAgentID = "ag_bot1";
    in.OwnerAgentID = "ag_owner";
    in.Runtime = "claude";
    in.AgentInstructions = "";
    in.HandleAliases = {"alice.old"};
    return in;
  }

  // Stores the daemon credentials for the test origin; "dmn_1" comes back later as
  // LifecycleDaemonID. It returns void because ASSERT_TRUE needs that, and a failure here leaves
  // this helper only, not the calling test.
  void Pair() {
    auto paired = pellmorbus::InsertDaemonAuthForOriginIfAbsent(
        paths_, pellmorbus::DaemonAuth{.DaemonID = "dmn_1", .Token = "dtok_1", .BaseURL = kRegisterTestOrigin, .Label = "t"});
    ASSERT_TRUE(paired) << paired.error().Message();
  }

  // Every file the registration writes, with its bytes ("" when absent).
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    // An absent file is kept as "", so a file that a failed run leaves behind with content shows
    // up as a difference, just as changed bytes do.
    for (const std::string& path : {team_ + "/registry.json", home_ + "/agents/alice.helper.json",
                                    home_ + "/agents/alice.old.json", home_ + "/bus/config.json"}) {
      out[path] = pellmorbus::testing::ReadFileOrEmpty(path);
    }
    return out;
  }

  // Ferlins home, which holds registry.json; kept apart from home_, where the profiles and the bus
  // config live.
  std::string team_;
};

// Publishing the binding comes after the files are written, so its failure has to undo all of
// them. The test checks a clean undo first and then one where the undo itself fails.
TEST_F(FerlinsRegisterTest, AFailedBindingPublicationPutsEveryFileBack) {
  // With this switch on, the registration publishes a principal binding, which is the step made to
  // fail below.
  base::ScopedOverride v2(LocalSyncV2EnabledForOrigin, [](const std::string&) { return true; });
  Pair();
  base::ScopedOverride publish(PublishFerlinsAgentBinding,
                               [](const base::Context&, const Paths&, const pellmorbus::AgentProfile&) {
                                 return base::Error();
                               });
  // A successful first run gives the files real content. Without it the snapshot would be empty
  // strings, and putting old bytes back would go untested.
  auto first = RegisterFerlinsWithCurrentDaemon(base::Background(), "ag_bot1", "cred_1", "primary_agent_secret",
                                                RegisterFerlinsBotLocallyDefault, Input());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->LifecycleDaemonID, "dmn_1");
  auto before = Files();

  // Replaces the same function again on top of the override above. Locals are destroyed in reverse
  // order, so this one is undone first and the earlier one after it.
  base::ScopedOverride fail(PublishFerlinsAgentBinding,
                            [](const base::Context&, const Paths&, const pellmorbus::AgentProfile&) {
                              return base::Error::New("binding registry locked");
                            });
  // Secret and instructions differ from the first run, so the files would hold other bytes if the
  // rollback were skipped. With an unchanged input the comparison could pass without any rollback.
  FerlinsRegisterInput changed = Input();
  changed.AgentSecret = "as_secret2";
  changed.AgentInstructions = "new";
  auto failed = RegisterFerlinsWithCurrentDaemon(base::Background(), "ag_bot1", "cred_1", "primary_agent_secret",
                                                 RegisterFerlinsBotLocallyDefault, changed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "publish Ferlins principal binding: binding registry locked");
  EXPECT_EQ(Files(), before);

  // A failing profile restore adds its text inside the binding message.
  int profileWrites = 0;
  // Only profile writes are counted; registry writes go straight to the real writer. The primary
  // and the alias profile are writes 1 and 2 and succeed, so write 3, the first one of the
  // rollback, is the one that meets "disk full".
  base::ScopedOverride restoreFails(
      pellmorbus::FerlinsWriteFile,
      [&](pellmorbus::FerlinsFileWrite kind, const std::string& path, std::string_view data, mode_t mode) {
        if (kind == pellmorbus::FerlinsFileWrite::kRegistry) return pellmorbus::WritePrivateFileAtomic(path, data, mode);
        if (++profileWrites > 2) return base::Error::New("disk full");
        return pellmorbus::WritePrivateFileAtomicExistingDir(path, data, mode);
      });
  failed = RegisterFerlinsWithCurrentDaemon(base::Background(), "ag_bot1", "cred_1", "primary_agent_secret",
                                            RegisterFerlinsBotLocallyDefault, changed);
  ASSERT_FALSE(failed);
  // The expected text stops after "/agents/" and the next check picks up at ".json", so the test
  // does not fix which of the two profiles is restored first.
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("publish Ferlins principal binding: binding registry locked (profile rollback failed: restore "
                        "Ferlins agent profile " + home_ + "/agents/"));
  EXPECT_THAT(failed.error().Message(), HasSubstr(".json: disk full)"));
}

TEST_F(FerlinsRegisterTest, AChangedPrimaryProfileIsRefusedAndOnlyTheBusConfigIsPutBack) {
  PutProfile("alice.helper");
  auto before = Files();
  FerlinsRegisterInput in = Input();
  // The expectation names an existing file with a digest that the profile on disk does not have,
  // as if someone had rewritten it since the state was read.
  in.ExpectedPrimaryProfileState = FerlinsPrimaryProfileState{.Exists = true, .SHA256 = std::string(64, '0')};
  auto failed = RegisterFerlinsBotLocallyDefault(base::Background(), in);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrFerlinsPrimaryProfileChanged));
  EXPECT_EQ(failed.error().Message(),
            "Ferlins primary profile changed after enrollment backup; preserving the newer profile");
  EXPECT_EQ(Files(), before);

  // The same input passes once it carries the state read from disk, which shows that the digest
  // alone caused the refusal.
  auto state = ReadFerlinsPrimaryProfileState(home_ + "/agents/alice.helper.json");
  ASSERT_TRUE(state);
  in.ExpectedPrimaryProfileState = *state;
  auto ok = RegisterFerlinsBotLocallyDefault(base::Background(), in);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The relative target resolves inside agents/ to a valid profile, so the refusal is about the
  // link itself and not about what it points to.
  ASSERT_EQ(::symlink("alice.helper.json", (home_ + "/agents/link.json").c_str()), 0);
  auto link = ReadFerlinsPrimaryProfileState(home_ + "/agents/link.json");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "Ferlins primary profile must be a regular file");
  // A missing file is a normal answer with Exists false, not an error, so the result can be
  // dereferenced here.
  EXPECT_FALSE(ReadFerlinsPrimaryProfileState(home_ + "/agents/none.json")->Exists);
}

TEST_F(FerlinsRegisterTest, SecretFromStandardInputStopsAt16KiBAndAliasesCollapse) {
  // Entries are trimmed, empty ones dropped, and duplicates compared without regard to case with
  // the first spelling kept: "OLD" folds into "old".
  EXPECT_EQ(SplitFerlinsAliasList("old, OLD,,other , "), (std::vector<std::string>{"old", "other"}));
  EXPECT_TRUE(SplitFerlinsAliasList(" , ").empty());

  // 20,000 bytes on standard input: the first 16,384 are the secret.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input = "as_" + std::string(20000 - 5, 'x');
  // Nothing reads the pipe yet, so the whole input has to fit into the pipe's buffer or this write
  // would block for good. Closing the write end afterwards lets the reader see the end of the
  // input.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // Keeps the real standard input so that it can be put back after the command. That happens
  // before the first ASSERT, because a failing ASSERT returns at once and would leave the pipe in
  // place for later tests.
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // With the switch off the registration succeeds without a paired daemon, which is why Pair() is
  // not called here.
  base::ScopedOverride v2(LocalSyncV2EnabledForOrigin, [](const std::string&) { return false; });
  pellmorbus::testing::StdoutCapture capture(P("out.txt"));
  // Both secret flags are given on purpose: the profile check at the end holds only if the piped
  // value is used and "ignored" is not.
  base::Error err = RunFerlinsRegister({"--home", home_, "--ferlins-home", team_, "--handle", "alice.helper",
                                        "--bot-slug", "helper", "--bot-agent-id", "ag_bot1", "--owner-agent-id",
                                        "ag_owner", "--secret-stdin", "--secret", "ignored", "--base-url", kRegisterTestOrigin,
                                        "--json"});
  std::string out = capture.Finish();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, HasSubstr("\"ok\": true"));
  std::string profile = pellmorbus::testing::ReadFileOrEmpty(home_ + "/agents/alice.helper.json");
  // The expected secret is "as_" followed by 16,381 x's, 16,384 bytes in total.
  EXPECT_THAT(profile, HasSubstr("\"agent_secret\": \"" + input.substr(0, 16384) + "\""));
}

TEST_F(FerlinsRegisterTest, OrientationNeedsTheFeatureAndRefreshesOnce) {
  // The feature counts as present for JSON true or for a string that does not read as false.
  // Strings are trimmed and compared without case, so "yes" passes while "FALSE", " 0 " and blanks
  // do not. The number 1 is refused, and a features value or a whole answer of the wrong type
  // gives false instead of throwing.
  struct Case {
    const char* health;
    bool supported;
  } cases[] = {
      {R"({"features":{"ferlins_setup_orientation":true}})", true},
      {R"({"features":{"ferlins_setup_orientation":"yes"}})", true},
      {R"({"features":{"ferlins_setup_orientation":"FALSE"}})", false},
      {R"({"features":{"ferlins_setup_orientation":"  "}})", false},
      {R"({"features":{"ferlins_setup_orientation":" 0 "}})", false},
      {R"({"features":{"ferlins_setup_orientation":1}})", false},
      {R"({"features":[]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FerlinsDaemonSupportsSetupOrientation(json::parse(c.health)), c.supported) << c.health;
  }

  // Down at first, up with the feature after the refresh.
  int calls = 0, installs = 0, sleeps = 0;
  base::ScopedOverride health(FerlinsDaemonHealth, [&](const base::Context&, const Paths&) {
    ++calls;
    // Calls 1 and 2 report the daemon as down and call 3 reports it up. The first is the check
    // before the refresh; the second, after the installation, costs the single sleep counted
    // below.
    if (calls < 3) return FerlinsDaemonHealthAnswer{.Error = "dial unix daemon.sock: no such file"};
    return FerlinsDaemonHealthAnswer{.Connected = true, .Health = R"({"features":{"ferlins_setup_orientation":true}})"};
  });
  base::ScopedOverride install(pellmorbus::busInstall, [&](std::string_view, std::string_view, std::string_view, bool,
                                                           bool, bool) -> base::Result<std::string> {
    ++installs;
    return std::string(R"({"installed":true})");
  });
  // Stands in for the real wait, so the retry takes no time and can be counted.
  base::ScopedOverride sleep(FerlinsOrientationSleep, [&](const base::Context&, std::chrono::milliseconds) {
    ++sleeps;
    return true;
  });
  FerlinsSetupDaemonOrientation o = EnsureFerlinsSetupOrientationDaemon(base::Background(), team_, paths_);
  EXPECT_TRUE(o.Supported);
  EXPECT_TRUE(o.Refreshed);
  // The first error is kept although the refresh succeeded, while Warning stays empty because the
  // feature was confirmed in the end.
  EXPECT_EQ(o.InitialError, "dial unix daemon.sock: no such file");
  EXPECT_EQ(o.Warning, "");
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(sleeps, 1);
}

TEST_F(FerlinsRegisterTest, WarningsNameTheOriginOrAPlaceholder) {
  base::ScopedOverride health(FerlinsDaemonHealth, [](const base::Context&, const Paths&) {
    return FerlinsDaemonHealthAnswer{.Error = "down"};
  });
  // The stand-in installation fails: its text is the warning's reason.
  paths_.Principal.Origin = "";
  // busInstall is not overridden in this test, so the text of its own failure ends up in
  // parentheses inside the warning. The empty origin set above turns into the <selected-origin>
  // placeholder.
  FerlinsSetupDaemonOrientation o = EnsureFerlinsSetupOrientationDaemon(base::Background(), team_, paths_);
  EXPECT_FALSE(o.Supported);
  EXPECT_FALSE(o.Refreshed);
  EXPECT_EQ(o.Warning,
            "automatic tmux setup orientation is not confirmed because the persistent Pellmor bus is not current "
            "(automatic daemon refresh failed: pellmor bus install is not available in this build yet). Setup files "
            "were written; follow <selected-origin>/llms/setup/full.txt to refresh the exact selected daemon, then "
            "start the runtime again if the first launch does not show the Ferlins orientation.");
  // Trailing slashes are removed before the path is appended, so the link has no "//llms".
  paths_.Principal.Origin = "https://agents.example//";
  EXPECT_THAT(FerlinsSetupOrientationDaemonWarning("r", paths_), HasSubstr("follow https://agents.example/llms/"));

  // An empty code drops the "code: " part and the message is trimmed, leaving just "only".
  EXPECT_EQ(FerlinsProfileReloadError(json{{"errors", json::array({{{"code", ""}, {"message", " only "}}})}}),
            "daemon profile reload reported 1 error(s): only");
  // The empty object raises the count to 2 but adds no text of its own.
  EXPECT_EQ(FerlinsProfileReloadError(json{{"errors", json::array({{{"code", "X"}, {"message", "m"}}, json::object()})}}),
            "daemon profile reload reported 2 error(s): X: m");
  // An empty error list means success and gives an empty string, whereas a result that is not an
  // object is an error in itself.
  EXPECT_EQ(FerlinsProfileReloadError(json{{"errors", json::array()}}), "");
  EXPECT_EQ(FerlinsProfileReloadError(json("x")), "daemon profile reload returned an unreadable result");
}

// The limit is inclusive: 131,072 bytes (128 * 1024) pass and 131,073 do not. Empty content and
// content with a NUL share one message with oversized content, while links and directories are
// refused with another.
TEST_F(FerlinsRegisterTest, DailyResetLogRules) {
  struct Case {
    const char* what;
    // Creates the file and returns its path. As a function it runs when the loop reaches its case,
    // not while the table is being built.
    std::function<std::string()> lay;
    std::string error;
  } cases[] = {
      {"128 KiB", [&] { Put("ok.md", std::string(131072, 'a')); return P("ok.md"); }, ""},
      {"one byte more", [&] { Put("big.md", std::string(131073, 'a')); return P("big.md"); },
       "daily reset log is empty, too large, or invalid"},
      {"empty", [&] { Put("empty.md", ""); return P("empty.md"); }, "daily reset log is empty, too large, or invalid"},
      {"a NUL", [&] { Put("nul.md", std::string("a\0b", 3)); return P("nul.md"); },
       "daily reset log is empty, too large, or invalid"},
      {"a link", [&] {
         Put("target.md", "x");
         EXPECT_EQ(::symlink(P("target.md").c_str(), P("link.md").c_str()), 0);
         return P("link.md");
       },
       "daily reset log must be a regular file"},
      {"a directory", [&] { EXPECT_FALSE(base::Mkdir(P("dir.md"), 0700)); return P("dir.md"); },
       "daily reset log must be a regular file"},
  };
  for (const auto& c : cases) {
    auto got = ReadDailyResetMarkdown(c.lay());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      // Only the 128 KiB case expects success, so the one size can be written here directly.
      EXPECT_EQ(got->size(), 131072u);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace pellmor::cmd
