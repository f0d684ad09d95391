// The plan of a new agent generation: paths, documents, journal and stage.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/refresh.h"
#include "internal/pellmorsync/generation/agent_generation.h"
#include "internal/pellmorsync/generation/authority.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/generation/stage.h"
#include "internal/pellmorsync/files/deferred_sync.h"

namespace pellmorsync::detail {

namespace {

namespace fp = base::filepath;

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

// What a plan downloaded, one file per document below the binding's
// staging directory, so that a plan the pass's deadline cut short resumes
// where it stopped instead of downloading everything again. A cached
// document stands in for a download only while the manifest still lists it
// at the same revision, content hash, role and read-only flag, for the same
// flavors; the commit checks every document against the service again at
// its end all the same. Written without flushing: a damaged file fails its
// checksum and is fetched again. Removed once the journal holds the plan.
class planFetchCache {
 public:
  explicit planFetchCache(std::string dir) : dir_(std::move(dir)) {}

  std::optional<std::pair<projectionResponse, agentGenerationFlavor>> get(const snapshotRow& row,
                                                                          const syncFlavor& flavor) const {
    // Within one plan every row is fetched as it comes; only what an
    // earlier plan kept stands in for a download.
    if (dir_.empty() || (!row.Revision && row.ContentHash.empty()) || fetched_.contains(row.DocSlug)) {
      return std::nullopt;
    }
    auto read = readRegularFileNoFollow(file(row.DocSlug));
    if (!read) return std::nullopt;
    auto got = decodeAgentGenerationFetched(read->data);
    if (!got) return std::nullopt;
    const projectionResponse& doc = got->first;
    if (doc.Slug != row.DocSlug || (row.Revision && doc.Revision != *row.Revision) ||
        (!row.ContentHash.empty() && doc.ContentHash != row.ContentHash) || doc.ReadOnly != row.ReadOnly ||
        doc.AccessRole != row.AccessRole || got->second.Frontmatter != flavor.Frontmatter ||
        got->second.Links != flavor.Links) {
      return std::nullopt;
    }
    return got;
  }

  void put(const std::string& slug, const projectionResponse& doc, const flavorRender& render) {
    fetched_.insert(slug);
    if (dir_.empty()) return;
    const std::string text = encodeAgentGenerationFetched(
        doc, agentGenerationFlavor{.Frontmatter = render.flavor.Frontmatter, .Links = render.flavor.Links,
                                   .OKFDocument = render.okfDocument,
                                   .ObsidianSlugDocument = render.obsidianSlugDocument,
                                   .ObsidianSlugPresent = render.obsidianSlugPresent});
    if (base::MkdirAll(dir_, 0700)) return;
    const std::string path = file(slug);
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool whole = ::close(fd) == 0 && done == text.size();
    if (!whole || ::rename(temp.c_str(), path.c_str()) != 0) (void)::unlink(temp.c_str());
  }

  void clear() const {
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

 private:
  std::string file(const std::string& slug) const { return fp::Join(dir_, base::SHA256Hex(slug) + ".json"); }
  std::string dir_;
  std::set<std::string> fetched_;  // slugs this plan downloaded itself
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
  // Host admission measures the agent trees once for the plan: its charges
  // change only reservations, and the clone reports what it adds.
  agentGenerationHostTreeScope trees;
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

  // The sealed tree is the live one with the listed placements rewritten in
  // place and the new ones added: refused before anything is downloaded.
  std::set<std::string> stored;
  for (const placementMeta& p : placements) stored.insert(p.VisibleInstanceID);
  int64_t newItems = 0;
  for (const snapshotRow& row : rows) newItems += stored.contains(row.VisibleInstanceID) ? 0 : 1;
  BASE_RETURN_IF_ERROR(preflightAgentGenerationFileQuota(fp::Dir(fp::Clean(in.Binding.Root)), newItems));

  auto journalPath = agentGenerationJournalPath(in.Host, in.Binding);
  planFetchCache cache(journalPath ? fp::Join(fp::Dir(*journalPath), "plan-fetched") : "");
  std::vector<agentPreparedProjection> prepared;
  for (const snapshotRow& listedRow : rows) {
    BASE_RETURN_IF_ERROR(budget.BeforeFetch());
    if (auto kept = cache.get(listedRow, flavor)) {
      snapshotRow row = listedRow;
      row.AccessRole = kept->first.AccessRole;
      row.ReadOnly = kept->first.ReadOnly;
      auto target = allocation.find(row.VisibleInstanceID);
      agentGenerationItem item{.Projection = std::move(kept->first), .Flavor = std::move(kept->second)};
      agentPreparedProjection p{.Target = target == allocation.end() ? "" : target->second,
                                .Row = std::move(row),
                                .Projection = item.Projection,
                                .Flavor = item.flavorRenderWith(resolve)};
      BASE_RETURN_IF_ERROR(budget.Add(p));
      prepared.push_back(std::move(p));
      continue;
    }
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
    cache.put(p.Row.DocSlug, p.Projection, p.Flavor);
    prepared.push_back(std::move(p));
  }

  BASE_ASSIGN_OR_RETURN(std::string proof, randomGenerationProof());
  const agentGenerationBundles attempt =
      agentGenerationAttemptBundlePaths(manifest.SnapshotID, manifest.ETag, proof, in.Binding);
  plan.Journal = newAgentGenerationJournal(manifest, prepared, sections, attempt.Stage, proof, in.Binding, in.Cfg);
  prepared.clear();
  BASE_RETURN_IF_ERROR(saveAgentGenerationJournal(in.Host, in.Binding, plan.Journal));
  guard.journalOwns = true;
  cache.clear();  // the journal holds every document now

  agentGenerationJournal& j = plan.Journal;
  bool preflightFailed = false;
  base::Error staged = withAgentGenerationReservationKeepAlive(budget, [&]() -> base::Error {
    std::string stage;
    {
      // The clone is flushed whole below, before the journal names it ready.
      deferredTreeSync cloneFlush(j.StageBundle);
      BASE_ASSIGN_OR_RETURN(stage, prepareAgentGenerationStage(ctx, live, manifest.SnapshotID, manifest.ETag, proof,
                                                               budget, in.State, in.Binding));
    }
    if (stage != j.StageBundle) return base::Error::New("agent generation stage identity changed");
    if (base::Error quota = preflightAgentGenerationFileQuota(stage, newItems)) {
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
