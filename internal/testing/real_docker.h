// The real-engine lanes: tests that run against the Docker engine and local
// registry that scripts/test starts (scripts/docker-engine) with the pinned
// principal test image (scripts/principal-image).
//
//   class MyLane : public ::testing::Test {
//     void SetUp() override { RealDockerOrSkip(); }
//     RealDockerLane lane_;
//   };
//   TEST_F(MyLane, Creates) {
//     auto out = lane_.Docker({"volume", "create", "--label", lane_.Label(), lane_.Name("v")});
//     ...
//   }
//
// Each lane has a label namespace of its own ("pellmor.test.run=<random>");
// everything a test creates carries it, and the lane removes every
// container, network and volume with that label when it is destroyed (also
// after a failed assertion). No lane touches an object it did not label.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pellmorbus::testing {

// The label key every test object carries; scripts/docker-engine stop
// removes what a crashed run left with it.
inline constexpr const char* kTestRunLabel = "pellmor.test.run";

// Skips the calling test (GTEST_SKIP, with the reason) unless
// PELLMOR_TEST_DOCKER is "1". Under PELLMOR_REQUIRE_DOCKER=1 a missing engine
// fails the test instead. Call it from SetUp or at the top of a test body
// (followed by `if (IsSkipped()) return;` in a body).
void RealDockerOrSkip();
// Why the lane does not run ("" when it does).
std::string RealDockerUnavailableReason();
// The pinned principal image (PELLMOR_TEST_PRINCIPAL_IMAGE), "" when unset.
std::string RealDockerPrincipalImage();

struct DockerRun {
  int code = -1;        // exit status; -1 when it did not run or was signalled
  std::string out;      // standard output
  std::string err;      // standard error
  std::string Trimmed() const;  // standard output without surrounding blanks
};

class RealDockerLane {
 public:
  RealDockerLane();
  ~RealDockerLane();
  RealDockerLane(const RealDockerLane&) = delete;
  RealDockerLane& operator=(const RealDockerLane&) = delete;

  // "pellmor.test.run=<16 hex digits>", the value alone, and a filter.
  const std::string& Label() const { return label_; }
  const std::string& RunID() const { return run_; }
  std::string Filter() const { return "label=" + label_; }
  // A name unique to this lane: "pellmor-test-<run>-<suffix>".
  std::string Name(const std::string& suffix) const;
  // The docker program the lane runs (found on PATH).
  const std::string& Program() const { return program_; }

  // Runs docker with args (no shell), at most 120 s, with stdin_data on
  // standard input.
  DockerRun Docker(const std::vector<std::string>& args, const std::string& stdinData = "") const;
  // Removes every container, network and volume of this lane's label,
  // waiting out a removal the engine has in progress; the names of what is
  // still there afterwards (empty on success).
  std::vector<std::string> Cleanup() const;
  // The ids of this lane's containers, volumes and networks.
  std::vector<std::string> Containers() const;
  std::vector<std::string> Volumes() const;
  std::vector<std::string> Networks() const;

 private:
  void RemovePass() const;

  std::string run_, label_, program_;
};

}  // namespace pellmorbus::testing
