/*
 * Keeps the local text of pushes whose result is unknown as recoveries, and lets go of it once a
 * later answer settles the push. Each lookup takes the document's pending rows from the database
 * and compares their artifact files byte for byte, so a row only counts while its artifact can be
 * read. Journal entries left behind are stored as recoveries first and cleared second.
 * writeUnknownPushReplay puts the idempotency key into a recovery's sidecar, and
 * resolveMatchingUnknownRecovery later compares that key with the journal entry's.
 */
#include "internal/pellmorsync/engine/push_recovery.h"

#include "internal/base/crypto.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/files/safe_io.h"

namespace pellmorsync::detail {

namespace {

// Whether the recovery's artifact holds exactly bytes; a missing artifact
// is no match, any other read error is returned.
base::Result<bool> artifactHolds(const pellmorbus::Paths& paths, const recoveryItem& item, std::string_view bytes) {
  auto data = readRecoveryArtifact(paths, item);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return false;
    return std::unexpected(data.error());
  }
  return *data == bytes;
}

// The pending push_unknown recoveries of one document, oldest first (the
// document's rows only, not every pending recovery).
base::Result<std::vector<recoveryItem>> pendingUnknown(const base::Context& ctx, syncState& st,
                                                       std::string_view visibleID) {
  return st.pendingRecoveriesByReason(ctx, visibleID, kReasonPushUnknown);
}

// A file that is already gone counts as removed: resolveMatchingUnknownRecovery also accepts a row
// without a sidecar, and then there is nothing to unlink.
base::Error removeIfPresent(const std::string& path) {
  base::Error err = base::Unlink(path);
  return err && !base::Is(err, base::ErrNotExist) ? err : base::Error();
}

}  // namespace

base::Result<std::optional<recoveryItem>> pendingRecoveryForLocal(const base::Context& ctx, syncState& st,
                                                                  std::string_view visibleID,
                                                                  std::string_view reason, std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(std::vector<recoveryItem> rows, st.pendingRecoveriesByReason(ctx, visibleID, reason));
  // Walking backwards makes the newest match win. A read error other than a missing artifact ends
  // the search, even if an older row would have matched.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    BASE_ASSIGN_OR_RETURN(bool same, artifactHolds(st.paths, *it, bytes));
    if (same) return std::optional<recoveryItem>(*it);
  }
  return std::nullopt;
}

base::Result<bool> preserveRecoveryOnce(const base::Context& ctx, syncState& st, std::string_view visibleID,
                                        std::string_view slug, std::string_view originalPath,
                                        std::string_view reason, std::string_view bytes,
                                        const pellmorbus::Paths& paths) {
  // The reason is part of the lookup, so bytes already pending under another reason are stored
  // again under this one.
  BASE_ASSIGN_OR_RETURN(std::optional<recoveryItem> found, pendingRecoveryForLocal(ctx, st, visibleID, reason, bytes));
  if (found) return false;
  BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, visibleID, slug, originalPath, reason, bytes, paths));
  return true;
}

base::Result<bool> pendingUnknownRecoveryMatchesLocal(const base::Context& ctx, syncState& st,
                                                      std::string_view visibleID, std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(std::vector<recoveryItem> rows, pendingUnknown(ctx, st, visibleID));
  for (const recoveryItem& r : rows) {
    BASE_ASSIGN_OR_RETURN(bool same, artifactHolds(st.paths, r, bytes));
    if (same) return true;
  }
  return false;
}

base::Result<bool> preserveAndClearSnapshotPushJournal(const base::Context& ctx, syncState& st,
                                                       std::string_view originalPath, const pellmorbus::Paths& paths,
                                                       const snapshotPushJournalEntry& entry) {
  BASE_ASSIGN_OR_RETURN(bool held, pendingUnknownRecoveryMatchesLocal(ctx, st, entry.VisibleID, entry.LocalBytes));
  if (!held) {
    BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, entry.VisibleID, entry.Slug, originalPath, kReasonPushUnknown,
                                          entry.LocalBytes, paths));
  }
  // Must stay after the preserve step. If preserving fails, the journal entry is still there for
  // another run; if clearing fails, the next run finds the bytes held, skips the second copy and
  // only clears.
  BASE_RETURN_IF_ERROR(clearSnapshotPushJournal(paths, entry));
  return !held;
}

preservedJournals preserveAllSnapshotPushJournals(const base::Context& ctx, syncState& st,
                                                  const std::vector<placementMeta>& placements,
                                                  const pellmorbus::Paths& paths) {
  preservedJournals out;
  auto entries = listSnapshotPushJournals(paths);
  if (!entries) {
    out.Err = entries.error();
    return out;
  }
  for (const snapshotPushJournalEntry& entry : *entries) {
    // Stays empty when no placement carries the entry's document ID; the bytes are preserved all
    // the same. With several placements the first one gives the path.
    std::string original;
    for (const placementMeta& p : placements) {
      if (p.VisibleInstanceID == entry.VisibleID) {
        original = p.Path;
        break;
      }
    }
    auto preserved = preserveAndClearSnapshotPushJournal(ctx, st, original, paths, entry);
    if (!preserved) {
      out.Err = preserved.error();
      return out;
    }
    // Counts new recoveries, not cleared entries: two entries of which one was already held give
    // 1.
    if (*preserved) ++out.Count;
  }
  return out;
}

base::Error resolveMatchingUnknownRecovery(const base::Context& ctx, syncState& st, std::string_view visibleID,
                                           std::string_view local, const snapshotPushJournalEntry& entry) {
  auto rows = pendingUnknown(ctx, st, visibleID);
  if (!rows) return rows.error();
  for (const recoveryItem& r : *rows) {
    auto same = artifactHolds(st.paths, r, local);
    if (!same) return same.error();
    if (!*same) continue;
    // An entry that names a recovery can settle that row alone; without a name, each row with the
    // same bytes goes on to the sidecar check.
    if (!entry.UnknownRecoveryID.empty() && r.ID != entry.UnknownRecoveryID) continue;
    std::string sidecar = recoverySidecarPath(r.ArtifactPath);
    bool match = false;
    auto read = readRegularFileNoFollow(sidecar);
    if (!read) {
      if (!base::Is(read.error(), base::ErrNotExist)) return read.error();
      match = true;  // no sidecar to tell otherwise
    } else {
      auto id = decodeRecoverySidecarIdentity(read->data);
      if (!id) return id.error();
      // A key in the sidecar decides alone. A sidecar without one is accepted only if the entry
      // names no recovery and the ID, document and path all agree with the row.
      if (id->IdempotencyKey) {
        match = *id->IdempotencyKey == entry.IdempotencyKey;
      } else {
        match = entry.UnknownRecoveryID.empty() && id->ID == r.ID && id->VisibleID == visibleID &&
                id->ArtifactPath == r.ArtifactPath;
      }
    }
    if (!match) continue;
    // The row leaves the pending state before its files go. If an unlink then fails, files stay
    // behind a resolved row, rather than a pending row losing its bytes.
    auto n = st.db.Exec("UPDATE recoveries SET status = ? WHERE id = ?", {kRecoveryResolved, r.ID});
    if (!n) return n.error();
    BASE_RETURN_IF_ERROR(removeIfPresent(r.ArtifactPath));
    BASE_RETURN_IF_ERROR(removeIfPresent(sidecar));
  }
  return base::Error();
}

base::Error writeUnknownPushReplay(const base::Context& ctx, syncState& st, std::string_view visibleID,
                                   std::string_view local, const snapshotPushRequest& request,
                                   std::string_view idempotencyKey) {
  auto rows = pendingUnknown(ctx, st, visibleID);
  if (!rows) return rows.error();
  // Newest first, and only the first match gets the sidecar. The recovery has to be preserved
  // before this call, otherwise the loop finds nothing and the error below is returned.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    auto same = artifactHolds(st.paths, *it, local);
    if (!same) return same.error();
    if (!*same) continue;
    std::string sidecar = recoverySidecarPath(it->ArtifactPath);
    return atomicWriteFile(sidecar,
                           marshalPushUnknownRecoverySidecar(*it, request, idempotencyKey, base::SHA256Hex(local)),
                           0600);
  }
  return base::Error::New("push_unknown recovery was not persisted");
}

}  // namespace pellmorsync::detail
