// A real `pellmor bus run` for one benchmark, in a TempDir home: HOME,
// XDG_CONFIG_HOME and PELLMOR_IO_HOME point into it, `bus init` ran, the
// fixture agents are written, the fake runtimes are installed (RuntimeHome)
// and the daemon answers on its socket. Requests go out as the owner.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_temp_dir.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::bench {

class BenchBusDaemon {
 public:
  // env: variables set for the daemon (and this process) before it starts;
  // prepare runs after the home is made, before the daemon starts ("" or
  // why it failed).
  BenchBusDaemon(const TempDir& dir, const std::vector<pellmorbus::testing::FixtureAgent>& agents,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::function<std::string(BenchBusDaemon&)>& prepare = {})
      : dir_(dir) {
    error_ = start(agents, env, prepare);
  }
  ~BenchBusDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    runtimes_.KillTmuxServers();
  }
  BenchBusDaemon(const BenchBusDaemon&) = delete;
  BenchBusDaemon& operator=(const BenchBusDaemon&) = delete;

  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // Sends sig to the daemon and collects it: its wait status, or -1 when
  // none was running.
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return got > 0 ? status : -1;
  }
  const std::string& home() const { return home_; }
  const pellmorbus::Paths& paths() const { return paths_; }
  pellmorbus::testing::RuntimeHome& runtimes() { return runtimes_; }

  // The result of one operation as the owner scoped to profile; null when
  // it failed.
  nlohmann::json call(const std::string& op, const std::string& profile, nlohmann::json params) {
    pellmorbus::SocketRequest req;
    req.ID = "req_benchdaemon" + std::to_string(++seq_);
    req.Op = op;
    req.Auth = pellmorbus::SocketAuth{.Mode = "owner", .Capability = owner_, .Profile = profile};
    req.Params = std::make_shared<const nlohmann::json>(std::move(params));
    auto resp = pellmorbus::CallSocket(base::Background(), paths_, req, std::chrono::seconds(30));
    if (!resp || !resp->OK) return nullptr;
    auto result = pellmorbus::ResultJSON(*resp);
    return result ? *result : nullptr;
  }

 private:
  std::string start(const std::vector<pellmorbus::testing::FixtureAgent>& agents,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    const std::function<std::string(BenchBusDaemon&)>& prepare) {
    using namespace std::chrono_literals;
    home_ = dir_.File("user");
    const std::string account = dir_.File("user/.pellmor-io");
    (void)base::MkdirAll(dir_.File("user/.config"), 0700);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.File("user/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", account.c_str(), 1);
    for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_BASE_URL",
                          "PELLMOR_IO_BUS_TCP_ADDR", "PELLMOR_IO_PROFILE", "PELLMOR_IO_SESSION_ID", "FERLINS_HOME",
                          "PELLMOR_IO_TMUX_POLL_INTERVAL"}) {
      ::unsetenv(v);
    }
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::string why;
    if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) return why;
    pellmorbus::Principal principal;
    principal.Home = account;
    auto p = pellmorbus::ResolvePathsForPrincipal(principal);
    if (!p) return "resolve paths: " + p.error().Message();
    paths_ = *p;
    pid_t init = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"bus", "init"}, {}, dir_.File("init.out"),
                                                   dir_.File("init.err"));
    int status = 0;
    if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "bus init failed";
    if (base::Error err = pellmorbus::testing::WriteFixtureAgents(paths_, agents))
      return "fixture agents: " + err.Message();
    if (std::string err = runtimes_.Install(home_, account); !err.empty()) return err;
    if (prepare) {
      if (std::string err = prepare(*this); !err.empty()) return err;
    }
    auto cap = pellmorbus::ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    if (!cap) return "owner capability: " + cap.error().Message();
    owner_ = *cap;
    pid_ = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"bus", "run"}, {}, dir_.File("daemon.out"),
                                             dir_.File("daemon.err"));
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (base::DialUnix(paths_.Socket, 100ms)) return "";
      std::this_thread::sleep_for(10ms);
    }
    return "daemon did not come up";
  }

  const TempDir& dir_;
  std::string error_, owner_, home_;
  pellmorbus::Paths paths_;
  pellmorbus::testing::RuntimeHome runtimes_;
  pid_t pid_ = -1;
  long seq_ = 0;
};

}  // namespace pellmor::bench
