/*
 * Keeps the journal rows and their JSON mirrors in step and uses them to retire managed files.
 * Each change goes to the database first and to the mirror second, so a failure between the two
 * leaves the row ahead of its mirror. An entry is opened by beginOp, may get a new snapshot id, is
 * settled by finishOp and is later pruned by age. retireManagedFile builds on beginOp: it links
 * the file to a stage name, journals a guard for the stage, and only then drops the original name.
 */
#include "internal/pellmorsync/engine/journal.h"

#include "internal/base/crypto.h"
#include "internal/base/sys.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
namespace sq = base::sqlite;

namespace {

// The mirror of op as it stands; `mirrorPath` stands in for op.Path.
base::Error writeMirror(const syncState& st, const syncOp& op, std::string_view mirrorPath) {
  std::string dir = opsDir(st.paths);
  BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  return writeOpMirror(opMirrorPath(st, op.ID), op, mirrorPath);
}

}  // namespace

std::string opMirrorPath(const syncState& st, std::string_view opID) {
  return fp::Join(opsDir(st.paths), std::string(opID) + ".json");
}

// The time in nanoseconds gives the same change begun at another moment another text to hash. For
// kind "purge_projection", id "v1" and path "/r/a.md" at 5 ns the text is
// "purge_projection:v1:/r/a.md:5", and the first 8 hex digits of its hash follow "op_".
std::string newOpID(std::string_view kind, std::string_view visibleID, std::string_view path, base::TimePoint now) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string text = std::string(kind) + ":" + std::string(visibleID) + ":" + std::string(path) + ":" + std::to_string(ns);
  return "op_" + base::SHA256Hex(text).substr(0, 8);
}

base::Result<syncOp> beginOp(const base::Context& ctx, syncState& st, std::string_view kind,
                             std::string_view visibleID, std::string_view slug, std::string_view path,
                             std::string_view snapshotID) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  base::TimePoint now = pellmorsync::Now();
  syncOp op{.ID = newOpID(kind, visibleID, path, now),
            .Kind = std::string(kind),
            .State = std::string(kOpStarted),
            .VisibleID = std::string(visibleID),
            .Slug = std::string(slug),
            .Path = std::string(path),
            .SnapshotID = std::string(snapshotID),
            .StartedAt = now,
            .UpdatedAt = now};
  std::string at = formatTime(now);
  auto n = st.db.Exec(
      "INSERT INTO sync_ops (id, kind, state, visible_id, slug, path, snapshot_id, started_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {op.ID, op.Kind, op.State, op.VisibleID, op.Slug, op.Path, op.SnapshotID, at, at});
  if (!n) return std::unexpected(n.error());
  BASE_RETURN_IF_ERROR(writeMirror(st, op, op.Path));
  return op;
}

// Works on its own copy of op, so the caller's entry keeps the old state and must be replaced by
// the result. `err` is the outcome to record; a failure to record it is what gets returned.
base::Result<syncOp> finishOp(const base::Context& ctx, syncState& st, std::string_view state,
                              const base::Error& err, syncOp op) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  op.State = std::string(state);
  op.UpdatedAt = pellmorsync::Now();
  std::string text = err ? err.Message() : std::string();
  auto n = st.db.Exec("UPDATE sync_ops SET state = ?, error = ?, updated_at = ? WHERE id = ?",
                      {op.State, text, formatTime(op.UpdatedAt), op.ID});
  if (!n) return std::unexpected(n.error());
  // The suffix goes to the mirror alone: "/r/a.md" failing with "disk full" is mirrored as
  // "/r/a.md error=disk full", while op.Path and the row keep the plain path.
  BASE_RETURN_IF_ERROR(writeMirror(st, op, err ? op.Path + " error=" + text : op.Path));
  return op;
}

base::Error updateOpSnapshotID(const base::Context& ctx, syncState& st, std::string_view snapshotID, syncOp& op) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  base::TimePoint now = pellmorsync::Now();
  auto n = st.db.Exec("UPDATE sync_ops SET snapshot_id = ?, updated_at = ? WHERE id = ?",
                      {snapshotID, formatTime(now), op.ID});
  if (!n) return n.error();
  // op changes only once the row has, so a failed update leaves it as it was. If just the mirror
  // fails, op already carries the new value, like the row.
  op.SnapshotID = std::string(snapshotID);
  op.UpdatedAt = now;
  return writeMirror(st, op, op.Path);
}

base::Result<std::vector<syncOp>> listPendingOps(const base::Context& ctx, syncState& st) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_ASSIGN_OR_RETURN(sq::Statement row, st.db.Query(kSelectOpenOpsSQL));
  std::vector<syncOp> out;
  while (true) {
    BASE_ASSIGN_OR_RETURN(bool more, row.Step());
    if (!more) break;
    // The positions follow the column order of kSelectOpenOpsSQL; a change to one needs the same
    // change in the other.
    out.push_back(syncOp{.ID = row.Text(0),
                         .Kind = row.Text(1),
                         .State = row.Text(2),
                         .VisibleID = row.Text(3),
                         .Slug = row.Text(4),
                         .Path = row.Text(5),
                         .SnapshotID = row.Text(6),
                         .StartedAt = parseStoredTime(row.Text(7)),
                         .UpdatedAt = parseStoredTime(row.Text(8))});
  }
  return out;
}

base::Result<int64_t> pruneSettledOps(const base::Context& ctx, syncState& st, base::TimePoint cutoff) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  // The time columns hold whole-second RFC 3339 UTC text, which sorts as time.
  std::string before = base::FormatRFC3339(cutoff);
  // The ids are collected in a block of their own, so the select's statement is gone before the
  // deletes begin. The comparison is strict: an entry stamped with the very second of the cutoff
  // stays.
  std::vector<std::string> ids;
  {
    BASE_ASSIGN_OR_RETURN(sq::Statement row, st.db.Query(kSelectSettledOpsSQL, {before}));
    while (true) {
      BASE_ASSIGN_OR_RETURN(bool more, row.Step());
      if (!more) break;
      ids.push_back(row.Text(0));
    }
  }
  if (ids.empty()) return 0;
  // Rows first, in one transaction: a mirror left by a failure after it is
  // harmless (nothing reads mirrors), a row without its mirror is not.
  BASE_ASSIGN_OR_RETURN(sq::Transaction tx, sq::Transaction::Begin(st.db));
  for (const std::string& id : ids) {
    auto n = tx.db().Exec("DELETE FROM sync_ops WHERE id = ?", {id});
    if (!n) return std::unexpected(n.error());
  }
  BASE_RETURN_IF_ERROR(tx.Commit());
  std::vector<base::Error> errs;
  // The rows are already gone, so one mirror that cannot be removed does not stop the others; the
  // errors are joined, and a mirror that is already missing is no error. When any removal fails,
  // the error is returned in place of the count.
  for (const std::string& id : ids) {
    base::Error err = base::Remove(opMirrorPath(st, id));
    if (err && !base::Is(err, base::ErrNotExist)) errs.push_back(err);
  }
  if (base::Error err = base::Join(errs)) return std::unexpected(err);
  return static_cast<int64_t>(ids.size());
}

base::Error validateRetiredProjectionGuardPaths(const std::string& root, const std::string& target,
                                                const std::string& stage) {
  // A path that cleaning would alter is refused, not repaired: "/r/x/../a.md" cleans to "/r/a.md"
  // and so fails.
  if (!fp::IsAbs(target) || !fp::IsAbs(stage) || fp::Clean(target) != target || fp::Clean(stage) != stage) {
    return base::Errorf("invalid retired projection guard paths target=%q stage=%q", target, stage);
  }
  if (!base::TrimSpace(root).empty()) {
    BASE_RETURN_IF_ERROR(validateManagedPath(root, target));
    BASE_RETURN_IF_ERROR(validateManagedPath(root, stage));
  }
  // For the target "/r/a.md", the stage "/r/.a.md.op_12345678.move.swap" passes: same directory,
  // prefix ".a.md.", suffix ".swap".
  std::string stageBase = fp::Base(stage);
  if (fp::Dir(stage) != fp::Dir(target) || !stageBase.starts_with("." + fp::Base(target) + ".") ||
      !stageBase.ends_with(".swap")) {
    return base::Errorf("retired projection guard stage %q is not a managed sibling of %q", stage, target);
  }
  return base::Error();
}

base::Result<std::optional<syncOp>> retireManagedFile(const base::Context& ctx, syncState& st,
                                                      const managedMutationDir& dir, const std::string& path,
                                                      const managedRead& read, std::string_view opID,
                                                      std::string_view visibleID, std::string_view slug,
                                                      const retirementRule& rule) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  if (rule.RefuseMultiLink && read.info.stat.nlink != 1) {
    return std::unexpected(base::Errorf("%s %s", rule.MultiLinkMessage, path));
  }
  std::optional<syncOp> guard;
  // Under a rule that stages writable files only, mode 0644 gives 0200 and gets a stage, while
  // 0444 gives 0 and is removed without one, so no guard is returned.
  bool stage = !rule.StageOnlyWhenWritable || (read.info.stat.mode & 0222) != 0;
  if (stage) {
    std::string stagePath = fp::Join(fp::Dir(path), atomicExchangeStagePrefix(path, opID) + rule.Tag);
    BASE_ASSIGN_OR_RETURN(bool linked, dir.linkNoReplace(path, stagePath, read.info));
    if (!linked) return std::unexpected(base::Errorf("%s: %s", rule.StageExistsMessage, stagePath));
    // The path may have come to name another file since it was read, so the stage is read back and
    // must be the same regular file; CompareHash also demands the same bytes.
    auto staged = dir.read(stagePath);
    bool same = staged && staged->info.stat.IsRegular() && sameFileIdentity(staged->info, read.info) &&
                (!rule.CompareHash || staged->data == read.data);
    if (!same) {
      // The stage is taken back only if it could be read and is still that file. The caller gets
      // the change, the read error and the cleanup error joined.
      base::Error rm = staged ? dir.removeIfSame(stagePath, staged->info) : base::Error();
      base::Error changed = base::Errorf("%s: %s", rule.ChangedMessage, path);
      return std::unexpected(base::Join({changed, staged ? base::Error() : staged.error(), rm}));
    }
    // The hash is of the bytes read before the link. The stage shares the file's inode, so a later
    // write through a descriptor still open on it shows up as a different hash.
    std::string payload = encodeRetiredProjectionGuardPayload(
        retiredProjectionGuardPayload{.StagePath = stagePath, .ExpectedHash = base::SHA256Hex(read.data)});
    // The guard is an entry of its own with its own id; opID, the operation that retires the file,
    // appears only in the stage name.
    auto op = beginOp(ctx, st, kOpRetiredProjectionGuard, visibleID, slug, path, payload);
    if (!op) {
      base::Error rm = dir.removeIfSame(stagePath, staged->info);
      return std::unexpected(base::Join({op.error(), rm}));
    }
    guard = std::move(*op);
  }
  // Comes last, so that when a stage is due the content is linked and journaled before its
  // original name goes. If this removal fails, the guard entry and the stage remain.
  BASE_RETURN_IF_ERROR(dir.removeIfSame(path, read.info));
  return guard;
}

// Depends on the id alone, so the same entry gets the same recovery id each time.
std::string retiredGuardRecoveryID(std::string_view opID) {
  return "retired-sha256-" + base::SHA256Hex(opID);
}

}  // namespace pellmorsync::detail
