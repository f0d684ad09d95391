// The operation journal: every change to a managed file in a sync root is
// one entry of `sync_ops`, begun before the first file is touched and
// finished after the placement is recorded; each insert or update also
// writes the whole entry as JSON to the principal's sync/ops directory.
// A retired projection guard is an entry whose snapshot id holds the guard
// payload: the stage file kept beside the managed file and the hash of what
// it held when it was retired.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/managed_dir.h"

namespace pellmorsync::detail {

// Kinds.
inline constexpr std::string_view kOpWriteProjection = "write_projection";
inline constexpr std::string_view kOpWriteProjectionReadOnly = "write_projection_read_only";
inline constexpr std::string_view kOpWriteRootReadme = "write_root_readme";
inline constexpr std::string_view kOpPurgeProjection = "purge_projection";
inline constexpr std::string_view kOpRemoveAbsentProjection = "remove_absent_projection";
inline constexpr std::string_view kOpRetiredProjectionGuard = "retired_projection_guard";

// States.
inline constexpr std::string_view kOpStarted = "started";
inline constexpr std::string_view kOpPending = "pending";
inline constexpr std::string_view kOpComplete = "complete";
inline constexpr std::string_view kOpFailed = "failed";
inline constexpr std::string_view kOpReplayChecked = "replay_checked";
inline constexpr std::string_view kOpDiscarded = "discarded";

// One journal entry.
struct syncOp {
  std::string ID;  // "op_" + 8 lower-case hex digits
  std::string Kind;
  std::string State;
  std::string VisibleID;
  std::string Slug;
  std::string Path;
  std::string SnapshotID;  // the pass's snapshot id, or a guard's payload
  base::TimePoint StartedAt{};
  base::TimePoint UpdatedAt{};
};

// "op_" + the first 4 bytes, in hex, of SHA-256("kind:visible:path:<unix ns>").
std::string newOpID(std::string_view kind, std::string_view visibleID, std::string_view path, base::TimePoint now);

// Inserts the entry ("started", both times now), then writes its mirror.
// Either failure is returned (a row whose mirror failed stays).
base::Result<syncOp> beginOp(const base::Context& ctx, syncState& st, std::string_view kind,
                             std::string_view visibleID, std::string_view slug, std::string_view path,
                             std::string_view snapshotID);
// Sets the state (and the error text, empty for none), then the mirror; the
// mirror's `path` carries " error=<text>" when there is an error.
base::Result<syncOp> finishOp(const base::Context& ctx, syncState& st, std::string_view state,
                              const base::Error& err, syncOp op);
// Replaces the snapshot id (a guard's payload), then the mirror.
base::Error updateOpSnapshotID(const base::Context& ctx, syncState& st, std::string_view snapshotID, syncOp& op);
// The open entries ("started" or "pending"), by start time, then id.
base::Result<std::vector<syncOp>> listPendingOps(const base::Context& ctx, syncState& st);
// Its select. A pass runs it for every document it writes, and the table
// keeps every settled entry for kSettledOpRetention, so it is served by the
// index on state (opening the database adds it) and reads the open entries
// only.
inline constexpr std::string_view kSelectOpenOpsSQL =
    "SELECT id, kind, state, visible_id, slug, path, snapshot_id, started_at, updated_at FROM sync_ops "
    "WHERE state IN ('pending', 'started') ORDER BY started_at, id";

// Deletes settled entries ("complete", "failed", "replay_checked",
// "discarded") last updated before the cutoff, with their mirrors; open
// entries stay whatever their age. Returns how many went.
base::Result<int64_t> pruneSettledOps(const base::Context& ctx, syncState& st, base::TimePoint cutoff);
// Its select of the entries to delete (served by the same index).
inline constexpr std::string_view kSelectSettledOpsSQL =
    "SELECT id FROM sync_ops WHERE updated_at < ? AND state IN ('complete', 'failed', 'replay_checked', 'discarded')";
// How long settled entries are kept.
inline constexpr std::chrono::hours kSettledOpRetention{24 * 30};

// ---- Retired projection guards ----

struct retiredProjectionGuardPayload {
  std::string StagePath;     // absolute, clean
  std::string ExpectedHash;  // lower-case hex SHA-256 of the stage content
  bool DispositionRequired = false;
};

// Compact JSON with the keys in field order ("dispositionRequired" only
// when set).
std::string encodeRetiredProjectionGuardPayload(const retiredProjectionGuardPayload& p);
base::Result<retiredProjectionGuardPayload> decodeRetiredProjectionGuardPayload(std::string_view text);

// Both paths absolute and clean, under root when root is not blank, and the
// stage a ".<base>.*.swap" sibling of the target.
base::Error validateRetiredProjectionGuardPaths(const std::string& root, const std::string& target,
                                                const std::string& stage);

// How one writer retires a managed file (moves it away or removes it while
// keeping its inode reachable under a guarded stage).
struct retirementRule {
  std::string Tag;                     // "move.swap", "purge.swap", "absent.swap", "replay.swap"
  bool RefuseMultiLink = true;         // a link count other than 1 is refused first
  bool StageOnlyWhenWritable = true;   // no stage for a file without a write bit
  bool CompareHash = false;            // the stage must also hold the bytes read
  std::string MultiLinkMessage;        // the refusal of a hard-linked file
  std::string StageExistsMessage;      // the stage name is taken
  std::string ChangedMessage;          // the file changed while binding the stage
};
inline const retirementRule& moveRetirement() {
  static const retirementRule r{.Tag = "move.swap",
                                .RefuseMultiLink = false,
                                .StageOnlyWhenWritable = false,
                                .StageExistsMessage = "move retirement stage already exists",
                                .ChangedMessage = "old projection changed while binding move retirement"};
  return r;
}
inline const retirementRule& replayRetirement() {
  static const retirementRule r{.Tag = "replay.swap",
                                .MultiLinkMessage = "managed replay refuses hardlinked projection:",
                                .StageExistsMessage = "replay retirement stage already exists",
                                .ChangedMessage = "incomplete writable projection changed while binding retirement"};
  return r;
}

// Retires the file at path, read through dir as `read`, for operation
// opID: refuses a hard-linked file (when the rule says so), hard-links it
// to its stage "." + base + "." + opID + "." + tag (when one is due), checks
// the stage is the file read, journals a guard for it, and finally removes
// the file's name only if it is still the same file with the same bytes.
// Gives the guard entry when a stage was made.
base::Result<std::optional<syncOp>> retireManagedFile(const base::Context& ctx, syncState& st,
                                                      const managedMutationDir& dir, const std::string& path,
                                                      const managedRead& read, std::string_view opID,
                                                      std::string_view visibleID, std::string_view slug,
                                                      const retirementRule& rule);

// The id under which a promoted guard appears in the recovery store.
std::string retiredGuardRecoveryID(std::string_view opID);

// The mirror file of an entry.
std::string opMirrorPath(const syncState& st, std::string_view opID);

// ---- JSON forms (records_json.cpp) ----

// The mirror's text: the entry's fields in order, times RFC 3339 with as
// many fraction digits as needed, `path` replaced by mirrorPath.
base::Error writeOpMirror(const std::string& file, const syncOp& op, std::string_view mirrorPath);

}  // namespace pellmorsync::detail
