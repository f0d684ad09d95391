// Uninstall's Docker teardown: which Docker agent runtime belongs to the
// home's origin (its container, up to three volumes, its image and the
// runtime markers that point at it), the plan and removal of exactly those,
// and of the agent profiles the runtime projected onto the host. Other
// origins' containers and volumes are only ever reported.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/pellmor/commands/run_docker.h"
#include "internal/base/context.h"
#include "internal/pellmorbus/uninstall/records.h"

namespace pellmor::cmd {

inline constexpr std::string_view kDockerAgentPrefix = "pellmor-agent-";

struct dockerUninstallTarget {
  dockerRuntimeTarget target;
  std::string slug;
  bool exact = false;
  std::vector<std::string> warnings;
  bool untrusted = false;
};

struct dockerAgentArtifacts {
  std::vector<std::string> containers;
  std::vector<std::string> volumes;
  std::vector<std::string> images;
  std::vector<std::string> otherContainers;
  std::vector<std::string> otherVolumes;
  bool agentContainersPresent = false;
  bool ambiguous = false;
};

pellmorbus::Environment environmentForUninstallHome(std::string_view home);
std::string originForUninstallHome(std::string_view home);
std::string uninstallDockerEnvSlug(std::string_view home);
dockerUninstallTarget dockerUninstallTargetForHome(std::string_view home);
std::string dockerRuntimeTargetSlug(std::string_view home, const dockerRuntimeTarget& marker);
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
struct dockerTeardownSlug {
  std::string slug;
  bool agentContainersPresent = false;
  bool ambiguous = false;
};
dockerTeardownSlug selectDockerTeardownSlug(const std::vector<std::string>& containers,
                                            const std::vector<std::string>& volumes, std::string_view wanted);
base::Result<dockerAgentArtifacts> listDockerAgentArtifacts(const base::Context& ctx, const std::string& docker,
                                                            std::string_view slug, bool exact);
std::vector<std::string> fallbackAgentImageRefs(std::string_view home);

// Appends the Docker plan; true when this origin's teardown can go ahead.
bool addDockerPlanActions(pellmorbus::uninstallResult& result, const pellmorbus::uninstallOptions& options);
// Removes this origin's containers, volumes and (with RemoveImage) image;
// true when the listing worked, was not ambiguous and every container and
// volume went.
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
