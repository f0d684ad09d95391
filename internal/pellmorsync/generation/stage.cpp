/*
 * Builds a separate copy of a live agent bundle, flushes it to disk, checks it against its journal
 * before an interrupted run goes on, and moves the paths in its database to another prefix.
 * Preparation copies documents and state as files but takes the database through SQLite. On
 * resume, validation collects the leftovers of a cut-off write, and settling must get that list
 * with the same journal, because it tests each name again by the same rule. The journal's mutation
 * intent decides in both which deviations the interrupted step can explain.
 */
#include "internal/pellmorsync/generation/stage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/generation_copy.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/seams.h"
#include "internal/pellmorsync/files/deferred_sync.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

// Looks at the last name only, at whatever depth. The database and its side files are left out
// because a file-by-file copy could catch them at different moments; prepareAgentGenerationStage
// writes the database itself, and VACUUM INTO refuses a target that already has content.
bool stageSkippedName(const std::string& rel) {
  const std::string name = fp::Base(rel);
  return name == "library.sqlite" || name == "library.sqlite-wal" || name == "library.sqlite-shm" || name == "lock";
}

}  // namespace

// Everything is resolved below the stage's own state directory except the three control and
// identity fields, which stay those of the live binding.
base::Result<pellmorbus::Paths> stageAgentBindingPaths(const std::string& stage, const pellmorbus::Paths& live) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths p, pellmorbus::ResolvePaths(fp::Join(stage, "state")));
  p.SyncControlHome = live.SyncControlHome;
  p.SyncHostHome = live.SyncHostHome;
  p.SyncPrincipalID = live.SyncPrincipalID;
  return p;
}

// Projects the file count as present files plus six for each item plus four: 100 files and 20
// items give 100 + 120 + 4 = 224, which may equal the bound but not pass it. A negative count is
// refused outright.
base::Error preflightAgentGenerationFileQuota(const std::string& stage, int64_t items) {
  if (items < 0) return errAgentGenerationQuotaExceeded;
  const int64_t bound = agentGenerationMaxFiles();
  auto u = safeAgentTreeUsage(stage, 512LL * 1024 * 1024, bound);
  // A tree that cannot be measured counts as over quota, whatever the cause; the cause survives
  // only as text.
  if (!u) return base::Errorf("%w: %v", errAgentGenerationQuotaExceeded, u.error().Message());
  int64_t projected = 0, six = 0;
  // Each step checks for overflow, since a wrapped sum could come out small and pass the bound.
  if (__builtin_mul_overflow(items, int64_t{6}, &six) || __builtin_add_overflow(u->Files, six, &projected) ||
      __builtin_add_overflow(projected, int64_t{4}, &projected) || projected > bound) {
    return base::Errorf("%w: projected sealed generation has more than %d files", errAgentGenerationQuotaExceeded,
                        bound);
  }
  return base::Error();
}

// Flushes file contents first and directories last, and refuses anything that is neither a plain
// file nor a directory. The first failure ends the walk, so only a success means that the whole
// tree was flushed.
base::Error syncAgentGenerationBundle(const std::string& bundle) {
  deferredTreeSync none("");  // this is the flush a deferral waits for
  std::vector<std::string> dirs;
  std::function<base::Error(const std::string&)> walk = [&](const std::string& dir) -> base::Error {
    // Parents are noted before their children; the loop at the end depends on this order.
    dirs.push_back(dir);
    BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(dir));  // name order
    for (const auto& e : entries) {
      const std::string path = fp::Join(dir, e.name);
      BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(path));
      if (st.IsSymlink()) return base::Errorf("agent generation refuses symlink while syncing bundle: %s", path);
      if (st.IsDir()) {
        BASE_RETURN_IF_ERROR(walk(path));
        continue;
      }
      if (!st.IsRegular()) return base::Errorf("agent generation refuses unsafe file while syncing bundle: %s", path);
      // The entry may have changed since Lstat: O_NOFOLLOW refuses a link put in its place, and
      // O_NONBLOCK keeps the open from hanging on a FIFO.
      BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
      base::Error synced = Fsync(fd.get());
      // Closed even when the flush failed, so that both errors are reported together.
      base::Error closed = fd.Close();
      if (synced || closed) return base::Join({synced, closed});
    }
    return base::Error();
  };
  auto top = base::Lstat(bundle);
  if (!top) return top.error();
  // The walk checks only the entries inside a directory, so the top needs its own test.
  if (top->IsSymlink()) return base::Errorf("agent generation refuses symlink while syncing bundle: %s", bundle);
  BASE_RETURN_IF_ERROR(walk(bundle));
  // Backwards means deepest first: b, b/docs, b/docs/sub are synced as sub, docs, b, so a
  // directory is flushed before the parent that names it.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) BASE_RETURN_IF_ERROR(SyncDir(*it));
  return base::Error();
}

// The bundle paths follow from the snapshot, etag and proof, so the same attempt always works in
// the same place. A failure leaves a partial stage behind, which the next call for that attempt
// removes first. Both tree copies draw on the one budget.
base::Result<std::string> prepareAgentGenerationStage(const base::Context& ctx, syncState& live,
                                                      std::string_view snapshotID, std::string_view etag,
                                                      std::string_view proof, agentGenerationBudget& budget,
                                                      const pellmorbus::Paths& livePaths,
                                                      const PrincipalBinding& binding) {
  const agentGenerationBundles b = agentGenerationAttemptBundlePaths(snapshotID, etag, proof, binding);
  BASE_RETURN_IF_ERROR(base::RemoveAll(b.Stage));
  BASE_RETURN_IF_ERROR(base::RemoveAll(b.Retired));
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Join(b.Stage, "docs"), 0700));
  BASE_RETURN_IF_ERROR(
      copyGenerationTree(ctx, fp::Join(b.Live, "docs"), fp::Join(b.Stage, "docs"), nullptr, true, budget));
  BASE_RETURN_IF_ERROR(
      copyGenerationTree(ctx, fp::Join(b.Live, "state"), fp::Join(b.Stage, "state"), stageSkippedName, false, budget));
  BASE_RETURN_IF_ERROR(budget.BindDestination(b.Stage));
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths stage, stageAgentBindingPaths(b.Stage, livePaths));
  // The live state may have had no such directory, and SQLite does not create one for its output
  // file.
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Join(stage.Home, "sync"), 0700));
  BASE_RETURN_IF_ERROR(budget.ValidateDestination());
  const std::string copy = fp::Join(stage.Home, "sync", "library.sqlite");
  // Writes one consistent copy of the database, including pages that are still in the write-ahead
  // log, so the stage needs no side files from the live bundle.
  BASE_RETURN_IF_ERROR(base::ErrorOf(live.db.Exec("VACUUM INTO ?", {copy})));
  // SQLite creates the file under the process umask, so the mode is narrowed to the owner here.
  BASE_RETURN_IF_ERROR(base::Chmod(copy, 0600));
  return b.Stage;
}

namespace {

// Tells whether the write under way may have touched this document. Prefixes are compared as plain
// text: docs/new- covers docs/new-1.md and also everything below docs/new-x/.
bool stageIntentNames(const agentGenerationJournal& j, const std::string& rel) {
  if (!j.MutationIntent) return false;
  const auto& m = *j.MutationIntent;
  if (std::find(m.DocumentPaths.begin(), m.DocumentPaths.end(), rel) != m.DocumentPaths.end()) return true;
  return std::any_of(m.DocumentPrefixes.begin(), m.DocumentPrefixes.end(),
                     [&](const std::string& p) { return rel.starts_with(p); });
}

}  // namespace

// Judges by name and journal alone and never looks at the disk. Without an intent nothing is a
// leftover, and a file with a control checkpoint never is one either.
bool agentGenerationUnfinishedStateWrite(const agentGenerationJournal& j, const std::string& rel) {
  if (!j.MutationIntent || !rel.starts_with("state/") || j.Integrity.Controls.contains(rel)) return false;
  const agentGenerationMutationIntent& m = *j.MutationIntent;
  const std::string dir = fp::Dir(rel), name = fp::Base(rel);
  auto named = [&](const std::string& target) {
    return std::find(m.StatePaths.begin(), m.StatePaths.end(), target) != m.StatePaths.end();
  };
  // A push journal's own form: ".push-journal-<n>.tmp" beside the journal.
  if (isPushJournalTempName(name)) {
    return std::any_of(m.StatePaths.begin(), m.StatePaths.end(),
                       [&](const std::string& p) { return fp::Dir(p) == dir && p.ends_with(".json"); });
  }
  // Every other write: ".<name>.<n>.tmp" beside <name>.
  const std::optional<std::string> targetName = atomicWriteTempTarget(name);
  if (!targetName) return false;
  const std::string target = fp::Join(dir, *targetName);
  // Join cleans the path, so a target name such as .. would climb out of the directory; only a
  // direct sibling is accepted.
  if (fp::Dir(target) != dir) return false;
  // For state/sync/ops/.a.json.7.tmp the target is state/sync/ops/a.json, and that is the name the
  // intent must list.
  if (named(target)) return true;
  // Names of new operations and recoveries cannot be listed beforehand, so the intent permits them
  // by directory.
  if (m.AllowNewOperations && dir == "state/sync/ops" && target.ends_with(".json")) return true;
  return m.AllowNewRecoveries && dir == "state/sync/recovery";
}

// Works from both sides: a file found must be explained by a checkpoint, by the intent or by the
// check for dynamic state, and a file expected must be found. Nothing on disk is changed. The
// unfinished list may be null, and it is complete only when the call succeeds, since an error can
// end the walk midway.
base::Error validateAgentGenerationStageForResume(const base::Context& ctx, const agentGenerationJournal& j,
                                                  std::vector<std::string>* unfinished) {
  const std::string& s = j.StageBundle;
  for (const std::string& dir : {s, fp::Join(s, "docs"), fp::Join(s, "state"), fp::Join(s, "state/sync")}) {
    auto st = base::Lstat(dir);
    // Lstat does not follow links, so a link to a directory fails here too.
    if (!st || !st->IsDir()) {
      return base::Errorf("stage-ready agent generation is missing required directory %s", dir);
    }
  }
  std::map<std::string, agentGenerationIntegrityFile> expected;
  for (const auto& [key, f] : j.Integrity.Baseline) {
    // Keyed by the recorded path because the walk below looks files up by path. Controls are left
    // out, as they have passes of their own.
    if (!j.Integrity.Controls.contains(key)) expected[f.Path] = f;
  }
  for (const auto& item : j.Items) {
    if (!item.Committed) continue;
    const std::string& vid = item.Row.VisibleInstanceID;
    auto it = j.Integrity.Items.find(vid);
    if (it == j.Integrity.Items.end()) continue;
    // Replaces the baseline for that path: if the baseline had hash A and the committed item wrote
    // B, only B is accepted from here on.
    expected[it->second.Target.Path] = it->second.Target;
    // Checked here as well as in the walk, because the walk skips the hash of documents the intent
    // names, and a committed one must match regardless.
    if (base::Error err = validateAgentGenerationIntegrityFile(ctx, s, it->second.Target)) {
      return base::Errorf("validate committed placement %s: %w", vid, err);
    }
    if (base::Error err = validateAgentGenerationIntegrityFile(ctx, s, it->second.Metadata)) {
      return base::Errorf("validate committed placement metadata %s: %w", vid, err);
    }
  }
  std::set<std::string> seen;
  BASE_RETURN_IF_ERROR(walkRegularFilesBeneath(
      ctx, fp::Join(s, "docs"), 512LL * 1024 * 1024, agentGenerationMaxFiles(), [&](const std::string& relDocs, int64_t) -> base::Error {
        const std::string rel = "docs/" + relDocs;
        if (j.Integrity.Controls.contains(rel)) return base::Error();
        auto e = expected.find(rel);
        if (e == expected.end()) {
          // A document without a checkpoint is accepted only if the interrupted write could have
          // created it.
          if (stageIntentNames(j, rel)) return base::Error();
          return base::Errorf("stage-ready agent generation contains uncheckpointed document %s", rel);
        }
        // A document named by the intent may hold its old or its new content, so only its presence
        // is noted.
        if (!stageIntentNames(j, rel)) BASE_RETURN_IF_ERROR(validateAgentGenerationIntegrityFile(ctx, s, e->second));
        seen.insert(rel);
        return base::Error();
      }));
  for (const auto& [rel, f] : expected) {
    if (seen.contains(rel) || stageIntentNames(j, rel)) continue;
    // A path listed as an absence target may already be gone. If it is still there, the walk has
    // compared it like any other document.
    if (std::find(j.AbsenceTargets.begin(), j.AbsenceTargets.end(), rel) != j.AbsenceTargets.end()) continue;
    return base::Error::New("stage-ready agent generation is missing a checkpointed document");
  }
  for (const auto& [key, f] : j.Integrity.Controls) {
    // Later lookups go by key while validation opens the recorded path, so a mismatch would check
    // one file in the name of another.
    if (f.Path != key) return base::Error::New("stage-ready agent generation control checkpoint path mismatch");
    // State controls wait for the state walk, which makes allowances for the intent and for the
    // growing log.
    if (!key.starts_with("state/")) {
      if (base::Error err = validateAgentGenerationIntegrityFile(ctx, s, f)) {
        return base::Errorf("validate staged control %s: %w", key, err);
      }
    }
  }
  const std::vector<std::string> noPaths;
  // Binds a reference in both cases, so nothing is copied; noPaths must therefore live as long as
  // statePaths.
  const std::vector<std::string>& statePaths = j.MutationIntent ? j.MutationIntent->StatePaths : noPaths;
  auto intentState = [&](const std::string& rel) {
    return std::find(statePaths.begin(), statePaths.end(), rel) != statePaths.end();
  };
  std::set<std::string> stateSeen;
  const std::string stateDir = fp::Join(s, "state");
  BASE_RETURN_IF_ERROR(walkRegularFilesBeneath(
      ctx, stateDir, 512LL * 1024 * 1024, agentGenerationMaxFiles(), [&](const std::string& relState, int64_t size) -> base::Error {
        const std::string rel = "state/" + relState;
        // SQLite rebuilds the shared-memory file, and an empty write-ahead log holds no pages. A
        // log with content may hold changes the database file lacks, so it goes on to the checks
        // below.
        if (rel == "state/sync/library.sqlite-shm" || (rel == "state/sync/library.sqlite-wal" && size == 0)) {
          return base::Error();
        }
        // The interrupted step may have left this file in its old or new form, so it counts as
        // present without being read.
        if (intentState(rel)) {
          stateSeen.insert(rel);
          return base::Error();
        }
        if (auto c = j.Integrity.Controls.find(rel); c != j.Integrity.Controls.end()) {
          if (j.MutationIntent && rel == kAgentGenerationStageLog) {
            // The write under way may have appended its line: the log
            // stands when it begins with exactly what was checkpointed.
            BASE_ASSIGN_OR_RETURN(fileRead read,
                                  readRegularFileBeneath(ctx, stateDir, relState, 512LL * 1024 * 1024));
            const auto& was = c->second;
            // With a checkpoint of 120 bytes, a log of 150 passes if its first 120 hash the same,
            // and one of 100 fails. The size tests come first because the cast and substr rely on
            // them.
            if (was.Size < 0 || static_cast<uint64_t>(was.Size) > read.data.size() ||
                base::SHA256Hex(std::string_view(read.data).substr(0, static_cast<size_t>(was.Size))) != was.SHA256) {
              return base::Errorf("staged file %s does not match its integrity checkpoint", rel);
            }
          } else {
            BASE_RETURN_IF_ERROR(validateAgentGenerationIntegrityFile(ctx, s, c->second));
          }
          stateSeen.insert(rel);
          return base::Error();
        }
        if (j.MutationIntent && rel == kAgentGenerationStageLog) return base::Error();  // begun by the write
        // Must come before the dynamic check, which would otherwise be handed a half-written file.
        // A leftover is not added to stateSeen, as it stands in for no required file.
        if (agentGenerationUnfinishedStateWrite(j, rel)) {
          // Its target was never replaced: the resumed step writes it again.
          if (unfinished) unfinished->push_back(rel);
          return base::Error();
        }
        // What remains has no checkpoint, so its content is held against the staged state instead,
        // with the intent if there is one.
        BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileBeneath(ctx, stateDir, relState, 512LL * 1024 * 1024));
        BASE_RETURN_IF_ERROR(validateAgentGenerationDynamicStateFile(
            s, rel, read.data, j.MutationIntent ? &*j.MutationIntent : nullptr));
        stateSeen.insert(rel);
        return base::Error();
      }));
  for (const auto& [key, f] : j.Integrity.Controls) {
    if (!key.starts_with("state/") || stateSeen.contains(key) || intentState(key)) continue;
    if (key == "state/sync/library.sqlite") {
      return base::Error::New("stage-ready agent generation is missing required state database");
    }
    return base::Errorf("stage-ready agent generation is missing checkpointed state file %s", key);
  }
  // Needed besides the loop above, which says nothing when the database has no checkpoint or is
  // named by the intent.
  if (!stateSeen.contains("state/sync/library.sqlite")) {
    return base::Error::New("stage-ready agent generation is missing required state database");
  }
  return base::Error();
}

// Can be run again after being cut short: a leftover that is already gone is skipped. The files
// before a refused one have been settled by then.
base::Error settleAgentGenerationUnfinishedWrites(const agentGenerationJournal& j,
                                                  const std::vector<std::string>& unfinished) {
  for (const std::string& rel : unfinished) {
    // The list is not taken on its word: each name must pass the rule again before its file is
    // touched.
    if (!agentGenerationUnfinishedStateWrite(j, rel)) {
      return base::Errorf("agent generation refuses to remove %s: not an unfinished write of its step", rel);
    }
    const std::string path = fp::Join(j.StageBundle, rel);
    auto st = base::Lstat(path);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return st.error();
    }
    // More than one link means that the same file is also reachable under another name.
    if (!st->IsRegular() || st->nlink != 1) {
      return base::Errorf("agent generation refuses to remove %s: not a plain file", rel);
    }
    // An operation's mirror is written after its row: a new operation of
    // the step whose rewrite was cut short gets the rewrite's whole record,
    // which the staged state check then holds against the row.
    const std::string name = fp::Base(rel);
    // Strips the leading dot and the number: in .a.json.7.tmp the search starts at the 7, finds
    // the dot at index 7, and substr(1, 6) gives a.json. A push journal's name has only its
    // leading dot there, so the length wraps to npos and the result still ends in .tmp, which can
    // never equal an id plus .json below.
    const std::string target = fp::Join(fp::Dir(rel), name.substr(1, name.rfind('.', name.size() - 5) - 1));
    // A checkpointed operation still has its earlier mirror, so its leftover is simply deleted
    // further down.
    if (fp::Dir(rel) == "state/sync/ops" && !j.Integrity.Controls.contains(target)) {
      auto read = readRegularFileNoFollow(path);
      if (!read) return read.error();
      auto op = base::ParseJSON(read->data);
      const nlohmann::json* id = op && op->is_object() ? base::JSONMember(*op, "id") : nullptr;
      // A record that was cut off does not parse, and one with another id belongs elsewhere; both
      // fall through to the unlink.
      if (id && id->is_string() && id->get<std::string>() + ".json" == fp::Base(target)) {
        // Takes the place of a first version of the mirror if one was written. The temporary name
        // is gone afterwards, so the unlink is skipped.
        BASE_RETURN_IF_ERROR(
            RenameAt2(AT_FDCWD, path, AT_FDCWD, fp::Join(j.StageBundle, target), base::RenameMode::kReplace));
        continue;
      }
    }
    if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) return err;
  }
  return base::Error();
}

// Moves stored paths from the old prefix to the new one in four tables, touching only rows that
// hold the old prefix.
base::Error remapAgentGenerationState(const base::Context&, syncState& staged, const std::string& oldPrefix,
                                      const std::string& newPrefix) {
  const std::string o = fp::Clean(oldPrefix), n = fp::Clean(newPrefix);
  // SQLite's substr counts characters from 1, not bytes, hence the rune count. With /a/live as the
  // old prefix k is 8, so /a/live/docs/x.md keeps /docs/x.md and gets the new prefix in front; a
  // path equal to the prefix keeps nothing and becomes the new prefix.
  const int64_t k = static_cast<int64_t>(base::RuneCount(o)) + 1;
  // The slash keeps a neighbour such as /a/live2/x from matching. Clean has removed any trailing
  // slash, so it is not doubled.
  const std::string like = o + "/%";
  // Both columns are cut at the same place, so a row is changed only when both lie under the old
  // prefix.
  BASE_RETURN_IF_ERROR(base::ErrorOf(staged.db.Exec(
      "UPDATE placements SET path = ? || substr(path, ?), canonical_path = ? || substr(canonical_path, ?) "
      "WHERE (path = ? OR path LIKE ?) AND (canonical_path = ? OR canonical_path LIKE ?)",
      {n, k, n, k, o, like, o, like})));
  // Here one column may lie under the prefix without the other. The CASE leaves the other as it
  // is, where a bare substr would cut off its start.
  BASE_RETURN_IF_ERROR(base::ErrorOf(staged.db.Exec(
      "UPDATE recoveries SET original_path = CASE WHEN original_path = ? OR original_path LIKE ? THEN ? || "
      "substr(original_path, ?) ELSE original_path END, artifact_path = CASE WHEN artifact_path = ? OR artifact_path "
      "LIKE ? THEN ? || substr(artifact_path, ?) ELSE artifact_path END WHERE original_path = ? OR original_path LIKE "
      "? OR artifact_path = ? OR artifact_path LIKE ?",
      {o, like, n, k, o, like, n, k, o, like, o, like})));
  // The prefix can stand anywhere inside a snapshot id, so it is found with instr and exchanged
  // with replace instead of being cut from the front.
  BASE_RETURN_IF_ERROR(base::ErrorOf(staged.db.Exec(
      "UPDATE sync_ops SET path = CASE WHEN path = ? OR path LIKE ? THEN ? || substr(path, ?) ELSE path END, "
      "snapshot_id = replace(snapshot_id, ?, ?) WHERE path = ? OR path LIKE ? OR instr(snapshot_id, ?) > 0",
      {o, like, n, k, o, n, o, like, o})));
  return base::ErrorOf(staged.db.Exec("UPDATE retries SET path = ? || substr(path, ?) WHERE path = ? OR path LIKE ?",
                                      {n, k, o, like}));
}

}  // namespace pellmorsync::detail
