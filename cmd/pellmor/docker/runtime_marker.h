// The install marker of an account's Docker agent runtime: which container
// `run` hands over to and where its projected agent profiles are. Read by
// `run`'s hand-over (docker/run_handover.h) and torn down by uninstall.
#pragma once

#include <string>
#include <string_view>

namespace pellmor::cmd {

// Where `run` is delegated. The first four fields are the marker's JSON.
struct dockerRuntimeTarget {
  std::string BaseURL;
  std::string Account;
  std::string Container;
  std::string ProjectedAgentsDir;
  bool fromMarker = false;
  bool fromProjection = false;
  std::string profile;
  std::string accountID;
  std::string ownerHandle;
  std::string selectedAccount;
};

inline constexpr std::string_view kDockerProjectedManifest = ".pellmor-agent-projected.manifest";

struct dockerRuntimeMarker {
  bool present = false;
  dockerRuntimeTarget target;
};

}  // namespace pellmor::cmd
