#include "internal/pellmorbus/session/zelk_controller.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/unix_address.h"
#include "internal/base/exec.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/session/zelk_test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/session_files.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/zelk_protocol.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"
#include "pellmor_testing_tools.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "pellmor-alpha-0123456789ab";

TEST(ZelkStatusTest, ParsesKeyValueLines) {
  zelkStatus st = detail::parseZelkStatus(
      "pid 41\nchild_pgid 40\nchild_alive true\nforeground  /usr/bin/claude --resume x  \nnoise\nextra key\n");
  EXPECT_EQ(st, (zelkStatus{true, 41, 40, "/usr/bin/claude --resume x"}));
  struct Case {
    std::string out;
    zelkStatus want;
  } cases[] = {
      {"child_alive True\n", {false, 0, 0, ""}},
      {"pid 7\npid x\n", {false, 7, 0, ""}},                    // a bad value leaves the field
      {"pid 7\npid 9\n", {false, 9, 0, ""}},                    // a later line wins
      {"pid 4294967296\nchild_pgid -1\n", {false, 0, 0, ""}},  // out of range
      {"child_alive true\r\nforeground\n", {true, 0, 0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parseZelkStatus(c.out), c.want) << c.out;
}

TEST(ZelkBinaryTest, ConfiguredProgram) {
  {
    base::ScopedOverride env(base::LookupEnv, [](std::string_view) -> std::optional<std::string> { return " /opt/z "; });
    EXPECT_EQ(ResolveConfiguredZelkBinary("  /x/zelk "), "/x/zelk");
    EXPECT_EQ(ResolveConfiguredZelkBinary(" "), "/opt/z");
  }
  base::ScopedOverride none(base::LookupEnv, [](std::string_view) -> std::optional<std::string> { return "  "; });
  EXPECT_EQ(ResolveConfiguredZelkBinary(""), "zelk");
  auto missing = TrustedZelkBinaryPath("pellmor-no-such-zelk-program");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), errExecutableNotFound));
  EXPECT_NE(missing.error().Message().find("PELLMOR_IO_ZELK_BIN"), std::string::npos);
}

class ZelkControllerTest : public testing::ZelkHomeTest {
 protected:
  void SetUp() override {
    ZelkHomeTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* d : {"work", "ferlins"}) ASSERT_FALSE(base::Mkdir(P(d), 0700));
    ctl_ = ExecZelkController(PELLMOR_ZELK_STANDIN, paths_);
    socket_ = *ZelkSocketPathForSession(kName, paths_);
    token_ = *ZelkTokenFileForSession(kName, paths_);
  }
  void TearDown() override {
    (void)ctl_.KillSession(base::Background(), kName);
    // Whatever the test left of the stand-in and its child (all started here).
    for (pid_t pid : HookPids()) {
      if (pid > 0) ::kill(-pid, SIGKILL), ::kill(pid, SIGKILL);
    }
    TempDirTest::TearDown();
  }

  TmuxNewSessionOptions Opts(const std::string& command) {
    TmuxNewSessionOptions o;
    o.SessionName = kName;
    o.WorkingDir = P("work");
    o.PellmorHome = paths_.Home;
    o.FerlinsHome = P("ferlins");
    o.Command = command;
    return o;
  }
  void Hooks(const std::string& lines) {
    std::ofstream(socket_ + ".hooks") << "pid_file " << P("pids") << "\n" << lines;
  }
  // server, child pid from the pid hook (0 when not written).
  std::vector<pid_t> HookPids() {
    std::ifstream in(P("pids"));
    std::vector<pid_t> out;
    std::string key;
    pid_t pid;
    while (in >> key >> pid) out.push_back(pid);
    return out;
  }
  pid_t ServerPid() { auto p = HookPids(); return p.size() > 0 ? p[0] : 0; }
  pid_t ChildPid() { auto p = HookPids(); return p.size() > 1 ? p[1] : 0; }

  // Whether a process is running (a zombie counts as gone).
  static bool Running(pid_t pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
  }
  std::string Rec() {
    auto data = base::ReadFile(P("rec"));
    return data ? *data : "";
  }

  ExecZelkController ctl_;
  std::string socket_, token_;
};

// A child that records every line typed into it and keeps printing the
// bracketed-paste marker between two other bytes.
std::string recorderCommand(const std::string& rec) {
  return "stty -echo; (while :; do printf 'a\\033[?2004hb'; sleep 0.05; done) & "
         "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" + rec + "'; done";
}

TEST_F(ZelkControllerTest, LaunchTypeWaitAndKill) {
  Hooks("split_output_before 63\n");  // the marker arrives in two frames: ESC "[" and "?2004h..."
  ASSERT_FALSE(ctl_.NewSession(base::Background(), Opts(recorderCommand(P("rec")))));
  auto target = ctl_.PaneTarget(base::Background(), kName);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, socket_);
  EXPECT_TRUE(*ctl_.HasSession(base::Background(), kName));
  EXPECT_TRUE(*ctl_.PaneBelongsToSession(base::Background(), kName, *target));
  EXPECT_EQ(base::Lstat(socket_)->Perm(), 0600u);

  // The token file now records the child.
  auto cred = readZelkSessionCredential(kName, paths_);
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->session_name, kName);
  EXPECT_EQ(static_cast<pid_t>(cred->child_pid), ChildPid());
  EXPECT_EQ(cred->child_pgid, cred->child_pid);
  EXPECT_EQ(cred->child_identity, *ZelkProcessIdentity(cred->child_pid));
  EXPECT_EQ(base::Lstat(token_)->Perm(), 0600u);
  auto st = ctl_.ZelkStatus(base::Background(), kName);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->childAlive);

  ASSERT_FALSE(ctl_.SendLiteral(base::Background(), *target, "hello 'there'"));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), *target));
  ASSERT_FALSE(ctl_.PasteText(base::Background(), *target, "one\ntwo"));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), *target));
  ASSERT_FALSE(ctl_.SendContentLiteral(base::Background(), *target, "key clm_abcdef"));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), *target));
  std::string want = "hello 'there'\n\x1b[200~one\ntwo\x1b[201~\nkey clm_abcdef\n";
  EXPECT_TRUE(testing::WaitUntil([&] { return Rec() == want; })) << base::Quote(Rec());

  auto found = ctl_.WaitForOutput(base::Background(), kName, "\x1b[?2004h", 10s);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(*found);
  auto absent = ctl_.WaitForOutput(base::Background(), kName, "never printed", 200ms);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_FALSE(*absent);
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(base::ErrorOf(ctl_.WaitForOutput(ended, kName, "x", 10s)), base::ErrCanceled));

  ASSERT_FALSE(ctl_.KillSession(base::Background(), kName));
  // Killed means gone: no server is left to answer (it could no longer be
  // asked anything, its token being removed).
  auto has = ctl_.HasSession(base::Background(), kName);
  ASSERT_TRUE(has) << has.error().Message();
  EXPECT_FALSE(*has);
  EXPECT_FALSE(base::Lstat(token_));
  EXPECT_TRUE(testing::WaitUntil([&] { return !Running(ChildPid()) && !Running(ServerPid()); }));
  EXPECT_FALSE(ctl_.KillSession(base::Background(), kName));  // already gone
  EXPECT_TRUE(base::Is(ctl_.SendEnter(base::Background(), *target), errTmuxSessionNotRunning));
  EXPECT_TRUE(base::Is(base::ErrorOf(ctl_.WaitForOutput(base::Background(), kName, "x", 1s)), base::ErrNotExist));
}

TEST_F(ZelkControllerTest, ChildExitKeepsTheServer) {
  Hooks("");
  ASSERT_EQ(ctl_.NewSession(base::Background(), Opts("read -r line; printf 'bye\\n'")).Message(), "");
  std::string target = *ctl_.PaneTarget(base::Background(), kName);
  // The foreground is named once the child's exec has finished.
  EXPECT_TRUE(testing::WaitUntil([&] { return ctl_.PaneCurrentCommand(base::Background(), target) == "sh"; }));
  ASSERT_FALSE(ctl_.SendLiteral(base::Background(), target, "q"));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), target));
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto st = ctl_.ZelkStatus(base::Background(), kName);
    return st && !st->childAlive;
  }));
  EXPECT_TRUE(*ctl_.HasSession(base::Background(), kName));
  EXPECT_TRUE(base::Is(base::ErrorOf(ctl_.PaneCurrentCommand(base::Background(), target)), errTmuxSessionNotRunning));
  // The stream has ended: not found, at once and without error.
  auto found = ctl_.WaitForOutput(base::Background(), kName, "bye never", 30s);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_FALSE(*found);
  ASSERT_FALSE(ctl_.KillSession(base::Background(), kName));
  EXPECT_TRUE(testing::WaitUntil([&] { return !Running(ServerPid()); }));
}

TEST_F(ZelkControllerTest, KillAfterTheServerDiedEndsTheRecordedGroupOnly) {
  for (bool identityMatches : {true, false}) {
    SCOPED_TRACE(identityMatches);
    Hooks("");
    (void)base::Remove(P("trapped"));
    ASSERT_EQ(ctl_.NewSession(base::Background(),
                              Opts("trap '' HUP; : > '" + P("trapped") + "'; while :; do sleep 1; done"))
                  .Message(),
              "");
    pid_t child = ChildPid();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(testing::WaitUntil([&] { return static_cast<bool>(base::Lstat(P("trapped"))); }));
    ASSERT_EQ(::kill(ServerPid(), SIGKILL), 0);
    EXPECT_TRUE(testing::WaitUntil([&] { return !Running(ServerPid()); }));
    EXPECT_TRUE(Running(child));  // the child ignores the terminal's hang-up
    if (!identityMatches) {
      auto cred = *readZelkSessionCredential(kName, paths_);
      ASSERT_FALSE(writeZelkSessionCredential(kName, cred.token, kName, cred.child_pid, cred.child_pgid,
                                              "linux:another-boot:1", paths_));
    }
    EXPECT_FALSE(*ctl_.HasSession(base::Background(), kName));
    ASSERT_FALSE(ctl_.KillSession(base::Background(), kName));
    EXPECT_FALSE(base::Lstat(token_));
    if (identityMatches) {
      EXPECT_TRUE(testing::WaitUntil([&] { return !Running(child); }));
    } else {
      EXPECT_TRUE(Running(child));  // a pid of another process is never signalled
      ASSERT_EQ(::kill(-child, SIGKILL), 0);
      EXPECT_TRUE(testing::WaitUntil([&] { return !Running(child); }));
    }
    ASSERT_FALSE(base::Remove(P("pids")));
  }
}

TEST_F(ZelkControllerTest, LaunchRefusalsAndCleanUp) {
  // A socket file without a server does not block a launch.
  {
    auto stale = base::ListenUnix(socket_, 0600);
    ASSERT_TRUE(stale);
    stale->Close();
  }
  ASSERT_TRUE(base::Lstat(socket_));
  Hooks("");
  ASSERT_EQ(ctl_.NewSession(base::Background(), Opts("sleep 600")).Message(), "");
  // A live one does.
  EXPECT_EQ(ctl_.NewSession(base::Background(), Opts("sleep 600")).Message(),
            "zelk session socket is already in use");
  // The login shell runs the bootstrap line, then sleep in the foreground.
  EXPECT_TRUE(testing::WaitUntil([&] { return ctl_.PaneCurrentCommand(base::Background(), socket_) == "sleep"; }));
  ASSERT_FALSE(ctl_.KillSession(base::Background(), kName));
  ASSERT_TRUE(testing::WaitUntil([&] { return !Running(ServerPid()) && !Running(ChildPid()); }));

  struct Case {
    std::string hooks, want;
  } cases[] = {
      {"listen never\n", "zelk session did not become ready: tmux session is not running"},
      {"omit_status pid\n", "zelk status missing child pid"},
      {"omit_status child_pgid\n", "zelk status missing child process group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hooks);
    ASSERT_FALSE(base::Remove(P("pids")));
    Hooks(c.hooks);
    auto start = std::chrono::steady_clock::now();
    base::Error err = ctl_.NewSession(base::Background(), Opts("sleep 600"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.Message(), c.want)) << err.Message();
    if (c.hooks == "listen never\n") {
      EXPECT_GE(took, 2s);
    }
    // Nothing of the launch is left running, and no credential.
    EXPECT_TRUE(testing::WaitUntil([&] { return !Running(ServerPid()) && !Running(ChildPid()); }));
    EXPECT_FALSE(base::Lstat(token_));
  }
}

TEST_F(ZelkControllerTest, InputChecks) {
  struct Case {
    std::string what;
    std::function<base::Error()> call;
    std::string want;
  } cases[] = {
      {"bad name", [&] { return ctl_.NewSession(base::Background(), [&] { auto o = Opts("x"); o.SessionName = "Bad"; return o; }()); }, "invalid tmux session name"},
      {"command line break", [&] { return ctl_.NewSession(base::Background(), Opts("a\nb")); }, "invalid zelk launch command"},
      {"secret command", [&] { return ctl_.NewSession(base::Background(), Opts("echo clm_abcdef")); }, "invalid zelk launch command"},
      {"empty command", [&] { return ctl_.NewSession(base::Background(), Opts("")); }, "invalid zelk launch command"},
      {"pipe line break", [&] { auto o = Opts("x"); o.OutputPipeCommand = "cat\n"; return ctl_.NewSession(base::Background(), o); }, "invalid zelk output pipe command"},
      {"missing work dir", [&] { auto o = Opts("x"); o.WorkingDir = P("nowhere"); return ctl_.NewSession(base::Background(), o); }, "zelk working directory must exist"},
      {"literal line break", [&] { return ctl_.SendLiteral(base::Background(), socket_, "a\rb"); }, "invalid zelk literal"},
      {"literal secret", [&] { return ctl_.SendLiteral(base::Background(), socket_, "clm_abcdef"); }, "invalid zelk literal"},
      {"content literal break", [&] { return ctl_.SendContentLiteral(base::Background(), socket_, "a\nb"); }, "invalid zelk content literal"},
      {"paste secret", [&] { return ctl_.PasteText(base::Background(), socket_, "x\nclm_abcdef"); }, "invalid zelk paste text"},
      {"content paste NUL", [&] { return ctl_.PasteContentText(base::Background(), socket_, std::string("a\0b", 3)); }, "invalid zelk content paste text"},
      {"empty paste", [&] { return ctl_.PasteText(base::Background(), socket_, ""); }, "invalid zelk paste text"},
      {"not a socket path", [&] { return ctl_.SendEnter(base::Background(), P("x.socket")); }, "invalid zelk socket path"},
      {"another directory", [&] { return ctl_.SendEnter(base::Background(), P(std::string(kName) + ".sock")); }, "zelk socket path does not match session"},
      {"capture", [&] { return base::ErrorOf(ctl_.CapturePane(base::Background(), socket_, 10)); }, "zelk does not provide rendered screen capture"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().Message(), c.want) << c.what;
  EXPECT_TRUE(*ctl_.WaitForOutput(base::Background(), kName, "", 1s));  // no connection needed

  ExecZelkController missing("pellmor-no-such-zelk-program", paths_);
  auto has = missing.HasSession(base::Background(), kName);
  ASSERT_FALSE(has);
  EXPECT_TRUE(base::Is(has.error(), errZelkNotInstalled));
}

TEST_F(ZelkControllerTest, SubscribeRefusalsAndAStalledFrame) {
  Hooks("");
  ASSERT_EQ(ctl_.NewSession(base::Background(), Opts("while :; do printf tick; sleep 0.05; done")).Message(), "");
  struct Case {
    std::string hook, want;
  } cases[] = {
      {"hello_reply error session is full\n", "session is full"},
      {"hello_reply output\n", "zelk hello returned unexpected frame 0x84"},
  };
  for (const auto& c : cases) {
    Hooks(c.hook);  // read again for every connection
    EXPECT_EQ(base::ErrorOf(ctl_.WaitForOutput(base::Background(), kName, "tick", 5s)).Message(), c.want);
  }
  Hooks("");
  EXPECT_TRUE(*ctl_.WaitForOutput(base::Background(), kName, "ticktick", 10s));
  // A frame that stalls mid-payload ends the wait at its time-out.
  Hooks("stall_output 1\n");
  auto start = std::chrono::steady_clock::now();
  auto found = ctl_.WaitForOutput(base::Background(), kName, "tick", 300ms);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_FALSE(*found);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}


// A home whose path is longer than a socket address holds (a second
// account's, below "principals", from a long HOME): zelk is given the link
// name of the control folder, the controller dials the path itself, and a
// session name too long for any shorter name is refused before zelk starts.
class ZelkLongHomeTest : public ZelkControllerTest {
 protected:
  void SetUp() override {
    ZelkControllerTest::SetUp();
    if (HasFatalFailure()) return;
    std::string home = P("user/.pellmor-io/principals");
    while (home.size() < 250) home += "/" + std::string(40, 'h');
    paths_.Home = home;
    paths_.Bus = home + "/bus";
    ASSERT_FALSE(base::MkdirAll(paths_.Bus + "/zelk", 0700));
    ctl_ = ExecZelkController(PELLMOR_ZELK_STANDIN, paths_);
    socket_ = *ZelkSocketPathForSession(kName, paths_);
    token_ = *ZelkTokenFileForSession(kName, paths_);
    ASSERT_GT(socket_.size(), base::kUnixSocketPathMax);
    ASSERT_FALSE(base::Mkdir(P("l"), 0755));
  }
  base::ScopedOverride<std::string()> links_{base::UnixSocketLinkRoot, [this] { return P("l"); }};
};

TEST_F(ZelkLongHomeTest, ASessionOfALongHomeRunsAndEnds) {
  Hooks("");
  ASSERT_EQ(ctl_.NewSession(base::Background(), Opts(recorderCommand(P("rec")))).Message(), "");
  auto st = base::Lstat(socket_);
  ASSERT_TRUE(st) << "zelk's socket is not in the home's zelk folder";
  EXPECT_EQ(st->mode & S_IFMT, static_cast<uint32_t>(S_IFSOCK));
  EXPECT_TRUE(*ctl_.HasSession(base::Background(), kName));
  ASSERT_FALSE(ctl_.SendLiteral(base::Background(), socket_, "hello"));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), socket_));
  EXPECT_TRUE(testing::WaitUntil([&] { return Rec() == "hello\n"; })) << base::Quote(Rec());
  auto found = ctl_.WaitForOutput(base::Background(), kName, "\x1b[?2004h", 10s);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(*found);

  // The end command a caller runs on its own reaches the same server.
  base::Command end;
  end.argv = ctl_.EndSessionCommand(kName);
  ASSERT_EQ(end.argv.size(), 6u);
  EXPECT_LE(end.argv[5].size(), base::kUnixSocketPathMax);
  base::CommandResult ended = base::RunCommand(base::Background(), end);
  ASSERT_TRUE(ended.ok()) << ended.stdout_data << ended.stderr_data;
  EXPECT_TRUE(testing::WaitUntil([&] { return !Running(ServerPid()); }));
  EXPECT_FALSE(*ctl_.HasSession(base::Background(), kName));

  // The longest session name leaves no room: refused, naming the path and
  // the limit, with nothing left behind.
  const std::string longest = "pellmor-" + std::string(80, 'x');
  auto o = Opts("sleep 600");
  o.SessionName = longest;
  base::Error refused = ctl_.NewSession(base::Background(), o);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(base::Is(refused, base::ErrUnixSocketPathTooLong)) << refused.Message();
  const std::string path = *ZelkSocketPathForSession(longest, paths_);
  EXPECT_NE(refused.Message().find("zelk session socket: unix socket path too long: " + path + " is "), std::string::npos)
      << refused.Message();
  EXPECT_NE(refused.Message().find("a shorter bot name shortens it"), std::string::npos) << refused.Message();
  EXPECT_FALSE(base::Lstat(*ZelkTokenFileForSession(longest, paths_)));
  EXPECT_FALSE(base::Lstat(path));
}

// The fake agent runtime in a zelk session: what a managed session needs of
// the host (foreground name, typed and pasted submissions, the ready marker
// split across frames, the transcript and rollout it writes).
class ZelkRuntimeTest : public ZelkControllerTest {
 protected:
  void SetUp() override {
    ZelkControllerTest::SetUp();
    ASSERT_EQ(::mkdir(P("sysbin").c_str(), 0700), 0);
    ASSERT_EQ(runtimes_.Install(P("user"), paths_.Home), "");
    realWork_ = *base::Realpath(P("work"));
  }
  void TearDown() override {
    (void)ctl_.KillSession(base::Background(), kCodexName);
    ZelkControllerTest::TearDown();
  }
  TmuxNewSessionOptions Runtime(const std::string& name, const std::string& key, const std::string& runtime,
                                const std::string& args = "") {
    auto o = Opts("PELLMOR_IO_SESSION_ID=" + key + " " + base::ShellQuote(runtimes_.BinDir() + "/" + runtime) +
                  args);
    o.SessionName = name;
    return o;
  }
  bool Ready(const std::string& key) {
    return testing::WaitUntil([&] { return testing::FakeRuntimeLog(P("user"), key).find("\nready\n") != std::string::npos; });
  }
  static constexpr const char* kCodexName = "pellmor-beta-0123456789ab";
  static constexpr const char* kClaudeID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  testing::RuntimeHome runtimes_;
  std::string realWork_;
  base::ScopedOverride<std::vector<std::string>()> system_{
      TrustedSystemExecutableDirs, [this] { return std::vector<std::string>{P("sysbin")}; }};
};

TEST_F(ZelkRuntimeTest, ClaudeSubmissionsMarkerAndTranscript) {
  Hooks("split_output_before 63\nreplay_output 1\n");
  ASSERT_EQ(ctl_.NewSession(base::Background(), Runtime(kName, "sess-claude", "claude", std::string(" --session-id ") + kClaudeID)).Message(), "");
  ASSERT_TRUE(Ready("sess-claude")) << testing::FakeRuntimeLog(P("user"), "sess-claude");
  std::string target = *ctl_.PaneTarget(base::Background(), kName);
  EXPECT_TRUE(testing::WaitUntil([&] { return ctl_.PaneCurrentCommand(base::Background(), target) == "claude"; }));
  EXPECT_NE(base::ReadFile(token_)->find("\nchild_identity linux:"), std::string::npos);

  // The ready marker, its "?" beginning a frame of its own.
  auto found = ctl_.WaitForOutput(base::Background(), kName, "\x1b[?2004h", 10s);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(*found);

  auto baseline = ReadClaudeSessionFileSnapshot(P("user"), realWork_, kClaudeID);
  ASSERT_TRUE(baseline) << baseline.error().Message();
  EXPECT_TRUE(baseline->exists);
  ASSERT_FALSE(ctl_.SendLiteral(base::Background(), target, "hello zelk"));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), target));
  auto grown = WaitForSessionFileGrowth(base::Background(), baseline->path, *baseline, 10s, 10ms);
  ASSERT_TRUE(grown);
  EXPECT_TRUE(*grown);
  ASSERT_FALSE(ctl_.PasteText(base::Background(), target, "line one\nline two"));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), target));
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::FakeRuntimeLogLines(P("user"), "sess-claude", "submit ").size() == 2; }));
  EXPECT_EQ(testing::FakeRuntimeLogLines(P("user"), "sess-claude", "submit "),
            (std::vector<std::string>{"submit keys hello zelk", "submit paste line one\\nline two"}));
  // The runtime logs a submission before it writes the transcript line.
  int64_t lines = 0;
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto after = ReadClaudeSessionFileSnapshot(P("user"), realWork_, kClaudeID);
    lines = after ? after->lines : 0;
    return lines == baseline->lines + 2;
  })) << lines << " transcript lines, " << baseline->lines << " before the two submissions";
}

TEST_F(ZelkRuntimeTest, CodexRolloutNamesTheConversationAndSilentTranscriptsDoNotGrow) {
  Hooks("");
  ASSERT_EQ(ctl_.NewSession(base::Background(), Runtime(kCodexName, "sess-codex", "codex")).Message(), "");
  ASSERT_TRUE(Ready("sess-codex"));
  std::string target = *ctl_.PaneTarget(base::Background(), kCodexName);
  const std::string nonce = "op_zelkcorrelation000000001";
  auto before = FindCodexRolloutCorrelation(P("user"), realWork_, nonce, {});
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->found);
  ASSERT_FALSE(ctl_.SendLiteral(base::Background(), target, "start " + nonce));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), target));
  auto match = WaitForCodexRolloutCorrelation(base::Background(), P("user"), realWork_, nonce, 10s, 10ms);
  ASSERT_TRUE(match) << match.error().Message();
  ASSERT_TRUE(match->found);
  EXPECT_NE(match->match.Path.find(match->match.SessionID + ".jsonl"), std::string::npos);

  // A Claude runtime set never to write: no growth, no error.
  ASSERT_TRUE(testing::WriteFakeRuntimeSettings(P("user"), "sess-quiet.settings", "transcript=never\n"));
  ASSERT_EQ(ctl_.NewSession(base::Background(), Runtime(kName, "sess-quiet", "claude", std::string(" --session-id ") + kClaudeID)).Message(), "");
  ASSERT_TRUE(Ready("sess-quiet"));
  auto baseline = ReadClaudeSessionFileSnapshot(P("user"), realWork_, kClaudeID);
  ASSERT_TRUE(baseline);
  EXPECT_FALSE(baseline->exists);
  ASSERT_FALSE(ctl_.SendLiteral(base::Background(), socket_, "hello"));
  ASSERT_FALSE(ctl_.SendEnter(base::Background(), socket_));
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::FakeRuntimeLogLines(P("user"), "sess-quiet", "submit ").size() == 1; }));
  EXPECT_FALSE(*WaitForSessionFileGrowth(base::Background(), baseline->path, *baseline, 200ms, 10ms));
}

}  // namespace
}  // namespace pellmorbus
