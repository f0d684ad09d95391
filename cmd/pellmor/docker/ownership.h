// Docker objects proven ours by their labels, and the home-volume ledger.
//
// Every principal container, volume and network carries six ownership labels
// (runtime, host, daemon, environment, namespace, principal). Before any of
// them is reused, replaced, created or removed, its labels are read back from
// Docker and compared with the expected set; anything else with the same
// name is a collision and is never touched. The ledger
// (<home>/sync/principal-runtime-volumes/<key>.owned) records every
// namespace under which this home created a principal's home volume, with
// the labels it gave it: the durable proof for containers of those
// namespaces.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/runners.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmor::cmd {

using principalDockerLabels = std::map<std::string, std::string>;

inline constexpr std::string_view kPrincipalRuntimeLabelValue = "principal-v2";

// The error of an inspect step whose Docker command failed: "inspect Docker
// %s %s: %v (%s)". Found through any chain of wrapped or joined errors.
struct principalDockerInspectError {
  std::string kind;
  std::string name;
  std::string output;  // trimmed
  base::Error err;
};

// The six ownership labels of a target.
principalDockerLabels principalDockerOwnershipLabels(const principalDockerTarget& target);

base::Result<principalDockerLabels> inspectPrincipalDockerResource(const base::Context& ctx, const std::string& docker,
                                                                   const std::string& kind, const std::string& name);
base::Error verifyPrincipalDockerResource(const base::Context& ctx, const std::string& docker, const std::string& kind,
                                          const std::string& name, const principalDockerLabels& expected);
bool dockerResourceMissing(const base::Error& err);
// Whether err holds an inspect that failed for another cause than the
// resource missing: the engine could not be asked (it does not answer, it
// refused the client, the step timed out), which says nothing of whose the
// resource is.
bool dockerEngineFailed(const base::Error& err);
// The container's state as Docker names it ("running", "exited",
// "removing", …), "" when there is no such container.
base::Result<std::string> principalDockerContainerStatus(const base::Context& ctx, const std::string& docker,
                                                         const std::string& container);
// Whether the container runs; a stopped, paused, missing one (or one on its
// way out) does not.
base::Result<bool> principalDockerContainerRunning(const base::Context& ctx, const std::string& docker,
                                                   const std::string& container);
base::Error rejectPrincipalDockerCollision(const base::Context& ctx, const std::string& docker,
                                           const std::string& kind, const std::string& name,
                                           const principalDockerLabels& expected);
base::Error ensurePrincipalContainerAvailable(const base::Context& ctx, const std::string& docker,
                                              const principalDockerTarget& target);
base::Error ensurePrincipalVolume(const base::Context& ctx, const std::string& docker,
                                  const principalDockerTarget& target);
base::Error ensurePrincipalNetwork(const base::Context& ctx, const std::string& docker,
                                   const principalDockerTarget& target);
// Success when the container is missing; a container with other labels is
// refused; otherwise rm -f and a second check that must find it missing.
base::Error removeExactlyOwnedPrincipalContainer(const base::Context& ctx, const std::string& docker,
                                                 const std::string& container, const principalDockerLabels& labels);

// ---- the ledger ----

struct principalRuntimeVolumeProof {
  std::string ns;  // "namespace"
  std::string volume;
  principalDockerLabels labels;
  bool legacy = false;
  bool operator==(const principalRuntimeVolumeProof&) const = default;
};

struct principalRuntimeVolumeLedger {
  int version = 1;
  std::vector<principalRuntimeVolumeProof> entries;
};

inline constexpr size_t kPrincipalLedgerMaxEntries = 128;
inline constexpr size_t kPrincipalLedgerMaxBytes = 65536;

std::string principalRuntimeVolumeLedgerPath(const std::string& key, const pellmorbus::Paths& home);
base::Result<principalRuntimeVolumeLedger> loadPrincipalRuntimeVolumeLedger(const std::string& key,
                                                                            const pellmorbus::Paths& home);
base::Error savePrincipalRuntimeVolumeLedger(const std::string& key,
                                             std::vector<principalRuntimeVolumeProof> entries,
                                             const pellmorbus::Paths& home);
base::Error markPrincipalRuntimeVolumeOwnedReal(const principalDockerTarget& target, const pellmorbus::Paths& home);
extern base::Seam<base::Error(const principalDockerTarget& target, const pellmorbus::Paths& home)>
    markPrincipalRuntimeVolumeOwned;
base::Result<std::vector<principalRuntimeVolumeProof>> upgradeLegacyPrincipalRuntimeLedger(
    const base::Context& ctx, const std::string& docker, const std::string& key, int version,
    std::vector<principalRuntimeVolumeProof> entries, const pellmorbus::Paths& home);
bool principalVolumeProofLabelsValid(const std::string& ns, const std::string& volume,
                                     const principalDockerLabels& labels, bool legacy, const std::string& key);

// ---- the start-up audit's evidence (audit.cpp) ----

// Whether any runtime root or runtime marker exists (the audit's quick exit).
base::Result<bool> principalRuntimeStateMayExist(const pellmorbus::Paths& paths);
// The keys named by runtime roots and by lock directories with a marker.
base::Result<std::set<std::string>> principalRuntimeEvidenceKeys(const pellmorbus::Paths& paths);
// The ledger entry that proves a container with these labels ours.
base::Result<principalRuntimeVolumeProof> principalRuntimeProofForLabels(const std::string& key,
                                                                        const principalDockerLabels& labels,
                                                                        const pellmorbus::Paths& paths);

// 16 lower-case hex digits.
bool principalHex16(std::string_view s);

}  // namespace pellmor::cmd
