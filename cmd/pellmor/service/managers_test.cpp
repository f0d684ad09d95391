// The service-manager runners: which executable is run and with what
// environment, launchd's domain choice and bootstrap retry, systemctl's
// answers and error texts.
#include "cmd/pellmor/service/managers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

using Candidates = std::vector<std::pair<std::string, std::vector<std::string>>>;

class ServiceManagerTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A runtime folder inherited from the developer's session could add a fifth entry to the
    // systemctl environment and change the expected lists.
    UnsetEnv("XDG_RUNTIME_DIR");
    // base::Error is true when it holds a failure, so ASSERT_FALSE on such a call means it has to
    // succeed.
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
  }
  // A program that writes its arguments and environment to $HOME/<name>.txt
  // and prints a line on each stream.
  std::string Program(const std::string& name, int status = 0) {
    const std::string path = P("bin/" + name);
    // Mode 0700 makes the script executable while leaving group and others without write access,
    // which the trust check would refuse.
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    EXPECT_TRUE(fd);
    // The arguments take the first line and the environment follows, the layout EnvOf relies on.
    // The file path goes through $HOME, so the record turns up in the expected place only if the
    // runner passed the right HOME.
    const std::string script = "#!/bin/sh\n{ echo \"args: $*\"; /usr/bin/env; } > \"$HOME/" + name +
                               ".txt\"\necho out\necho err >&2\nexit " + std::to_string(status) + "\n";
    EXPECT_FALSE(base::WriteAll(fd->get(), script));
    return path;
  }
  // Returns the recorded environment in the order it was printed, or an empty list when the
  // program left no record, so a program that did not run shows up as a mismatch.
  std::vector<std::string> EnvOf(const std::string& name) {
    auto text = base::ReadFile(P("user/" + name + ".txt"));
    std::vector<std::string> lines;
    if (!text) return lines;
    size_t pos = text->find('\n') + 1;  // after the args line
    while (pos < text->size()) {
      size_t nl = text->find('\n', pos);
      lines.push_back(text->substr(pos, nl - pos));
      pos = nl + 1;
    }
    // The shell sets these three itself, so they say nothing about what the runner passed.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("PWD=") || l.starts_with("SHLVL=") || l.starts_with("_="); });
    return lines;
  }
};

TEST_F(ServiceManagerTest, CandidatesAreTriedInOrderAndOnlyTrustedOnesRun) {
  const std::string fake = Program("fake-systemctl");
  // The table is replaced by one that lists a missing file first for systemctl, and for launchctl
  // a path below bin/file, which becomes a plain file later in the test.
  base::ScopedOverride table(serviceManagerCandidates, [&] {
    return Candidates{{"systemctl", {P("bin/missing-systemctl"), fake}},
                      {"launchctl", {P("bin/file/launchctl"), fake}}};
  });
  CombinedOutput r = trustedServiceManagerCombinedOutput(base::Background(), "systemctl", {"--user", "is-active", "u"});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // Both lines arrive in one text, in the order they were written, because stderr shares the pipe
  // of stdout.
  EXPECT_EQ(r.Output, "out\nerr\n");
  // The list has to match exactly, so a variable leaking in from the test's own environment fails
  // here.
  EXPECT_EQ(EnvOf("fake-systemctl"),
            (std::vector<std::string>{"HOME=" + P("user"), "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8",
                                      "LC_ALL=C"}));

  // A candidate that cannot be inspected (a file stands where a folder
  // should) stops the search.
  Program("file");
  // Looking below a plain file gives an error other than "does not exist", so the search ends even
  // though the second candidate is a program that runs.
  CombinedOutput blocked = trustedServiceManagerCombinedOutput(base::Background(), "launchctl", {"print"});
  EXPECT_TRUE(blocked.Err.Message().starts_with("inspect launchctl: ")) << blocked.Err.Message();

  // An unknown name fails at the table lookup, before any file is looked at.
  EXPECT_EQ(trustedServiceManagerCombinedOutput(base::Background(), "brew", {}).Err.Message(),
            "unsupported service manager \"brew\"");

  // An executable others may change is refused by the trust check.
  ASSERT_FALSE(base::Chmod(fake, 0777));
  // The same file ran successfully above; the mode is what changed. The missing first candidate is
  // still skipped, so the error comes from the check of the second.
  CombinedOutput untrusted = trustedServiceManagerCombinedOutput(base::Background(), "systemctl", {});
  EXPECT_TRUE(untrusted.Err.Message().starts_with("systemctl executable")) << untrusted.Err.Message();
}

// Uses the real table and expects a machine without launchctl. The message carries the error of
// the last candidate tried, hence the path /usr/bin/launchctl.
TEST_F(ServiceManagerTest, RealCandidatesOfThisMachine) {
  CombinedOutput r = trustedServiceManagerCombinedOutput(base::Background(), "launchctl", {"print"});
  EXPECT_TRUE(r.Err.Message().starts_with("trusted launchctl is unavailable: lstat /usr/bin/launchctl: "))
      << r.Err.Message();
  // No user manager is reachable without a runtime folder.
  base::ScopedOverride linux(useSystemdUserServices, [] { return true; });
  EXPECT_FALSE(detail::defaultSystemdUserManagerAvailable(base::Background()));
}

TEST_F(ServiceManagerTest, SystemctlSeesATrustedRuntimeFolderOnly) {
  // Below /tmp (mode 1777) no folder is trusted; the build tree is.
  char tmpl[] = "xdg-XXXXXX";
  // The template is relative, so mkdtemp creates the folder in the current directory, with mode
  // 0700, and writes the final name into tmpl.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto cwd = base::Getcwd();
  ASSERT_TRUE(cwd);
  const std::string dir = base::filepath::Join(*cwd, tmpl);
  // Whether the parents of the build tree pass depends on the machine, so the positive half of the
  // test runs only where they do.
  const bool trustedTree = trustedXDGRuntimeDir(dir);
  // The added spaces check that the value is trimmed before it is tested and passed on; env[4] has
  // to hold the bare path.
  SetEnv("XDG_RUNTIME_DIR", " " + dir + " ");
  auto env = trustedServiceManagerEnvironment("systemctl");
  // launchctl gets the four fixed entries even though the variable is set.
  EXPECT_EQ(trustedServiceManagerEnvironment("launchctl").size(), 4u);
  if (trustedTree) {
    ASSERT_EQ(env.size(), 5u);
    EXPECT_EQ(env[4], "XDG_RUNTIME_DIR=" + dir);
  }
  // This folder belongs to the user, yet a parent that others can write is enough to refuse it.
  SetEnv("XDG_RUNTIME_DIR", P("user"));
  EXPECT_EQ(trustedServiceManagerEnvironment("systemctl").size(), 4u);
  // The folder exists, but the trailing slash means the path is not in clean form; the next line
  // fails for being relative.
  EXPECT_FALSE(trustedXDGRuntimeDir(dir + "/"));
  EXPECT_FALSE(trustedXDGRuntimeDir("run/user"));
  // The folder lies outside the fixture's temporary directory, so the test removes it itself.
  ASSERT_FALSE(base::Rmdir(dir));
}

TEST_F(ServiceManagerTest, LaunchdDomainFallsBackOnlyForUnsupportedTexts) {
  // A non-zero status turns into an error from the runner; user tells whether the user/ domain is
  // expected in place of gui/.
  struct Case {
    std::string output;
    int status;
    bool user;
  };
  // The rows cover either accepted phrase, upper case, and the near miss "could not print domain:
  // 5", which lacks 125 and has to stay with the GUI domain.
  const std::vector<Case> cases = {
      {"", 0, false},
      {"Could not print domain: 125: Domain does not support specified action", 1, true},
      {"COULD NOT PRINT DOMAIN ... 125", 1, true},
      {"could not print domain: 5", 1, false},
      {"domain does not support specified action", 1, true},
      {"something else", 1, false},
  };
  const std::string uid = std::to_string(::getuid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> seen;
    base::ScopedOverride launchctl(launchctlCombinedOutput, [&](const base::Context&, const std::vector<std::string>& a) {
      seen = a;
      return CombinedOutput{c.output, c.status ? base::Error::New("exit status 1") : base::Error()};
    });
    EXPECT_EQ(launchdDomainTarget(), (c.user ? "user/" : "gui/") + uid);
    // The GUI domain is the one probed; the user domain is used without a probe of its own.
    EXPECT_EQ(seen, (std::vector<std::string>{"print", "gui/" + uid}));
  }
}

TEST_F(ServiceManagerTest, BootstrapRetriesOnlyTransientFailures) {
  // The first text holds both transient markers, the second neither, so the two runs show a
  // retried and an unretried failure.
  for (const std::string& text : {std::string("Bootstrap failed: 5: Input/output error"), std::string("Bootstrap failed: 37")}) {
    SCOPED_TRACE(text);
    int runs = 0;
    std::vector<int> delays;
    base::ScopedOverride launchctl(launchctlCombinedOutput, [&](const base::Context&, const std::vector<std::string>& a) {
      ++runs;
      EXPECT_EQ(a, (std::vector<std::string>{"bootstrap", "gui/1", "/p.plist"}));
      return CombinedOutput{text, base::Error::New("exit status 5")};
    });
    // Records which attempt asked for a delay and returns zero, so the test does not really wait.
    base::ScopedOverride delay(launchdBootstrapRetryDelay, [&](int attempt) {
      delays.push_back(attempt);
      return std::chrono::nanoseconds(0);
    });
    base::Error err = launchdBootstrapWithRetryContext(base::Background(), "gui/1", "/p.plist");
    // The message is the same after one run or three: the last failure is returned as it is,
    // without a count or an extra wrapping.
    EXPECT_EQ(err.Message(), "launchctl bootstrap gui/1 /p.plist failed: exit status 5: " + text);
    const bool transient = text.find("Input/output") != std::string::npos;
    EXPECT_EQ(runs, transient ? 3 : 1);
    // Three runs ask for two delays, as no wait follows the last attempt.
    EXPECT_EQ(delays, (transient ? std::vector<int>{1, 2} : std::vector<int>{}));
  }
  // The override ended with the loop body, so these lines check the real delays.
  EXPECT_EQ(launchdBootstrapRetryDelay(1), std::chrono::milliseconds(500));
  EXPECT_EQ(launchdBootstrapRetryDelay(2), std::chrono::seconds(1));
}

TEST_F(ServiceManagerTest, LoadedCheckAndBootout) {
  // loaded is the expected answer and err tells that no answer is expected at all; a row with err
  // set leaves loaded false, as no bootout may follow.
  struct Case {
    std::string output;
    int status;
    bool loaded;
    bool err;
  };
  const std::vector<Case> cases = {{"state = running", 0, true, false},
                                   {"Could not find service \"x\" in domain", 113, false, false},
                                   {"Bad request.", 1, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::vector<std::string>> calls;
    base::ScopedOverride launchctl(launchctlCombinedOutput, [&](const base::Context&, const std::vector<std::string>& a) {
      calls.push_back(a);
      // Tells the domain probe from the service query by its slashes: "gui/501" has one, so find
      // and rfind agree, while "gui/501/lbl" has two. An empty success for the probe keeps the GUI
      // domain.
      if (a[0] == "print" && a[1].find('/') == a[1].rfind('/')) return CombinedOutput{};  // the domain
      if (a[0] == "bootout") return CombinedOutput{};
      return CombinedOutput{c.output, c.status ? base::Error::New("exit status") : base::Error()};
    });
    auto loaded = launchdServiceLoadedContext(base::Background(), "lbl");
    EXPECT_EQ(loaded.has_value(), !c.err);
    if (loaded) {
      EXPECT_EQ(*loaded, c.loaded);
    }
    calls.clear();
    base::Error err = launchdBootoutIfLoadedContext(base::Background(), "lbl");
    // The second row succeeds here without a bootout, because a service that isn't loaded needs
    // none; the third passes on the error of the loaded check.
    EXPECT_EQ(err.ok(), !c.err);
    // When nothing was booted out, the last call recorded is the print of the service.
    EXPECT_EQ(calls.back()[0] == "bootout", c.loaded);
  }
}

TEST_F(ServiceManagerTest, SystemctlAnswers) {
  struct Case {
    std::string output;
    int status;
    bool active;
    bool err;
  };
  // Two rows part the exit status from the answer: "reloading" exits 0 but is not active, and
  // "activating" exits 3 but is an error, since it isn't one of the states that mean no.
  const std::vector<Case> cases = {
      {"active\n", 0, true, false},       {"reloading\n", 0, false, false},   {"inactive\n", 3, false, false},
      {"failed\n", 3, false, false},      {"unknown\n", 3, false, false},
      {"Unit x.service could not be found.\n", 4, false, false},
      {"activating\n", 3, false, true},   {"Failed to connect to bus\n", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    base::ScopedOverride systemctl(systemctlCombinedOutput, [&](const base::Context&, const std::vector<std::string>& a) {
      EXPECT_EQ(a, (std::vector<std::string>{"--user", "is-active", "x.service"}));
      return CombinedOutput{c.output, c.status ? base::Error::New("exit status " + std::to_string(c.status)) : base::Error()};
    });
    auto active = systemdServiceActive("x.service");
    EXPECT_EQ(active.has_value(), !c.err);
    if (active) {
      EXPECT_EQ(*active, c.active);
    }
  }

  // The spaces in front and the newline at the end are there to show what gets trimmed: the error
  // text loses them, Output keeps them.
  base::ScopedOverride failing(systemctlCombinedOutput, [](const base::Context&, const std::vector<std::string>&) {
    return CombinedOutput{"  Failed to connect to bus: No medium found\n", base::Error::New("exit status 1")};
  });
  CombinedOutput r = runSystemctlUserOutputContext(base::Background(), {"daemon-reload"});
  // No principal is bound in this test, so the suggested command is the plain one without
  // selectors.
  EXPECT_EQ(r.Err.Message(),
            "systemctl --user daemon-reload failed: exit status 1: Failed to connect to bus: No medium found; no "
            "systemd user manager answers in this session; log in to a session that runs one and retry, or run "
            "`pellmor bus run` in the foreground instead");
  EXPECT_EQ(r.Output, "  Failed to connect to bus: No medium found\n");
  // Mixed capitals check that the text is lower-cased before it is matched.
  for (const char* t : {"Unit x not loaded.", "NOT FOUND", "could not be found", "does not exist", "No such file"}) {
    EXPECT_TRUE(isSystemdMissingServiceText(t)) << t;
  }
  EXPECT_FALSE(isSystemdMissingServiceText("Access denied"));
}

// Only a manager that says the service is disabled makes it so: systemd's
// "disabled", launchd's listing of the label as disabled (in either form
// its releases print); any other answer, or none, tells nothing.
TEST_F(ServiceManagerTest, DisabledOnlyWhenTheManagerSaysSo) {
  struct Case {
    std::string output;
    int status;
    bool disabled;
  };
  // The first row has a failing status and still counts as disabled, so the word decides. The
  // missing unit and the unreachable manager fail with the same status and must give false.
  for (const Case& c : std::vector<Case>{{"disabled\n", 1, true},
                                         {"enabled\n", 0, false},
                                         {"static\n", 0, false},
                                         {"Failed to get unit file state for x.service: No such file or directory\n", 1,
                                          false},
                                         {"Failed to connect to bus\n", 1, false}}) {
    SCOPED_TRACE(c.output);
    base::ScopedOverride systemctl(systemctlCombinedOutput, [&](const base::Context&, const std::vector<std::string>& a) {
      EXPECT_EQ(a, (std::vector<std::string>{"--user", "is-enabled", "x.service"}));
      return CombinedOutput{c.output, c.status ? base::Error::New("exit status " + std::to_string(c.status)) : base::Error()};
    });
    EXPECT_EQ(systemdUnitDisabledContext(base::Background(), "x.service"), c.disabled);
  }
  // "lbl.other" is listed first and always as disabled, so a match on the bare prefix would
  // wrongly report lbl as disabled in the "enabled" and "false" rows.
  const std::string listing = "disabled services = {\n\t\"lbl.other\" => disabled\n\t\"lbl\" => %s\n}\n";
  for (const Case& c : std::vector<Case>{{base::Sprintf(listing, "disabled"), 0, true},
                                         {base::Sprintf(listing, "true"), 0, true},
                                         {base::Sprintf(listing, "enabled"), 0, false},
                                         {base::Sprintf(listing, "false"), 0, false},
                                         {"disabled services = {\n\t\"lbl.other\" => disabled\n}\n", 0, false},
                                         {"Bad request.\n", 1, false}}) {
    SCOPED_TRACE(c.output);
    base::ScopedOverride launchctl(launchctlCombinedOutput, [&](const base::Context&, const std::vector<std::string>& a) {
      // An empty success makes the domain probe choose the GUI domain, so the next call is
      // print-disabled.
      if (a[0] == "print") return CombinedOutput{};  // the domain
      EXPECT_EQ(a[0], "print-disabled");
      return CombinedOutput{c.output, c.status ? base::Error::New("exit status 1") : base::Error()};
    });
    EXPECT_EQ(launchdServiceDisabledContext(base::Background(), "lbl"), c.disabled);
  }
}

// The holders of a socket are found whatever the length of its path: one
// too long for a socket address is bound under a shorter name (a /proc name
// on Linux, the link folder's on macOS), which is what lsof and the
// process's own descriptors show.
TEST_F(ServiceManagerTest, SocketHoldersAndProbes) {
  // Grows by 51 characters a step until it has at least 200, well past what sun_path can hold (108
  // bytes on Linux, 104 on macOS).
  std::string deep = P("home");
  while (deep.size() < 200) deep += "/" + std::string(50, 'd');
  ASSERT_FALSE(base::MkdirAll(deep, 0700));
  ASSERT_FALSE(base::Mkdir(P("links"), 0700));
  struct Case {
    const char* name;
    std::string sock;
    // Chooses the road for long names: true allows names through /proc, false forces the link
    // folder. For the short path it should make no difference.
    bool proc;
  } cases[] = {
      {"a short path", P("s.sock"), true},
      {"a long path through /proc", deep + "/daemon.sock", true},
      {"a long path through the link folder", deep + "/other-daemon.sock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedOverride road(base::UnixSocketProcNames, [&] { return c.proc; });
    // Puts the short links in the test's own folder, so none are left in the real one.
    base::ScopedOverride links(base::UnixSocketLinkRoot, [this] { return P("links"); });
    const std::string& sock = c.sock;
    // Before anything listens, the three probes have to say no, which also covers a socket file
    // that does not exist.
    EXPECT_FALSE(detail::defaultSocketAcceptsConnections(sock));
    EXPECT_TRUE(detail::defaultSocketHolderPIDs(sock).empty());
    EXPECT_FALSE(detail::defaultProcessHoldsSocket(sock));
    // The listener lives until the end of the loop body, so each case starts without the previous
    // one's socket.
    auto listener = base::ListenUnix(sock, 0600);
    ASSERT_TRUE(listener) << listener.error().Message();
    EXPECT_TRUE(detail::defaultSocketAcceptsConnections(sock));
    auto holders = detail::defaultSocketHolderPIDs(sock);
    // Exactly one entry: this process is the sole holder, and being found under more than one name
    // must not list it twice.
    EXPECT_EQ(holders, std::vector<pid_t>{::getpid()});
    EXPECT_TRUE(detail::defaultProcessHoldsSocket(sock));
    // Nor is a socket bound to another path.
    EXPECT_FALSE(detail::defaultProcessHoldsSocket(P("other.sock")));
    // The path shares its long folder with the bound socket in two of the cases, so a match on the
    // folder alone would show up here.
    EXPECT_FALSE(detail::defaultProcessHoldsSocket(deep + "/third.sock"));
  }
}

}  // namespace
}  // namespace pellmor::cmd
