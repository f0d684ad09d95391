// The update policy: the service tells each supervised home which exact
// runtime version (and tarball digest) it is to run. The answer is validated
// strictly, and the npm metadata fetched afterwards must match it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/pellmorsupervisor/registry.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

struct SupervisorPolicy {
  bool Enabled = false;
  std::string Channel;
  std::string PackageName;
  std::string Selector;
  std::string TargetVersion;
  std::string Integrity;
  std::string Rollout;
};

struct UpdatePolicy {
  std::string Minimum;
  std::string Latest;
  std::string Environment;
  std::string Policy;  // update_policy
  SupervisorPolicy Supervisor;
};

inline constexpr std::chrono::seconds kUpdatePolicyRequestLimit{30};
inline constexpr size_t kUpdatePolicyBodyLimit = 1048576;

base::Result<UpdatePolicy> FetchUpdatePolicy(const base::Context& ctx, const HomeState& state);
// requestsSoFar: requests already made in the chain (the first included).
base::Error validateUpdateRedirect(const base::URL& next, const base::URL& first, int requestsSoFar);
bool TargetMatchesChannel(std::string_view version, std::string_view environment);
base::Error ValidatePolicyArtifact(const PackageMetadata& meta, const UpdatePolicy& policy);
base::Error validateUpdatePolicy(const UpdatePolicy& policy, const HomeState& state);
std::string SupervisorInstanceID(std::string_view home);
std::string supervisorTelemetryPhase(std::string_view outcome);
// "linux/amd64": the build's system and processor.
std::string supervisorOSArch();

}  // namespace pellmorsupervisor
