// The fake `docker` of the tests (tools/fake_docker.cpp says what it
// answers). A FakeDocker puts it first on PATH as "docker", points
// PELLMOR_FAKE_DOCKER_DIR at its state directory, and gives the test its
// state and its call log. Destroying it restores both variables and ends,
// each by its exact socket name, every tmux server the fake started for a
// container.
//
//   FakeDocker docker(tempDir + "/docker");
//   docker.AddContainer("c1", {{"pellmor.runtime", "principal-v2"}}, true);
//   docker.AddFault("start c1", 1, "boom");
//   ... run the code under test ...
//   EXPECT_EQ(docker.Calls().back().argv, (std::vector<std::string>{"rm", "-f", "c1"}));
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pellmorbus::testing {

using DockerLabels = std::map<std::string, std::string>;

// One logged call.
struct FakeDockerCall {
  std::vector<std::string> argv;  // without the program name
  size_t stdinSize = 0;
  std::string stdinSHA256;
  std::string request;              // dial-stdio: the request bytes
  std::vector<std::string> events;  // dial-stdio: "request-read", "response-written", ...
  std::vector<std::string> forwarded;  // exec: the host argv it ran
  std::string Joined() const;          // argv joined with spaces
};

class FakeDocker {
 public:
  // dir is created; bin/docker in it links to the fake. With onPath false
  // PATH is left alone (BinDir() can be put on PATH by hand).
  explicit FakeDocker(const std::string& dir, bool onPath = true);
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& BinDir() const { return bin_; }
  // The "docker" path a caller finds on PATH.
  std::string Program() const { return bin_ + "/docker"; }

  // Reads or changes the state (under the fake's own lock).
  void Edit(const std::function<void(nlohmann::json& state)>& change);
  nlohmann::json State() const;

  // Objects. A nullopt label map is stored as JSON null.
  void AddContainer(const std::string& name, const std::optional<DockerLabels>& labels, bool running,
                    const std::vector<std::pair<std::string, std::string>>& mounts = {});
  void AddVolume(const std::string& name, const std::optional<DockerLabels>& labels);
  void AddNetwork(const std::string& name, const std::optional<DockerLabels>& labels);
  void AddImage(const std::string& ref, const std::vector<std::string>& repoDigests, const std::string& id = "");
  void AddRemoteImage(const std::string& ref, const std::vector<std::string>& repoDigests);
  // The scripted bin directory of a container, first on PATH of what the
  // fake runs "inside" it (new-session, host commands).
  void SetContainerBin(const std::string& container, const std::string& binDir);
  // The bin directory of every container created from now on.
  void SetDefaultContainerBin(const std::string& binDir);
  // The "no such" text inspect/rm print for this object name.
  void SetMissingText(const std::string& name, const std::string& text);
  bool HasContainer(const std::string& name) const;
  bool ContainerRunning(const std::string& name) const;
  std::optional<DockerLabels> ContainerLabels(const std::string& name) const;
  bool HasVolume(const std::string& name) const;
  bool HasNetwork(const std::string& name) const;
  std::vector<std::string> ContainerNames() const;

  // A failure for calls whose space-joined argv contains match: exit code and
  // standard error; delayMs first; times: how often (0: always).
  void AddFault(const std::string& match, int exitCode, const std::string& output, int delayMs = 0, int times = 0);
  // A delay alone (the command then runs).
  void AddDelay(const std::string& match, int delayMs, int times = 0);
  // Such calls wait, before they run, until the file gate exists (at most a
  // minute); on arrival each writes gate + ".held", so a test knows the call
  // has begun.
  void AddHold(const std::string& match, const std::string& gate, int times = 0);
  // Foreign labels that inspect prints (and create records) for such calls.
  void AddLabelFault(const std::string& match, const std::optional<DockerLabels>& labels, int times = 0);
  // A scripted answer of `exec <container> <cmd...>` whose command line
  // contains match (container "" for any container).
  void AddExecAnswer(const std::string& container, const std::string& match, int exitCode, const std::string& output);
  // The next dial-stdio answer: raw response bytes and the exit status;
  // create also records the container of a create request.
  void PushDialAnswer(const std::string& raw, int exitCode = 0, bool create = false);
  // Throw-away `run` containers: the directory that stands for a named
  // volume's contents (created, and the volume added, when missing); the
  // program that answers `__daemon-auth-teardown` inside any image; and an
  // image flag ("no_shell" or "no_teardown").
  std::string VolumeDir(const std::string& name);
  void SetTeardownProgram(const std::string& program);
  void SetImageFlag(const std::string& ref, const std::string& flag);
  // ps prints this instead of the containers.
  void SetPsOutput(const std::string& output);

  std::vector<FakeDockerCall> Calls() const;
  // The calls whose joined argv starts with prefix.
  std::vector<FakeDockerCall> CallsStartingWith(const std::string& prefix) const;
  void ClearLog();

  // The host tmux socket name (-L) for a container's in-container server.
  std::string TmuxSocket(const std::string& container, const std::string& name = "pellmor-principal") const;
  // Ends every tmux server the fake started (also done by the destructor).
  void KillTmuxServers();

 private:
  std::string dir_, bin_;
  std::optional<std::string> savedPath_, savedDir_;
  bool onPath_ = true;
};

}  // namespace pellmorbus::testing
