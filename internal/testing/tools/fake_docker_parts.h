// What the fake docker's source files share (fake_docker.cpp tells what the
// program answers): the state file under its lock, the call's log line, the
// exit, and the commands each file answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_docker {

using json = nlohmann::json;

// $PELLMOR_FAKE_DOCKER_DIR.
extern std::string fdDir;
// The state while fdWithState holds it.
extern json fdState;
// The call's log line, written at the exit.
extern json fdLog;
// Standard input once fdReadStdin read it.
extern std::string fdStdin;
extern bool fdStdinRead;

std::string fdEnv(const char* name);
std::string fdSHA256(std::string_view s);
// A stable hash for socket names (same in every process).
std::string fdShortHash(std::string_view s);
void fdLock();
void fdUnlock();
void fdLoad();
void fdSave();

// Loads, runs f on the state, saves, under the lock.
template <class F>
auto fdWithState(F&& f) {
  fdLock();
  fdLoad();
  auto r = f(fdState);
  fdSave();
  fdUnlock();
  return r;
}

void fdReadStdin();
void fdWriteLog();
// Prints out and err, logs the call with its exit code and exits.
[[noreturn]] void fdExit(int code, std::string_view out, std::string_view err);
std::string fdNewID();
std::string fdMissingText(const json& st, const std::string& name, const std::string& fallback);
// Finds a container by name, full id or id prefix (at least 12 digits).
std::string fdFindContainer(const json& st, const std::string& ref);
// The labels a fault of this call prints or records instead of the real
// ones; false when no fault says so.
bool fdFaultLabels(json* labels);

// Containers, volumes, networks, images and throw-away runs
// (fake_docker_objects.cpp).
void fdCreateContainer(json& st, const std::string& name, json c);
[[noreturn]] void fdCmdCreate(const std::vector<std::string>& a);
[[noreturn]] void fdCmdInspect(const std::string& kind, const std::vector<std::string>& a);
[[noreturn]] void fdCmdPs(const std::vector<std::string>& a);
[[noreturn]] void fdCmdObject(const std::string& kind, const std::vector<std::string>& a);
[[noreturn]] void fdCmdImage(const std::vector<std::string>& a);
[[noreturn]] void fdCmdPull(const std::vector<std::string>& a);
[[noreturn]] void fdCmdRun(const std::vector<std::string>& a);

// exec and its tmux forwarding (fake_docker_exec.cpp).
void fdRunQuietly(const std::vector<std::string>& argv);
void fdKillTmux(const std::string& socket);
// The text with the container's mount targets replaced by their sources.
std::string fdMapText(const json& c, const std::string& text);
[[noreturn]] void fdExecHost(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                             bool withStdin);
[[noreturn]] void fdCmdExec(const std::vector<std::string>& a);

// system dial-stdio (fake_docker_engine.cpp).
[[noreturn]] void fdCmdDialStdio();

}  // namespace fake_docker
