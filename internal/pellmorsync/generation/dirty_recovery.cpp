/*
 * Finds stored placements with unsettled local work and hands one event per slug to the ordinary
 * projection refresh. The first loop only gathers candidates, so an error while examining any
 * placement returns before anything is refreshed. The second loop refreshes them in order and adds
 * up the outcomes. Recoveries are counted around both loops, and the difference is reported.
 */
#include "internal/pellmorsync/generation/dirty_recovery.h"

#include <algorithm>
#include <map>

#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/refresh.h"

namespace pellmorsync::detail {

namespace {

dirtyAgentRecovery dirtyRecoveryFailed(base::Error err) { return dirtyAgentRecovery{{}, std::move(err)}; }

}  // namespace

dirtyAgentRecovery recoverDirtyAgentProjectionsLocked(const base::Context& ctx, syncLock& lock,
                                                      const Credentials& creds, base::HTTPClient& client,
                                                      syncState& st, const pellmorbus::Paths& paths,
                                                      const Config& cfg) {
  auto placements = st.listPlacements(ctx);
  if (!placements) return dirtyRecoveryFailed(placements.error());
  // Must be read before the first refresh, since refreshes can add recoveries.
  auto before = st.countReportableRecoveries(ctx);
  if (!before) return dirtyRecoveryFailed(before.error());

  RecoveryScanResult out;
  out.Checked = static_cast<int64_t>(placements->size());
  const syncFlavor flavor = normalizeFlavor(cfg.FrontmatterFlavor, cfg.LinksFlavor);
  // The values point into *placements, which must stay unchanged while this map is in use.
  std::map<std::string, const placementMeta*> candidates;  // by slug; byte order
  for (const auto& p : *placements) {
    if (p.Slug.empty()) continue;
    bool pending = false;
    // A waiting journal makes a placement a candidate only if it may be pushed; otherwise the
    // state of its file decides alone.
    if (existingPlacementPushEligible(p.Section, std::nullopt, cfg, p)) {
      auto journal = readSnapshotPushJournal(p.VisibleInstanceID, paths);
      if (!journal) return dirtyRecoveryFailed(journal.error());
      pending = journal->found;
    }
    const bool writable = PlacementDocumentPushEligible(p.Section, p.AccessRole, p.ReadOnly, cfg);
    auto repair = placementNeedsLocalRepair(ctx, cfg.Root, flavor, writable, p);
    if (!repair) return dirtyRecoveryFailed(repair.error());
    if (!pending && !*repair) continue;
    auto [it, inserted] = candidates.emplace(p.Slug, &p);
    // Stored revisions 3 and 5 of one slug give a single refresh at 5; on a tie the first
    // placement stays.
    if (!inserted && p.Revision > it->second->Revision) it->second = &p;
  }

  for (const auto& [slug, p] : candidates) {
    LiveEvent event{.Type = "local_projection_changed", .Slug = slug, .Revision = p->Revision};
    auto refreshed = refreshProjectionLocked(ctx, lock, creds, client, st, paths, cfg, event);
    if (!refreshed) return dirtyRecoveryFailed(refreshed.error());
    // Only a refusal with a status ends the scan; a snapshot request without one is counted below
    // and the loop goes on.
    if (refreshed->SnapshotRequired && refreshed->RefusalStatus != 0) {
      projectionFetchError denial{.Slug = slug, .Status = refreshed->RefusalStatus, .Body = refreshed->RefusalBody};
      if (denial.Body.empty()) denial.Body = "projection authority changed during dirty recovery";
      std::string text = base::Sprintf("projection fetch for %s failed: HTTP %d %s", slug, denial.Status,
                                       std::string(base::TrimSpace(denial.Body)));
      out.RecoveriesPreserved = 0;
      return dirtyAgentRecovery{out, base::Error::WithPayload(std::move(text), std::move(denial))};
    }
    if (refreshed->SnapshotRequired) {
      out.SnapshotRefreshes++;
      continue;
    }
    out.ProjectionRefreshes += refreshed->Refreshed;
    out.NotModified += refreshed->NotModified;
    out.DirtyDeferred = out.DirtyDeferred || refreshed->LocalChangePending;
  }

  auto after = st.countReportableRecoveries(ctx);
  if (!after) return dirtyRecoveryFailed(after.error());
  // 2 before and 5 after give 3; 5 before and 4 after give 0 rather than -1.
  out.RecoveriesPreserved = std::max<int64_t>(0, *after - *before);
  return dirtyAgentRecovery{out, base::Error()};
}

}  // namespace pellmorsync::detail
