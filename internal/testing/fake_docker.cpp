/*
 * Keeps the state of a fake docker as one JSON object in a directory, from which the program
 * linked as bin/docker is steered. Setters go through Edit, which loads, changes and replaces
 * state.json under a file lock; queries work on a snapshot from State. Calls reads a separate log,
 * log.jsonl, one JSON object to a line. The constructor changes environment variables of the whole
 * process and the destructor puts them back, so objects that overlap must be destroyed in reverse
 * order of creation.
 */
#include "internal/testing/fake_docker.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "pellmor_testing_tools.h"

namespace pellmorbus::testing {
namespace {

using json = nlohmann::json;

// No map gives JSON null and an empty map gives {}; ContainerLabels relies on that difference when
// it reads them back.
json fakeDockerLabels(const std::optional<DockerLabels>& labels) {
  if (!labels) return json();
  json out = json::object();
  for (const auto& [k, v] : *labels) out[k] = v;
  return out;
}

// Holds an exclusive flock for as long as the object lives; closing the descriptor releases it.
// The lock has a file of its own because each save renames a new state.json into place, and a lock
// on the replaced file would no longer keep out a process that opens the new one.
class fakeDockerStateLock {
 public:
  explicit fakeDockerStateLock(const std::string& dir) {
    fd_ = ::open((dir + "/state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~fakeDockerStateLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// A missing, empty or unparsable file, or one whose top level is not an object, reads as an empty
// state. The false argument makes parse return a discarded value instead of throwing.
json fakeDockerLoad(const std::string& dir) {
  auto data = base::ReadFile(dir + "/state.json");
  if (!data || data->empty()) return json::object();
  json st = json::parse(*data, nullptr, false);
  return st.is_object() ? st : json::object();
}

// Call with the lock held, since the temporary name is the same for each writer. The rename swaps
// the file in one step, so a reader never meets a half-written state.json.
void fakeDockerSave(const std::string& dir, const json& st) {
  std::string tmp = dir + "/state.json.tmp";
  auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return;
  (void)base::WriteAll(fd->get(), st.dump(2));
  (void)fd->Close();
  (void)base::Rename(tmp, dir + "/state.json");
}

// A variable that was unset before is unset again, not left as an empty string.
void fakeDockerSetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::optional<std::string> fakeDockerGetEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

std::string FakeDockerCall::Joined() const {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

FakeDocker::FakeDocker(const std::string& dir, bool onPath) : dir_(dir), bin_(dir + "/bin"), onPath_(onPath) {
  (void)base::MkdirAll(bin_, 0700);
  (void)base::Symlink(PELLMOR_FAKE_DOCKER_PROGRAM, bin_ + "/docker");
  savedDir_ = fakeDockerGetEnv("PELLMOR_FAKE_DOCKER_DIR");
  ::setenv("PELLMOR_FAKE_DOCKER_DIR", dir_.c_str(), 1);
  if (onPath_) {
    savedPath_ = fakeDockerGetEnv("PATH");
    // The colon is added only when PATH was set. With PATH=/usr/bin and dir /t/d the result is
    // /t/d/bin:/usr/bin.
    std::string path = bin_ + (savedPath_ ? ":" + *savedPath_ : "");
    ::setenv("PATH", path.c_str(), 1);
  }
}

FakeDocker::~FakeDocker() {
  // The socket names come from state.json, so the directory must still exist when the object is
  // destroyed.
  KillTmuxServers();
  fakeDockerSetEnv("PELLMOR_FAKE_DOCKER_DIR", savedDir_);
  if (onPath_) fakeDockerSetEnv("PATH", savedPath_);
}

// The change must not call Edit, State or a method built on them for the same directory: each
// opens the lock file anew, and flock would then wait for the lock this call already holds. If the
// change throws, nothing is saved and the lock is released.
void FakeDocker::Edit(const std::function<void(json&)>& change) {
  fakeDockerStateLock lock(dir_);
  json st = fakeDockerLoad(dir_);
  change(st);
  fakeDockerSave(dir_, st);
}

json FakeDocker::State() const {
  fakeDockerStateLock lock(dir_);
  return fakeDockerLoad(dir_);
}

void FakeDocker::AddContainer(const std::string& name, const std::optional<DockerLabels>& labels, bool running,
                              const std::vector<std::pair<std::string, std::string>>& mounts) {
  Edit([&](json& st) {
    json c = json::object();
    // Derived from directory and name, so adding a name again gives the same id, while another
    // directory gives a different one.
    c["id"] = base::SHA256Hex(dir_ + "/" + name);
    c["labels"] = fakeDockerLabels(labels);
    c["running"] = running;
    json ms = json::array();
    for (const auto& [src, dst] : mounts) ms.push_back(json{{"type", "bind"}, {"source", src}, {"target", dst}});
    c["mounts"] = ms;
    // Replaces the whole entry of an existing name. Indexing a null value by key turns it into an
    // object, so the first container needs no setup; the other setters lean on this too.
    st["containers"][name] = c;
  });
}

void FakeDocker::AddVolume(const std::string& name, const std::optional<DockerLabels>& labels) {
  Edit([&](json& st) { st["volumes"][name] = json{{"labels", fakeDockerLabels(labels)}}; });
}

void FakeDocker::AddNetwork(const std::string& name, const std::optional<DockerLabels>& labels) {
  Edit([&](json& st) {
    st["networks"][name] = json{{"labels", fakeDockerLabels(labels)}, {"id", base::SHA256Hex("net/" + name)}};
  });
}

void FakeDocker::AddImage(const std::string& ref, const std::vector<std::string>& repoDigests, const std::string& id) {
  Edit([&](json& st) {
    st["images"][ref] = json{{"repo_digests", repoDigests},
                             {"id", id.empty() ? "sha256:" + base::SHA256Hex("image/" + ref) : id}};
  });
}

void FakeDocker::AddRemoteImage(const std::string& ref, const std::vector<std::string>& repoDigests) {
  Edit([&](json& st) { st["remote"][ref] = json{{"repo_digests", repoDigests}}; });
}

// Call it after AddContainer, which would drop the bin key. For an unknown name it creates an
// entry that holds nothing else, and HasContainer then answers true.
void FakeDocker::SetContainerBin(const std::string& container, const std::string& binDir) {
  Edit([&](json& st) { st["containers"][container]["bin"] = binDir; });
}

void FakeDocker::SetDefaultContainerBin(const std::string& binDir) {
  Edit([&](json& st) { st["default_bin"] = binDir; });
}

void FakeDocker::SetMissingText(const std::string& name, const std::string& text) {
  Edit([&](json& st) { st["missing_text"][name] = text; });
}

bool FakeDocker::HasContainer(const std::string& name) const {
  json st = State();
  return st.contains("containers") && st["containers"].contains(name);
}

bool FakeDocker::ContainerRunning(const std::string& name) const {
  json st = State();
  return HasContainer(name) && st["containers"][name].value("running", false);
}

// Gives nullopt both for an unknown container and for stored null labels; use HasContainer to tell
// them apart. A label value that is not a string comes back as its JSON text, so 1 becomes "1".
std::optional<DockerLabels> FakeDocker::ContainerLabels(const std::string& name) const {
  json st = State();
  if (!st.contains("containers") || !st["containers"].contains(name)) return std::nullopt;
  const json& l = st["containers"][name]["labels"];
  if (!l.is_object()) return std::nullopt;
  DockerLabels out;
  for (auto& [k, v] : l.items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  return out;
}

std::string FakeDocker::VolumeDir(const std::string& name) {
  Edit([&](json& st) {
    // Only a missing volume is added, so the labels of one made by AddVolume survive.
    if (!st["volumes"].contains(name)) st["volumes"][name] = json{{"labels", nullptr}};
  });
  std::string dir = dir_ + "/volume-data/" + name;
  (void)base::MkdirAll(dir, 0700);
  return dir;
}

void FakeDocker::SetTeardownProgram(const std::string& program) {
  Edit([&](json& st) { st["teardown_program"] = program; });
}

void FakeDocker::SetImageFlag(const std::string& ref, const std::string& flag) {
  Edit([&](json& st) { st["images"][ref][flag] = true; });
}

bool FakeDocker::HasVolume(const std::string& name) const {
  json st = State();
  return st.contains("volumes") && st["volumes"].contains(name);
}

bool FakeDocker::HasNetwork(const std::string& name) const {
  json st = State();
  return st.contains("networks") && st["networks"].contains(name);
}

std::vector<std::string> FakeDocker::ContainerNames() const {
  std::vector<std::string> out;
  json st = State();
  if (st.contains("containers")) {
    for (auto& [k, v] : st["containers"].items()) out.push_back(k);
  }
  return out;
}

// Faults, delays, holds and label faults share one list in the order they were added, and differ
// only in the keys they carry.
void FakeDocker::AddFault(const std::string& match, int exitCode, const std::string& output, int delayMs, int times) {
  Edit([&](json& st) {
    json f = {{"match", match}, {"exit", exitCode}, {"output", output}, {"delay_ms", delayMs}};
    // The key is left out for 0, so an entry without it has no limit.
    if (times > 0) f["times"] = times;
    st["faults"].push_back(f);
  });
}

void FakeDocker::AddDelay(const std::string& match, int delayMs, int times) {
  Edit([&](json& st) {
    json f = {{"match", match}, {"delay_ms", delayMs}};
    if (times > 0) f["times"] = times;
    st["faults"].push_back(f);
  });
}

void FakeDocker::AddHold(const std::string& match, const std::string& gate, int times) {
  Edit([&](json& st) {
    json f = {{"match", match}, {"hold_until", gate}};
    if (times > 0) f["times"] = times;
    st["faults"].push_back(f);
  });
}

void FakeDocker::AddLabelFault(const std::string& match, const std::optional<DockerLabels>& labels, int times) {
  Edit([&](json& st) {
    json f = {{"match", match}, {"labels", fakeDockerLabels(labels)}};
    if (times > 0) f["times"] = times;
    st["faults"].push_back(f);
  });
}

void FakeDocker::AddExecAnswer(const std::string& container, const std::string& match, int exitCode,
                               const std::string& output) {
  Edit([&](json& st) {
    st["exec"].push_back(json{{"container", container}, {"match", match}, {"exit", exitCode}, {"output", output}});
  });
}

// raw has to be valid UTF-8: the state is saved as JSON text, and dump throws on other bytes.
void FakeDocker::PushDialAnswer(const std::string& raw, int exitCode, bool create) {
  Edit([&](json& st) { st["dial"].push_back(json{{"raw", raw}, {"exit", exitCode}, {"create", create}}); });
}

void FakeDocker::SetPsOutput(const std::string& output) {
  Edit([&](json& st) { st["ps_output"] = output; });
}

// Returns the calls in log order, or none when there is no log yet. It takes no lock; a line that
// does not parse, such as one still being written, is skipped, and keys a call did not log keep
// their defaults.
std::vector<FakeDockerCall> FakeDocker::Calls() const {
  std::vector<FakeDockerCall> out;
  auto data = base::ReadFile(dir_ + "/log.jsonl");
  if (!data) return out;
  std::istringstream in(*data);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    FakeDockerCall c;
    c.argv = j.value("argv", std::vector<std::string>{});
    c.stdinSize = j.value("stdin_size", size_t{0});
    c.stdinSHA256 = j.value("stdin_sha256", "");
    c.request = j.value("request", "");
    c.events = j.value("events", std::vector<std::string>{});
    c.forwarded = j.value("forwarded", std::vector<std::string>{});
    out.push_back(std::move(c));
  }
  return out;
}

// A plain text comparison that ignores argument borders: "rm -f c1" also matches a call "rm -f
// c10".
std::vector<FakeDockerCall> FakeDocker::CallsStartingWith(const std::string& prefix) const {
  std::vector<FakeDockerCall> out;
  for (auto& c : Calls()) {
    if (c.Joined().compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(c));
  }
  return out;
}

void FakeDocker::ClearLog() { (void)base::Remove(dir_ + "/log.jsonl"); }

// The line feeds keep container "ab" with name "c" apart from "a" with "bc". Twelve hex digits
// make a 16-character name, which helps to stay within the short length limit of Unix socket
// paths.
std::string FakeDocker::TmuxSocket(const std::string& container, const std::string& name) const {
  return "pfd-" + base::SHA256Hex(dir_ + "\n" + container + "\n" + name).substr(0, 12);
}

// Asks only servers recorded in the state, by socket name, so a developer's own tmux server is
// left alone. The names stay recorded, so a later call tries them again; a server that has already
// ended just makes that command fail, which is ignored.
void FakeDocker::KillTmuxServers() {
  json st = State();
  if (!st.contains("tmux_sockets")) return;
  for (const auto& s : st["tmux_sockets"]) {
    if (!s.is_string()) continue;
    base::Command cmd;
    cmd.argv = {"tmux", "-L", s.get<std::string>(), "kill-server"};
    cmd.stdout_mode = base::Stdio::Null();
    cmd.stderr_mode = base::Stdio::Null();
    (void)base::RunCommand(base::Background(), cmd);
  }
}

}  // namespace pellmorbus::testing
