// The parsed `pellmor run` command line, and the answer of its hand-over to
// the Docker agent runtime (docker/run_handover.h), which reads it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmor::cmd {

// The parsed command line.
struct RuntimeRunOptions {
  std::string Home;
  std::string Runtime;
  std::string RuntimePath;  // filled when a transient runtime starts
  std::string Profile;
  std::string Bot;
  std::string Model;
  bool ModelExplicit = false;
  std::string Role;
  std::string CWD;
  std::string SetupAttemptID;
  std::vector<std::string> Args;
  bool Detach = false;

  bool operator==(const RuntimeRunOptions&) const = default;
};

// Docker delegation of the whole command: Handled false leaves it to this
// program.
struct DockerDelegation {
  bool Handled = false;
  base::Error Err;
};

// The base name of the trimmed text when it is "claude" or "codex", else "".
std::string RequestedManagedRuntimeName(std::string_view runtime);

}  // namespace pellmor::cmd
