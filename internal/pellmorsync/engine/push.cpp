/*
 * Sends an edited projection file to the service and brings the file, the journal entry and the
 * recoveries in line with the answer. A pushRun first looks for a journal entry: one of the same
 * identity is replayed as stored, and without one the file is read, checked and journalled as a
 * new request. Both ways meet in replayOrSend, which picks an apply method by the kind of outcome.
 * All steps share out_, which collects flags as they happen and also travels inside the errors
 * built by fail. An apply method clears the entry only after the service has settled the edit or a
 * recovery holds it, so a failure in between leaves something to replay.
 */
#include "internal/pellmorsync/engine/push.h"

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/local_edit.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/push_request.h"
#include "internal/pellmorsync/engine/runtime_log.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace {

using json = nlohmann::json;

// Applies to the client that pushClient makes itself; a client already set in the pass keeps its
// own settings.
constexpr auto kPushClientTimeout = std::chrono::seconds(60);

// Any other status, 500 for instance, stays an error in refetchReadableProjection, so an outage is
// not taken for a refusal to show the document.
bool deniedStatus(int status) { return status == 401 || status == 403 || status == 404 || status == 423; }

// Changes ASCII letters only and does not depend on the locale: " edits_noop " becomes
// "EDITS_NOOP", and bytes outside a to z stay as they are.
std::string upperTrimmed(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The client of the pass, or one of our own for as long as the push runs.
class pushClient {
 public:
  // Instances may nest. An inner one finds the client already set, saves that pointer and puts the
  // same one back, so the refetch helpers share the client of the push around them.
  explicit pushClient(syncPass& pass) : pass_(pass), saved_(pass.client), own_(kPushClientTimeout) {
    if (!pass_.client) pass_.client = &own_;
  }
  // Puts back a null as well, on error returns too, so the pass does not keep a pointer to own_
  // after own_ is gone.
  ~pushClient() { pass_.client = saved_; }
  // A copy would restore the pointer a second time while its own_ was not the client the pass
  // uses.
  pushClient(const pushClient&) = delete;
  pushClient& operator=(const pushClient&) = delete;

 private:
  syncPass& pass_;
  base::HTTPClient* saved_;
  base::HTTPClient own_;
};

// One call of the push: the inputs, what has been done so far and the
// result being built.
class pushRun {
 public:
  // The arguments are held by reference, and vid_ points into placement, so all of them must
  // outlive the run.
  pushRun(const base::Context& ctx, const std::string& target, syncPass& pass, const projectionWrite& write,
          const placementMeta& placement)
      : ctx_(ctx), target_(target), pass_(pass), write_(write), placement_(placement),
        vid_(placement.VisibleInstanceID), agent_(pass.cfg.PrincipalKind == "agent") {}

  base::Result<projectionWriteResult> run();

 private:
  base::Result<projectionWriteResult> replayOrSend(snapshotPushJournalEntry entry, bool createdNow,
                                                   const baseBody& base, bool baseUsable);
  base::Result<projectionWriteResult> applySuccess(const snapshotPushSuccess& ok, const snapshotPushJournalEntry& entry,
                                                   bool createdNow, const std::string& expected);
  base::Result<projectionWriteResult> applyUnknown(const snapshotPushJournalEntry& entry);
  base::Result<projectionWriteResult> applyAnswer(const snapshotPushHTTPError& answer,
                                                  const snapshotPushJournalEntry& entry, const std::string& expected);

  // Rewrites the file from projection, expecting expected there.
  base::Error rewrite(const projectionResponse& projection, const flavorRender& render, std::string_view expected);
  base::Error rewriteFromService(std::string_view expected);
  base::Error preserve(std::string_view reason, std::string_view bytes);
  // Takes data by value to add the two identifying fields. The identity mismatch event does not go
  // through here, because it reports the slug and ID stored in the entry.
  void log(std::string_view level, std::string_view event, json data) {
    data["slug"] = placement_.Slug;
    data["visibleId"] = vid_;
    writeSyncRuntimeLog(level, event, data, pass_.paths);
  }
  // The error with the result so far attached.
  std::unexpected<base::Error> fail(const base::Error& err) const {
    // Wrapping both lets a caller match the original error and still find the result through
    // pushResultOf. Flags that the caller should see must be set before this is called.
    return std::unexpected(base::Error::Wrapping(err.Message(), {err, base::Error::WithPayload("push result", out_)}));
  }

  const base::Context& ctx_;
  const std::string& target_;
  syncPass& pass_;
  const projectionWrite& write_;
  const placementMeta& placement_;
  const std::string& vid_;
  // Decides what becomes of the file after a refused edit. For an agent it is rewritten from the
  // projection once a recovery holds the edit; for others a rejected edit stays in the file and
  // the result says dirtyDeferred.
  const bool agent_;
  // Starts empty and is filled along the way, so one pushRun serves one push.
  projectionWriteResult out_;
};

base::Error pushRun::rewrite(const projectionResponse& projection, const flavorRender& render,
                             std::string_view expected) {
  BASE_ASSIGN_OR_RETURN(materializeResult m,
                        materializeProjection(ctx_, target_, std::string(expected), true, pass_, write_, placement_,
                                              projection, render));
  // Merged with |= because a preserve before the rewrite may have set it. The deferral below is
  // overwritten instead, so a caller that wants its own must set it after the rewrite.
  out_.recoveryPreserved |= m.recoveryPreserved;
  out_.dirtyDeferred = m.dirtyDeferred;
  // Set whenever materializeProjection returns without an error, even if it reported a deferral.
  // The denied branch reads it to tell whether the file was restored.
  out_.written = true;
  return base::Error();
}

// The fetch comes before any write, so when it fails the file is untouched and the caller returns
// with the journal entry still in place.
base::Error pushRun::rewriteFromService(std::string_view expected) {
  BASE_ASSIGN_OR_RETURN(restoredProjection restored,
                        refetchProjectionForRestore(ctx_, pass_, write_, placement_.Slug));
  return rewrite(restored.projection, restored.render, expected);
}

// When this fails the apply methods return before they clear the journal, so the edit's bytes
// remain in the entry.
base::Error pushRun::preserve(std::string_view reason, std::string_view bytes) {
  BASE_ASSIGN_OR_RETURN(bool kept, preserveRecoveryOnce(ctx_, *pass_.state, vid_, placement_.Slug, target_, reason,
                                                        bytes, pass_.paths));
  out_.recoveryPreserved |= kept;
  return base::Error();
}

// Chooses between replaying, pushing anew and not pushing. A pending entry goes before the current
// content of the file, so an edit made since then waits until the older request is settled.
base::Result<projectionWriteResult> pushRun::run() {
  // The entry and the file are read, compared and rewritten in separate steps, so the lock has to
  // cover the whole call. It is checked here and not taken.
  if (pass_.lock == nullptr || !pass_.lock->held()) {
    return std::unexpected(base::Error::New("pushLocalEdit requires the caller-held sync lock"));
  }
  const snapshotRow& row = write_.row;
  const Config& cfg = pass_.cfg;
  const bool eligible = PlacementDocumentPushEligible(row.Section, row.AccessRole, row.ReadOnly, cfg) &&
                        existingPlacementPushEligible(row.Section, row.AccessRole, cfg, placement_);
  if (!eligible) {
    return std::unexpected(base::Error::New("pushLocalEdit requires a canonical, write-eligible existing placement"));
  }
  syncState& st = *pass_.state;

  // An entry that cannot be read ends the push with an error. Taking it for "no entry" would let a
  // new edit replace one that is still pending.
  BASE_ASSIGN_OR_RETURN(pushJournalLookup journal, readSnapshotPushJournal(vid_, pass_.paths));
  if (journal.found) {
    const snapshotPushJournalEntry& entry = journal.entry;
    BASE_ASSIGN_OR_RETURN(bool same, snapshotPushJournalIdentityMatches(entry, cfg));
    if (!same) {
      // Another sign-in's edit is never sent: it becomes a recovery.
      BASE_ASSIGN_OR_RETURN(bool kept, preserveAndClearSnapshotPushJournal(ctx_, st, target_, pass_.paths, entry));
      out_.recoveryPreserved = kept;
      writeSyncRuntimeLog("warn", "sync_push.journal_identity_mismatch",
                          json{{"slug", entry.Slug},
                               {"visibleId", entry.VisibleID},
                               {"journalOrigin", entry.Origin},
                               {"journalHumanId", entry.HumanID},
                               {"journalKeyId", entry.KeyID},
                               {"journalConfigGeneration", entry.ConfigGeneration},
                               {"currentOrigin", cfg.BaseURL},
                               {"currentHumanId", cfg.HumanID},
                               {"currentKeyId", cfg.KeyID},
                               {"currentConfigGeneration", cfg.ConfigGeneration}},
                          pass_.paths);
      // The file should still hold the edit the entry was made from, so those bytes are what the
      // rewrite expects. The projection at hand is used without a refetch.
      if (base::Error err = rewrite(write_.projection, write_.flavor, entry.LocalBytes)) return fail(err);
      return out_;
    }
    // An entry that was never deferred carries the zero time, which has long passed, so it is
    // replayed at once. Until the stored time is reached neither the service nor the file is
    // touched.
    if (entry.NextAttemptAt > pellmorsync::Now()) {
      out_.dirtyDeferred = true;
      return out_;
    }
    BASE_ASSIGN_OR_RETURN(baseBody base, readBaseBody(vid_, pass_.paths));
    return replayOrSend(entry, false, base, base.present);
  }

  // A new edit.
  auto read = readManagedRegularFile(ctx_, cfg.Root, target_);
  if (!read) {
    // A missing file is not an edit: the deletion is not pushed, and the empty result reports that
    // nothing was written.
    if (base::Is(read.error(), base::ErrNotExist)) return out_;
    return std::unexpected(read.error());
  }
  const std::string& local = read->data;
  if (!placementLocallyDirty(local, placement_)) return out_;

  // An edit refused before is not sent again until it changes.
  for (std::string_view reason : {kPushRejected, kPushDenied}) {
    BASE_ASSIGN_OR_RETURN(std::optional<recoveryItem> held, pendingRecoveryForLocal(ctx_, st, vid_, reason, local));
    if (!held) continue;
    // This also finishes a pass that stopped after keeping the recovery and clearing the journal
    // but before the file was rewritten.
    if (agent_) {
      out_.recoveryPreserved = true;
      if (base::Error err = rewrite(write_.projection, write_.flavor, local)) return fail(err);
    } else {
      out_.dirtyDeferred = true;
    }
    return out_;
  }

  // Taken from the placement and not from the configuration, because the file has to be read in
  // the flavor it was written in. The configured flavor matters for the next rewrite, in
  // flavorRenderAfterPush.
  const syncFlavor flavor = normalizeFlavor(placement_.FrontmatterFlavor, placement_.LinksFlavor);
  if (flavor.Frontmatter == kFrontmatterOKF) {
    const bool writable = row.Kind == kRowKindDocument && eligible;
    std::string rendered =
        renderProjectionFileWithAccess(cfg.BaseURL, write_.flavor, writable, write_.projection, row);
    okfEditClass edit = classifyOKFLocalEdit(local, rendered, placement_);
    // Header changes cannot be sent, so the whole file is kept as a recovery. If the body changed
    // as well, the push still goes on with the body.
    if (edit.frontmatterNotSyncable) {
      BASE_ASSIGN_OR_RETURN(bool kept, preserveRecoveryOnce(ctx_, st, vid_, placement_.Slug, target_,
                                                            kReasonFrontmatterNotSyncable, local, pass_.paths));
      out_.recoveryPreserved |= kept;
      if (kept) {
        log("warn", "sync_push.frontmatter_not_syncable", json{{"path", target_}, {"bodyDirty", edit.bodyDirty}});
      }
    }
    // A body edit inside an intact frame goes on to the push. An edit of the frontmatter alone
    // ends here, with the file rewritten from the projection.
    if (!edit.bodyDirty || !edit.wellFramed) {
      if (base::Error err = rewrite(write_.projection, write_.flavor, local)) return fail(err);
      return out_;
    }
  }

  BASE_ASSIGN_OR_RETURN(baseBody base, readBaseBody(vid_, pass_.paths));
  pushBody body = projectionBodyForPush(local, flavor);
  // For this flavor damaged framing is an error and the file is left alone; other flavors go on to
  // the rejection below.
  if (!body.ok && flavor.Frontmatter == kFrontmatterOKF) {
    return std::unexpected(base::Error::New("cannot push an OKF projection whose frontmatter framing is malformed"));
  }
  // Refused here, as the service would refuse them: an edit that is not
  // text, and one whose header lost its end (nothing tells its document
  // from the header).
  const bool validUTF8 = body.ok && base::ValidUTF8(body.body);
  if (!validUTF8) {
    // Uses the same reason as a rejection by the service, so the next pass finds this recovery for
    // the unchanged file and stops in the loop above. No journal entry exists yet, so there is
    // none to clear.
    if (base::Error err = preserve(kPushRejected, local)) return std::unexpected(err);
    log("warn", "sync_push.rejected", json{{"code", body.ok ? "INVALID_UTF8" : "DAMAGED_PROJECTION_HEADER"}});
    if (agent_) {
      if (base::Error err = rewrite(write_.projection, write_.flavor, local)) return fail(err);
    } else {
      out_.dirtyDeferred = true;
    }
    return out_;
  }
  // The placement's hash names the base of the edit, and the cached base fills in when that hash
  // is empty. If both exist and differ, the request still names the placement's hash, but the
  // cached text is not sent as the base.
  std::string baseHash(base::TrimSpace(placement_.ContentHash));
  bool baseUsable = base.present;
  if (base.present) {
    std::string bodyHash = base::SHA256Hex(base.data);
    if (baseHash.empty()) {
      baseHash = bodyHash;
    } else if (bodyHash != baseHash) {
      log("warn", "sync_push.base_body_mismatch", json{{"revision", placement_.Revision}});
      baseUsable = false;
    }
  }
  // Neither the placement nor the cache could name the base, and the request must state which text
  // the edit started from.
  if (baseHash.empty()) {
    return std::unexpected(base::Error::New("cannot push a local edit without a canonical base hash"));
  }
  // The revision is the one the file was written from, not the newest one known; the lineage comes
  // from the projection at hand.
  snapshotPushRequest request{.IntendedMarkdown = std::string(body.body),
                              .BaseRevision = placement_.Revision,
                              .BaseMarkdownSHA256 = baseHash,
                              .BaseCacheLineage = write_.projection.CacheLineage};
  // The service moved on since the file was written: it needs the base to
  // merge against.
  if (baseUsable && write_.projection.Revision != placement_.Revision) request.BaseMarkdown = base.data;
  // Derived from the edit and its base alone, so making the same request again from the same file
  // gives the same key.
  const std::string key =
      snapshotPushIdempotencyKey(vid_, placement_.Revision, write_.projection.CacheLineage, request.IntendedMarkdown);
  BASE_ASSIGN_OR_RETURN(loadedPushJournal loaded,
                        loadOrCreateSnapshotPushJournal(vid_, placement_.Slug, local, request, key, pass_.paths, cfg));
  // The entry is on disk before anything is sent, so after a crash from here on the next run finds
  // it and replays it.
  return replayOrSend(std::move(loaded.entry), !loaded.existed, base, baseUsable);
}

// Sends a new or stored entry and hands the outcome to one apply method. The base is checked
// against the hash in the entry's own request, because for a replay the placement may have moved
// on since the entry was made.
base::Result<projectionWriteResult> pushRun::replayOrSend(snapshotPushJournalEntry entry, bool createdNow,
                                                          const baseBody& base, bool baseUsable) {
  // The base may be added to the request only while it is the one the
  // request names.
  const bool allowEnrich =
      baseUsable && base.present && base::SHA256Hex(base.data) == entry.PushRequest.BaseMarkdownSHA256;

  // Copied now because the entry is moved into the send below. It is what a later rewrite expects
  // to find in the file.
  std::string expected = entry.LocalBytes;
  if (!createdNow && entry.PushRequest.BaseRevision < placement_.Revision &&
      !placement_.RenderedProjectionHash.empty()) {
    // A later pass may have rewritten the file since the edit was taken.
    auto read = readManagedRegularFile(ctx_, pass_.cfg.Root, target_);
    // A missing file is no error here; expected then stays at the bytes of the edit.
    if (!read && !base::Is(read.error(), base::ErrNotExist)) return std::unexpected(read.error());
    // Say the entry was made at revision 5 and the placement is now at 6. If the file's hash is
    // the one recorded for the rendering, its current bytes are expected; otherwise the old edit's
    // bytes stay expected, so a newer edit is not mistaken for known content.
    if (read && base::SHA256Hex(read->data) == placement_.RenderedProjectionHash) expected = read->data;
  }

  // The entry comes back because its request may have been changed on the way. Later journal steps
  // must use that one, since they compare it with the stored request.
  pushExecution sent = executeSnapshotPush(ctx_, placement_.Slug, allowEnrich ? std::string_view(base.data) : "",
                                           allowEnrich, pass_, std::move(entry));
  const snapshotPushJournalEntry& current = sent.entry;
  if (sent.success) return applySuccess(*sent.success, current, createdNow, expected);
  if (base::As<snapshotPushUnknownError>(sent.err)) return applyUnknown(current);
  if (const auto* answer = base::As<snapshotPushHTTPError>(sent.err)) return applyAnswer(*answer, current, expected);
  // Other errors change neither the file nor the journal here, so a later pass can replay the
  // entry.
  return std::unexpected(sent.err);
}

// Rewrites the file first and clears the entry last. If a step fails in between, the entry is
// still there and the next pass sends the same request with the same key.
base::Result<projectionWriteResult> pushRun::applySuccess(const snapshotPushSuccess& ok,
                                                          const snapshotPushJournalEntry& entry, bool createdNow,
                                                          const std::string& expected) {
  const projectionResponse& written = write_.projection;
  // A replay may be answered with an old revision: if it made 8 and the projection is at 10,
  // writing 8 would take the file back, so the current document is fetched. At 10 or above the
  // answer itself is written, and a push created in this run always uses its answer.
  if (createdNow || ok.Revision >= written.Revision) {
    // Text and revision come from the answer and the hash is computed from that text. Title and
    // URL are carried over from the projection, and an empty lineage falls back to the
    // placement's.
    projectionResponse after{.Slug = placement_.Slug,
                             .Title = written.Title,
                             .Markdown = ok.Markdown,
                             .Revision = ok.Revision,
                             .ContentHash = base::SHA256Hex(ok.Markdown),
                             .CacheLineage = written.CacheLineage.empty() ? placement_.CacheLineage
                                                                          : written.CacheLineage,
                             .CanonicalURL = written.CanonicalURL};
    BASE_ASSIGN_OR_RETURN(flavorRender render, flavorRenderAfterPush(ctx_, pass_, write_, after));
    BASE_RETURN_IF_ERROR(rewrite(after, render, expected));
  } else {
    // The projection being written is newer than what the push made.
    BASE_RETURN_IF_ERROR(rewriteFromService(expected));
  }
  // An earlier attempt of this request may have left a push_unknown recovery; the answer now
  // settles it.
  BASE_RETURN_IF_ERROR(resolveMatchingUnknownRecovery(ctx_, *pass_.state, vid_, entry.LocalBytes, entry));
  BASE_RETURN_IF_ERROR(clearSnapshotPushJournal(pass_.paths, entry));
  log("info", "sync_push.committed", json{{"revision", ok.Revision}, {"appliedVia", ok.AppliedVia}});
  return out_;
}

// Handles a push whose outcome is not known. The edit is kept as a recovery and linked to the
// entry, but the entry is not cleared and the file is not rewritten, so a later pass asks again
// with the same key.
base::Result<projectionWriteResult> pushRun::applyUnknown(const snapshotPushJournalEntry& entry) {
  syncState& st = *pass_.state;
  BASE_RETURN_IF_ERROR(preserve(kReasonPushUnknown, entry.LocalBytes));
  BASE_RETURN_IF_ERROR(
      writeUnknownPushReplay(ctx_, st, vid_, entry.LocalBytes, entry.PushRequest, entry.IdempotencyKey));
  // Keeping the recovery reports just a flag, so it is looked up again for the ID and artifact
  // path that the journal stores.
  BASE_ASSIGN_OR_RETURN(std::optional<recoveryItem> held,
                        pendingRecoveryForLocal(ctx_, st, vid_, kReasonPushUnknown, entry.LocalBytes));
  if (!held) return std::unexpected(base::Error::New("push_unknown recovery disappeared before journal link"));
  BASE_RETURN_IF_ERROR(ErrorOf(markSnapshotPushJournalUnknown(pass_.paths, entry, held->ID, held->ArtifactPath)));
  log("warn", "sync_push.unknown", json{{"revision", placement_.Revision}, {"idempotencyKey", entry.IdempotencyKey}});
  out_.dirtyDeferred = true;
  return out_;
}

// Sorts an HTTP answer into no-op, conflict, denial, deferral or rejection. All but the deferral
// clear the entry; a deferral stores the time of the next attempt in it.
base::Result<projectionWriteResult> pushRun::applyAnswer(const snapshotPushHTTPError& answer,
                                                         const snapshotPushJournalEntry& entry,
                                                         const std::string& expected) {
  syncState& st = *pass_.state;
  const std::string_view bucket = snapshotPushRecoveryBucket(answer);
  // When set, the conflict and rejection branches leave a matching push_unknown recovery
  // unresolved.
  const bool mismatch = snapshotPushIdempotencyMismatch(&answer);

  // Tested before the buckets so that this 400 counts as a commit and not as a rejection. The
  // current document is fetched because the file still needs a rewrite.
  if (answer.Status == 400 && upperTrimmed(answer.Code) == "EDITS_NOOP") {
    BASE_ASSIGN_OR_RETURN(restoredProjection restored,
                          refetchProjectionForRestore(ctx_, pass_, write_, placement_.Slug));
    BASE_RETURN_IF_ERROR(rewrite(restored.projection, restored.render, expected));
    BASE_RETURN_IF_ERROR(resolveMatchingUnknownRecovery(ctx_, st, vid_, entry.LocalBytes, entry));
    BASE_RETURN_IF_ERROR(clearSnapshotPushJournal(pass_.paths, entry));
    log("info", "sync_push.committed", json{{"revision", restored.projection.Revision}, {"appliedVia", "noop"}});
    return out_;
  }

  if (bucket == kPushConflict) {
    BASE_RETURN_IF_ERROR(preserve(kPushConflict, entry.LocalBytes));
    // If the fetch fails the entry stays, and the next pass replays the request. The edit is
    // already in a recovery by then.
    BASE_RETURN_IF_ERROR(rewriteFromService(expected));
    if (!mismatch) BASE_RETURN_IF_ERROR(resolveMatchingUnknownRecovery(ctx_, st, vid_, entry.LocalBytes, entry));
    BASE_RETURN_IF_ERROR(clearSnapshotPushJournal(pass_.paths, entry));
    log("warn", "sync_push.conflict", json{{"code", answer.Code}});
    return out_;
  }

  if (bucket == kPushDenied) {
    // Only an agent's result carries the status and body of the refusal. They are set before any
    // step that can fail, so an error carries them too.
    if (agent_) {
      out_.deniedStatus = answer.Status;
      out_.deniedBody = answer.Body;
    }
    // Gathers the steps in one place so that whatever fails leaves through fail with the result
    // attached.
    auto denied = [&]() -> base::Error {
      BASE_RETURN_IF_ERROR(preserve(kPushDenied, entry.LocalBytes));
      BASE_RETURN_IF_ERROR(clearSnapshotPushJournal(pass_.paths, entry));
      json data{{"code", answer.Code}, {"status", answer.Status}};
      // There are three outcomes: the document, which is written; nothing, because it may not be
      // read; or an error, which is logged and returned. The journal is already cleared, so none
      // of them causes a replay.
      auto readable = refetchReadableProjection(ctx_, pass_, write_, placement_.Slug);
      base::Error err = readable ? base::Error() : readable.error();
      if (readable && *readable) err = rewrite((*readable)->projection, (*readable)->render, expected);
      data["restored"] = out_.written;
      if (!readable) data["refetchError"] = err.Message();
      log("warn", "sync_push.denied", std::move(data));
      // Without a rewrite the file still holds the refused edit, and the result has to say so.
      if (!out_.written) out_.dirtyDeferred = true;
      return err;
    };
    if (base::Error err = denied()) {
      // Set again because a failure to preserve or to clear returns before the check inside
      // denied.
      out_.dirtyDeferred = true;
      return fail(err);
    }
    return out_;
  }

  if (bucket == kPushDeferred) {
    if (agent_ && answer.Status == 503 && upperTrimmed(answer.Code) == "AGENT_VERIFICATION_UNAVAILABLE") {
      out_.deniedStatus = answer.Status;
      out_.deniedBody = answer.Body;
    }
    // Set before the journal is updated, so that a failure there still reports the deferral.
    out_.dirtyDeferred = true;
    auto deferred = deferSnapshotPushJournal(pass_.paths, entry, answer.RetryAfter);
    if (!deferred) return fail(deferred.error());
    log("warn", "sync_push.deferred",
        json{{"code", answer.Code},
             {"status", answer.Status},
             {"attempts", deferred->DeferredAttempts},
             {"nextAttemptAt", base::FormatRFC3339(deferred->NextAttemptAt)}});
    return out_;
  }

  // Rejected: the edit is kept in a recovery and not sent again unchanged.
  BASE_RETURN_IF_ERROR(preserve(kPushRejected, entry.LocalBytes));
  if (!mismatch) BASE_RETURN_IF_ERROR(resolveMatchingUnknownRecovery(ctx_, st, vid_, entry.LocalBytes, entry));
  // With the entry gone, a changed file can be pushed as a new edit, while the same bytes are
  // stopped in run by the recovery kept above.
  BASE_RETURN_IF_ERROR(clearSnapshotPushJournal(pass_.paths, entry));
  log("warn", "sync_push.rejected", json{{"code", answer.Code}, {"status", answer.Status}});
  if (agent_) {
    if (base::Error err = rewrite(write_.projection, write_.flavor, expected)) return fail(err);
  } else {
    out_.dirtyDeferred = true;
  }
  return out_;
}

}  // namespace

// The client guard is created before the run and destroyed after it, so the fetches made while
// applying the answer can still use it.
base::Result<projectionWriteResult> pushLocalEdit(const base::Context& ctx, const std::string& target, syncPass& pass,
                                                  const projectionWrite& write, const placementMeta& placement) {
  pushClient client(pass);
  return pushRun(ctx, target, pass, write, placement).run();
}

const projectionWriteResult* pushResultOf(const base::Error& err) { return base::As<projectionWriteResult>(err); }

// Follows the configured flavor, which may differ from the one the file was last written in. The
// resolver of the write is passed on when a new render is built.
base::Result<flavorRender> flavorRenderAfterPush(const base::Context& ctx, syncPass& pass,
                                                 const projectionWrite& write, const projectionResponse& projection) {
  const syncFlavor flavor = normalizeFlavor(pass.cfg.FrontmatterFlavor, pass.cfg.LinksFlavor);
  if (flavor == syncFlavor{}) return write.flavor;
  pushClient client(pass);
  return buildFlavorRender(ctx, *pass.client, pass.cfg.BaseURL, pass.creds.APIKey, projection.Slug, flavor,
                           write.flavor.resolve);
}

// Gives both the document and its render or an error; if the render fails, the fetched document is
// dropped.
base::Result<restoredProjection> refetchProjectionForRestore(const base::Context& ctx, syncPass& pass,
                                                             const projectionWrite& write, const std::string& slug) {
  pushClient client(pass);
  BASE_ASSIGN_OR_RETURN(conditionalProjection fetched,
                        fetchProjectionConditional(ctx, *pass.client, pass.cfg.BaseURL, pass.creds.APIKey, slug, ""));
  BASE_ASSIGN_OR_RETURN(flavorRender render, flavorRenderAfterPush(ctx, pass, write, fetched.projection));
  return restoredProjection{std::move(fetched.projection), std::move(render)};
}

base::Result<std::optional<restoredProjection>> refetchReadableProjection(const base::Context& ctx, syncPass& pass,
                                                                          const projectionWrite& write,
                                                                          const std::string& slug) {
  auto restored = refetchProjectionForRestore(ctx, pass, write, slug);
  if (restored) return std::optional<restoredProjection>(std::move(*restored));
  const auto* fe = base::As<projectionFetchError>(restored.error());
  // Only a refused fetch becomes an empty result. A failed render or a fetch without an answer
  // remains an error.
  if (fe && deniedStatus(fe->Status)) return std::optional<restoredProjection>();
  return std::unexpected(restored.error());
}

}  // namespace pellmorsync::detail
