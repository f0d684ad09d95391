#include "internal/pellmorsync/generation/authority.h"

#include <map>
#include <set>

#include "internal/pellmorsync/engine/absent_removal.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"

namespace pellmorsync::detail {

namespace {

struct authorityMarkers {
  base::Result<bool> created;
  base::Result<bool> stopRequired;
};

authorityMarkers authorityReadMarkers(const pellmorbus::Paths& host, const PrincipalBinding& b) {
  return authorityMarkers{agentRuntimeMarkerExists(b.Origin, b.PrincipalID, host, kRuntimeCreatedMarker),
                          agentRuntimeMarkerExists(b.Origin, b.PrincipalID, host, kRuntimeStopRequiredMarker)};
}

base::Error authorityCommitExplicitStop(const pellmorbus::Paths& host, const PrincipalBinding& b) {
  return base::ErrorOf(setAgentRuntimeCleanupPendingExplicitStop(b.Origin, b.PrincipalID, host, false));
}

// The runtime markers after a stop: the first problem, or none.
base::Error authorityAfterStop(const pellmorbus::Paths& host, const PrincipalBinding& b,
                               std::string_view notRetired, std::string_view notAbsent) {
  auto created = agentRuntimeMarkerExists(b.Origin, b.PrincipalID, host, kRuntimeCreatedMarker);
  if (!created) return created.error();
  if (*created) return base::Error::New(std::string(notRetired));
  auto required = agentRuntimeMarkerExists(b.Origin, b.PrincipalID, host, kRuntimeStopRequiredMarker);
  if (!required) return required.error();
  if (*required) return base::Error::New(std::string(notAbsent));
  return base::Error();
}

const std::set<std::string_view>& authorityLostDocumentCodes() {
  static const std::set<std::string_view> codes{"NO_ACCESS", "LIBRARY_SYNC_DOC_NOT_VISIBLE", "DOC_ARCHIVED",
                                                "DOC_NOT_FOUND"};
  return codes;
}

}  // namespace

base::Seam<base::Error(std::string_view, std::string_view, const pellmorbus::Paths&)>
    markAgentGenerationAuthorityPending([](std::string_view origin, std::string_view principalID,
                                           const pellmorbus::Paths& host) {
      return SetAgentGenerationAuthorityPending(origin, principalID, host, true);
    });

const base::Error& agentCredentialRevokedError() {
  static const base::Error err =
      agentManifestHTTPError(AgentManifestHTTPError{.StatusCode = 401, .Body = "AGENT_CREDENTIAL_REVOKED"});
  return err;
}

base::Error stopAgentRuntimeBeforePublication(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                              const bool& restartWanted, bool refreshTracking,
                                              const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  const bool restart = refreshTracking && restartWanted;
  BASE_ASSIGN_OR_RETURN(uint64_t epoch, AgentRuntimeExplicitStopEpoch(binding.Origin, binding.PrincipalID, host));
  authorityMarkers m = authorityReadMarkers(host, binding);
  if (!m.created) return m.created.error();
  if (!m.stopRequired) return m.stopRequired.error();
  if (!*m.created && !*m.stopRequired) return base::Error();
  if (!stop) return base::Error::New("agent runtime must stop before generation publication");
  bool armed = false;
  if (restart) {
    BASE_ASSIGN_OR_RETURN(armed, SetAgentRuntimeRefreshPendingIfExplicitStopEpoch(binding.Origin, binding.PrincipalID,
                                                                                  host, epoch));
  }
  base::Error stopped = stop(ctx, binding);
  base::Error acc;
  auto again = AgentRuntimeExplicitStopEpoch(binding.Origin, binding.PrincipalID, host);
  if (!again) acc = again.error();
  if ((restart && !armed) || (again && *again != epoch)) {
    acc = base::Join({acc, authorityCommitExplicitStop(host, binding)});
  }
  if (stopped) return base::Join({acc, base::Errorf("stop agent runtime before generation publication: %w", stopped)});
  if (base::Error after = authorityAfterStop(host, binding, "agent runtime stop barrier did not acknowledge retirement",
                                             "agent runtime stop barrier did not verify container absence")) {
    return base::Join({acc, after});
  }
  return acc;
}

base::Error stopAgentRuntimeAfterAuthorityBlock(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                                const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  auto epoch = AgentRuntimeExplicitStopEpoch(binding.Origin, binding.PrincipalID, host);
  base::Error p = base::ErrorOf(epoch);
  authorityMarkers m = authorityReadMarkers(host, binding);
  base::Error c = base::ErrorOf(m.created), r = base::ErrorOf(m.stopRequired);
  if (!c && !r && !*m.created && !*m.stopRequired) return base::Error();
  if (!stop) return base::Join({p, c, r, base::Error::New("agent runtime must stop after authority loss")});
  const uint64_t first = epoch.value_or(0);
  bool armed = false;
  base::Error f;
  auto set = SetAgentRuntimeRefreshPendingIfExplicitStopEpoch(binding.Origin, binding.PrincipalID, host, first);
  if (set) {
    armed = *set;
  } else {
    f = set.error();
  }
  base::Error stopped = stop(ctx, binding);
  if (stopped) {
    return base::Join({p, c, r, f, base::Errorf("stop agent runtime after authority loss: %w", stopped)});
  }
  auto again = AgentRuntimeExplicitStopEpoch(binding.Origin, binding.PrincipalID, host);
  base::Error acc = base::Join({f, base::ErrorOf(again)});
  if (!armed || (again && *again != first)) {
    acc = base::Join({acc, authorityCommitExplicitStop(host, binding)});
  }
  if (base::Error after = authorityAfterStop(host, binding, "agent runtime authority stop did not acknowledge retirement",
                                             "agent runtime authority stop did not verify container absence")) {
    return base::Join({c, r, acc, after});
  }
  return base::Join({p, c, r, acc});
}

bool projectionAuthorityRequiresRuntimeBlock(const projectionFetchError* err) {
  if (!err) return false;
  switch (err->Status) {
    case 401:
    case 403:
    case 404:
    case 423:
      return true;
    case 503:
      return safeAgentManifestErrorCode(err->Body) == "AGENT_VERIFICATION_UNAVAILABLE";
    default:
      return false;
  }
}

bool agentManifestDenialRequiresRuntimeBlock(const base::Error& err) {
  const auto* http = base::As<AgentManifestHTTPError>(err);
  if (!http) return false;
  switch (http->StatusCode) {
    case 401:
    case 403:
      return true;
    case 404:
      return http->Body == "LOCAL_SYNC_V2_DISABLED";
    case 503:
      return http->Body == "MANIFEST_CREDENTIAL_UNAVAILABLE";
    default:
      return false;
  }
}

base::Error blockAgentRuntimeForUntrustedAuthority(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                                   const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  base::Error marked = markAgentGenerationAuthorityPending(binding.Origin, binding.PrincipalID, host);
  auto [stopCtx, release] = base::WithTimeout(base::WithoutCancel(ctx), kAgentAuthorityStopLimit);
  base::Error stopped = stopAgentRuntimeAfterAuthorityBlock(stopCtx, stop, host, binding);
  base::Error persisted;
  if (marked) {
    if (base::Error again = markAgentGenerationAuthorityPending(binding.Origin, binding.PrincipalID, host)) {
      persisted = base::Join({marked, base::Errorf("persist authority block after runtime stop: %w", again)});
    }
  }
  release();
  return base::Join({persisted, stopped});
}

bool agentManifestRequiresRuntimeRetirement(const AgentManifest* manifest,
                                            const std::vector<placementMeta>& placements) {
  if (!manifest) return false;
  std::map<std::string, bool> authoritative;
  for (const auto& s : manifest->CoveredSections) {
    if (!s.Authoritative && s.Reason.value_or("") == "manifest_limit") return true;
    authoritative.emplace(s.ID, s.Authoritative);
  }
  std::set<std::string> rows;
  for (const auto& r : manifest->Rows) rows.insert(r.PlacementID);
  for (const auto& p : placements) {
    if (p.Section == kSectionRetiredFerlinsBrains) continue;
    auto it = authoritative.find(p.Section);
    if (it != authoritative.end() && it->second) continue;
    if (!rows.contains(p.VisibleInstanceID)) return true;
  }
  return false;
}

base::Result<bool> reconcileMigrationBaselineAuthority(const base::Context& ctx, base::HTTPClient& client,
                                                       AgentManifest* manifest,
                                                       const std::vector<placementMeta>& placements,
                                                       const std::function<base::Error()>& denial,
                                                       const PrincipalBinding& binding,
                                                       const pellmorbus::AgentProfile& profile) {
  if (!manifest) return false;
  AgentManifestSection* baseline = nullptr;
  for (auto& s : manifest->CoveredSections) {
    if (s.ID == kAgentManifestSectionDirectDocs && !s.Authoritative && s.Reason.value_or("") == "migration_baseline") {
      baseline = &s;
      break;
    }
  }
  if (!baseline) return false;
  std::set<std::string> listed;
  for (const auto& r : manifest->Rows) listed.insert(r.DocSlug);
  bool grantsAuthoritative = false;
  for (const auto& s : manifest->CoveredSections) {
    if (s.ID == kAgentManifestSectionLibraryGrants) {
      grantsAuthoritative = s.Authoritative;
      break;
    }
  }
  std::set<std::string> probed;
  bool denied = false, fresh = false, unresolved = false;
  for (const auto& p : placements) {
    if (listed.contains(p.Slug) || !probed.insert(p.Slug).second) continue;
    auto got = fetchProjectionWithDirectMirrorRepair(ctx, client, binding.Origin, profile.AgentSecret, p.Slug, true);
    if (!got) {
      const auto* fetchErr = base::As<projectionFetchError>(got.error());
      if (!fetchErr) return std::unexpected(got.error());
      if (fetchErr->Status == 401) return std::unexpected(agentCredentialRevokedError());
      bool lost = (fetchErr->Status == 403 || fetchErr->Status == 404 || fetchErr->Status == 423) &&
                  authorityLostDocumentCodes().contains(safeAgentManifestErrorCode(fetchErr->Body));
      if (!lost) return std::unexpected(got.error());
      if (denial && !denied) {
        denied = true;
        BASE_RETURN_IF_ERROR(denial());
      }
      continue;
    }
    if (got->AccessSource == "source") {
      if (!grantsAuthoritative) unresolved = true;
    } else {
      fresh = true;
    }
  }
  if (fresh) return true;
  if (unresolved) return false;
  baseline->Authoritative = true;
  baseline->Reason.reset();
  bool complete = true;
  for (const auto& s : manifest->CoveredSections) complete = complete && s.Authoritative;
  manifest->SnapshotComplete = complete;
  return false;
}

}  // namespace pellmorsync::detail
