/*
 * Runs the program under test as child processes in a temporary home and talks to its daemon over
 * a Unix socket, one JSON line each way. Starts go through SpawnAs, which records the pid in
 * children_; Wait reaps a pid and takes it off that list, and TearDown kills and reaps what is
 * left. Output travels through files named after a tag, so a Spawn and its Wait need the same tag.
 * StartDaemonAs keeps the daemon's pid in daemon_ until StopDaemon signals and collects it. SetUp
 * must come first, since it sets the home and socket paths.
 */
#include "internal/testing/daemon_process.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/net.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Variables of the program that would lead a child away from the test's
// home or change what it does.
constexpr const char* kProgramVariables[] = {
    "PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_FORCE_SUPERVISOR", "PELLMOR_IO_BASE_URL",
    "PELLMOR_IO_STAGING_BASE_URL", "PELLMOR_IO_BUS_TCP_LISTEN", "PELLMOR_IO_BUS_TCP_ALLOW_NONLOOPBACK",
    "PELLMOR_IO_BUS_DISABLE_UNIX", "FERLINS_HOME", "PELLMOR_IO_SUPERVISED", "PELLMOR_IO_BUS_TCP_ADDR",
    "PELLMOR_IO_PROFILE", "PELLMOR_IO_BOT_NAME", "PELLMOR_IO_SESSION_ID", "PELLMOR_IO_SESSION_GENERATION",
    "PELLMOR_IO_SESSION_CAP_FILE", "PELLMOR_IO_RUNTIME_RUN", "PELLMOR_IO_LISTEN", "PELLMOR_IO_LISTEN_SESSION",
    "PELLMOR_IO_RUNTIME_SLOT_REEXEC", "PELLMOR_IO_RUNTIME_SLOT_LAUNCHER", "PELLMOR_IO_RUNTIME_SLOT_ATTEMPT",
    "PELLMOR_IO_VERSION_REEXEC", "PELLMOR_IO_SKIP_VERSION_CHECK",
};

// The first response line to line on the socket, if any.
std::optional<std::string> Exchange(const std::string& socket, const std::string& line, milliseconds dial,
                                    seconds timeout) {
  // dial bounds the connect alone; the deadline set afterwards covers write and read together. A
  // refused connect, a timeout and a closed connection all look the same to the caller.
  auto conn = base::DialUnix(socket, dial);
  if (!conn) return std::nullopt;
  conn->SetDeadline(base::DeadlineAfter(timeout));
  if (conn->Write(line)) return std::nullopt;
  base::LineReader reader(*conn);
  auto resp = reader.ReadLine(1 << 24);
  if (!resp) return std::nullopt;
  return *resp;
}

}  // namespace

// Only the arrival of a line counts. Its content is not parsed, so an error response gives true as
// well.
bool DaemonAnswersHealth(const std::string& socket) {
  return Exchange(socket, R"({"id":"req_1","op":"health","params":{}})" "\n", milliseconds(1000), seconds(2))
      .has_value();
}

nlohmann::json ProgramOutcome::Out() const { return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false); }

void ProgramHomeTest::SetUp() {
  TempDirTest::SetUp();
  for (const char* v : kProgramVariables) UnsetEnv(v);
  home_ = P("user/.pellmor-io");
  socket_ = home_ + "/daemon.sock";
}

// Call it after SetUp, which clears PELLMOR_IO_BASE_URL, and before starting the children that are
// to see it.
void ProgramHomeTest::UseSavedAccounts(const std::string& baseURL) {
  SetEnv("XDG_CACHE_HOME", P("user/.cache"));
  UnsetEnv("PELLMOR_IO_HOME");
  SetEnv("PELLMOR_IO_BASE_URL", baseURL);
}

void ProgramHomeTest::TearDown() {
  for (pid_t pid : children_) {
    // A failed start is never a child: kill(-1) would reach every process.
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    // Reaping also makes sure the child is gone before the base fixture's TearDown runs.
    int status;
    ::waitpid(pid, &status, 0);
  }
  children_.clear();
  TempDirTest::TearDown();
}

Paths ProgramHomeTest::HomePaths() {
  Principal principal;
  principal.Home = home_;
  auto paths = ResolvePathsForPrincipal(principal);
  EXPECT_TRUE(paths) << paths.error().Message();
  return paths.value_or(Paths{});
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for fatal
// failures itself.
void ProgramHomeTest::InitHome(const std::vector<FixtureAgent>& agents) {
  ProgramOutcome init = Run({"bus", "init"});
  ASSERT_EQ(init.code, 0) << init.err;
  ASSERT_FALSE(WriteFixtureAgents(HomePaths(), agents));
}

pid_t ProgramHomeTest::Spawn(const std::vector<std::string>& args, const std::string& tag,
                             const std::map<std::string, std::string>& env) {
  return SpawnAs(program_, args, tag, env);
}

pid_t ProgramHomeTest::SpawnAs(const std::string& program, const std::vector<std::string>& args,
                               const std::string& tag, const std::map<std::string, std::string>& env) {
  pid_t pid = -1;
  if (launchPrefix_.empty()) {
    pid = SpawnProgram(program, args, env, P(tag + ".out"), P(tag + ".err"));
  } else {
    // The prefix's first word becomes the program started. With the prefix {setpriv,
    // --reuid=1000}, program /p and args {bus, run}, setpriv gets --reuid=1000 /p bus run.
    std::vector<std::string> all(launchPrefix_.begin() + 1, launchPrefix_.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    pid = SpawnProgram(launchPrefix_[0], all, env, P(tag + ".out"), P(tag + ".err"));
  }
  EXPECT_GT(pid, 0) << "cannot start " << program;
  if (pid > 0) children_.push_back(pid);
  return pid;
}

ProgramOutcome ProgramHomeTest::Wait(pid_t pid, const std::string& tag) {
  ProgramOutcome o;
  // waitpid(-1) would collect an arbitrary child, so a failed start keeps the default outcome with
  // code -1.
  if (pid <= 0) return o;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // Once reaped, the pid may be reused by the system, and TearDown must not signal it.
  std::erase(children_, pid);
  if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
    // SIGKILL (9) gives -109, which no exit status from 0 to 255 can equal.
    o.code = -100 - o.signal;
  } else {
    o.code = WEXITSTATUS(status);
  }
  o.out = ReadFileOrEmpty(P(tag + ".out"));
  o.err = ReadFileOrEmpty(P(tag + ".err"));
  return o;
}

ProgramOutcome ProgramHomeTest::Run(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
  return RunAs(program_, args, env);
}

ProgramOutcome ProgramHomeTest::RunAs(const std::string& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
  lastRun_ = SpawnAs(program, args, "cmd", env);
  return Wait(lastRun_, "cmd");
}

pid_t ProgramHomeTest::StartDaemon(const std::map<std::string, std::string>& env) {
  return StartDaemonAs(program_, env);
}

std::string ProgramHomeTest::StartDaemonThenReplaceItsProgram(const std::string& dir) {
  const std::string copy = dir + "/pellmor", next = dir + "/pellmor.new";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) std::filesystem::copy_file(program_, copy, ec);
  if (ec) {
    ADD_FAILURE() << "copy the program to " << copy << ": " << ec.message();
    return "";
  }
  if (StartDaemonAs(copy) <= 0) {
    ADD_FAILURE() << "the daemon did not start from " << copy;
    return "";
  }
  // The new copy is made beside the old one and renamed over it: the path then names another inode
  // while the running daemon keeps the old one. Writing into the running executable in place would
  // fail as busy.
  std::filesystem::copy_file(program_, next, ec);
  if (ec || ::rename(next.c_str(), copy.c_str()) != 0) {
    ADD_FAILURE() << "replace " << copy << ": " << (ec ? ec.message() : std::string(std::strerror(errno)));
    return "";
  }
  return copy;
}

pid_t ProgramHomeTest::StartDaemonAs(const std::string& program, const std::map<std::string, std::string>& env) {
  daemon_ = SpawnAs(program, {"bus", "run"}, "daemon", env);
  if (daemon_ <= 0) return daemon_;
  const std::string probe = R"({"id":"req_ready","op":"health","params":{}})" "\n";
  // Up once it answers; a daemon that ended (seen without reaping it, so
  // StopDaemon still reads its status) ends the wait at once. The bound
  // scales with the sanitizer build's slowdown.
  bool exited = false;
  bool up = WaitUntil(
      [&] {
        // The short dial limit keeps a round brief while nothing listens yet, so the check for an
        // early exit is reached soon.
        if (Exchange(socket_, probe, milliseconds(100), seconds(10))) return true;
        // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays
        // 0, which is why it is compared.
        siginfo_t info{};
        exited = ::waitid(P_PID, static_cast<id_t>(daemon_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == daemon_;
        return exited;
      },
      seconds(60));
  // An early exit also makes the wait return true, so up alone does not prove that the daemon
  // answered.
  if (!up || exited) ADD_FAILURE() << "daemon did not come up: " << ReadFileOrEmpty(P("daemon.err"));
  return daemon_;
}

ProgramOutcome ProgramHomeTest::StopDaemon(int sig) {
  // Never kill(-1, ...): that would reach every process of the user.
  if (daemon_ <= 0) {
    ADD_FAILURE() << "no daemon to stop";
    return {};
  }
  pid_t pid = daemon_;
  // Forgotten before the wait, so that a second StopDaemon reports a failure instead of signalling
  // a pid already reaped.
  daemon_ = -1;
  EXPECT_EQ(::kill(pid, sig), 0);
  return Wait(pid, "daemon");
}

// No response gives null, a response that is not JSON a discarded value; both fail the test
// without ending it. Connecting may take up to 2 s on top of bound.
nlohmann::json ProgramHomeTest::CallDaemon(const std::string& line, std::chrono::seconds bound) {
  auto resp = Exchange(socket_, line, seconds(2), bound);
  EXPECT_TRUE(resp) << "no response on " << socket_;
  if (!resp) return nullptr;
  nlohmann::json j = nlohmann::json::parse(*resp, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(j.is_discarded()) << *resp;
  return j;
}

}  // namespace pellmorbus::testing
