// Session registration, the runtime's terminal environment and session-exec
// (with the exec step captured instead of run).
#include "internal/pellmorbus/session/session_exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/session/runtime_terminal_env.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

// What the replaced exec step received. ran stays false when RunSessionExec refuses earlier, and
// the refusal tests rely on that.
struct Captured {
  bool ran = false;
  std::string path;
  std::vector<std::string> argv, env;
};

// Compares whole entries, so a missing "PATH=/evil" does not mean that PATH is absent, just that
// it does not have this value.
bool hasEntry(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// Gives each test a sysbin folder holding a fake claude and makes it the trusted system directory,
// so the trusted search finds this program. RunSessionExec gets an exec function that records its
// arguments, which lets a test inspect the start without losing its own process.
class SessionExecTest : public testing::AccountHomeTest {
 protected:
  void SetUp() override {
    AccountHomeTest::SetUp();
    ASSERT_EQ(::mkdir(P("sysbin").c_str(), 0700), 0);
    claude_ = testing::WriteFakeRuntime(P("sysbin"), "claude");
    ASSERT_FALSE(claude_.empty());
  }

  SessionRegistration Registration() {
    return testing::AlphaSessionRegistration("alpha-one.beta-two", P("user/ferlins"));
  }

  SessionExecOptions Options(const SessionRecord& r) {
    SessionExecOptions o;
    o.Paths = paths_;
    o.SessionID = r.SessionID;
    o.Generation = r.Generation;
    // Apart from HOME, these entries are ones the runtime must not receive as they stand: a poor
    // terminal type, a colour switch, another session's id and a foreign PATH. The tests check
    // that they were replaced or dropped.
    o.Environ = {"TERM=dumb", "NO_COLOR=1", "PELLMOR_IO_SESSION_ID=sess_other00000000000000", "PATH=/evil",
                 "HOME=" + P("user")};
    // The function captures this and writes to captured_, so the options must not outlive the
    // fixture. It returns an error because an ExecFunc returns only on failure; the message
    // "captured" shows that the exec step was reached.
    o.Exec = [this](const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env) {
      captured_ = {true, path, argv, env};
      return base::Error::New("captured");
    };
    return o;
  }

  std::string claude_;
  Captured captured_;
  // The folder is worked out when the function is called, not here, because this member is
  // initialised before SetUp creates sysbin.
  base::ScopedOverride<std::vector<std::string>()> system_{
      TrustedSystemExecutableDirs, [this] { return std::vector<std::string>{P("sysbin")}; }};
};

TEST_F(SessionExecTest, RegisterWritesRecordAndCapabilityOnce) {
  auto r = RegisterSession(paths_, Registration());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->RuntimeLaunchMode, "shell");
  EXPECT_EQ(r->Host, "tmux");
  EXPECT_EQ(r->RuntimeCommand, (std::vector<std::string>{"claude", "--dangerously-skip-permissions"}));
  auto read = ReadSessionRecord(paths_, r->SessionID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->State, "starting");
  // The capability path contains profile, session id and generation, so a new generation of the
  // same session gets its own file. Mode 0600 leaves it readable by its owner alone.
  EXPECT_EQ(Perm("user/.pellmor-io/bus/capabilities/alpha-one.beta-two/sess_0123456789abcdefghij/gen_0123456789abcdef.cap"),
            0600u);

  // The same id again, with another generation: the record exists, so the
  // new capability file is removed again.
  SessionRegistration again = Registration();
  // Only the generation differs: the capability file name is new, but the record, named by session
  // id, is already there.
  again.Generation = "gen_fedcba9876543210";
  auto twice = RegisterSession(paths_, again);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrSessionAlreadyExists));
  EXPECT_EQ(twice.error().Message(), "session already exists");
  // Compares the full directory listing, so a leftover gen_fedcba9876543210.cap would fail the
  // test.
  EXPECT_EQ(List("user/.pellmor-io/bus/capabilities/alpha-one.beta-two/sess_0123456789abcdefghij"),
            (std::vector<std::string>{"gen_0123456789abcdef.cap"}));
  // The same generation: the capability file stops it.
  EXPECT_FAILS_AS(RegisterSession(paths_, Registration()), ErrSessionAlreadyExists);

  // Refusals touch nothing.
  SessionRegistration doc = Registration();
  // A session id not used before keeps the two bad registrations from failing merely because the
  // session exists. The first is wrong in its scope, the second in its host.
  doc.SessionID = "sess_zzzzzzzzzzzzzzzzzzzz";
  doc.ScopeType = "doc";
  doc.ScopeID = "some-doc";
  SessionRegistration docker = Registration();
  docker.SessionID = doc.SessionID;
  docker.Host = "docker";
  for (const auto& bad : {doc, docker}) {
    auto refused = RegisterSession(paths_, bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidSession)) << refused.error().Message();
  }
  // The listing still holds just the first session, which shows that neither refused id left a
  // record.
  EXPECT_EQ(List("user/.pellmor-io/bus/sessions"), (std::vector<std::string>{"sess_0123456789abcdefghij.json"}));
}

TEST_F(SessionExecTest, ShellModeExportsTheRecordsIdentity) {
  // Fixes the shell, since the .bashrc part of the script and the PS1 entry exist only for bash
  // and the machine's own SHELL could be another.
  SetEnv("SHELL", "/bin/bash");
  auto r = RegisterSession(paths_, Registration());
  ASSERT_TRUE(r);
  EXPECT_EQ(RunSessionExec(Options(*r)).Message(), "captured");
  ASSERT_TRUE(captured_.ran);
  EXPECT_EQ(captured_.path, "/bin/bash");
  // Five words: the shell, -ilc, the script, the $0 word "claude" and the one argument.
  ASSERT_EQ(captured_.argv.size(), 5u);
  EXPECT_EQ(captured_.argv[1], "-ilc");
  const std::string& script = captured_.argv[2];
  // Checks the order as well as the text: .bashrc is loaded first, then variables are unset, then
  // the record's values are exported.
  EXPECT_TRUE(script.starts_with("shopt -s expand_aliases; [ -r \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"; unset "
                                 "PELLMOR_IO_ACCOUNT PELLMOR_IO_ENV PELLMOR_IO_STAGING_BASE_URL PELLMOR_IO_BASE_URL "
                                 "NO_COLOR; export PELLMOR_IO_HOME='"))
      << script;
  EXPECT_NE(script.find("export PELLMOR_IO_SESSION_ID='sess_0123456789abcdefghij'; "), std::string::npos);
  // TERM=dumb from Options was replaced by the default, COLORTERM was missing and got its default,
  // and the exports follow the fixed order of runtimeTerminalColorEnv.
  EXPECT_NE(script.find("export TERM='xterm-256color'; export COLORTERM='truecolor'; export FORCE_COLOR='1'; "),
            std::string::npos);
  EXPECT_TRUE(script.ends_with("claude \"$@\"")) << script;
  EXPECT_EQ(std::vector<std::string>(captured_.argv.begin() + 3, captured_.argv.end()),
            (std::vector<std::string>{"claude", "--dangerously-skip-permissions"}));
  EXPECT_TRUE(hasEntry(captured_.env, "PS1=x"));
  EXPECT_TRUE(hasEntry(captured_.env, "PELLMOR_IO_SESSION_ID=sess_0123456789abcdefghij"));
  EXPECT_FALSE(hasEntry(captured_.env, "PELLMOR_IO_SESSION_ID=sess_other00000000000000"));
  EXPECT_FALSE(hasEntry(captured_.env, "NO_COLOR=1"));
  EXPECT_FALSE(hasEntry(captured_.env, "PATH=/evil"));

  // A value that cannot be quoted stops the start.
  SessionRecord bad = *r;
  // The record can be stored with a line break in the path; the refusal comes later, when the
  // export prefix is built.
  bad.FerlinsHome = P("user/fer\nlins");
  // The call returns an Error that tests true on failure, so ASSERT_FALSE here means that the
  // write succeeded.
  ASSERT_FALSE(WriteSessionRecord(paths_, bad));
  // The successful run above left ran true, so it is reset before the check that nothing was
  // started.
  captured_ = {};
  EXPECT_EQ(RunSessionExec(Options(bad)).Message(),
            "env value for FERLINS_HOME contains control characters and cannot be shell-quoted");
  EXPECT_FALSE(captured_.ran);
}

TEST_F(SessionExecTest, RefusesOtherGenerationsAndStatesAndStartsNothing) {
  auto r = RegisterSession(paths_, Registration());
  ASSERT_TRUE(r);
  SessionExecOptions other = Options(*r);
  // Well formed but not the record's generation, so it passes the pattern check and fails the
  // comparison. "gen_bad" below fails the pattern check, before a record is read, and gives a
  // different message.
  other.Generation = "gen_fedcba9876543210";
  EXPECT_EQ(RunSessionExec(other).Message(), "invalid managed session generation");
  other.Generation = "gen_bad";
  EXPECT_EQ(RunSessionExec(other).Message(), "invalid managed session");
  for (const char* state : {"stale", "dead"}) {
    SessionRecord s = *r;
    s.State = state;
    // The state is read from the stored record, so it has to be written back before each run;
    // changing the local copy alone would have no effect.
    ASSERT_FALSE(WriteSessionRecord(paths_, s));
    EXPECT_EQ(RunSessionExec(Options(s)).Message(), "managed session is not runnable");
  }
  // Covers the refusals above together, since captured_ is not reset between them.
  EXPECT_FALSE(captured_.ran);
}

TEST_F(SessionExecTest, PathModeRunsThePinnedExecutable) {
  auto r = RegisterSession(paths_, Registration());
  ASSERT_TRUE(r);
  // The command path is a link to the program, as an installer leaves it.
  ASSERT_EQ(::mkdir(P("real").c_str(), 0700), 0);
  std::string real = testing::WriteFakeRuntime(P("real"), "claude");
  ASSERT_FALSE(base::Unlink(P("sysbin/claude")));
  ASSERT_FALSE(base::Symlink(real, P("sysbin/claude")));
  SessionRecord pinned = *r;
  pinned.RuntimeLaunchMode = "path";
  // Switching the mode does not pin anything: the command path and executable are still empty, so
  // the check stops at its first condition.
  EXPECT_EQ(sessionRuntimeResolvable(pinned).Message(), "runtime command is not pinned");
  // A null resolver selects the trusted search, which finds the link in sysbin.
  auto ref = resolveRuntimeCommandReference(nullptr, pinned);
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(ref->CommandPath, P("sysbin/claude"));
  EXPECT_EQ(ref->Executable, real);
  pinned.RuntimeCommandPath = ref->CommandPath;
  pinned.RuntimePath = ref->Executable;
  ASSERT_FALSE(WriteSessionRecord(paths_, pinned));
  EXPECT_FALSE(sessionRuntimeResolvable(pinned));
  SessionExecOptions o = Options(pinned);
  // Added on top of the entries from Options to show that an inherited profile is removed and not
  // merely followed by the right one.
  o.Environ.push_back("PELLMOR_IO_PROFILE=someone-else.team");
  EXPECT_EQ(RunSessionExec(o).Message(), "captured");
  EXPECT_EQ(captured_.path, ref->Executable);
  // argv[0] is the resolved executable and not the word "claude" from the record; the flag after
  // it is unchanged.
  EXPECT_EQ(captured_.argv, (std::vector<std::string>{ref->Executable, "--dangerously-skip-permissions"}));
  EXPECT_TRUE(hasEntry(captured_.env, "PELLMOR_IO_PROFILE=alpha-one.beta-two"));
  EXPECT_FALSE(hasEntry(captured_.env, "PELLMOR_IO_PROFILE=someone-else.team"));
  EXPECT_TRUE(hasEntry(captured_.env, "PELLMOR_IO_SESSION_CAP_FILE=" + r->CapabilityFile));
  auto path = std::find_if(captured_.env.begin(), captured_.env.end(),
                           [](const std::string& e) { return e.starts_with("PATH="); });
  ASSERT_NE(path, captured_.env.end());
  // The folder of the pinned executable comes before the trusted system folder, and /evil from the
  // process environment is gone.
  EXPECT_EQ(*path, "PATH=" + P("real") + ":" + P("sysbin"));

  // The command path now leads to another program.
  ASSERT_EQ(::mkdir(P("other").c_str(), 0700), 0);
  std::string other = testing::WriteFakeRuntime(P("other"), "claude");
  ASSERT_FALSE(base::Unlink(P("sysbin/claude")));
  ASSERT_FALSE(base::Symlink(other, P("sysbin/claude")));
  // The record is unchanged and the new target is also called claude, so the name check passes and
  // the comparison of executables is what fails.
  EXPECT_EQ(sessionRuntimeResolvable(pinned).Message(), "runtime command does not match pinned runtime binary");
}

TEST_F(SessionExecTest, PaneCommandQuotesTheBinary) {
  // A single quote cannot appear inside single quotes, so the quoting closes the string, adds \'
  // and opens it again: it's becomes 'it'\''s'.
  EXPECT_EQ(*sessionExecCommand("/opt/it's/pellmor", "sess_0123456789abcdefghij", "gen_0123456789abcdef"),
            "'/opt/it'\\''s/pellmor' session-exec sess_0123456789abcdefghij gen_0123456789abcdef");
  // A bare program name is refused, as the path must be absolute. In the next check the path is
  // fine and the session id is too short for its pattern.
  EXPECT_FAILS_WITH(sessionExecCommand("pellmor", "sess_0123456789abcdefghij", "gen_0123456789abcdef"),
            "invalid pellmor binary path");
  EXPECT_FAILS_WITH(sessionExecCommand("/p", "sess_1", "gen_0123456789abcdef"), "invalid managed-session id");
}

TEST(RuntimeTerminalEnv, Normalisation) {
  // The cases cover, in turn: TERM replaced in place and missing names appended; FORCE_COLOR
  // changed without moving, so it stays ahead of A; the first of several TERM entries winning,
  // with a blank COLORTERM replaced; and "dumb" recognised in capitals.
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"NO_COLOR=1", "TERM=dumb"},
       {"TERM=xterm-256color", "COLORTERM=truecolor", "FORCE_COLOR=1", "CLICOLOR_FORCE=1"}},
      {{"TERM=screen", "COLORTERM=24bit", "FORCE_COLOR=0", "A=b"},
       {"TERM=screen", "COLORTERM=24bit", "FORCE_COLOR=1", "A=b", "CLICOLOR_FORCE=1"}},
      {{"TERM=vt100", "TERM=xterm", "TERM=  ", "COLORTERM= "},
       {"TERM=vt100", "COLORTERM=truecolor", "FORCE_COLOR=1", "CLICOLOR_FORCE=1"}},
      {{"TERM=DUMB"}, {"TERM=xterm-256color", "COLORTERM=truecolor", "FORCE_COLOR=1", "CLICOLOR_FORCE=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::normalizeRuntimeTerminalColorEnv(c.in), c.want);
  // Even an empty environment yields the four variables, because normalising fills in what is
  // missing.
  EXPECT_EQ(detail::runtimeTerminalColorEnv({}),
            (std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor", "FORCE_COLOR=1", "CLICOLOR_FORCE=1"}));
  EXPECT_EQ(detail::classifyShellFamily("/usr/local/bin/zsh"), ShellFamily::kZsh);
  EXPECT_EQ(detail::classifyShellFamily("/bin/bash"), ShellFamily::kBash);
  EXPECT_EQ(detail::classifyShellFamily("/usr/bin/fish"), ShellFamily::kOther);
  // The name with a dash and the entry without "=" are skipped, while the quote in the value of A
  // is escaped. In the next check a line break in B fails the whole call, so the good entry A is
  // not returned either.
  EXPECT_EQ(*detail::shellExportPrefix({"A=it's", "BAD-NAME=x", "NOEQ"}), "export A='it'\\''s'; ");
  EXPECT_FAILS_WITH(detail::shellExportPrefix({"A=x", "B=a\nb"}),
            "env value for B contains control characters and cannot be shell-quoted");
}

}  // namespace
}  // namespace pellmorbus
