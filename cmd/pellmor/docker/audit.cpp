// The start-up audit: before the daemon serves anything, remove every
// principal container this home provably owns, check that all runtime state
// belongs to a known agent binding, and prove each binding's runtime absent
// so its cleanup markers can be cleared.
#include <dirent.h>

#include <map>
#include <set>

#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;

// The five markers that say a runtime may exist.
constexpr std::string_view kAuditEvidenceMarkers[] = {
    pellmorsync::kRuntimeCreatedMarker, pellmorsync::kRuntimeStopRequiredMarker,
    pellmorsync::kRuntimeCleanupPendingMarker, pellmorsync::kRuntimeCleanupExplicitStopMarker,
    pellmorsync::kRuntimeCleanupAuthorityMarker};

// Entry names of a directory; a missing directory has none.
base::Result<std::vector<std::string>> auditListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A home that never ran a principal has no such directory, so ENOENT gives an empty list.
    // Another failure, such as EACCES, is returned, because an unreadable directory must not pass
    // for an empty one.
    if (errno == ENOENT) return out;
    return std::unexpected(base::PathError("open", dir, errno));
  }
  while (dirent* e = ::readdir(d)) {
    // The name is copied at once, since the next readdir may reuse the buffer behind d_name.
    std::string n = e->d_name;
    // With "." and ".." kept, an empty directory would still list two entries.
    // principalRuntimeStateMayExist would then report state for it, and
    // principalRuntimeEvidenceKeys would take "." for a key.
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// Whether one of the five markers of the lock directory exists. A check
// error other than a missing file is returned.
base::Result<bool> auditMarkersExist(const std::string& lockDir) {
  for (std::string_view m : kAuditEvidenceMarkers) {
    // Lstat does not follow links, so a marker that is a dangling symlink still counts as present.
    auto st = base::Lstat(fp::Join(lockDir, "sync", m));
    if (st) return true;
    if (!base::Is(st.error(), base::ErrNotExist)) {
      // A lock entry that is a plain file makes its "sync" a path through
      // a file: that is an error too.
      return std::unexpected(st.error());
    }
  }
  return false;
}

bool auditKeyShaped(std::string_view name) { return validPrincipalRuntimeKey(name); }

// Accepts 12 to 64 lowercase hex digits, which covers both the short form that docker ps -q prints
// and the full 64-digit id. An uppercase digit or any other character makes it false.
bool auditContainerIDShaped(std::string_view id) {
  if (id.size() < 12 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A missing label reads as an empty string, so callers can compare without a separate lookup but
// cannot tell a missing label from an empty one.
std::string auditLabel(const principalDockerLabels& l, const char* k) {
  auto it = l.find(k);
  return it == l.end() ? "" : it->second;
}

// Checks that the container of the given labels is gone: a missing
// container is success; present with the labels is stillThere.
base::Error auditExpectAbsent(const base::Context& ctx, const std::string& docker, const std::string& container,
                              const principalDockerLabels& labels, const std::string& stillThere) {
  // The meaning of the result is turned round here: a nil error from the verify call means the
  // container is still there, which is the failure case for this function.
  base::Error err = verifyPrincipalDockerResource(ctx, docker, "container", container, labels);
  if (!err) return base::Error::New(stillThere);
  // Only a definite "missing" answer counts as absence. Any other error, such as a timeout, leaves
  // the question open and is passed on.
  if (dockerResourceMissing(err)) return {};
  return err;
}

}  // namespace

// A cheap test on the file system alone, so that a home with no runtime state never needs Docker.
// It errs towards true: one entry of any name under principal-runtime is enough, while a lock
// directory counts only if it has a key-shaped name and holds a marker.
base::Result<bool> principalRuntimeStateMayExist(const pellmorbus::Paths& paths) {
  BASE_ASSIGN_OR_RETURN(auto roots, auditListDir(fp::Join(paths.Home, "sync", "principal-runtime")));
  if (!roots.empty()) return true;
  std::string locks = fp::Join(paths.Home, "sync", "principal-locks");
  BASE_ASSIGN_OR_RETURN(auto dirs, auditListDir(locks));
  for (const auto& d : dirs) {
    if (!auditKeyShaped(d)) continue;
    auto exists = auditMarkersExist(fp::Join(locks, d));
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return true;
  }
  return false;
}

// Collects the keys that have a runtime root, a marker or both; the set merges a key found in both
// places. It is stricter than principalRuntimeStateMayExist, because a badly named entry that
// counts as evidence is an error here and is not passed over.
base::Result<std::set<std::string>> principalRuntimeEvidenceKeys(const pellmorbus::Paths& paths) {
  std::set<std::string> keys;
  BASE_ASSIGN_OR_RETURN(auto roots, auditListDir(fp::Join(paths.Home, "sync", "principal-runtime")));
  for (const auto& r : roots) {
    if (!auditKeyShaped(r)) return std::unexpected(base::Errorf("principal runtime evidence has invalid key %q", r));
    keys.insert(r);
  }
  std::string locks = fp::Join(paths.Home, "sync", "principal-locks");
  BASE_ASSIGN_OR_RETURN(auto dirs, auditListDir(locks));
  for (const auto& d : dirs) {
    // The markers are looked up before the name is checked, so an oddly named lock directory
    // without markers does not stop the audit.
    BASE_ASSIGN_OR_RETURN(bool exists, auditMarkersExist(fp::Join(locks, d)));
    if (!exists) continue;
    if (!auditKeyShaped(d)) return std::unexpected(base::Errorf("principal runtime marker has invalid key %q", d));
    keys.insert(d);
  }
  return keys;
}

// Finds the ledger entry that backs a container's own labels. The match is by namespace only and
// the first valid non-legacy entry wins, so the caller must still compare the entry's labels with
// those of the container.
base::Result<principalRuntimeVolumeProof> principalRuntimeProofForLabels(const std::string& key,
                                                                        const principalDockerLabels& labels,
                                                                        const pellmorbus::Paths& paths) {
  BASE_ASSIGN_OR_RETURN(principalRuntimeVolumeLedger ledger, loadPrincipalRuntimeVolumeLedger(key, paths));
  std::string ns = auditLabel(labels, "pellmor.owner.namespace");
  for (const auto& e : ledger.entries) {
    if (e.ns == ns && !e.legacy && principalVolumeProofLabelsValid(e.ns, e.volume, e.labels, false, key)) return e;
  }
  return std::unexpected(base::Error::New("container namespace has no exact durable ownership proof"));
}

// Works in two phases: containers found by label through docker ps, then containers named by each
// binding's ledger. It stops at the first error, leaving the markers not yet reached in place. A
// later run can start again from the top, since phase 2 accepts a container that is already gone.
base::Error principalDockerController::auditStaleContainers() {
  // 1.
  BASE_ASSIGN_OR_RETURN(bool mayExist, principalRuntimeStateMayExist(paths));
  if (!mayExist) return {};
  // 2.
  auto docker = principalDockerLookPath("docker");
  if (!docker) return base::Error::New("Docker is unavailable while principal runtime cleanup is pending");
  // One deadline covers the whole audit, not each command, so all containers and bindings share
  // this time.
  auto [auditCtx, cancel] = base::WithTimeout(ctx, kPrincipalDockerCommandTimeout);
  // The destructor cancels the context on every way out, including the returns hidden in the BASE_
  // macros.
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } done{cancel};
  // 3. and 4.
  auto auth = pellmorbus::LoadDaemonAuth(paths);
  if (!auth) return base::Errorf("load daemon identity for principal runtime audit: %w", auth.error());
  auto registry = pellmorsync::LoadBindingRegistry(paths);
  if (!registry) return base::Errorf("load principal bindings for runtime audit: %w", registry.error());
  std::map<std::string, pellmorsync::PrincipalBinding> bindings;
  for (const auto& b : registry->Bindings) {
    // Bindings of other kinds are left out, so runtime state under their keys counts as unproven
    // below.
    if (b.Kind != pellmorsync::kPrincipalKindAgent) continue;
    BASE_ASSIGN_OR_RETURN(std::string key, pellmorsync::AgentBindingStableKey(b.Origin, b.PrincipalID));
    bindings[key] = b;
  }
  // 5.
  BASE_ASSIGN_OR_RETURN(auto evidence, principalRuntimeEvidenceKeys(paths));
  // This loop ends before the first docker rm, so a single unknown key stops the audit with every
  // container untouched.
  for (const auto& key : evidence) {
    if (bindings.count(key) == 0) {
      return base::Errorf("principal runtime state for %s exists without durable principal binding proof", key);
    }
  }
  // 6. Phase 1: listed containers of this host and environment.
  if (*auth) {
    // With no daemon identity there is no owner to filter by, so phase 1 is skipped. Phase 2 still
    // runs, as it takes names and labels from the ledgers.
    BASE_ASSIGN_OR_RETURN(principalDockerOwnership owner, principalDockerOwnershipFor((*auth)->DaemonID, paths));
    // The -a flag brings in stopped containers too, which would otherwise keep their names and be
    // missed.
    principalDockerOutput list = runPrincipalDockerCommand(
        auditCtx, *docker,
        {"ps", "-aq", "--filter", "label=pellmor.runtime=principal-v2", "--filter",
         "label=pellmor.owner.host=" + owner.host, "--filter", "label=pellmor.owner.environment=" + owner.environment});
    if (list.err) {
      return base::Errorf("list stale principal runtime containers: %w (%s)", list.err, base::TrimSpace(list.output));
    }
    for (std::string_view field : principalOutputFields(list.output)) {
      const std::string id(field);
      // Words that cannot be an id are passed over: "WARNING:" has 8 characters and fails the
      // minimum of 12.
      if (!auditContainerIDShaped(id)) continue;
      auto labels = inspectPrincipalDockerResource(auditCtx, *docker, "container", id);
      if (!labels) return base::Errorf("inspect stale principal runtime container %s: %w", id, labels.error());
      // The labels are checked again on the inspected container before anything is removed. A
      // mismatch here means the container belongs to someone else and is skipped; past this point
      // it claims to be ours, so each further mismatch is an error.
      if (auditLabel(*labels, "pellmor.runtime") != kPrincipalRuntimeLabelValue ||
          auditLabel(*labels, "pellmor.owner.host") != owner.host ||
          auditLabel(*labels, "pellmor.owner.environment") != owner.environment) {
        continue;
      }
      std::string key = auditLabel(*labels, "pellmor.principal");
      if (!validPrincipalRuntimeKey(key)) {
        return base::Errorf("stale principal runtime container %s has an invalid principal label", id);
      }
      if (bindings.count(key) == 0) {
        return base::Errorf("stale principal runtime container %s has no durable principal binding proof", id);
      }
      auto proof = principalRuntimeProofForLabels(key, *labels, paths);
      if (!proof) return base::Errorf("validate stale principal runtime container %s ownership: %w", id, proof.error());
      // The comparison runs one way: every label in the proof must be on the container with the
      // same value, while extra labels on the container are allowed.
      for (const auto& [k, v] : proof->labels) {
        if (auditLabel(*labels, k.c_str()) != v) {
          return base::Errorf("stale principal runtime container %s does not match its durable ownership proof", id);
        }
      }
      principalDockerOutput rm = runPrincipalDockerCommand(auditCtx, *docker, {"rm", "-f", id});
      if (rm.err) {
        return base::Errorf("remove stale principal runtime container %s: %w (%s)", id, rm.err,
                            base::TrimSpace(rm.output));
      }
      // A successful rm is not taken as proof; the id is looked up again and must be reported
      // missing.
      if (base::Error gone = auditExpectAbsent(auditCtx, *docker, id, *labels, "container still exists after removal")) {
        return base::Errorf("verify stale principal runtime container %s removal: %w", id, gone);
      }
    }
  }
  // 7. Phase 2: the containers every ledger names, then the markers.
  for (const auto& [key, binding] : bindings) {
    BASE_ASSIGN_OR_RETURN(principalRuntimeVolumeLedger ledger, loadPrincipalRuntimeVolumeLedger(key, paths));
    BASE_ASSIGN_OR_RETURN(auto entries, upgradeLegacyPrincipalRuntimeLedger(auditCtx, *docker, key, ledger.version,
                                                                            ledger.entries, paths));
    for (const auto& e : entries) {
      // An unusable entry is only skipped here. If the binding has markers or a runtime root,
      // clearRuntimeMarkersAfterExactAbsence turns a non-legacy entry with invalid labels into an
      // error.
      if (e.legacy || !principalVolumeProofLabelsValid(e.ns, e.volume, e.labels, false, key)) continue;
      // The name is rebuilt from the ledger: namespace "n1" and key "k1" give
      // "pellmor-principal-n1-k1".
      std::string container = "pellmor-principal-" + e.ns + "-" + key;
      // There are three outcomes: nil means present with the ledger's labels, so remove it;
      // missing means nothing to do; any other error stays in v and is returned below without a
      // removal.
      base::Error v = verifyPrincipalDockerResource(auditCtx, *docker, "container", container, e.labels);
      if (!v) {
        principalDockerOutput rm = runPrincipalDockerCommand(auditCtx, *docker, {"rm", "-f", container});
        if (rm.err) {
          return base::Errorf("remove stale principal runtime container %s: %w (%s)", container, rm.err,
                              base::TrimSpace(rm.output));
        }
        v = auditExpectAbsent(auditCtx, *docker, container, e.labels, "container still exists after removal");
      } else if (dockerResourceMissing(v)) {
        v = {};
      }
      if (v) return base::Errorf("verify principal runtime container %s removal: %w", container, v);
    }
    BASE_RETURN_IF_ERROR(clearRuntimeMarkersAfterExactAbsence(auditCtx, *docker, key, binding));
  }
  return {};
}

// Clears a binding's markers only once its containers are shown to be absent. It removes no
// container itself, so the caller must have done that first. The order matters: check absence,
// remove the root, record the proof, then drop the markers, so that an early failure leaves the
// evidence for the next run.
base::Error principalDockerController::clearRuntimeMarkersAfterExactAbsence(
    const base::Context& opCtx, const std::string& docker, const std::string& key,
    const pellmorsync::PrincipalBinding& binding) {
  const std::string& origin = binding.Origin;
  const std::string& id = binding.PrincipalID;
  // 1. to 3.
  BASE_ASSIGN_OR_RETURN(bool created,
                        pellmorsync::agentRuntimeMarkerExists(origin, id, paths, pellmorsync::kRuntimeCreatedMarker));
  BASE_ASSIGN_OR_RETURN(bool stopRequired, pellmorsync::agentRuntimeMarkerExists(
                                               origin, id, paths, pellmorsync::kRuntimeStopRequiredMarker));
  BASE_ASSIGN_OR_RETURN(bool pending, pellmorsync::AgentRuntimeCleanupPending(origin, id, paths));
  std::string root = principalRuntimeRoot(paths, key);
  auto rootSt = base::Lstat(root);
  // A missing root is a normal state and is remembered in rootSt; any other Lstat failure leaves
  // its state unknown and ends the work.
  if (!rootSt && !base::Is(rootSt.error(), base::ErrNotExist)) {
    return base::Errorf("inspect principal runtime projection root: %w", rootSt.error());
  }
  // A binding with no trace of a runtime returns before the ledger is read, so it needs no
  // ownership proof.
  if (!created && !stopRequired && !pending && !rootSt) return {};
  // 4.
  BASE_ASSIGN_OR_RETURN(principalRuntimeVolumeLedger ledger, loadPrincipalRuntimeVolumeLedger(key, paths));
  BASE_ASSIGN_OR_RETURN(auto entries,
                        upgradeLegacyPrincipalRuntimeLedger(opCtx, docker, key, ledger.version, ledger.entries, paths));
  BASE_ASSIGN_OR_RETURN(bool proven, pellmorsync::agentRuntimeMarkerExists(
                                         origin, id, paths, pellmorsync::kRuntimeCleanupAbsenceProvenMarker));
  // 5. Without a ledger only a purge proves anything.
  if (entries.empty() && !proven) {
    // An empty ledger without the absence-proven marker is accepted only while a purge is pending.
    // The container name and labels are then derived from the binding's daemon id, since no entry
    // supplies them.
    BASE_ASSIGN_OR_RETURN(auto epoch, pellmorsync::loadAgentBindingEpoch(origin, id, paths));
    if (!epoch.PurgePending) return base::Error::New("principal runtime cleanup markers have no durable ownership proof");
    BASE_ASSIGN_OR_RETURN(principalDockerOwnership owner, principalDockerOwnershipFor(binding.DaemonID, paths));
    principalDockerTarget t = principalDockerTargetFor(key, owner);
    if (base::Error err = auditExpectAbsent(opCtx, docker, t.container, principalDockerOwnershipLabels(t),
                                            "container still exists during purge recovery")) {
      return base::Errorf("verify purged principal runtime container %s absence: %w", t.container, err);
    }
  }
  // 6.
  for (const auto& e : entries) {
    if (e.legacy) continue;
    if (!principalVolumeProofLabelsValid(e.ns, e.volume, e.labels, false, key)) {
      return base::Error::New("principal runtime cleanup marker has no exact ownership labels");
    }
    std::string container = "pellmor-principal-" + e.ns + "-" + key;
    base::Error v = verifyPrincipalDockerResource(opCtx, docker, "container", container, e.labels);
    // The audit has already removed this container, so finding it here means it came back or was
    // never removed, and the markers must stay.
    if (!v) return base::Errorf("principal runtime container %s still exists after cleanup", container);
    if (!dockerResourceMissing(v)) return base::Errorf("verify principal runtime container %s absence: %w", container, v);
  }
  // 7. and 8.
  if (base::Error err = principalRuntimeRemoveRoot(root)) {
    return base::Errorf("remove retired principal runtime projection: %w", err);
  }
  // Recorded before the markers are cleared: if a later step fails, the next run reads this proof
  // and can go on even with an empty ledger.
  if (pending) BASE_RETURN_IF_ERROR(pellmorsync::SetAgentRuntimeCleanupAbsenceProven(origin, id, paths));
  // Only a leftover root brought us here, and it is now gone, so there are no markers to clear.
  if (!pending && !created && !stopRequired) return {};
  // 9.
  BASE_RETURN_IF_ERROR(principalRuntimeSetCreated(origin, id, false, paths));
  BASE_RETURN_IF_ERROR(pellmorsync::setAgentRuntimeMarkerContent(origin, id, paths,
                                                                 pellmorsync::kRuntimeStopRequiredMarker, false, ""));
  return principalRuntimeFinalizeCleanup(origin, id, paths);
}

}  // namespace pellmor::cmd
