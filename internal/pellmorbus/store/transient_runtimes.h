// A transient runtime: an agent runtime the daemon started on request in a
// terminal session of its own. The record is what the daemon knows of one
// run; every live run has one row in the store's transient_runtimes table
// (the environment offered to the runtime is kept in memory only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus {

inline constexpr std::string_view kTransientRoleMain = "main";
inline constexpr std::string_view kTransientRoleTask = "task";
inline constexpr std::string_view kTransientLaunchShell = "shell";
inline constexpr std::string_view kTransientLaunchPath = "path";
inline constexpr std::string_view kTransientStateAlive = "alive";

struct TransientRuntimeRecord {
  std::string RunID;
  std::string Host;        // "tmux" (also when empty), "zelk" or "docker"
  std::string ZelkBinary;  // empty or an absolute clean path
  std::string Profile;
  std::string Role;  // "main" or "task"
  std::string BotName;
  std::string BotID;
  std::string BotAgentID;
  std::string SessionName;
  std::string PaneTarget;
  std::string Runtime;
  std::vector<std::string> RuntimeCommand;
  std::string RuntimeCommandPath;
  std::string PellmorCommandPath;
  std::string OutputLogPath;
  std::string RuntimePath;
  std::string CWD;
  std::vector<std::string> Env;  // never stored
  std::string State;
  std::string StartedAt;
  std::string RuntimeLaunchMode;  // "shell"; anything else counts as "path"

  bool operator==(const TransientRuntimeRecord&) const = default;
};

// One row as read back: the raw run_id column, and whether the record passed
// validation (an invalid row is still listed, so that it can be deleted).
struct TransientRuntimeStoreRow {
  TransientRuntimeRecord Record;
  std::string RunID;
  bool Valid = false;
};

// A runtime the daemon let go of (runtime.stop) while its terminal session
// went on running: what finds and ends that session later. Its rows live in
// released_transient_runtimes, apart from the tracked ones, so that no
// daemon (of this version or an older one) adopts them again.
struct ReleasedTransientRuntime {
  std::string RunID;
  std::string Host;        // "tmux" (also when empty) or "zelk"
  std::string ZelkBinary;  // empty or an absolute clean path
  std::string Profile;
  std::string BotName;
  std::string SessionName;
  std::string PaneTarget;
  std::string StartedAt;
  std::string ReleasedAt;

  bool operator==(const ReleasedTransientRuntime&) const = default;
};

// "shell" for the shell launch mode, else "path".
std::string_view effectiveTransientLaunchMode(std::string_view mode);

// The record as JSON (the `runtime` of the runtime operations' answers; keys
// in the record's order, the optional ones left out when empty).
std::string EncodeTransientRuntimeRecord(const TransientRuntimeRecord& record);

namespace detail {

// Every rule of a stored record; any failure is
// "invalid transient runtime record".
base::Error validateTransientRuntimeRecord(const TransientRuntimeRecord& record);
// sess_ followed by 20 to 64 of A-Z a-z 0-9 _ -.
bool isTransientRunID(std::string_view runID);

}  // namespace detail
}  // namespace pellmorbus
