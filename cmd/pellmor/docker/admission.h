// Principal containers within bounds: a per-user host lock that serialises
// container admission across every daemon of the user, a budget of running
// principal containers per engine, and a live disk quota on each running
// principal, sampled every second, that kills the session when the
// principal's document root stays over its bounds. Also the principal image
// (choice, presence, pin) and the read-only projection boundaries.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/engine_create.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmor::cmd {

// ---- what agent generation sync provides ----

// The document root's live quota (default pellmorsync::CheckAgentRuntimeRootQuota).
extern base::Seam<base::Error(const std::string& root)> principalRuntimeRootQuotaCheck;
// The projection files the service marks read-only for the principal
// (agent generation sync's reader of the published generation by default).
extern base::Seam<base::Result<std::vector<std::string>>(const pellmorbus::Paths& home,
                                                         const pellmorsync::PrincipalBinding& binding)>
    AgentReadOnlyProjectionPaths;

// ---- the host admission lock ----

// The first candidate that is a real directory without group or other write
// permission, owned by the current uid. A function value: tests point it
// into a temporary directory.
extern base::Seam<base::Result<std::string>()> principalRuntimeLockParent;
base::Result<std::string> principalRuntimeLockParentReal();
inline constexpr std::string_view kPrincipalAdmissionLockName = "local-docker-engine-v1";
// The open lock file; the lock lasts while it stays open.
base::Result<base::Fd> acquirePrincipalRuntimeHostAdmissionLock(const base::Context& ctx, std::string_view lockName);

// ---- the container budget ----

inline constexpr std::string_view kPrincipalMaxContainersEnv = "PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS";
base::Result<int> configuredPrincipalRuntimeContainerLimit();
extern base::Seam<base::Result<int>()> principalRuntimeContainerLimit;
base::Error admitPrincipalRuntimeContainer(const base::Context& ctx, const std::string& docker,
                                           const principalDockerTarget& target);

// ---- the quota freeze ----

// The freeze and resume scripts; the watched prefix and the uid are
// parameters (the container's "/docs" and 1001).
std::string principalQuotaFreezeScript(std::string_view prefix = "/docs", uint32_t uid = kPrincipalContainerUID);
std::string principalQuotaResumeScript();

struct principalRuntimeQuotaFreeze {
  int64_t additionalBytes = 0;
  int64_t additionalFiles = 0;
  std::function<base::Error()> release;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  // Resumes once; later calls do nothing.
  base::Error Release();
};

// The five fields the freeze script prints.
struct principalQuotaFreezeOutput {
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t watchdogPID = 0;
  uint64_t watchdogStart = 0;
  std::string pids;  // "-" or comma-separated
};
base::Result<principalQuotaFreezeOutput> parsePrincipalQuotaFreezeOutput(std::string_view output);

base::Result<principalRuntimeQuotaFreeze> beginPrincipalRuntimeQuotaFreeze(const base::Context& ctx,
                                                                           const principalDockerTarget& target);
extern base::Seam<base::Result<principalRuntimeQuotaFreeze>(const base::Context& ctx,
                                                            const principalDockerTarget& target)>
    principalQuotaFreeze;
base::Error checkPrincipalRuntimeLiveQuota(const base::Context& ctx, const principalDockerTarget& target,
                                           const pellmorsync::PrincipalBinding& binding);
extern base::Seam<base::Error(const base::Context& ctx, const principalDockerTarget& target,
                              const pellmorsync::PrincipalBinding& binding)>
    principalQuotaLiveCheck;

// The monitor's period (1 s) and kill threshold (2); tests shorten the period.
std::chrono::nanoseconds principalQuotaMonitorPeriod();
void setPrincipalQuotaMonitorPeriod(std::chrono::nanoseconds period);
inline constexpr int kPrincipalQuotaFailureLimit = 2;

// ---- the image ----

bool principalImageDigestValid(std::string_view digest);
// True when ref names its image by digest ("…@sha256:…").
bool principalImagePinned(std::string_view ref);
// The override names no image by a valid digest: "principal runtime image
// override must use an immutable @sha256 digest".
extern const base::Error errPrincipalImageOverrideNotPinned;
base::Result<std::string> principalRuntimeImageReference(const pellmorbus::Paths& home);
base::Error ensurePrincipalRuntimeImage(const base::Context& ctx, const std::string& docker, const std::string& ref);
base::Result<std::string> resolvePrincipalRuntimeImageDigest(const base::Context& ctx, const std::string& docker,
                                                             const std::string& ref);

// ---- the projection boundaries ----

base::Result<std::string> principalProjectionContainerPath(const std::string& root, const std::string& path);
base::Result<std::vector<principalProjectionBoundary>> planPrincipalProjectionBoundaries(
    const std::string& root, const std::vector<std::string>& readOnly);
std::string principalProjectionVerifyScript(const std::vector<std::string>& targets);
base::Error verifyPrincipalProjectionBoundaries(const base::Context& ctx, const std::string& docker,
                                                const std::string& container,
                                                const std::vector<principalProjectionBoundary>& plan);
// The in-memory tar of a session projection home.
base::Result<std::string> principalProjectionArchive(const std::string& home);
base::Error installPrincipalProjection(const base::Context& ctx, const std::string& docker,
                                       const std::string& container, const std::string& home);
inline constexpr size_t kPrincipalProjectionTmpfsLimit = 1048576;

extern base::Seam<base::Result<std::vector<principalProjectionBoundary>>(const std::string& root,
                                                                         const std::vector<std::string>& readOnly)>
    principalProjectionPlan;
extern base::Seam<base::Error(const base::Context&, const std::string& docker, const std::string& container,
                              const std::vector<principalProjectionBoundary>& plan)>
    principalProjectionVerify;
extern base::Seam<base::Error(const base::Context&, const std::string& docker, const std::string& container,
                              const std::string& home)>
    principalProjectionInstall;

}  // namespace pellmor::cmd
