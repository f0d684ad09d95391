// Whether a Docker agent sandbox keeps its agents across a restart: the
// state directory and the user's home must be mounts of persistent storage
// (read from the container's own mount table), and the coding agents must be
// installed and signed in inside it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pellmorbus {

struct dockerAgentMountReadiness {
  std::string Path;  // cleaned; empty when none was known
  bool Mounted = false;
  bool Persistent = false;
  std::string FSType;  // "fs_type", left out when empty
  std::string Source;  // "source", left out when empty
};

struct dockerAgentRuntimeReadiness {
  std::string Name;  // "claude" or "codex"
  bool Installed = false;
  bool Authenticated = false;
  std::string Hint;  // only when not authenticated
};

struct dockerAgentReadiness {
  dockerAgentMountReadiness State;
  dockerAgentMountReadiness Home;
  std::vector<dockerAgentRuntimeReadiness> Runtimes;
};

struct dockerAgentMountPoint {
  std::string Path;
  std::string FSType;
  std::string Source;
};
using dockerAgentMountTable = std::map<std::string, dockerAgentMountPoint>;

inline constexpr std::string_view kProcSelfMountInfo = "/proc/self/mountinfo";

// The mount table of a mountinfo file; empty when it cannot be read. The
// last line for a mount point wins.
dockerAgentMountTable dockerAgentMountPoints(const std::string& path);
// "\\" "\040" "\011" "\012" undone in one pass.
std::string unescapeMountInfoPath(std::string_view text);
dockerAgentMountReadiness dockerAgentMountStatus(std::string_view path, const dockerAgentMountTable& table);
// tmpfs, ramfs or devtmpfs by type, else by source.
bool dockerAgentEphemeralMount(std::string_view mountPoint, std::string_view fsType, std::string_view source);

// The user's home inside the sandbox: HOME, else the password database's.
std::string dockerAgentUserHome();

// The JSON form: {"state", "home", "runtimes"}.
nlohmann::ordered_json encodeDockerAgentReadiness(const dockerAgentReadiness& r);

}  // namespace pellmorbus
