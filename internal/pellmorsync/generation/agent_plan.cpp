// The plan of a new agent generation: paths, documents, journal and stage.
#include <map>
#include <set>

#include "internal/base/path.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/refresh.h"
#include "internal/pellmorsync/generation/agent_generation.h"
#include "internal/pellmorsync/generation/authority.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/generation/stage.h"

namespace pellmorsync::detail {

namespace {

constexpr std::string_view kPlanRetiredBrainsSection = "retired-ferlins-brains";

// The budget of a plan: released on every return until the journal owns
// the reservation, then only its lease is closed.
struct planBudgetGuard {
  std::unique_ptr<agentGenerationBudget>* budget;
  bool journalOwns = false;
  ~planBudgetGuard() {
    if (!budget || !*budget) return;
    if (journalOwns) {
      (*budget)->CloseLease();
    } else {
      (*budget)->Release();
    }
  }
};

}  // namespace

base::Result<projectionResponse> fetchAgentProjection(const base::Context& ctx, base::HTTPClient& client,
                                                      std::string_view baseURL, std::string_view secret,
                                                      std::string_view slug, const AgentRuntimeCallback& stop,
                                                      const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  auto got = fetchProjectionWithDirectMirrorRepair(ctx, client, baseURL, secret, slug, false);
  if (got) return got;
  const auto* denial = base::As<projectionFetchError>(got.error());
  if (!denial || !projectionAuthorityRequiresRuntimeBlock(denial)) return got;
  base::Error blocked = blockAgentRuntimeForUntrustedAuthority(ctx, stop, host, binding);
  base::Error joined = base::Join({got.error(), blocked});
  if (denial->Status == 401) return std::unexpected(base::Join({agentCredentialRevokedError(), joined}));
  return std::unexpected(joined);
}

snapshotRow agentManifestSnapshotRow(const AgentManifestRow& row) {
  const std::string section =
      row.Source == "direct-acl" ? std::string(kAgentManifestSectionDirectDocs) : std::string(kAgentManifestSectionLibraryGrants);
  return snapshotRow{.VisibleInstanceID = row.PlacementID,
                     .Section = section,
                     .Kind = "document",
                     .Name = row.Name,
                     .ParentVisibleInstance = row.ParentID,
                     .DocSlug = row.DocSlug,
                     .SourceLabel = section,
                     .AccessRole = row.EffectiveRole,
                     .ReadOnly = row.ReadOnly,
                     .Revision = row.Revision,
                     .ContentHash = row.ContentHash.value_or(""),
                     .CacheLineage = "",
                     .LastContentModifiedAt = row.LastContentModifiedAt.value_or("")};
}

std::vector<snapshotSection> agentManifestSnapshotSections(const AgentManifest& manifest) {
  std::vector<snapshotSection> out;
  for (const AgentManifestSection& s : manifest.CoveredSections) {
    out.push_back(snapshotSection{.ID = s.ID, .Label = s.ID, .Covered = true, .Authoritative = s.Authoritative,
                                  .Count = s.Count, .Reason = s.Reason.value_or("")});
  }
  return out;
}

base::Result<agentGenerationPlan> planAgentGeneration(const base::Context& ctx, const agentGenerationInputs& in,
                                                      syncState& live, const AgentManifest& manifest,
                                                      const std::vector<placementMeta>& placements) {
  agentGenerationPlan plan;
  BASE_ASSIGN_OR_RETURN(plan.Budget,
                        beginAgentGenerationBudget(static_cast<int64_t>(manifest.Rows.size()), in.Host, in.Binding));
  planBudgetGuard guard{&plan.Budget};
  agentGenerationBudget& budget = *plan.Budget;

  const std::vector<snapshotSection> sections = agentManifestSnapshotSections(manifest);
  std::vector<snapshotRow> rows;
  std::set<std::string> listed;
  for (const AgentManifestRow& r : manifest.Rows) {
    rows.push_back(agentManifestSnapshotRow(r));
    listed.insert(r.PlacementID);
  }

  std::set<std::string> authoritative;
  for (const snapshotSection& s : sections) {
    if (s.Covered && s.Authoritative) authoritative.insert(s.ID);
  }
  std::map<std::string, std::string> reservedPaths, reservedKeys;
  for (const placementMeta& p : placements) {
    if (listed.contains(p.VisibleInstanceID) || p.Section == kPlanRetiredBrainsSection ||
        authoritative.contains(p.Section)) {
      continue;
    }
    for (const std::string* path : {&p.Path, &p.CanonicalPath}) {
      if (path->empty()) continue;
      reservedPaths[*path] = p.VisibleInstanceID;
      reservedKeys[canonicalKey(*path)] = p.VisibleInstanceID;
    }
  }

  const std::map<std::string, std::string> allocation = allocatePathsWithReserved(in.Binding.Root, rows, reservedPaths);
  for (const snapshotRow& row : rows) {
    auto it = allocation.find(row.VisibleInstanceID);
    if (it == allocation.end()) continue;
    auto held = reservedKeys.find(canonicalKey(it->second));
    if (held != reservedKeys.end() && held->second != row.VisibleInstanceID) {
      return std::unexpected(
          base::Errorf("agent manifest path collision with retained placement %s at %q", held->second, it->second));
    }
  }
  if (auto collisions = detectAllocationCollisions(rows, allocation); !collisions.empty()) {
    return std::unexpected(base::Errorf("agent manifest path collision at %q", collisions.front().Path));
  }

  std::map<std::string, std::string> slugPaths;
  for (const snapshotRow& row : rows) {
    auto it = allocation.find(row.VisibleInstanceID);
    if (row.Kind == "document" && !row.DocSlug.empty() && it != allocation.end() && !it->second.empty()) {
      slugPaths[row.DocSlug] = it->second;
    }
  }
  const slugNameResolver resolve = slugBasenameResolver(slugPaths);
  const syncFlavor flavor = normalizeFlavor(in.Cfg.FrontmatterFlavor, in.Cfg.LinksFlavor);

  std::vector<agentPreparedProjection> prepared;
  for (const snapshotRow& listedRow : rows) {
    BASE_RETURN_IF_ERROR(budget.BeforeFetch());
    BASE_ASSIGN_OR_RETURN(projectionResponse doc,
                          fetchAgentProjection(ctx, *in.Client, in.Cfg.BaseURL, in.Profile.AgentSecret,
                                               listedRow.DocSlug, in.Stop, in.Host, in.Binding));
    if ((listedRow.Revision && doc.Revision != *listedRow.Revision) ||
        (!listedRow.ContentHash.empty() && doc.ContentHash != listedRow.ContentHash)) {
      return std::unexpected(errAgentSyncManifestChanged);
    }
    if (!knownAccessRole(doc.AccessRole)) {
      return std::unexpected(base::Error::New("projection response has invalid access role"));
    }
    if (doc.ReadOnly != listedRow.ReadOnly) {
      base::Error blocked = blockAgentRuntimeForUntrustedAuthority(ctx, in.Stop, in.Host, in.Binding);
      return std::unexpected(base::Join({errAgentSyncManifestChanged, blocked}));
    }
    snapshotRow row = listedRow;
    row.AccessRole = doc.AccessRole;
    row.ReadOnly = doc.ReadOnly;
    BASE_ASSIGN_OR_RETURN(flavorRender render, buildFlavorRender(ctx, *in.Client, in.Cfg.BaseURL,
                                                                 in.Profile.AgentSecret, row.DocSlug, flavor, resolve));
    auto target = allocation.find(row.VisibleInstanceID);
    agentPreparedProjection p{.Target = target == allocation.end() ? "" : target->second,
                              .Row = std::move(row),
                              .Projection = std::move(doc),
                              .Flavor = std::move(render)};
    BASE_RETURN_IF_ERROR(budget.Add(p));
    prepared.push_back(std::move(p));
  }

  BASE_ASSIGN_OR_RETURN(std::string proof, randomGenerationProof());
  const agentGenerationBundles attempt =
      agentGenerationAttemptBundlePaths(manifest.SnapshotID, manifest.ETag, proof, in.Binding);
  plan.Journal = newAgentGenerationJournal(manifest, prepared, sections, attempt.Stage, proof, in.Binding, in.Cfg);
  prepared.clear();
  BASE_RETURN_IF_ERROR(saveAgentGenerationJournal(in.Host, in.Binding, plan.Journal));
  guard.journalOwns = true;

  agentGenerationJournal& j = plan.Journal;
  bool preflightFailed = false;
  base::Error staged = withAgentGenerationReservationKeepAlive(budget, [&]() -> base::Error {
    BASE_ASSIGN_OR_RETURN(std::string stage, prepareAgentGenerationStage(ctx, live, manifest.SnapshotID, manifest.ETag,
                                                                       proof, budget, in.State, in.Binding));
    if (stage != j.StageBundle) return base::Error::New("agent generation stage identity changed");
    if (base::Error quota = preflightAgentGenerationFileQuota(stage, static_cast<int64_t>(j.Items.size()))) {
      preflightFailed = true;
      return base::Join({quota, discardAgentGenerationJournal(in.Host, in.Binding)});
    }
    BASE_RETURN_IF_ERROR(syncAgentGenerationBundle(stage));
    BASE_RETURN_IF_ERROR(budget.FinishClone());
    j.StageReady = true;
    BASE_RETURN_IF_ERROR(checkpointAgentGenerationBaseline(ctx, j));
    return budget.saveAgentGenerationJournal(in.Host, in.Binding, j);
  });
  if (preflightFailed) guard.journalOwns = false;
  if (staged) return std::unexpected(staged);
  // The pass closes the lease before the commit.
  plan.Budget->CloseLease();
  guard.budget = nullptr;
  return plan;
}

}  // namespace pellmorsync::detail
