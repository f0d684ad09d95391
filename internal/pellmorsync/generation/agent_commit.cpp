// The commit of a stage-ready generation: the bootstrap of the stage, the
// staged writes (items, fan-out, absence, final revalidation), the
// finalization and seal, and the publication; or only the finish of a
// generation whose exchange already happened.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/absent_removal.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/journal_replay.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/engine/refresh.h"
#include "internal/pellmorsync/engine/root_files.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/files/deferred_sync.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_generation.h"
#include "internal/pellmorsync/generation/authority.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/generation/stage.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

// stagedWrite() calls the projection writer through this seam, so a test can make a staged write
// fail or report a denial without touching the rest of the commit.
base::Seam<base::Result<projectionWriteResult>(const base::Context&, syncPass&, const projectionWrite&)>
    writeStagedAgentProjection(writeProjection);

namespace {

namespace fp = base::filepath;

constexpr std::string_view kCommitRootMarker = ".pellmor-sync-root.json";

// A running keep-alive: stopped once, by hand (its error counts) or at the
// end of its scope (its error ignored).
class commitKeepAlive {
 public:
  // An empty one has nothing to stop. The commit declares finalKeepAlive this way, and finalize()
  // moves a running one into it.
  commitKeepAlive() = default;
  explicit commitKeepAlive(agentGenerationBudget& budget) : stop_(budget.keepAlive()) {}
  commitKeepAlive(const commitKeepAlive&) = delete;
  // The keep-alive already held is stopped before the new one is taken over. A moved-from
  // std::function has no defined content, so the source is emptied by hand; otherwise its
  // destructor could stop the same heartbeat again.
  commitKeepAlive& operator=(commitKeepAlive&& other) {
    if (stop_) (void)stop_();
    stop_ = std::move(other.stop_);
    other.stop_ = nullptr;
    return *this;
  }
  ~commitKeepAlive() {
    if (stop_) (void)stop_();
  }
  // stop_ is emptied before the call, so a second Stop() or the destructor finds nothing to do,
  // and the error is given once.
  base::Error Stop() {
    if (!stop_) return base::Error();
    auto stop = std::move(stop_);
    stop_ = nullptr;
    return stop();
  }

 private:
  std::function<base::Error()> stop_;
};

struct commitStageStore {
  std::unique_ptr<syncState> store;
  // Closes the stage's database on every early return. bootstrap() and finalize() move the store
  // out when they close it themselves, and then this does nothing.
  ~commitStageStore() {
    if (store) (void)store->Close();
  }
};

agentGenerationFlavor commitFlavorOf(const flavorRender& r) {
  // Only rendered text and flavour settings go into the journal. The slug resolver is not among
  // them, which is why items() supplies it again through flavorRenderWith().
  return agentGenerationFlavor{.Frontmatter = r.flavor.Frontmatter,
                               .Links = r.flavor.Links,
                               .OKFDocument = r.okfDocument,
                               .ObsidianSlugDocument = r.obsidianSlugDocument,
                               .ObsidianSlugPresent = r.obsidianSlugPresent};
}

// The state tree as the control checkpoint records it.
agentTreeUsage commitControlsUsage(const agentGenerationJournal& j) {
  return agentTreeUsage{.Bytes = j.Integrity.Controls.bytes(),
                        .Files = static_cast<int64_t>(j.Integrity.Controls.size())};
}

// The stage's documents are walked again after one staged write per this
// many files they hold (after every write of a small stage); in between,
// their usage moves by what each write changed at its own paths. A walk
// then costs a bounded number of file visits per write.
constexpr int64_t kStagedFilesPerMeasuredWrite = 64;

// The regular files among paths, each counted once.
agentTreeUsage commitPathsUsage(const std::set<std::string>& paths) {
  agentTreeUsage u;
  for (const std::string& p : paths) {
    auto st = base::Lstat(p);
    // Lstat does not follow links, so a symlink counts as nothing, and so does a path that is
    // missing. The same paths can therefore be measured before and after a write: a file of 400
    // bytes replaced by one of 500 gives +100 bytes and 0 files.
    if (st && st->IsRegular()) {
      u.Bytes += st->size;
      u.Files += 1;
    }
  }
  return u;
}

base::Error commitCheckpointWAL(syncState& st) {
  auto q = st.db.Query("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!q) return q.error();
  return base::Error();
}

// Only state_home_id is replaced; the marker's other keys are kept. The id is the SHA-256 of the
// home's path, so bootstrap() writes the stage's and finalize() the live one. With required false
// a missing marker is accepted, but one that cannot be read or is no object still fails.
base::Error commitRewriteRootMarker(const std::string& docs, const std::string& home, bool required) {
  const std::string path = fp::Join(docs, std::string(kCommitRootMarker));
  nlohmann::json marker;
  if (base::Error err = readJSON(path, marker)) {
    if (!required && base::Is(err, base::ErrNotExist)) return base::Error();
    return err;
  }
  if (!marker.is_object()) return base::Errorf("agent generation root marker %s is not a JSON object", path);
  marker["state_home_id"] = base::SHA256Hex(home);
  return writeJSON0600(path, marker);
}

// Everything the staged writes of one commit share.
class stagedCommit {
 public:
  // Keeps references to its four arguments, which must outlive it. bootstrap() has to come first,
  // since it fills store_, targets_, groups_ and usage_ for the later steps, and finalize() last,
  // since it closes the store.
  stagedCommit(const base::Context& ctx, const agentGenerationInputs& in, agentGenerationJournal& j,
               agentGenerationBudget& budget)
      : ctx_(ctx), in_(in), j_(j), budget_(budget) {}

  base::Error bootstrap(commitStageStore& stage);
  base::Error items();
  base::Error absence();
  base::Error revalidate();
  base::Error finalize(commitStageStore& stage, commitKeepAlive& finalKeepAlive, bool& discarded);

  // Counts writes that reported a change, not items: fan-out and revalidation can add the same
  // placement again.
  int64_t written = 0;
  int64_t removed = 0;
  std::string stageDocs, stageHome;
  pellmorbus::Paths stagePaths;

 private:
  base::Error groupRefresh(size_t member, const std::vector<size_t>& group);
  base::Error fanout(const std::string& slug, const std::vector<size_t>& group);
  struct fetchedDocument {
    projectionResponse projection;
    flavorRender render;
  };
  base::Result<projectionResponse> fetchChecked(const std::string& slug);
  base::Result<flavorRender> render(const std::string& slug);
  void applyRole(const std::vector<size_t>& group, const projectionResponse& doc);
  base::Error saveWithGrowth(const std::vector<size_t>& refreshed);
  base::Error stagedWrite(size_t member, const projectionResponse& projection, const flavorRender& render,
                          std::string_view message, std::string_view keepAliveMessage, bool itemLoop);
  base::Result<int64_t> replacementAdmission(size_t member, const projectionResponse& projection,
                                             const flavorRender& render);
  base::Result<std::string> writeIntent(size_t member);
  // Every change of an item names it in changed_, which a save hands to
  // the journal writer (only those items are compared with the last save).
  base::Error saveThroughBudget() {
    const std::vector<size_t> changed(changed_.begin(), changed_.end());
    BASE_RETURN_IF_ERROR(budget_.saveAgentGenerationJournal(in_.Host, in_.Binding, j_, &changed));
    // Reached only after a successful save, so the names of changed items survive a failed one and
    // go into the next.
    changed_.clear();
    return base::Error();
  }
  base::Error measure();
  base::Result<std::set<std::string>> documentPathsOf(const base::Context& ctx, size_t member);
  // at() throws for an unknown id; bootstrap() enters a target for each item before any write asks
  // for one.
  std::string mappedTarget(size_t member) const { return targets_.at(j_.Items[member].Row.VisibleInstanceID); }

  const base::Context& ctx_;
  const agentGenerationInputs& in_;
  agentGenerationJournal& j_;
  agentGenerationBudget& budget_;
  // Borrowed from the commitStageStore, and set to null whenever that store is moved out to be
  // closed.
  syncState* store_ = nullptr;
  Config stageCfg_;
  Credentials creds_;
  syncFlavor flavor_;
  std::map<std::string, std::string> targets_;  // visible id -> staged target
  slugNameResolver resolve_;
  std::map<std::string, std::vector<size_t>> groups_;
  // The size and files of the stage's docs tree alone; the state tree is read from the journal's
  // controls instead.
  agentTreeUsage usage_;
  int64_t writesSinceMeasure_ = 0;
  int64_t writesSinceStateWalk_ = 0;
  std::set<size_t> changed_;  // items changed since the last save
};

base::Error stagedCommit::bootstrap(commitStageStore& stage) {
  // The reservation for the bootstrap's own growth. It is held until the stage is opened, remapped
  // and checkpointed, and given back near the end by exactly these amounts.
  BASE_ASSIGN_OR_RETURN(agentGenerationBudget::growth grown, budget_.ReserveBootstrap(j_.StageBundle));
  commitKeepAlive keepAlive(budget_);
  BASE_ASSIGN_OR_RETURN(stagePaths, stageAgentBindingPaths(j_.StageBundle, in_.State));
  stageDocs = fp::Join(j_.StageBundle, "docs");
  stageHome = stagePaths.Home;
  stageCfg_ = in_.Cfg;
  stageCfg_.Root = stageDocs;
  BASE_ASSIGN_OR_RETURN(stage.store, openSyncStateWithRecoveryReconcile(ctx_, false, stagePaths));
  store_ = stage.store.get();
  // Like every other file of the stage, its database is flushed once,
  // before the seal.
  BASE_RETURN_IF_ERROR(store_->db.SetPragma("synchronous", "OFF"));
  BASE_RETURN_IF_ERROR(budget_.ValidateDestination());
  // Checked before the remaps below rewrite the rows, so a stage that is going to be discarded is
  // not changed first.
  if (base::Error invalid = validateAgentGenerationMutationStateRows(ctx_, *store_, j_)) {
    // A write killed between its operation's sidecar and its row leaves a
    // stage no pass can trust or repair: the generation starts again.
    std::unique_ptr<syncState> closing = std::move(stage.store);
    store_ = nullptr;
    (void)closing->Close();
    // The database is closed before the journal is discarded and the budget released. The joined
    // error names the reason and adds the discard's own failure if there was one.
    base::Error discard = discardAgentGenerationJournal(in_.Host, in_.Binding);
    budget_.Release();
    return base::Join({base::Errorf("discard invalid stage-ready agent generation: %w", invalid), discard});
  }
  // Cloned rows hold absolute paths of the live bundle. Both prefixes, documents and home, are
  // pointed at the stage so that staged writes work on the stage's files; finalize() turns the
  // same two back.
  BASE_RETURN_IF_ERROR(remapAgentGenerationState(ctx_, *store_, in_.Cfg.Root, stageDocs));
  BASE_RETURN_IF_ERROR(remapAgentGenerationState(ctx_, *store_, in_.State.Home, stageHome));
  BASE_RETURN_IF_ERROR(reconcileAgentRecoveryStoreOnOpen(ctx_, *store_, stagePaths));
  BASE_RETURN_IF_ERROR(discardCleanRetiredProjectionGuardsForVisibleID(ctx_, *store_, stageDocs, ""));
  BASE_RETURN_IF_ERROR(budget_.ValidateDestination());
  BASE_RETURN_IF_ERROR(commitRewriteRootMarker(stageDocs, stageHome, false));
  BASE_RETURN_IF_ERROR(writeRootFiles(ctx_, *store_, stageDocs, stageCfg_, stagePaths));
  BASE_RETURN_IF_ERROR(writeLocalAgentDocs(ctx_, *in_.Client, stageDocs, stagePaths, stageCfg_));
  // Taken after the remaps, root files and local documents, so that the bootstrap's own changes
  // belong to the baseline and are not mistaken for damage later.
  BASE_RETURN_IF_ERROR(checkpointAgentGenerationBaseline(ctx_, j_));
  // A staged write that a crash interrupted is now part of the baseline;
  // its member is not committed and is written again, so its intent ends
  // here. An interrupted absence step keeps its targets and intent: its
  // removal runs again.
  j_.InProgress.clear();
  if (j_.AbsenceInProgress) {
    j_.ControlsDirty = true;
  } else {
    j_.MutationIntent.reset();
  }
  // Computed once InProgress and the intent have their final values; the other steps that change
  // them by hand do it in the same order.
  j_.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j_);
  BASE_RETURN_IF_ERROR(store_->recordSnapshotStart(ctx_, j_.SnapshotID, j_.ScopeLabel, std::nullopt));
  if (base::Error err = keepAlive.Stop()) {
    return base::Errorf("keep agent generation bootstrap reservation alive: %w", err);
  }
  // Comes after the keep-alive has stopped without error, so a reservation lost during the
  // bootstrap is reported before anything is given back.
  BASE_RETURN_IF_ERROR(budget_.consumeGrowth(grown.Bytes, grown.Files, 0, 0));

  creds_ = Credentials{.Version = 1, .APIKey = in_.Profile.AgentSecret, .CreatedAt = Now()};
  flavor_ = normalizeFlavor(in_.Cfg.FrontmatterFlavor, in_.Cfg.LinksFlavor);
  std::map<std::string, std::string> slugPaths;
  for (size_t i = 0; i < j_.Items.size(); ++i) {
    const agentGenerationItem& item = j_.Items[i];
    // A target under the live root is carried to the same place under the stage: with root /r,
    // /r/a/b.md becomes a/b.md and then stageDocs/a/b.md.
    BASE_ASSIGN_OR_RETURN(std::string rel, fp::Rel(in_.Cfg.Root, item.Target));
    // Only a leading ".." component leaves the root; a file whose name merely starts with two
    // dots, such as ..notes.md, is accepted.
    if (rel == ".." || rel.starts_with("../") || rel.starts_with("/")) {
      return base::Errorf("agent generation item target %q escapes the agent root", item.Target);
    }
    const std::string staged = fp::Join(stageDocs, rel);
    targets_[item.Row.VisibleInstanceID] = staged;
    // One path is kept for each slug, so when a document has several placements the last one in
    // item order is given to the resolver. groups_ keeps them all, since each has to be written.
    if (item.Row.Kind == "document" && !item.Row.DocSlug.empty()) slugPaths[item.Row.DocSlug] = staged;
    groups_[item.Row.DocSlug].push_back(i);
  }
  resolve_ = slugBasenameResolver(slugPaths);
  return measure();
}

base::Error stagedCommit::measure() {
  // The counter restarts only after a walk that succeeded; a tree that cannot be measured within
  // the limits ends the commit instead of leaving an old figure in use.
  BASE_ASSIGN_OR_RETURN(usage_, safeAgentTreeUsage(stageDocs, kAgentGenerationMaxBytes, agentGenerationMaxFiles()));
  writesSinceMeasure_ = 0;
  return base::Error();
}

// The document files a staged write of member may replace, make or retire:
// its mapped target and the paths of its placement.
base::Result<std::set<std::string>> stagedCommit::documentPathsOf(const base::Context& ctx, size_t member) {
  std::set<std::string> paths{mappedTarget(member)};
  BASE_ASSIGN_OR_RETURN(syncState::placementLookup got,
                        store_->getPlacement(ctx, j_.Items[member].Row.VisibleInstanceID));
  // A first write has no placement yet, and the mapped target stands alone. The recorded path and
  // the canonical path may be empty or equal; empty ones are left out and the set merges equal
  // ones.
  if (got.Found) {
    for (const std::string* p : {&got.Placement.Path, &got.Placement.CanonicalPath}) {
      if (!p->empty()) paths.insert(*p);
    }
  }
  return paths;
}


base::Result<projectionResponse> stagedCommit::fetchChecked(const std::string& slug) {
  BASE_ASSIGN_OR_RETURN(projectionResponse doc, fetchAgentProjection(ctx_, *in_.Client, in_.Cfg.BaseURL,
                                                                     in_.Profile.AgentSecret, slug, in_.Stop,
                                                                     in_.Host, in_.Binding));
  // An unknown role is refused here, before applyRole() can put it into the journal's rows, where
  // it would decide how files are written.
  if (!knownAccessRole(doc.AccessRole)) {
    return std::unexpected(base::Error::New("projection response has invalid access role"));
  }
  return doc;
}

base::Result<flavorRender> stagedCommit::render(const std::string& slug) {
  return buildFlavorRender(ctx_, *in_.Client, in_.Cfg.BaseURL, in_.Profile.AgentSecret, slug, flavor_, resolve_);
}

// The role belongs to the document, so all its placements take it, including those already
// written. Marking each as changed makes the next save look at them even when its caller names
// only one item.
void stagedCommit::applyRole(const std::vector<size_t>& group, const projectionResponse& doc) {
  for (size_t m : group) {
    changed_.insert(m);
    j_.Items[m].Row.AccessRole = doc.AccessRole;
    j_.Items[m].Row.ReadOnly = doc.ReadOnly;
  }
}

// The journal grows by the record of the refreshed items at most (a
// compaction instead replaces the base, which the save itself charges).
base::Error stagedCommit::saveWithGrowth(const std::vector<size_t>& refreshed) {
  // Measured after the items were refreshed, so the sizes are those about to be written: two items
  // of 3,000 and 5,000 bytes hold 8,000 bytes during the save. If the save fails the amount stays
  // charged, which errs on the side of reserving too much.
  int64_t growth = 0;
  for (size_t m : refreshed) growth += agentGenerationJournalItemSize(j_.Items[m]);
  BASE_RETURN_IF_ERROR(budget_.reserveGrowth(growth, 0, 0, 0));
  changed_.insert(refreshed.begin(), refreshed.end());
  BASE_RETURN_IF_ERROR(saveThroughBudget());
  return budget_.consumeGrowth(growth, 0, 0, 0);
}

base::Error stagedCommit::groupRefresh(size_t member, const std::vector<size_t>& group) {
  agentGenerationItem& item = j_.Items[member];
  // The role is applied before rendering and the whole is saved before the caller writes, so the
  // journal already holds the projection the staged write will use.
  BASE_ASSIGN_OR_RETURN(projectionResponse doc, fetchChecked(item.Row.DocSlug));
  applyRole(group, doc);
  BASE_ASSIGN_OR_RETURN(flavorRender r, render(item.Row.DocSlug));
  item.Projection = std::move(doc);
  item.Flavor = commitFlavorOf(r);
  return saveWithGrowth({member});
}

base::Error stagedCommit::items() {
  // The map is ordered by slug, so a resumed commit goes through the groups in the same order and
  // passes over items whose Committed flag was saved.
  for (const auto& [slug, group] : groups_) {
    for (size_t pos = 0; pos < group.size(); ++pos) {
      const size_t m = group[pos];
      if (j_.Items[m].Committed) continue;
      // The first placement uses the projection stored in the journal. For each later one the
      // document is fetched again, since it may have changed while the earlier ones were written.
      if (pos >= 1) BASE_RETURN_IF_ERROR(groupRefresh(m, group));
      const agentGenerationItem& item = j_.Items[m];
      const flavorRender r = item.flavorRenderWith(resolve_);
      const projectionResponse projection = item.Projection;
      BASE_RETURN_IF_ERROR(stagedWrite(m, projection, r, "write staged placement",
                                       "keep staged placement reservation alive", true));
    }
    auto done = j_.FanoutCommitted.find(slug);
    // Placements of one group may have been written from different fetches, so a group of two or
    // more gets a further pass from a single fetch. A group of 3 with nothing committed takes 3
    // writes and then 3 more; a single placement needs no second one.
    if (group.size() > 1 && (done == j_.FanoutCommitted.end() || !done->second)) {
      BASE_RETURN_IF_ERROR(fanout(slug, group));
    }
  }
  return base::Error();
}

base::Error stagedCommit::fanout(const std::string& slug, const std::vector<size_t>& group) {
  // One fetch and one render serve the whole group, which gives its placements the same revision.
  BASE_ASSIGN_OR_RETURN(projectionResponse doc, fetchChecked(slug));
  applyRole(group, doc);
  BASE_ASSIGN_OR_RETURN(flavorRender r, render(slug));
  for (size_t m : group) {
    BASE_RETURN_IF_ERROR(stagedWrite(m, doc, r, "fan out staged placement", "keep fanout reservation alive", false));
  }
  // Set after the last write of the group. A commit that ends halfway leaves the slug unmarked,
  // and the resumed one repeats the fan-out for all its members.
  j_.FanoutCommitted[slug] = true;
  return saveThroughBudget();
}

base::Error stagedCommit::absence() {
  // A resumed commit that already did this step removes nothing, and its removed count stays 0.
  if (j_.AbsenceCommitted) return base::Error();
  std::map<std::string, snapshotRow> rows;
  for (const agentGenerationItem& item : j_.Items) rows[item.Row.VisibleInstanceID] = item.Row;
  std::set<std::string> authoritative;
  std::map<std::string, bool> covered;
  for (const snapshotSection& s : j_.CoveredSections) {
    // A missing row is evidence of removal only in a section that the snapshot both covers and is
    // authoritative for. Placements of other sections are not offered for removal.
    if (s.Covered && s.Authoritative) {
      authoritative.insert(s.ID);
      covered[s.ID] = true;
    }
  }
  if (!j_.AbsenceInProgress) {
    // Targets and intent are computed and saved before the first file is removed. After an
    // interruption the journal still says what was under way, and this block is skipped in favour
    // of the saved values.
    BASE_ASSIGN_OR_RETURN(std::vector<std::string> targets,
                          agentGenerationAbsenceTargets(ctx_, *store_, stageDocs, rows, targets_, authoritative));
    BASE_ASSIGN_OR_RETURN(agentGenerationMutationIntent intent,
                          agentGenerationAbsenceMutationIntent(ctx_, *store_, j_, stageDocs, targets, stagePaths));
    j_.AbsenceInProgress = true;
    j_.AbsenceTargets = std::move(targets);
    j_.ControlsDirty = true;
    j_.MutationIntent = std::move(intent);
    j_.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j_);
    BASE_RETURN_IF_ERROR(saveThroughBudget());
  }
  // From here cancellation no longer reaches the work, so the removal, its checkpoint and its save
  // are not cut off between one another.
  const base::Context durable = base::WithoutCancel(ctx_);
  commitKeepAlive keepAlive(budget_);
  BASE_RETURN_IF_ERROR(budget_.ValidateDestination());
  absentRemoval gone =
      removeAbsentPlacements(durable, *store_, stageDocs, j_.SnapshotID, rows, targets_, covered, stagePaths);
  BASE_RETURN_IF_ERROR(gone.Err);
  removed = gone.Removed;
  // True in memory only until the save below. If the checkpoint fails first, the journal on disk
  // still shows the step in progress, and the next run repeats it.
  j_.AbsenceCommitted = true;
  if (base::Error err = commitCheckpointWAL(*store_)) {
    return base::Errorf("checkpoint staged state database after absence reconciliation: %w", err);
  }
  j_.AbsenceInProgress = false;
  j_.AbsenceTargets.clear();
  j_.MutationIntent.reset();
  // The removed files have to leave the recorded baseline, or a later check would miss them. It
  // runs after the targets and intent are cleared, so the save writes a finished step.
  BASE_RETURN_IF_ERROR(checkpointAgentGenerationBaseline(durable, j_));
  BASE_RETURN_IF_ERROR(saveThroughBudget());
  if (base::Error err = keepAlive.Stop()) return base::Errorf("keep absence reconciliation reservation alive: %w", err);
  return base::Error();
}

base::Error stagedCommit::revalidate() {
  for (const auto& [slug, group] : groups_) {
    // The last look at the server: each document is fetched once more and compared with what the
    // stage's rows and files hold, so that changes made during the commit still get in.
    BASE_ASSIGN_OR_RETURN(projectionResponse doc, fetchChecked(slug));
    bool stale = false;
    for (size_t m : group) {
      const agentGenerationItem& item = j_.Items[m];
      BASE_ASSIGN_OR_RETURN(syncState::placementLookup got, store_->getPlacement(ctx_, item.Row.VisibleInstanceID));
      if (!got.Found) {
        stale = true;
        break;
      }
      const placementMeta& p = got.Placement;
      // Any single difference counts. A changed role or read-only flag matters even with the same
      // content, because it decides the file's mode.
      if (p.AccessRole != doc.AccessRole || p.ReadOnly != doc.ReadOnly || p.Revision != doc.Revision ||
          p.ContentHash != doc.ContentHash || p.ETag != doc.ETag) {
        stale = true;
        break;
      }
      const std::string& path = p.CanonicalPath.empty() ? p.Path : p.CanonicalPath;
      auto file = readManagedRegularFile(ctx_, stageDocs, path);
      // A row can be right while its file is gone or no longer a regular file, so the file itself
      // is opened too.
      if (!file) {
        stale = true;
        break;
      }
      const bool eligible = PlacementDocumentPushEligible(item.Row.Section, doc.AccessRole, doc.ReadOnly, stageCfg_);
      // Documents that may be pushed are expected at 0644, others at 0444. The mask keeps the
      // set-id and sticky bits in the comparison, so a file at 0600 or with an extra bit is
      // written again.
      if ((file->stat.Perm() & 07777) != (eligible ? 0644u : 0444u)) {
        stale = true;
        break;
      }
    }
    if (!stale) continue;
    // One stale placement is enough to rewrite the whole group from the document just fetched. The
    // others may be current, but this keeps all of them on one revision.
    applyRole(group, doc);
    BASE_ASSIGN_OR_RETURN(flavorRender r, render(slug));
    for (size_t m : group) {
      j_.Items[m].Projection = doc;
      j_.Items[m].Flavor = commitFlavorOf(r);
    }
    // Unlike the fan-out, this stores the new projection in each item, and it does so before the
    // first write.
    BASE_RETURN_IF_ERROR(saveWithGrowth(group));
    for (size_t m : group) {
      BASE_RETURN_IF_ERROR(stagedWrite(m, doc, r, "revalidate staged placement",
                                       "keep final projection revalidation reservation alive", false));
    }
  }
  return base::Error();
}

base::Result<int64_t> stagedCommit::replacementAdmission(size_t member, const projectionResponse& projection,
                                                         const flavorRender& render) {
  const std::string& vid = j_.Items[member].Row.VisibleInstanceID;
  // The sum of the texts that may be written for one placement: the Markdown and the two
  // additional documents of its flavour.
  const int64_t s = static_cast<int64_t>(projection.Markdown.size() + render.okfDocument.size() +
                                         render.obsidianSlugDocument.size());
  BASE_ASSIGN_OR_RETURN(syncState::placementLookup got, store_->getPlacement(ctx_, vid));
  const std::string path = got.Found && !got.Placement.Path.empty() ? got.Placement.Path : mappedTarget(member);
  int64_t existing = 0;
  if (!path.empty()) {
    // The recorded path comes from the database, so it has to prove that it lies under the stage's
    // documents before the file system is asked about it.
    BASE_RETURN_IF_ERROR(validateManagedPath(stageDocs, path));
    auto st = base::Lstat(path);
    if (!st) {
      // A missing file is a new placement and replaces 0 bytes; other errors end the admission.
      if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
    } else if (!st->IsRegular()) {
      return std::unexpected(base::Error::New("agent generation replacement target is not a regular file"));
    } else {
      existing = st->size;
    }
  }
  int64_t total = 0;
  const int64_t sized = s + kAgentStagedReplacementSlack;
  // The file being replaced is taken out before the new size is added: with 100 MiB in the stage,
  // 4 MiB replaced and 1 MiB written, the total is 97 MiB plus the slack. The order of the tests
  // matters, because existing must be known not to exceed usage_.Bytes before it is subtracted,
  // and the addition is checked for overflow before the total is compared.
  if (usage_.Bytes < 0 || existing < 0 || sized < 0 || existing > usage_.Bytes ||
      __builtin_add_overflow(usage_.Bytes - existing, sized, &total) || total > kAgentGenerationMaxBytes) {
    return std::unexpected(base::Error::New("agent generation refreshed projection exceeds byte quota"));
  }
  if (sized > kAgentGenerationMaxBytes) {
    return std::unexpected(base::Error::New("invalid agent generation projection size"));
  }
  int64_t need = 0;
  if (__builtin_add_overflow(s, kAgentStagedRecoveryAllowance + kAgentStagedReplacementSlack, &need)) {
    return std::unexpected(base::Error::New("agent generation projection reservation overflow"));
  }
  BASE_ASSIGN_OR_RETURN(int64_t free, GenerationAvailableDiskBytes(fp::Join(in_.Host.Home, "sync")));
  // A negative value has to be caught before the cast, since as an unsigned number it would look
  // like vast free space.
  if (free < 0 || static_cast<uint64_t>(free) < static_cast<uint64_t>(need) + kAgentStagedFreeSpaceMargin) {
    return std::unexpected(base::Error::New("insufficient free-space reserve for refreshed agent projection"));
  }
  // The recovery allowance is already contained in need and is named again as its recovery share.
  // The caller must give back exactly these four amounts after the write.
  BASE_RETURN_IF_ERROR(budget_.reserveGrowth(need, kAgentStagedFilesPerWrite, kAgentStagedRecoveryAllowance,
                                             kAgentStagedFilesPerWrite));
  return need;
}

base::Result<std::string> stagedCommit::writeIntent(size_t member) {
  // The last point at which a cancelled context stops this write; what follows the saved intent
  // runs without cancellation.
  BASE_RETURN_IF_ERROR(ctx_.Err());
  const std::string& vid = j_.Items[member].Row.VisibleInstanceID;
  // The sidecar serves only when the database has no row for the placement. With a row, the row
  // wins.
  placementMeta record = readPlacementMetadata(vid, stagePaths);
  BASE_ASSIGN_OR_RETURN(syncState::placementLookup got, store_->getPlacement(ctx_, vid));
  if (got.Found) record = got.Placement;
  BASE_ASSIGN_OR_RETURN(std::string resolved, resolveProjectionTarget(mappedTarget(member), vid, record));
  std::vector<std::string> paths{resolved};
  // A placement may move from its recorded path to the resolved one, so the intent names both
  // ends; an interrupted write can have touched either.
  if (!record.Path.empty()) paths.push_back(record.Path);
  BASE_ASSIGN_OR_RETURN(agentGenerationMutationIntent intent,
                        agentGenerationMutationIntentForVisibleIDs(j_.StageBundle, {vid}, paths, "item", stagePaths));
  j_.InProgress = vid;
  j_.ControlsDirty = true;
  j_.MutationIntent = std::move(intent);
  j_.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j_);
  // The intent reaches the disk before the stage is changed. A commit that stops during the write
  // therefore leaves a record of which placement was open.
  BASE_RETURN_IF_ERROR(saveThroughBudget());
  return resolved;
}

// The order is fixed: admit the growth, save the intent, write, give the growth back, measure,
// checkpoint, clear the intent and save. An end at any point before the last save leaves the
// member recorded as in progress, so its write is repeated.
base::Error stagedCommit::stagedWrite(size_t member, const projectionResponse& projection, const flavorRender& render,
                                      std::string_view message, std::string_view keepAliveMessage, bool itemLoop) {
  const std::string vid = j_.Items[member].Row.VisibleInstanceID;
  auto fail = [&](const base::Error& err) { return base::Errorf("%s %s: %w", message, vid, err); };
  auto need = replacementAdmission(member, projection, render);
  if (!need) return fail(need.error());
  auto resolved = writeIntent(member);
  if (!resolved) return resolved.error();  // the context's end or the save
  commitKeepAlive keepAlive(budget_);
  const base::Context durable = base::WithoutCancel(ctx_);
  auto touched = documentPathsOf(durable, member);
  if (!touched) return fail(touched.error());
  // The resolved target may be neither the mapped nor the recorded path, so it is added before the
  // first measure.
  touched->insert(*resolved);
  const agentTreeUsage pathsBefore = commitPathsUsage(*touched);
  syncPass pass{.lock = in_.Lock, .paths = stagePaths, .state = store_, .cfg = stageCfg_, .creds = creds_,
                .client = in_.Client};
  auto wrote = writeStagedAgentProjection(durable, pass,
                                          projectionWrite{.allocatedPath = mappedTarget(member),
                                                          .targetPath = *resolved,
                                                          .row = j_.Items[member].Row,
                                                          .projection = projection,
                                                          .snapshotID = j_.SnapshotID,
                                                          .flavor = render});
  projectionWriteResult result = wrote ? *wrote : projectionWriteResult{};
  base::Error writeErr = wrote ? base::Error() : wrote.error();
  // The writer can return normally and still report a denied status, so status, body and error are
  // judged together; a failed call enters with an empty result.
  if (base::Error err = agentGenerationWriteResultError(durable, in_.Stop, in_.Refresh, projection.Slug,
                                                        result.deniedStatus, result.deniedBody, writeErr, in_.Host,
                                                        in_.Binding)) {
    return fail(err);
  }
  if (base::Error err = discardCleanRetiredProjectionGuardsForVisibleID(durable, *store_, stageDocs, vid)) {
    return fail(err);
  }
  if (base::Error err = budget_.consumeGrowth(*need, kAgentStagedFilesPerWrite, kAgentStagedRecoveryAllowance,
                                              kAgentStagedFilesPerWrite)) {
    return fail(err);
  }
  const agentTreeUsage docsBefore = usage_;
  const agentTreeUsage stateBefore = commitControlsUsage(j_);
  // A stage of 640 files is walked after every 10th write and one of 10,000 after every 156th.
  // Below 128 files the quotient is 0 or 1, so each write is followed by a walk.
  if (++writesSinceMeasure_ >= std::max<int64_t>(1, usage_.Files / kStagedFilesPerMeasuredWrite)) {
    if (base::Error err = measure()) return fail(err);
  } else {
    auto after = documentPathsOf(durable, member);
    if (!after) return fail(after.error());
    // The earlier paths stay in the set, so a file that the write moved away is counted as gone.
    // If a.md with 400 bytes becomes b.md with 500, the usage grows by 100 bytes and 0 files.
    after->insert(touched->begin(), touched->end());
    const agentTreeUsage pathsAfter = commitPathsUsage(*after);
    usage_.Bytes = std::max<int64_t>(0, usage_.Bytes + pathsAfter.Bytes - pathsBefore.Bytes);
    usage_.Files = std::max<int64_t>(0, usage_.Files + pathsAfter.Files - pathsBefore.Files);
  }
  // Only the item loop marks progress; fan-out and revalidation write items that are already
  // committed. The flag reaches the disk in the same save that clears the intent, so the two
  // cannot disagree there.
  if (itemLoop) {
    j_.Items[member].Committed = true;
    changed_.insert(member);
  }
  // The whole state tree is walked once per this many writes as for the
  // documents above; in between, the checkpoint looks at what the write's
  // intent names.
  const bool wholeState = !agentGenerationCrossCheckScopedControls.load() && ++writesSinceStateWalk_ >=
                          std::max<int64_t>(1, static_cast<int64_t>(j_.Integrity.Controls.size()) /
                                                   kStagedFilesPerMeasuredWrite);
  if (wholeState) writesSinceStateWalk_ = 0;
  if (base::Error err =
          checkpointAgentGenerationItem(durable, *store_, j_, stagePaths, j_.Items[member], wholeState)) {
    return fail(err);
  }
  const agentTreeUsage stateAfter = commitControlsUsage(j_);
  // Reports the change of both trees together, documents and state, against the values taken
  // before they were updated. The figures may be negative when a write made the stage smaller.
  noteAgentGenerationHostTreeGrowth(usage_.Bytes - docsBefore.Bytes + stateAfter.Bytes - stateBefore.Bytes,
                                    usage_.Files - docsBefore.Files + stateAfter.Files - stateBefore.Files);
  // Cleared only now that the checkpoint has recorded what the write did. Cleared any earlier, a
  // failure in between would leave a change with no intent to explain it.
  j_.InProgress.clear();
  j_.MutationIntent.reset();
  j_.Integrity.CursorDigest = agentGenerationIntegrityCursorDigest(j_);
  if (base::Error err = saveThroughBudget()) return fail(err);
  if (base::Error err = keepAlive.Stop()) return base::Errorf("%s: %w", keepAliveMessage, err);
  if (result.written) ++written;
  return base::Error();
}

base::Error stagedCommit::finalize(commitStageStore& stage, commitKeepAlive& finalKeepAlive, bool& discarded) {
  std::optional<deferredTreeSync> stageFlush(std::in_place, j_.StageBundle);  // until the stage is flushed whole
  // This charge is not given back here. It covers the publication as well and ends with the
  // budget's Release.
  BASE_RETURN_IF_ERROR(budget_.ReserveFinalization(j_.StageBundle, true));
  // Moved into the caller's object, so the heartbeat goes on after this function returns and until
  // publication is finished.
  finalKeepAlive = commitKeepAlive(budget_);
  BASE_RETURN_IF_ERROR(budget_.ValidateDestination());
  const base::Context durable = base::WithoutCancel(ctx_);
  const std::string& liveDocs = in_.Cfg.Root;
  const std::string& liveHome = in_.State.Home;
  BASE_RETURN_IF_ERROR(store_->recordSnapshotComplete(durable, j_.SnapshotID));
  // The reverse of the bootstrap's remaps. From here on the rows name live paths while the files
  // are still in the stage, so no staged write may follow.
  BASE_RETURN_IF_ERROR(remapAgentGenerationState(durable, *store_, stageDocs, liveDocs));
  BASE_RETURN_IF_ERROR(remapAgentGenerationState(durable, *store_, stageHome, liveHome));
  // Sidecars hold the same paths outside the database and have to be turned round too, or they
  // would point at a stage that no longer exists under that name.
  const agentGenerationPrefixMove sidecarMoves[] = {{.oldPrefix = stageDocs, .newPrefix = liveDocs},
                                                    {.oldPrefix = stageHome, .newPrefix = liveHome}};
  BASE_RETURN_IF_ERROR(remapAgentGenerationSidecars(sidecarMoves, stagePaths));
  BASE_RETURN_IF_ERROR(commitRewriteRootMarker(stageDocs, liveHome, true));
  const std::string syncDirectory = fp::Join(stageHome, "sync");
  // Written from in_.Cfg and not from stageCfg_, whose Root is the stage.
  BASE_RETURN_IF_ERROR(atomicWriteFile(fp::Join(syncDirectory, "config.json"), encodeConfig(in_.Cfg), 0600));
  BASE_RETURN_IF_ERROR(atomicWriteFile(fp::Join(syncDirectory, "agent-manifest-etag"), j_.ETag + "\n", 0600));
  BASE_RETURN_IF_ERROR(atomicWriteFile(fp::Join(syncDirectory, "last-sync-at"),
                                       base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(Now())) +
                                           "\n",
                                       0600));
  BASE_RETURN_IF_ERROR(commitCheckpointWAL(*store_));
  std::unique_ptr<syncState> closing = std::move(stage.store);
  store_ = nullptr;
  // This close is checked, unlike the one in commitStageStore, because the bundle is flushed and
  // sealed right after it.
  BASE_RETURN_IF_ERROR(closing->Close());
  // The whole stage is flushed while the deferral is still in force; ending it first would let go
  // of files that have not reached the disk.
  BASE_RETURN_IF_ERROR(syncAgentGenerationBundle(j_.StageBundle));
  stageFlush.reset();
  // Everything that belongs to the bundle has to be in place by now, because the seal describes
  // the tree as it finds it.
  if (base::Error sealed = sealAgentGenerationBundle(j_.StageBundle, fp::Join(syncDirectory, ".publication-proof"),
                                                     j_.PublicationProof)) {
    // Only a bundle over the quota is discarded, since another attempt would measure the same
    // tree. Any other failure keeps the journal for a later run.
    if (!base::Is(sealed, errAgentGenerationQuotaExceeded)) return sealed;
    base::Error discard = discardAgentGenerationJournal(in_.Host, in_.Binding);
    budget_.Release();
    discarded = true;
    return base::Join({sealed, discard});
  }
  // Taken after the seal so that the baseline saved with the journal describes the sealed tree.
  BASE_RETURN_IF_ERROR(checkpointAgentGenerationBaseline(durable, j_));
  return saveThroughBudget();
}

base::Result<OnceResult> commitFinishPublished(const base::Context& ctx, const agentGenerationInputs& in,
                                               agentGenerationJournal& j, agentGenerationBudget& budget) {
  // An empty phase means that the bundles were exchanged but the journal did not get to record it.
  // The former live bundle then lies at the stage's path, so that path becomes the retired one.
  if (j.PublishPhase.empty()) {
    j.RetiredBundle = j.StageBundle;
    j.PublishPhase = std::string(kAgentGenerationPublished);
  }
  BASE_RETURN_IF_ERROR(budget.ReserveFinalization(j.StageBundle, false));
  commitKeepAlive keepAlive(budget);
  // The result carries no document counts, because this run wrote and removed none.
  auto finished = finishAgentGenerationPublication(
      ctx, j, OnceResult{.Root = in.Cfg.Root, .SnapshotID = j.SnapshotID, .ScopeLabel = j.ScopeLabel}, in.Host,
      in.Binding, in.Stop, in.Refresh);
  if (base::Error kept = keepAlive.Stop()) {
    base::Error err = base::Join({finished ? base::Error() : finished.error(),
                                  base::Errorf("keep resumed agent generation finalization reservation alive: %w", kept)});
    // The publication itself is done, so its reservation is given back even though the caller gets
    // the keep-alive's error. An unfinished one keeps the reservation for the next attempt.
    if (finished) budget.Release();
    return std::unexpected(err);
  }
  if (finished) budget.Release();
  return finished;
}

}  // namespace

base::Result<OnceResult> commitAgentGeneration(const base::Context& ctx, const agentGenerationInputs& in,
                                               syncState* liveStore, agentGenerationJournal& j) {
  BASE_RETURN_IF_ERROR(validateAgentGenerationJournal(in.Binding, j));
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<agentGenerationBudget> budget,
                        loadAgentGenerationCommitBudget(in.Host, in.Binding));  // its lease ends with it
  // Asked of the bundles and not only of the recorded phase, so a commit that stopped right after
  // the exchange is finished instead of being staged again.
  BASE_ASSIGN_OR_RETURN(bool published, agentGenerationBundlePublished(j, in.Binding));
  // A published generation no longer has its stage to bind to, so the budget is bound to the
  // directory that holds the live root.
  BASE_RETURN_IF_ERROR(budget->BindDestination(published ? fp::Dir(in.Binding.Root) : j.StageBundle));
  if (published) return commitFinishPublished(ctx, in, j, *budget);
  // The stage is cloned: from here on the host's agent trees change only
  // by what this commit writes and reports.
  agentGenerationHostTreeScope trees;

  // Declared in reverse order of release: the finalization keep-alive ends
  // first, then the stage store, then (inside bootstrap) its keep-alive,
  // and the budget's lease last.
  stagedCommit commit(ctx, in, j, *budget);
  commitStageStore stage;
  commitKeepAlive finalKeepAlive;
  {
    // The stage's writes are not flushed one by one: the finalization
    // flushes the whole stage before it seals it, and a stage that a power
    // loss left short of what the journal records fails its checkpoints on
    // resume and is discarded, leaving the live generation as it was. The
    // journal itself is flushed at every step.
    deferredTreeSync stageFlush(j.StageBundle);
    // Each step relies on the one before it: items need the bootstrap's targets, absence has to
    // see the final placements, and revalidation compares what is left. Any error returns here
    // with the live generation untouched.
    BASE_RETURN_IF_ERROR(commit.bootstrap(stage));
    BASE_RETURN_IF_ERROR(commit.items());
    BASE_RETURN_IF_ERROR(commit.absence());
    BASE_RETURN_IF_ERROR(commit.revalidate());
  }
  bool discarded = false;
  BASE_RETURN_IF_ERROR(commit.finalize(stage, finalKeepAlive, discarded));

  // Runs after the seal and before the exchange, so the runtime is stopped only for a bundle that
  // is ready to take its place.
  BASE_RETURN_IF_ERROR(stopAgentRuntimeBeforePublication(ctx, in.Stop, static_cast<bool>(in.Refresh), true, in.Host,
                                                         in.Binding));
  // The live database is about to be moved aside with its bundle, so its handle is closed first.
  if (liveStore) (void)liveStore->Close();
  // The first step that changes the live generation. If a later one fails, the next commit finds
  // the bundle published and goes through commitFinishPublished().
  BASE_RETURN_IF_ERROR(publishAgentGenerationBundle(j, in.Host, in.Binding));
  auto finished = finishAgentGenerationPublication(
      ctx, j,
      OnceResult{.Root = in.Cfg.Root, .SnapshotID = j.SnapshotID, .ScopeLabel = j.ScopeLabel,
                 .DocumentsWritten = commit.written, .DocumentsRemoved = commit.removed},
      in.Host, in.Binding, in.Stop, in.Refresh);
  // Stopped by hand after publication so that its error is reported; left to the destructor, it
  // would be dropped.
  if (base::Error kept = finalKeepAlive.Stop()) {
    base::Error err = base::Join({finished ? base::Error() : finished.error(),
                                  base::Errorf("keep agent generation finalization reservation alive: %w", kept)});
    if (finished) budget->Release();
    return std::unexpected(err);
  }
  if (finished) budget->Release();
  return finished;
}

}  // namespace pellmorsync::detail
