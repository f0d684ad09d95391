// `bus stop` of a home whose store cannot be opened, watched as long as a
// user would wait (the long form of the stop check of
// cmd/pellmor/service/unstartable_daemon_program_test.cpp, which watches for
// two seconds at a tenth of the manager's pause):
//   BM_DamagedStoreStopHolds: each iteration makes a fresh home, installs its
//     own unit (the program's copy whose systemctl is the stand-in, answered
//     by the fake user manager of this process at the unit's own
//     RestartSec=5, unscaled), overwrites the store's bytes (or, every other
//     iteration when run as a plain user, sets its mode to 000) with the
//     daemon held, kills the daemon, waits until the manager has started it
//     again twice, runs `bus stop`, and watches the manager's start record
//     for 15 s. Counters: stops, failed (bus stop did not exit 0), unsaid
//     (it did not say that the barrier was not published), restarted (a
//     start came within the 15 s) and changed (the store's bytes, inode,
//     times or mode are not as they were after the damage).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_temp_dir.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_systemctl_fixture.h"

namespace {

using pellmorbus::testing::ReadFileOrEmpty;

constexpr std::chrono::seconds kWatch{15};

// What a write, a move or a change of mode changes of a file.
std::string fileIdentity(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) return "missing";
  return std::to_string(st->ino) + " " + std::to_string(st->size) + " " + std::to_string(st->Perm()) + " " +
         std::to_string(st->mtime.time_since_epoch().count()) + " " +
         std::to_string(st->ctime.time_since_epoch().count()) + " " + ReadFileOrEmpty(path);
}

// Runs the program with args to its end; its exit status (-1 for a signal)
// and its standard error.
int runProgram(const std::vector<std::string>& args, const pellmor::bench::TempDir& dir, std::string* err) {
  const pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, args, {}, dir.File("cmd.out"),
                                                      dir.File("cmd.err"));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (err) *err = ReadFileOrEmpty(dir.File("cmd.err"));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_DamagedStoreStopHolds(benchmark::State& state) {
  long stops = 0, failed = 0, unsaid = 0, restarted = 0, changed = 0;
  for (auto _ : state) {
    const bool closed = ::geteuid() != 0 && stops % 2 == 1;
    pellmor::bench::TempDir dir("pellmor-damaged-store-bench");
    const std::string user = dir.File("home/pellmor-bench-user"), home = user + "/.pellmor-io";
    if (base::MkdirAll(user + "/.config/systemd/user", 0700)) std::abort();
    ::setenv("HOME", user.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (user + "/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", home.c_str(), 1);
    ::unsetenv("PELLMOR_IO_FORCE_SUPERVISOR");
    ::unsetenv("XDG_RUNTIME_DIR");
    std::optional<pellmorbus::testing::FakeUserManager> mgr;
    mgr.emplace(user + "/.config/systemd/user",
                std::vector<std::string>{"HOME=" + user, "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + user + "/.config",
                                         "PELLMOR_IO_HOME=" + home});
    std::optional<pellmorbus::testing::FakeSystemctlRelay> relay;
    relay.emplace(*mgr, user);
    auto paths = pellmorbus::ResolvePaths(home);
    if (!paths) std::abort();
    const std::string unit = pellmor::cmd::launchdLabelForHome(home) + ".service";
    std::string err;
    if (runProgram({"bus", "install"}, dir, &err) != 0) {
      state.SkipWithError(("the install failed: " + err).c_str());
      return;
    }
    const pid_t daemon = mgr->MainPID(unit);
    if (daemon <= 0 || ::kill(daemon, SIGSTOP) != 0) {
      state.SkipWithError("no daemon runs under the unit");
      return;
    }
    if (closed) {
      if (::chmod(paths->History.c_str(), 0) != 0) std::abort();
    } else {
      auto fd = base::Open(paths->History, O_WRONLY | O_TRUNC, 0);
      if (!fd || base::WriteAll(fd->get(), std::string(8192, 'z'))) std::abort();
    }
    ::kill(daemon, SIGKILL);
    if (!mgr->WaitStarts(unit, mgr->Starts(unit) + 2, std::chrono::seconds(30))) {
      state.SkipWithError("the manager did not start the daemon again");
      return;
    }
    const std::string before = fileIdentity(paths->History);
    ++stops;
    if (runProgram({"bus", "stop"}, dir, &err) != 0) ++failed;
    if (err.find("the native Codex barrier was not published: ") == std::string::npos) ++unsaid;
    if (mgr->WaitStarts(unit, mgr->Starts(unit) + 1, kWatch)) ++restarted;
    if (fileIdentity(paths->History) != before) ++changed;
    relay.reset();
    mgr.reset();
    (void)::chmod(paths->History.c_str(), 0600);
  }
  state.counters["stops"] = static_cast<double>(stops);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["unsaid"] = static_cast<double>(unsaid);
  state.counters["restarted"] = static_cast<double>(restarted);
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_DamagedStoreStopHolds)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
