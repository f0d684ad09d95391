// A throw-away home for the real program, run as child processes against the
// fake service on loopback, which knows one account ("alice").
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/types.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_request_count.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {

// Whether the program's output holds part.
inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ServiceProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    alice_ = svc_->Pairing().AddAccount("alice").AccountID;
  }
  // The program's environment: the fake's origin, and this binary as the
  // launcher that printed commands name.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> env = {}) {
    env.emplace("PELLMOR_IO_CLI_LAUNCHER", PELLMOR_BINARY);
    env.emplace("PELLMOR_IO_BASE_URL", svc_->BaseURL());
    return env;
  }
  // The home paired with alice through `bus pair`; the daemon id.
  std::string Pair() {
    svc_->Pairing().AutoApprove(alice_);
    pellmorbus::testing::ProgramOutcome o = Run({"bus", "pair", "--label", "box"});
    svc_->Pairing().AutoApprove("");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    return svc_->Pairing().Daemons().back().DaemonID;
  }
  // `bus reload-profiles` succeeds and names handle among the profiles.
  void ExpectReloadNames(const std::string& handle) {
    pellmorbus::testing::ProgramOutcome reload = Run({"bus", "reload-profiles"});
    ASSERT_EQ(reload.code, 0) << reload.err;
    EXPECT_TRUE(Has(reload.out, handle)) << reload.out;
  }
  // The program with standard input read from a file holding input, in
  // the environment Env(env) gives.
  pellmorbus::testing::ProgramOutcome RunWithInput(const std::vector<std::string>& args, const std::string& input,
                                                   std::map<std::string, std::string> env = {}) {
    Put("stdin.txt", input);
    auto in = base::Open(P("stdin.txt"), O_RDONLY);
    EXPECT_TRUE(in) << in.error().Message();
    if (!in) return {};
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, args, Env(std::move(env)), P("in.out"),
                                                  P("in.err"), in->get());
    EXPECT_GT(pid, 0);
    if (pid > 0) children_.push_back(pid);
    return Wait(pid, "in");
  }
  // The program with a pseudo-terminal as standard input, on which typed
  // waits in the terminal's input queue until the program reads it; in the
  // environment Env(env) gives.
  pellmorbus::testing::ProgramOutcome RunAtTerminal(const std::vector<std::string>& args, const std::string& typed,
                                                    std::map<std::string, std::string> env = {}) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    if (master < 0) return {};
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    pid_t pid =
        pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, args, Env(std::move(env)), P("tty.out"), P("tty.err"), slave);
    ::close(slave);
    if (pid > 0) children_.push_back(pid);
    pellmorbus::testing::ProgramOutcome o = Wait(pid, "tty");
    ::close(master);
    return o;
  }
  // How many requests the fake has seen on path.
  size_t Count(const std::string& path) { return pellmorbus::testing::CountRequests(*svc_, path); }

  // A user as many are: a HOME of realistic length and two saved accounts,
  // alice and then bob, signed in with `pellmor login` (the fake approves).
  // The saved records, the active one first; empty, with a test failure,
  // when a step failed.
  std::vector<pellmorbus::Principal> SignInTwoAccountsUnderALongHome() {
    const std::string home = P("user/people/alexandra.montgomery-smith");
    EXPECT_FALSE(base::MkdirAll(home + "/.config", 0700));
    SetEnv("HOME", home);
    SetEnv("XDG_CONFIG_HOME", home + "/.config");
    UseSavedAccounts(svc_->BaseURL());
    SetEnv("XDG_CACHE_HOME", home + "/.cache");
    const std::string bob = svc_->Pairing().AddAccount("bob").AccountID;
    for (const std::string& account : {alice_, bob}) {
      svc_->Pairing().AutoApprove(account);
      pellmorbus::testing::ProgramOutcome o = Run({"login", "--origin", svc_->BaseURL()});
      svc_->Pairing().AutoApprove("");
      EXPECT_EQ(o.code, 0) << o.out << o.err;
      if (o.code != 0) return {};
    }
    auto list = pellmorbus::ListPrincipals();
    EXPECT_TRUE(list) << list.error().Message();
    if (!list || list->principals.size() != 2) {
      ADD_FAILURE() << "not two saved accounts";
      return {};
    }
    std::vector<pellmorbus::Principal> out = list->principals;
    std::stable_partition(out.begin(), out.end(), [&](const auto& p) { return p.Name == list->active; });
    EXPECT_EQ(out[0].Name, list->active);
    return out;
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  std::string alice_;
};

// The same home with the fake's origin also the base URL of the test's own
// environment, so the commands and daemons it starts reach the fake without
// a flag.
class ServiceOriginProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    if (HasFatalFailure()) return;
    SetEnv("PELLMOR_IO_BASE_URL", svc_->BaseURL());
  }

  // Registers another bot, alice.other, with the command, then cuts its
  // profile file short (as a full disk or a crash can); returns the file.
  std::string BrokenOtherBot(const std::map<std::string, std::string>& env) {
    auto o = Run({"ferlins", "register", "--home", home_, "--ferlins-home", P("team"), "--handle", "alice.other",
                  "--bot-slug", "other", "--bot-agent-id", "ag_other", "--owner-agent-id", "ag_owner", "--secret",
                  "as_other1", "--agent-instructions", "other"},
                 env);
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string file = home_ + "/agents/alice.other.json";
    std::string text = pellmorbus::testing::ReadFileOrEmpty(file);
    EXPECT_EQ(::truncate(file.c_str(), static_cast<off_t>(text.size() / 2)), 0);
    return file;
  }
};

}  // namespace pellmor::cmd
