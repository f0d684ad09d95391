// Real tmux servers (each on its own -L socket, killed by that name at
// tear-down) whose panes run the fake agent runtime, in a temporary home:
// "work" to run in, the account home "user/.pellmor-io", "user/ferlins", and
// the fake runtimes installed for HOME "user". Trusted system executables
// come from "sysbin" alone.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/testing/program.h"

namespace pellmorbus::testing {

// A session named name running the fake claude of runtimes directly,
// logging under key, in workDir with the given homes; its server is killed
// with the runtimes' servers.
inline TmuxNewSessionOptions FakeClaudeSessionOptions(RuntimeHome& runtimes, const std::string& name,
                                                      const std::string& key, const std::string& workDir,
                                                      const std::string& pellmorHome, const std::string& ferlinsHome) {
  runtimes.TrackTmuxServer(name);
  TmuxNewSessionOptions o;
  o.SessionName = name;
  o.WorkingDir = workDir;
  o.PellmorHome = pellmorHome;
  o.FerlinsHome = ferlinsHome;
  o.Command = "PELLMOR_IO_SESSION_ID=" + key + " " + base::ShellQuote(runtimes.BinDir() + "/claude");
  return o;
}

class FakeRuntimeTmuxTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::string why;
    tmuxProgram_ = RuntimeHome::TmuxProgram(&why);
    ASSERT_FALSE(tmuxProgram_.empty()) << why;
    ASSERT_EQ(::mkdir(P("sysbin").c_str(), 0700), 0);
    for (const char* d : {"work", "user/.pellmor-io", "user/ferlins"}) ASSERT_EQ(::mkdir(P(d).c_str(), 0700), 0);
    ASSERT_EQ(runtimes_.Install(P("user"), P("user/.pellmor-io")), "");
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    TempDirTest::TearDown();
  }

  // A session named name running the fake claude directly in "work",
  // logging under key; its server is killed at tear-down.
  TmuxNewSessionOptions FakeClaudeSession(const std::string& name, const std::string& key) {
    return FakeClaudeSessionOptions(runtimes_, name, key, P("work"), P("user/.pellmor-io"), P("user/ferlins"));
  }

  base::Context ctx_;
  std::string tmuxProgram_;
  RuntimeHome runtimes_;
  base::ScopedOverride<std::vector<std::string>()> system_{
      TrustedSystemExecutableDirs, [this] { return std::vector<std::string>{P("sysbin")}; }};
};

}  // namespace pellmorbus::testing
