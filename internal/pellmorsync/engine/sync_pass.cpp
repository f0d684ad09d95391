/*
 * Mirrors the remote library into the local root in one full pass, and separately scans placed
 * documents for local changes that call for a refresh. Once takes the sync lock, reads the
 * configuration, opens the state database and hands over to runPass, which replays interrupted
 * operations, fetches and checks a snapshot, writes the documents and only then removes those that
 * left. That order matters: no document is written from a snapshot that failed its check, and an
 * error in the write loop ends the pass before any removal. RecoverDirtyProjections closes the
 * state after listing placements, then refreshes each candidate slug, falling back to Once when a
 * refresh asks for a snapshot.
 */
#include "internal/pellmorsync/engine/sync_pass.h"

#include <algorithm>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/absent_removal.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/engine/journal_replay.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/refresh.h"
#include "internal/pellmorsync/engine/root_files.h"
#include "internal/pellmorsync/engine/runtime_log.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace detail {

void writeSyncWarning(std::string_view text) {
  WriteStderr("pellmor sync: WARNING " + std::string(text) + "\n");
}

namespace {

constexpr auto kPassHTTPTimeout = std::chrono::seconds(60);

// A client supplied by the caller is used as it is, so the 60 second timeout applies only to the
// one made here. That one reuses connections, which suits a pass that sends several requests for
// each document.
std::shared_ptr<base::HTTPClient> passClient(const SyncOptions& options) {
  if (options.HTTPClient) return options.HTTPClient;
  return std::make_shared<base::HTTPClient>(kPassHTTPTimeout, base::HTTPClientReuse::kConnections);
}

// Rows that fail this test still take part in path allocation, but runPass neither fetches them
// nor records them as present.
bool isDocumentRow(const snapshotRow& row) { return row.Kind == kRowKindDocument && !row.DocSlug.empty(); }

// Steps 12 to 14: a snapshot that is not whole and authoritative reaches no
// document. Gives the covered and authoritative section ids.
base::Result<std::vector<std::string>> checkSnapshot(const snapshotPage& last) {
  // A document absent from a partial list looks just like one that left the library, and the
  // removal step would act on it. This case has its own error constructor, so it can be told apart
  // from the incomplete snapshot below.
  if (last.PageInfo.Partial || last.PageInfo.NextCursor) {
    return std::unexpected(librarySyncSnapshotIncompleteError(
        "library sync snapshot is still partial; refusing to mirror a partial generation"));
  }
  if (!last.SnapshotComplete) {
    return std::unexpected(
        base::Error::New("library sync snapshot is not complete; refusing to mirror a partial generation"));
  }
  std::vector<std::string> covered;
  for (const snapshotSection& s : last.CoveredSections) {
    // One covered section that is not authoritative fails the whole pass. A section that is not
    // covered is merely left out of the result, which keeps its documents out of reach of removal:
    // covered A and uncovered B give just A.
    if (s.Covered && !s.Authoritative) {
      std::string_view reason = base::TrimSpace(s.Reason);
      if (!reason.empty()) {
        return std::unexpected(base::Errorf("library sync section %q is not authoritative: %s", s.Label, reason));
      }
      return std::unexpected(base::Errorf("library sync section %q is not authoritative", s.Label));
    }
    if (s.Covered && s.Authoritative) covered.push_back(s.ID);
  }
  return covered;
}

// Step 18.4 to 18.6: the projection must be the row's document.
base::Error checkProjectionAgainstRow(const snapshotRow& row, const projectionResponse& doc,
                                      const pellmorbus::Paths& paths) {
  const std::string& slug = row.DocSlug;
  // Lineage has three outcomes: two different values are refused, a value on one side only is
  // refused, and none on either side is accepted but leaves the stricter revision and hash rules
  // in force.
  bool rowLineage = !row.CacheLineage.empty(), docLineage = !doc.CacheLineage.empty();
  if (rowLineage && docLineage && row.CacheLineage != doc.CacheLineage) {
    return base::Errorf("projection fetch for %s returned document lineage %q, expected snapshot lineage %q", slug,
                        doc.CacheLineage, row.CacheLineage);
  }
  if (rowLineage != docLineage) {
    return base::Errorf(
        "projection fetch for %s returned one-sided document lineage; retry with a snapshot and projection from "
        "the same server rollout",
        slug);
  }
  // After the two checks above, true means that both lineages are present and equal, and false
  // means that both are empty.
  const bool matched = rowLineage && docLineage;
  if (row.Revision) {
    // With snapshot revision 5, a projection at 4 is stale and refused, one at 5 passes, and one
    // at 6 passes only with a matching lineage. The document may well have moved on between the
    // two requests, but only lineage shows that it is still the same document.
    if (doc.Revision < *row.Revision) {
      return base::Errorf("projection fetch for %s returned stale revision %d, expected at least snapshot revision %d",
                          slug, doc.Revision, *row.Revision);
    }
    if (doc.Revision > *row.Revision && !matched) {
      return base::Errorf("projection fetch for %s advanced from snapshot revision %d to %d without matching document "
                          "lineage",
                          slug, *row.Revision, doc.Revision);
    }
  }
  if (!row.ContentHash.empty() && row.ContentHash != doc.ContentHash) {
    // A differing hash is tolerated only when the row has a revision and the lineages match; the
    // checks above have then already shown that the projection is no older than the snapshot. The
    // difference is reported and the projection's content is used. A row without a hash is not
    // compared at all.
    if (!row.Revision || !matched) {
      return base::Errorf("projection fetch for %s returned content hash %s, expected snapshot hash %s without "
                          "matching document lineage",
                          slug, doc.ContentHash, row.ContentHash);
    }
    writeSyncWarning(base::Sprintf("projection hash drift for %s at revision %d; using authenticated projection", slug,
                                   doc.Revision));
    writeSyncRuntimeLog("warn", "sync.projection.snapshot_hash_drift",
                        nlohmann::json{{"slug", slug},
                                       {"revision", doc.Revision},
                                       {"projectionContentHash", doc.ContentHash},
                                       {"snapshotContentHash", row.ContentHash}},
                        paths);
  }
  return base::Error();
}

void reportCollisions(const std::vector<snapshotRow>& rows, const std::map<std::string, std::string>& allocation,
                      const pellmorbus::Paths& paths) {
  // Collisions are only reported. The pass goes on with the allocation as it stands.
  for (const allocationCollision& c : detectAllocationCollisions(rows, allocation)) {
    std::string ids;
    for (const std::string& id : c.VisibleInstanceIDs) ids += (ids.empty() ? "" : ", ") + id;
    writeSyncWarning(base::Sprintf(
        "duplicate document mapping for path %q (documents %s) \xe2\x80\x94 synced content for duplicates may be "
        "incomplete; this usually means duplicate agents share an owner/slug",
        c.Path, ids));
    writeSyncRuntimeLog("error", "sync.reconcile.path_collision_detected",
                        nlohmann::json{{"path", c.Path}, {"visibleInstanceIds", c.VisibleInstanceIDs}}, paths);
  }
}

// One document a pass refuses to mirror, reported and then passed over so
// that the rest of the library is still mirrored. Its file, when it has one,
// is left as it is.
struct skippedDocument {
  std::string text;  // "<slug>: <why>", as sync status lists it
};

// The reason goes three ways: to stderr with advice on what to do next, to the runtime log with
// the path, and into the list that recordPassEnd saves. If the pass fails later, that list is not
// written, so only the first two remain.
void reportSkippedDocument(const snapshotRow& row, const std::string& path, std::string_view why,
                           std::string_view nextStep, const pellmorbus::Paths& paths,
                           std::vector<skippedDocument>& skipped) {
  writeSyncWarning(base::Sprintf("skipped document %q (%s): %s; %s. The rest of the library is synced.", row.DocSlug,
                                 row.VisibleInstanceID, why, nextStep));
  writeSyncRuntimeLog("warn", "sync.reconcile.document_skipped",
                      nlohmann::json{{"slug", row.DocSlug},
                                     {"visibleInstanceId", row.VisibleInstanceID},
                                     {"path", path},
                                     {"reason", std::string(why)}},
                      paths);
  skipped.push_back(skippedDocument{base::Sprintf("%s: %s", row.DocSlug, why)});
}

// No unsupported sections gives nullopt and not an empty list, and recordPassEnd then writes JSON
// null. Sorting makes the result independent of the order in which the server lists the sections.
std::optional<std::vector<std::string>> unsupportedTexts(const snapshotPage& last) {
  std::vector<std::string> out;
  for (const snapshotSection& s : last.UnsupportedSections) {
    out.push_back(s.Reason.empty() ? s.Label : s.Label + ": " + s.Reason);
  }
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

// The end of a complete pass: the time of the pass and the unsupported
// sections, each replaced atomically so that a crash leaves the old file or
// the new one, never a torn one.
base::Error recordPassEnd(const pellmorbus::Paths& paths, const std::optional<std::vector<std::string>>& unsupported,
                          const std::vector<skippedDocument>& skipped) {
  BASE_RETURN_IF_ERROR(
      atomicWriteFile(lastSyncAtPath(paths), base::FormatRFC3339(pellmorsync::Now()) + "\n", 0600));
  nlohmann::json list = unsupported ? nlohmann::json(*unsupported) : nlohmann::json(nullptr);
  BASE_RETURN_IF_ERROR(writeJSON0600(unsupportedSectionsPath(paths), list));
  // Written even when empty, so a document skipped by an earlier pass drops off the list once it
  // is mirrored. Unlike the unsupported list, this one is an array even with nothing in it.
  nlohmann::json texts = nlohmann::json::array();
  for (const skippedDocument& s : skipped) texts.push_back(s.text);
  return writeJSON0600(skippedDocumentsPath(paths), texts);
}

struct passInputs {
  pellmorbus::Paths paths;
  Config cfg;
  Credentials creds;
};

// The caller must hold the lock and keeps ownership of the state and the client, which are
// borrowed here; closing the state is left to it on success and failure alike. Nearly every step
// returns on error, so the completion records at the end are reached only when all before them
// succeeded or a document was deliberately skipped.
base::Result<OnceResult> runPass(const base::Context& ctx, syncLock& lock, syncState& st, base::HTTPClient& client,
                                 const passInputs& in) {
  const pellmorbus::Paths& paths = in.paths;
  const Config& cfg = in.cfg;
  const std::string& key = in.creds.APIKey;
  // The root is checked, for its form and for its owner, before the replay and the root files
  // below can write into it.
  BASE_RETURN_IF_ERROR(ensureSafeRoot(cfg.Root));
  BASE_RETURN_IF_ERROR(validateRootOwnership(cfg.Root, cfg, paths, pellmorbus::PellmorCommandFor(paths, "sync once")));
  // Counted before the replay, so recoveries made while settling interrupted operations are
  // included in this pass's figure. With 2 before and 5 at the end, RecoveriesPreserved is 3.
  BASE_ASSIGN_OR_RETURN(int64_t before, st.countReportableRecoveries(ctx));
  replayCount replayed = replayIncompleteOpsCounted(ctx, st, cfg.Root);
  BASE_RETURN_IF_ERROR(replayed.Err);
  BASE_RETURN_IF_ERROR(writeRootFiles(ctx, st, cfg.Root, cfg, paths));
  BASE_RETURN_IF_ERROR(writeLocalAgentDocs(ctx, client, cfg.Root, paths, cfg));

  BASE_ASSIGN_OR_RETURN(librarySnapshot snap,
                        fetchSnapshotWithPagesAtPath(ctx, client, cfg.BaseURL, key, kSnapshotRequestPath));
  std::map<std::string, projectionResponse> prefetched;
  // Looks for a document row that has a revision and a hash but no lineage. If the server does
  // send lineage with its projections, such a row would fail the one-sided check in
  // checkProjectionAgainstRow.
  bool probe = std::any_of(snap.Rows.begin(), snap.Rows.end(), [](const snapshotRow& r) {
    return isDocumentRow(r) && r.Revision && !r.ContentHash.empty() && r.CacheLineage.empty();
  });
  if (probe) {
    BASE_ASSIGN_OR_RETURN(lineageProbe probed,
                          probeLineagelessSnapshotProjections(ctx, client, cfg.BaseURL, key, snap.Rows));
    // Lineage in a probed projection means that the snapshot lags behind the server, so it is
    // fetched again through the fresh request path and the probed projections are dropped.
    // Otherwise they agree with the snapshot in having none, and are kept to save a second request
    // for the same documents.
    if (probed.LineageSeen) {
      BASE_ASSIGN_OR_RETURN(snap, fetchSnapshotWithPagesAtPath(ctx, client, cfg.BaseURL, key, kFreshSnapshotRequestPath));
    } else {
      prefetched = std::move(probed.Fetched);
    }
  }
  // Runs after the possible second fetch, so it judges the snapshot that is really used.
  // Everything below relies on it.
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> coveredSections, checkSnapshot(snap.Last));

  // Paths are allocated for the whole list at once and keyed by visible instance id, because two
  // documents may share a slug.
  const std::map<std::string, std::string> allocation = allocatePathsWithReserved(cfg.Root, snap.Rows);
  reportCollisions(snap.Rows, allocation, paths);
  const std::optional<std::vector<std::string>> unsupported = unsupportedTexts(snap.Last);
  // The start is recorded before any document is written and the completion only near the end, so
  // a pass that fails in between has not marked its snapshot complete.
  BASE_RETURN_IF_ERROR(st.recordSnapshotStart(ctx, snap.Last.SnapshotID, snap.Last.ScopeLabel, unsupported));

  const syncFlavor flavor = normalizeFlavor(cfg.FrontmatterFlavor, cfg.LinksFlavor);
  // Filled for the whole list before the first document is rendered, since a document may link to
  // one that comes later. Slugs that may not be requested are left out, and a slug listed twice
  // keeps the last path.
  std::map<std::string, std::string> slugPaths;
  for (const snapshotRow& row : snap.Rows) {
    if (!isDocumentRow(row) || !documentSlugAllowed(row.DocSlug)) continue;
    auto it = allocation.find(row.VisibleInstanceID);
    if (it != allocation.end() && !it->second.empty()) slugPaths[row.DocSlug] = it->second;
  }
  const slugNameResolver resolve = slugBasenameResolver(slugPaths);

  OnceResult out{.Root = cfg.Root, .SnapshotID = snap.Last.SnapshotID, .ScopeLabel = snap.Last.ScopeLabel,
                 .UnsupportedSections = unsupported};
  syncPass pass{.lock = &lock, .paths = paths, .state = &st, .cfg = cfg, .creds = in.creds, .client = &client};
  std::map<std::string, snapshotRow> present;
  std::vector<skippedDocument> skipped;
  for (const snapshotRow& listed : snap.Rows) {
    if (!isDocumentRow(listed)) continue;
    // Recorded before the checks below can pass the row over. A document that is listed but not
    // written therefore never counts as absent in the removal step.
    present[listed.VisibleInstanceID] = listed;
    auto allocated = allocation.find(listed.VisibleInstanceID);
    if (allocated == allocation.end() || allocated->second.empty()) continue;
    if (!documentSlugAllowed(listed.DocSlug)) {
      // Never requested: such a slug could name another resource of the
      // origin. Still present, so nothing placed under its id is removed.
      reportSkippedDocument(listed, allocated->second,
                            "the document slug is not one pellmor requests (1 to 160 of A-Z, a-z, 0-9, \"-\" and "
                            "\"_\")",
                            "ask the service's support about this document", paths, skipped);
      continue;
    }
    projectionResponse doc;
    if (auto it = prefetched.find(listed.DocSlug); it != prefetched.end()) {
      // Copied and not moved out of the map: the projection is moved into the writer further down,
      // and another row with the same slug would need it again.
      doc = it->second;
    } else {
      BASE_ASSIGN_OR_RETURN(doc, fetchProjectionWithDirectMirrorRepair(ctx, client, cfg.BaseURL, key, listed.DocSlug,
                                                                       false));
    }
    // Applies to prefetched projections as well as to those just fetched. A mismatch ends the
    // whole pass instead of skipping the document.
    BASE_RETURN_IF_ERROR(checkProjectionAgainstRow(listed, doc, paths));
    if (!knownAccessRole(doc.AccessRole)) {
      return std::unexpected(base::Error::New("projection response has invalid access role"));
    }
    // The role and the read-only flag come from the projection, overriding what the snapshot
    // listed. The amended row also replaces the one in present, so the writer and the removal step
    // work from the same values.
    snapshotRow row = listed;
    row.AccessRole = doc.AccessRole;
    row.ReadOnly = doc.ReadOnly;
    present[row.VisibleInstanceID] = row;
    // Rendering may need the network, so it is finished before the writer starts; a failed request
    // then leaves this document's file alone.
    BASE_ASSIGN_OR_RETURN(flavorRender render,
                          buildFlavorRender(ctx, client, cfg.BaseURL, key, listed.DocSlug, flavor, resolve));
    auto written = writeProjection(ctx, pass,
                                   projectionWrite{.allocatedPath = allocated->second,
                                                   .row = row,
                                                   .projection = std::move(doc),
                                                   .snapshotID = snap.Last.SnapshotID,
                                                   .flavor = std::move(render)});
    if (!written) {
      // A link or another unsafe file where the document goes is refused
      // before anything is touched, and is never followed.
      const unsafeManagedPath* unsafe = unsafeManagedPathOf(written.error());
      // Only an unsafe path is treated as a problem of one document. Any other write error ends
      // the pass before anything is removed.
      if (unsafe == nullptr) return std::unexpected(written.error());
      reportSkippedDocument(row, unsafe->path, written.error().Message(),
                            "replace it with a regular file or remove it, then run " +
                                syncPrincipalCommandFor(paths, "sync once"),
                            paths, skipped);
      continue;
    }
    // A successful call may have found nothing to write, so only actual writes are counted.
    if (written->written) ++out.DocumentsWritten;
  }

  // Only documents that left a covered (and so authoritative) section lose
  // their files; a pass that failed above removed nothing.
  std::map<std::string, bool> covered;
  for (const std::string& id : coveredSections) covered[id] = true;
  absentRemoval removed = removeAbsentPlacements(ctx, st, cfg.Root, snap.Last.SnapshotID, present, allocation,
                                                 covered, paths);
  out.DocumentsRemoved = removed.Removed;
  BASE_RETURN_IF_ERROR(removed.Err);
  // The stages this pass's moves and exchanges left beside the documents go
  // into the recovery store, where a late write into them is still caught:
  // a pass that succeeded leaves no temporary file in the user's folders.
  BASE_RETURN_IF_ERROR(ErrorOf(promoteRetiredProjectionGuardsForVisibleID(ctx, st, cfg.Root, "", false)));

  // Comes after the writes, the removals and the guard promotion, because it declares the snapshot
  // fully applied. The last sync time follows it, so a failed pass leaves the earlier time in
  // place.
  BASE_RETURN_IF_ERROR(st.recordSnapshotComplete(ctx, snap.Last.SnapshotID));
  BASE_RETURN_IF_ERROR(recordPassEnd(paths, unsupported, skipped));
  BASE_ASSIGN_OR_RETURN(int64_t after, st.countReportableRecoveries(ctx));
  out.RecoveriesPreserved = after - before;
  return out;
}

}  // namespace
}  // namespace detail

// The lock is taken before the configuration, the credentials and the state are read, and lives
// until the function returns. The state is thus opened, used and closed within it.
base::Result<OnceResult> Once(const base::Context& ctx, const SyncOptions& options) {
  using namespace detail;
  BASE_RETURN_IF_ERROR(CaseMappingAvailable());
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  // The lock wait does not end with the pass's context.
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(base::Background(), paths));
  passInputs in{.paths = paths};
  BASE_ASSIGN_OR_RETURN(in.cfg, readConfig(paths));
  BASE_ASSIGN_OR_RETURN(in.creds, readCredentials(paths));
  std::shared_ptr<base::HTTPClient> client = passClient(options);
  BASE_RETURN_IF_ERROR(ensurePrivateDirs(paths));
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> st, openSyncStateWithRecoveryReconcile(ctx, true, paths));
  auto out = runPass(ctx, lock, *st, *client, in);
  // A page of the state that did not read, met by the pass: the state is
  // named with its mend, as when its open finds it.
  base::Error damage = st->db.DamageMet();
  // The damage is asked for before this call, while the database is still open. Closing happens
  // whether or not the pass succeeded.
  base::Error closed = st->Close();
  // Damage replaces the pass's own error only when the pass failed. An error from closing comes
  // last and is returned only if the pass succeeded, so it never hides the more useful one.
  if (!out && damage) return std::unexpected(damagedSyncStateError(statePath(paths), damage));
  if (out && closed) return std::unexpected(closed);
  return out;
}

// Works in three stages: list the placements, pick the slugs that need attention, refresh them one
// by one. It takes no lock itself; Once, which it may call, takes its own. Checked counts all
// placements, including those without a slug that the scan then passes over.
base::Result<RecoveryScanResult> RecoverDirtyProjections(const base::Context& ctx, const SyncOptions& options) {
  using namespace detail;
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  BASE_ASSIGN_OR_RETURN(Config cfg, readConfig(paths));
  RecoveryScanResult out;
  int64_t before = 0;
  std::vector<placementMeta> placements;
  {
    // The state stays open only within this block, as a refresh that ends in Once opens the same
    // database again.
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<syncState> st, openSyncStateWithRecoveryReconcile(ctx, true, paths));
    auto listed = st->listPlacements(ctx);
    if (listed) {
      // This count only feeds a reported figure, so failing to read it does not stop the scan.
      auto count = st->countReportableRecoveries(ctx);
      before = count ? *count : 0;
    }
    // Closed before either error is returned, so a failed listing does not leave the database
    // open; the listing's error takes precedence.
    base::Error closed = st->Close();
    if (!listed) return std::unexpected(listed.error());
    BASE_RETURN_IF_ERROR(closed);
    placements = std::move(*listed);
  }
  out.Checked = static_cast<int64_t>(placements.size());

  const syncFlavor flavor = normalizeFlavor(cfg.FrontmatterFlavor, cfg.LinksFlavor);
  std::map<std::string, int64_t> candidates;  // slug -> the revision to refresh at
  for (const placementMeta& p : placements) {
    if (p.Slug.empty()) continue;
    bool waiting = false;
    // A push journal found for the placement makes it a candidate even if its file needs no
    // repair. Placements that are not eligible for pushing are not looked up, while a journal that
    // cannot be read ends the scan.
    if (existingPlacementPushEligible(p.Section, p.AccessRole, cfg, p)) {
      BASE_ASSIGN_OR_RETURN(pushJournalLookup journal, readSnapshotPushJournal(p.VisibleInstanceID, paths));
      waiting = journal.found;
    }
    bool writable = PlacementDocumentPushEligible(p.Section, p.AccessRole, p.ReadOnly, cfg);
    auto repair = placementNeedsLocalRepair(ctx, cfg.Root, flavor, writable, p);
    // An unsafe file (a link, say) is never read; the full pass reports and
    // skips its document, and the scan goes on with the others.
    if (!repair && unsafeManagedPathOf(repair.error()) != nullptr) continue;
    if (!repair) return std::unexpected(repair.error());
    if (!*repair && !waiting) continue;
    // Several placements can share a slug, and one refresh serves them all at the highest
    // revision: entries at 3 and then 7 leave a single candidate at 7.
    auto [it, fresh] = candidates.emplace(p.Slug, p.Revision);
    if (!fresh && p.Revision > it->second) it->second = p.Revision;
  }

  for (const auto& [slug, revision] : candidates) {
    BASE_ASSIGN_OR_RETURN(RefreshResult refreshed,
                          RefreshProjection(ctx, options,
                                            LiveEvent{.Type = "local_projection_changed", .Slug = slug,
                                                      .Revision = revision}));
    // When one document cannot be refreshed alone, a full pass runs in its place. The loop still
    // continues with the remaining slugs, so more than one full pass is possible. An error from
    // either call ends the scan.
    if (refreshed.SnapshotRequired) {
      BASE_RETURN_IF_ERROR(ErrorOf(Once(ctx, options)));
      ++out.SnapshotRefreshes;
    } else {
      out.ProjectionRefreshes += refreshed.Refreshed;
      out.NotModified += refreshed.NotModified;
    }
  }

  if (auto st = openSyncStateWithRecoveryReconcile(ctx, true, paths)) {
    // By now the refreshes are done, so failing to reopen or count leaves the figure at its
    // default instead of turning success into an error. The difference is held at zero because
    // recoveries may have been settled meanwhile: 4 before and 3 after gives 0, not -1.
    if (auto after = (*st)->countReportableRecoveries(ctx)) out.RecoveriesPreserved = std::max<int64_t>(0, *after - before);
    (void)(*st)->Close();
  }
  return out;
}

}  // namespace pellmorsync
