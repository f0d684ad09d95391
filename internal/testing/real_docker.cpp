/*
 * Gives each test lane a random label and runs the docker command line on its behalf. The
 * environment decides whether a lane runs, is skipped or fails. Listing and removal both filter by
 * the lane's label, so clean-up finds only objects that were created with it. The destructor
 * repeats the clean-up, which covers tests that ended early, and reports whatever is left as a
 * test failure.
 */
#include "internal/testing/real_docker.h"

#include <stdlib.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/text.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

// Unset and empty variables are treated alike by the checks below.
std::string realDockerEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::vector<std::string> realDockerLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  return lines;
}

}  // namespace

std::string DockerRun::Trimmed() const { return std::string(base::TrimSpace(out)); }

std::string RealDockerUnavailableReason() {
  if (realDockerEnv("PELLMOR_TEST_DOCKER") == "1") {
    if (realDockerEnv("DOCKER_HOST").empty()) return "real Docker engine lane: DOCKER_HOST is not set";
    return "";
  }
  std::string why = realDockerEnv("PELLMOR_TEST_DOCKER_REASON");
  if (why.empty()) {
    why = "PELLMOR_TEST_DOCKER is not 1 (scripts/test starts the test engine when it runs as root)";
  }
  return "real Docker engine lane skipped: " + why;
}

std::string RealDockerPrincipalImage() { return realDockerEnv("PELLMOR_TEST_PRINCIPAL_IMAGE"); }

// FAIL and GTEST_SKIP return from this function only; the caller goes on unless the framework or
// an IsSkipped check stops it.
void RealDockerOrSkip() {
  std::string why = RealDockerUnavailableReason();
  // The image is asked for only once the engine is available, so the more basic reason is reported
  // first.
  if (why.empty() && RealDockerPrincipalImage().empty()) {
    why = "real Docker engine lane: PELLMOR_TEST_PRINCIPAL_IMAGE is not set";
  }
  if (why.empty()) return;
  if (realDockerEnv("PELLMOR_REQUIRE_DOCKER") == "1") {
    FAIL() << why;
  }
  GTEST_SKIP() << why;
}

RealDockerLane::RealDockerLane() {
  // Eight bytes become the 16 hex digits of the run id.
  auto bytes = base::RandomBytes(8);
  run_ = bytes ? base::HexEncode(*bytes) : "0000000000000000";
  label_ = std::string(kTestRunLabel) + "=" + run_;
  auto found = base::LookPath("docker");
  // A missing docker is not reported here; the bare name is kept and the failure shows when a
  // command is run.
  program_ = found ? *found : "docker";
}

RealDockerLane::~RealDockerLane() {
  // A fixture may hold a lane even when its test is skipped, so without an engine no docker
  // command is tried.
  if (!RealDockerUnavailableReason().empty()) return;
  std::vector<std::string> left = Cleanup();
  if (!left.empty()) {
    ADD_FAILURE() << "docker objects of " << label_ << " left after clean-up: " << left.size();
  }
}

std::string RealDockerLane::Name(const std::string& suffix) const { return "pellmor-test-" + run_ + "-" + suffix; }

DockerRun RealDockerLane::Docker(const std::vector<std::string>& args, const std::string& stdinData) const {
  base::Command cmd;
  cmd.argv = {program_};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  if (!stdinData.empty()) cmd.stdin_data = stdinData;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  base::CommandResult r = base::RunCommand(ctx, cmd);
  cancel();
  DockerRun out;
  out.code = r.exit_code;
  out.out = std::move(r.stdout_data);
  out.err = std::move(r.stderr_data);
  // A pid of 0 marks a command that never started. It has no standard error of its own, so the
  // reason takes that place; otherwise docker's own text is kept.
  if (r.err && r.pid == 0) out.err = r.err.Message();
  return out;
}

std::vector<std::string> RealDockerLane::Containers() const {
  // The -a includes stopped containers, which would otherwise escape removal and keep their volume
  // and network in use.
  return realDockerLines(Docker({"ps", "-aq", "--filter", Filter()}).out);
}
std::vector<std::string> RealDockerLane::Volumes() const {
  return realDockerLines(Docker({"volume", "ls", "-q", "--filter", Filter()}).out);
}
std::vector<std::string> RealDockerLane::Networks() const {
  return realDockerLines(Docker({"network", "ls", "-q", "--filter", Filter()}).out);
}

std::vector<std::string> RealDockerLane::Cleanup() const {
  // A removal the engine already has in progress (a daemon under test that
  // retired its container as the test ended) makes `rm -f` fail and keeps
  // the volume and network in use until it finishes; pass again until
  // nothing is left or the bound passes.
  std::vector<std::string> left;
  // Each try removes first and lists afterwards, so the result describes the state after the last
  // pass. The bound is multiplied by TestTimeoutScale: with a scale of 2 it is 120 seconds.
  WaitUntil(
      [&] {
        RemovePass();
        left = Containers();
        for (auto& v : Networks()) left.push_back(v);
        for (auto& v : Volumes()) left.push_back(v);
        return left.empty();
      },
      std::chrono::seconds(60));
  return left;
}

void RealDockerLane::RemovePass() const {
  // Containers first: a volume or network in use cannot be removed.
  std::vector<std::string> ids = Containers();
  // docker rm without an id is a usage error, so each kind is skipped when its list is empty.
  if (!ids.empty()) {
    std::vector<std::string> args = {"rm", "-f"};
    args.insert(args.end(), ids.begin(), ids.end());
    Docker(args);
  }
  ids = Networks();
  if (!ids.empty()) {
    std::vector<std::string> args = {"network", "rm"};
    args.insert(args.end(), ids.begin(), ids.end());
    Docker(args);
  }
  ids = Volumes();
  if (!ids.empty()) {
    std::vector<std::string> args = {"volume", "rm", "-f"};
    args.insert(args.end(), ids.begin(), ids.end());
    Docker(args);
  }
}

}  // namespace pellmorbus::testing
