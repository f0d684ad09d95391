// Uninstall's Docker teardown: which Docker agent runtime belongs to the
// home's account (its container, up to three volumes, its image and the
// runtime markers that point at it), the plan and removal of exactly those,
// and of the agent profiles the runtime projected onto the host. Other
// accounts' and origins' containers and volumes are only ever reported.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/pellmor/docker/runtime_marker.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/uninstall/records.h"

namespace pellmor::cmd {

inline constexpr std::string_view kDockerAgentPrefix = "pellmor-agent-";

// What one home's uninstall may take as its own Docker agent runtime: the
// one its marker names (exact), else the one named after its own account
// (pellmorbus::dockerAgentAccountSlug) unless another account home's marker
// names that container. slug is empty when nothing is the home's own
// (unclaimed then says why) and when a marker cannot be trusted (untrusted,
// with warnings); a runtime of another account or origin is never taken for
// the home's, however alone it is.
struct dockerUninstallTarget {
  dockerRuntimeTarget target;
  std::string slug;
  bool exact = false;
  std::vector<std::string> warnings;
  bool untrusted = false;
  std::string unclaimed;
};

struct dockerAgentArtifacts {
  std::vector<std::string> containers;
  std::vector<std::string> volumes;
  std::vector<std::string> images;
  std::vector<std::string> otherContainers;
  std::vector<std::string> otherVolumes;
  bool agentContainersPresent = false;
};

pellmorbus::Environment environmentForUninstallHome(std::string_view home);
dockerUninstallTarget dockerUninstallTargetForHome(std::string_view home);
// The homes of the other accounts of this computer whose markers may name a
// container: the saved accounts', those below home's "principals" directory
// (signed out too) and the channels' default homes; never home itself.
std::vector<std::string> dockerAgentOtherAccountHomes(std::string_view home);
bool dockerRuntimeMarkerBaseIsProduction(std::string_view baseURL);
std::vector<std::string> dockerRuntimeMarkerHomesForUninstall(std::string_view home);
bool dockerRuntimeMarkerMatchesUninstallTarget(const dockerRuntimeTarget& marker, const dockerRuntimeTarget& target);

struct dockerRuntimeMarkerScan {
  std::vector<std::string> markers;
  std::vector<std::string> warnings;
};
dockerRuntimeMarkerScan dockerRuntimeMarkersForUninstall(std::string_view home, const dockerRuntimeTarget& target);

struct selectedDockerRuntimeMarker {
  std::string path;
  bool present = false;
};
selectedDockerRuntimeMarker selectedDockerRuntimeMarkerForUninstall(const Paths& paths);

std::map<std::string, std::string> parseDockerAgentContainerImages(std::string_view output);
std::vector<std::string> filterPellmorAgentNames(std::string_view output);
// The Docker names of slug's agent runtime: its container and its state,
// home and projected volumes.
struct dockerAgentRuntimeNames {
  std::string container;
  std::array<std::string, 3> volumes;
};
dockerAgentRuntimeNames dockerAgentRuntimeNamesForSlug(std::string_view slug);
// The agent containers and volumes Docker lists, split into those of slug
// (exactly its container and its three volumes) and everything else; with
// an empty slug everything is another's.
base::Result<dockerAgentArtifacts> listDockerAgentArtifacts(const base::Context& ctx, const std::string& docker,
                                                            std::string_view slug);
std::vector<std::string> fallbackAgentImageRefs(std::string_view home);

// Appends the Docker plan; true when this account's teardown can go ahead.
bool addDockerPlanActions(pellmorbus::uninstallResult& result, const pellmorbus::uninstallOptions& options);
// Removes this account's containers, volumes and (with RemoveImage) image;
// true when the listing worked and every container and volume went.
bool removeDockerArtifactsForUninstall(const base::Context& ctx, pellmorbus::uninstallResult& result,
                                       const pellmorbus::uninstallOptions& options,
                                       const dockerUninstallTarget& target);

pellmorbus::uninstallAction planDockerRuntimeMarkersFromScan(const std::vector<std::string>& markers,
                                                             const std::vector<std::string>& warnings);
pellmorbus::uninstallAction removeDockerRuntimeMarkersForUninstall(const std::vector<std::string>& markers,
                                                                   std::vector<std::string> warnings);

pellmorbus::uninstallAction planDockerProjectedProfilesForUninstall(const std::vector<std::string>& markers,
                                                                    const dockerRuntimeTarget& target);
pellmorbus::uninstallAction removeDockerProjectedProfilesForUninstall(const std::vector<std::string>& markers,
                                                                      const dockerRuntimeTarget& target);

struct dockerProjectedProfileMatch {
  bool present = false;
  bool matches = false;
};
base::Result<dockerProjectedProfileMatch> dockerProjectedProfileMatchesTarget(const std::string& projectedDir,
                                                                               const std::string& profilePath,
                                                                               const dockerRuntimeTarget& target);
base::Error writeDockerProjectedManifestFile(const std::string& path, std::vector<std::string> names);
std::string dockerRuntimeMarkerHomeFromPath(std::string_view markerPath);
bool safeProjectedAgentFilename(std::string_view name);

}  // namespace pellmor::cmd

namespace pellmor::cmd {

// The Docker agent runtime runs its own daemon with its own home on the
// state volume (mounted at "/state" in a throw-away container). Its
// pairings are revoked with their own tokens, deleted inside the volume by
// the image's `__daemon-auth-teardown`, and the emptied store is sealed,
// cleared and proven sealed before the volume goes.
using dockerDaemonTeardown = pellmorbus::uninstallDockerDaemonTeardown;

inline constexpr std::string_view kDockerStateVolumePrefix = "pellmor-agent-state-";
inline constexpr std::string_view kDockerNoDaemonAuthSentinel = "__pellmor_no_daemon_auth__";
inline constexpr std::string_view kDockerDaemonAuthReadScript =
    "if [ -f /state/bus/daemon-auth.json ]; then cat /state/bus/daemon-auth.json; else echo "
    "__pellmor_no_daemon_auth__; fi";
// Cleared after a seal, in this order.
inline const std::vector<std::string> kDockerTeardownClearPaths = {
    "/state/bus/daemon-auth.json", "/state/bus/enroll-journal.json", "/state/agents", "/state/ferlins"};

struct dockerDaemonTransitionResult {
  bool deleted = false;
  bool credentialChanged = false;
  bool sealed = false;
  std::string seal;
  bool unsealed = false;
  bool verified = false;
};

struct dockerDaemonEarlyRevocation {
  bool proceed = true;
  std::shared_ptr<dockerDaemonTeardown> teardown;
  // Set when Docker could not be asked for the artifacts at all (the
  // engine is not running, say): nothing of Docker is known, let alone
  // left "for retry".
  base::Error queryErr;
};
// The warning for a run in which Docker could not be asked: nothing of
// Docker was touched, and the names of this account's agent
// container and volumes to look for once it runs.
pellmorbus::uninstallAction dockerUnreachableForUninstall(const dockerUninstallTarget& target,
                                                          const base::Error& err);
// Step 9 of the run; appends at most one action.
dockerDaemonEarlyRevocation revokeDockerDaemonEarly(const base::Context& ctx, pellmorbus::uninstallResult& result,
                                                    const dockerUninstallTarget& target);

struct dockerDaemonRevocation {
  std::shared_ptr<dockerDaemonTeardown> teardown;  // null unless every origin was deleted
  pellmorbus::uninstallAction action;              // unpair_docker_daemon
};
dockerDaemonRevocation revokeDockerDaemonForUninstallState(const base::Context& ctx, const std::string& docker,
                                                           std::string_view home,
                                                           const dockerAgentArtifacts& artifacts);

std::vector<std::string> dockerDaemonReadImages(std::string_view home, const dockerAgentArtifacts& artifacts);
std::vector<std::string> dockerDaemonTransitionImages(std::string_view home, std::string_view readImage);

struct dockerDaemonTransition {
  dockerDaemonTransitionResult result;
  std::string image;
};
// The first image whose run succeeds and prints a decodable answer.
base::Result<dockerDaemonTransition> runDockerDaemonTransition(const base::Context& ctx, const std::string& input,
                                                               const std::string& docker,
                                                               const std::string& stateVol,
                                                               const std::vector<std::string>& images,
                                                               std::string_view operation,
                                                               const std::vector<std::string>& extra);

struct dockerDaemonSealOutcome {
  std::shared_ptr<dockerDaemonTeardown> teardown;  // set when sealed
  bool sealed = false;
};
base::Result<dockerDaemonSealOutcome> sealDockerDaemonTeardown(const base::Context& ctx, const std::string& docker,
                                                               const std::string& stateVol,
                                                               const std::vector<std::string>& images);
base::Error unsealDockerDaemonTeardown(const base::Context& ctx, const dockerDaemonTeardown& teardown);
base::Error verifyDockerDaemonTeardown(const base::Context& ctx, const dockerDaemonTeardown& teardown);
base::Error clearDockerVolumePaths(const base::Context& ctx, const std::string& docker, const std::string& volume,
                                   const std::string& image, const std::vector<std::string>& paths);
base::Result<bool> dockerVolumeExistsForUninstall(const base::Context& ctx, const std::string& docker,
                                                  const std::string& volume);

}  // namespace pellmor::cmd
