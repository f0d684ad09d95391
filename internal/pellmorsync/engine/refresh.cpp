/*
 * Brings the local copies of one document up to date after a live event, without a full sync pass.
 * The public entry point takes the sync lock, loads config, credentials and state, then hands over
 * to the locked routine, which visits each placement carrying the event's slug. A conditional
 * fetch decides whether a placement is already current, needs rewriting, or can't be settled here.
 * That last case sets SnapshotRequired, while other failures come back as errors.
 */
#include "internal/pellmorsync/engine/refresh.h"

#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/journal_replay.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/runtime_log.h"
#include "internal/pellmorsync/engine/sync_root.h"

namespace pellmorsync {

namespace detail {

namespace {

// The refusals of a first fetch that a full pass settles.
bool refusalStatus(int status) { return status == 403 || status == 404 || status == 423; }

// Empty only when the placement records neither path, which callers treat as having no file.
std::string placementFile(const placementMeta& p) { return p.Path.empty() ? p.CanonicalPath : p.Path; }

}  // namespace

// The match is exact and case-sensitive, so an empty role or "Owner" is rejected.
bool knownAccessRole(std::string_view role) {
  return role == "owner" || role == "editor" || role == "viewer" || role == "commenter";
}

// True means the file on disk can't stand as it is, even though the server reports no change. The
// checks that need no disk access come first, and a path that fails validation is an error, not a
// repair.
base::Result<bool> placementNeedsLocalRepair(const base::Context& ctx, const std::string& root,
                                             const syncFlavor& flavor, bool writable, const placementMeta& placement) {
  std::string path = placementFile(placement);
  if (path.empty()) return true;
  if (normalizeFlavor(placement.FrontmatterFlavor, placement.LinksFlavor) != flavor) return true;
  BASE_RETURN_IF_ERROR(validateManagedPath(root, path));
  auto file = readManagedRegularFile(ctx, root, path);
  if (!file) {
    // A deleted file can be written again, whereas other read failures say nothing about its
    // content and are passed up.
    if (base::Is(file.error(), base::ErrNotExist)) return true;
    return std::unexpected(file.error());
  }
  if (!placement.RenderedProjectionHash.empty() && base::SHA256Hex(file->data) != placement.RenderedProjectionHash) {
    return true;
  }
  // The mode must match exactly: a writable document left at 0444, or a read-only one at 0644,
  // counts as needing repair even if its bytes are right.
  if (file->stat.Perm() != (writable ? 0644u : 0444u)) return true;
  // With neither hash recorded there is nothing to compare the file against.
  if (placement.BodyContentHash.empty() && placement.ContentHash.empty()) return true;
  return !localProjectionMatchesPlacementHash(file->data, placement);
}

// The caller must already hold the sync lock. A slug can have several placements, so the result
// adds up what happened to each of them, and an error return discards those counts.
base::Result<RefreshResult> refreshProjectionLocked(const base::Context& ctx, syncLock& lock,
                                                    const Credentials& creds, base::HTTPClient& client,
                                                    syncState& st, const pellmorbus::Paths& paths,
                                                    const Config& cfg, const LiveEvent& event) {
  RefreshResult out;
  const std::string slug = event.Slug.value_or("");
  if (slug.empty()) {
    out.SnapshotRequired = true;
    return out;
  }
  BASE_RETURN_IF_ERROR(ensureSafeRoot(cfg.Root));
  BASE_RETURN_IF_ERROR(validateRootOwnership(cfg.Root, cfg, paths, pellmorbus::PellmorCommandFor(paths, "sync once")));
  // Counted before the replay so that recoveries it adds are included: 3 here and 5 at the end
  // reports 2.
  BASE_ASSIGN_OR_RETURN(int64_t baseline, st.countReportableRecoveries(ctx));
  (void)replayIncompleteOpsCounted(ctx, st, cfg.Root);
  BASE_ASSIGN_OR_RETURN(std::vector<placementMeta> placements, st.listPlacements(ctx));
  const syncFlavor flavor = normalizeFlavor(cfg.FrontmatterFlavor, cfg.LinksFlavor);

  // Covers all placements, not just the event's slug, because the resolver built from it is used
  // when rendering the document. If a slug occurs twice, the later placement wins.
  std::map<std::string, std::string> files;
  for (const placementMeta& p : placements) {
    std::string file = placementFile(p);
    if (!p.Slug.empty() && !file.empty()) files[p.Slug] = file;
  }
  slugNameResolver resolve = slugBasenameResolver(files);

  auto grown = [&]() -> base::Result<int> {
    BASE_ASSIGN_OR_RETURN(int64_t now, st.countReportableRecoveries(ctx));
    return static_cast<int>(now - baseline);
  };

  bool any = false;
  for (const placementMeta& p : placements) {
    if (p.Slug != slug) continue;
    any = true;
    auto fetched = fetchProjectionConditional(ctx, client, cfg.BaseURL, creds.APIKey, slug, p.ETag);
    if (!fetched) {
      const auto* refused = base::As<projectionFetchError>(fetched.error());
      // Stops the loop, since the remaining placements would request the same slug. Other fetch
      // errors are returned.
      if (refused && refusalStatus(refused->Status)) {
        out.SnapshotRequired = true;
        out.RefusalStatus = refused->Status;
        out.RefusalBody = refused->Body;
        break;
      }
      return std::unexpected(fetched.error());
    }
    // Not modified speaks only for the server's copy. The local file may still need repair, or a
    // journal entry may be waiting, and either one forces a full fetch.
    if (fetched->notModified) {
      bool pending = false;
      if (existingPlacementPushEligible(p.Section, std::nullopt, cfg, p)) {
        BASE_ASSIGN_OR_RETURN(pushJournalLookup journal, readSnapshotPushJournal(p.VisibleInstanceID, paths));
        pending = journal.found;
      }
      bool writable = PlacementDocumentPushEligible(p.Section, p.AccessRole, p.ReadOnly, cfg);
      BASE_ASSIGN_OR_RETURN(bool repair, placementNeedsLocalRepair(ctx, cfg.Root, flavor, writable, p));
      if (!repair && !pending) {
        ++out.NotModified;
        continue;
      }
      // The empty ETag makes this request unconditional, so a body comes back. A refusal at this
      // point is returned as an error.
      BASE_ASSIGN_OR_RETURN(fetched, fetchProjectionConditional(ctx, client, cfg.BaseURL, creds.APIKey, slug, ""));
    }
    const projectionResponse& doc = fetched->projection;
    // With an event at revision 7, a response at 6 is an error, while 7 or 8 goes on. A missing or
    // zero event revision skips the check.
    if (event.Revision && *event.Revision > 0 && doc.Revision < *event.Revision) {
      return std::unexpected(base::Errorf("projection fetch for %s returned stale revision %d, expected at least %d",
                                          slug, doc.Revision, *event.Revision));
    }
    if (p.CacheLineage != doc.CacheLineage) {  // one-sided or different
      out.SnapshotRequired = true;
      continue;
    }
    // Hashes are compared unless the document is newer than the event: for an event at revision 7,
    // a response at 8 may rightly differ, but one at 7 must match.
    if (event.ContentHash && !(event.Revision && doc.Revision > *event.Revision) &&
        doc.ContentHash != *event.ContentHash) {
      writeSyncRuntimeLog("warn", "sync.live.projection_hash_drift_snapshot_required",
                          nlohmann::json{{"slug", slug},
                                         {"revision", doc.Revision},
                                         {"projectionContentHash", doc.ContentHash},
                                         {"eventContentHash", *event.ContentHash}},
                          paths);
      out.SnapshotRequired = true;
      continue;
    }
    if (!knownAccessRole(doc.AccessRole)) {
      return std::unexpected(base::Error::New("projection response has invalid access role"));
    }
    BASE_ASSIGN_OR_RETURN(flavorRender render,
                          buildFlavorRender(ctx, client, cfg.BaseURL, creds.APIKey, slug, flavor, resolve));
    // The row keeps the placement's identity and section but takes role, read-only flag and
    // lineage from the fetched document. A cursor of "42" gives the snapshot ID "live:42".
    syncPass pass{.lock = &lock, .paths = paths, .state = &st, .cfg = cfg, .creds = creds, .client = &client};
    // The writer resolves the file from the canonical path, so a document
    // that was put beside an occupied name stays where it is.
    projectionWrite write{.allocatedPath = p.CanonicalPath.empty() ? p.Path : p.CanonicalPath,
                          .row = snapshotRow{.VisibleInstanceID = p.VisibleInstanceID,
                                             .Section = p.Section,
                                             .Kind = std::string(kRowKindDocument),
                                             .DocSlug = p.Slug,
                                             .AccessRole = doc.AccessRole,
                                             .ReadOnly = doc.ReadOnly,
                                             .CacheLineage = doc.CacheLineage},
                          .projection = doc,
                          .snapshotID = event.Cursor.empty() ? std::string("live") : "live:" + event.Cursor,
                          .flavor = std::move(render)};
    BASE_ASSIGN_OR_RETURN(projectionWriteResult written, writeProjection(ctx, pass, write));
    // A denial during the write ends the loop like a refused fetch, though placements already
    // refreshed stay counted.
    if (written.deniedStatus != 0) {
      out.SnapshotRequired = true;
      out.RefusalStatus = written.deniedStatus;
      out.RefusalBody = written.deniedBody;
      break;
    }
    if (written.written) ++out.Refreshed;
    out.LocalChangePending |= written.dirtyDeferred;
  }
  // No placement has this slug, so there is nothing here to refresh.
  if (!any) {
    BASE_ASSIGN_OR_RETURN(out.RecoveriesPreserved, grown());
    out.SnapshotRequired = true;
    return out;
  }
  // After a refusal the recovery count is left unset.
  if (out.RefusalStatus == 0) {
    BASE_ASSIGN_OR_RETURN(out.RecoveriesPreserved, grown());
  }
  return out;
}

}  // namespace detail

base::Result<RefreshResult> RefreshProjection(const base::Context& ctx, const SyncOptions& options,
                                              const LiveEvent& event) {
  // Returns before the lock is taken or any state is opened.
  if (event.Slug.value_or("").empty()) return RefreshResult{.SnapshotRequired = true};
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  // Waits on the background context, so cancelling ctx doesn't interrupt it. Declared before the
  // state, the lock is destroyed after it.
  BASE_ASSIGN_OR_RETURN(detail::syncLock lock, detail::acquireSyncLockContext(base::Background(), paths));
  BASE_ASSIGN_OR_RETURN(Config cfg, detail::readConfig(paths));
  BASE_ASSIGN_OR_RETURN(Credentials creds, detail::readCredentials(paths));
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<detail::syncState> st,
                        detail::openSyncStateWithRecoveryReconcile(ctx, true, paths));
  std::shared_ptr<base::HTTPClient> client = options.HTTPClient;
  if (!client) client = std::make_shared<base::HTTPClient>(std::chrono::seconds(60), base::HTTPClientReuse::kConnections);
  auto out = detail::refreshProjectionLocked(ctx, lock, creds, *client, *st, paths, cfg, event);
  base::Error closed = st->Close();
  // A close failure turns success into an error but never hides an earlier refresh error.
  if (out && closed) return std::unexpected(closed);
  return out;
}

}  // namespace pellmorsync
