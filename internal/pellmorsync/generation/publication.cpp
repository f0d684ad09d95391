/*
 * Takes a staged agent bundle through sealing, the exchange with the live bundle and the finishing
 * records, and handles the other ways a journal can end: discard, setting aside and logout.
 * Whether a publication has happened is decided by the proof file in the live bundle, which
 * travels with the bundle in the exchange, and not by the journal's phase alone. The expected
 * order is seal, publish, finish. Finishing removes the journal last, so a step that fails leaves
 * it in place and the sequence can be run again. The absence functions at the end compare staged
 * placements with the listed rows to find documents that are to go.
 */
#include "internal/pellmorsync/generation/publication.h"

#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/managed_dir.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/retired.h"
#include "internal/pellmorsync/engine/agent_settlement.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
using ojson = nlohmann::ordered_json;

const base::Error errAgentGenerationQuotaExceeded = base::Error::Sentinel("agent generation quota exceeded");

namespace {

// The live bundle is the parent of the binding's root: "/a/live/docs" gives "/a/live". Cleaning
// first drops a trailing slash, which would otherwise hide the last element from Dir.
std::string publicationLive(const PrincipalBinding& b) { return fp::Dir(fp::Clean(b.Root)); }

base::Error publicationRemoveReservation(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::string path, agentGenerationAdmissionPath(host, binding));
  return removeAgentGenerationReservationFile(path);
}

}  // namespace

// Only a missing proof file means "not published". Other read failures are returned as errors,
// because callers delete the stage when the answer is false.
base::Result<bool> agentGenerationBundlePublished(const agentGenerationJournal& j, const PrincipalBinding& binding) {
  auto read = readRegularFileNoFollow(fp::Join(publicationLive(binding), "state", "sync", ".publication-proof"));
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return false;
    return std::unexpected(read.error());
  }
  return base::TrimSpace(read->data) == j.PublicationProof;
}

// The proof is written before the measurement, so when proofFile lies inside the stage it counts
// towards the bound as well.
base::Error sealAgentGenerationBundle(const std::string& stage, const std::string& proofFile,
                                      const std::string& proof) {
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Dir(proofFile), 0700));
  {
    // O_TRUNC lets a stage be sealed again over an earlier proof, and O_NOFOLLOW refuses a link in
    // its place.
    BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(proofFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    BASE_RETURN_IF_ERROR(base::WriteAll(fd.get(), proof + "\n"));
    BASE_RETURN_IF_ERROR(fd.Close());
  }
  BASE_RETURN_IF_ERROR(syncDurableFileAndParent(proofFile));
  auto measured = safeAgentTreeUsage(stage, 512LL * 1024 * 1024, agentGenerationMaxFiles());
  if (!measured) {
    // The sentinel is wrapped with %w so that base::Is finds it; the cause is kept as text.
    return base::Errorf("%w: final agent generation exceeds per-principal quota: %v", errAgentGenerationQuotaExceeded,
                        measured.error().Message());
  }
  return base::Error();
}

// Can be called again after an interruption: the proof in the live bundle, read first, tells
// whether the exchange has been made. The journal is changed in memory and not saved here.
base::Error publishAgentGenerationBundle(agentGenerationJournal& j, const pellmorbus::Paths&,
                                         const PrincipalBinding& binding) {
  BASE_RETURN_IF_ERROR(validateAgentGenerationJournal(binding, j));
  const std::string live = publicationLive(binding);
  const std::string agentRoot = fp::Dir(live);
  BASE_ASSIGN_OR_RETURN(bool published, agentGenerationBundlePublished(j, binding));
  if (published) {
    // With the proof live but no phase recorded, as after a stop right behind the exchange, the
    // fields below are filled in without a second exchange. The stage path then holds the previous
    // generation, hence RetiredBundle.
    if (j.PublishPhase == kAgentGenerationPublished) return base::Error();
    j.RetiredBundle = j.StageBundle;
    j.PublishPhase = std::string(kAgentGenerationPublished);
    return syncSnapshotPushJournalDir(agentRoot);
  }
  // A recorded phase says the exchange was already made. Another one would bring whatever now lies
  // at the stage path live, so without a matching proof the call fails instead.
  if (!j.PublishPhase.empty()) {
    BASE_ASSIGN_OR_RETURN(bool again, agentGenerationBundlePublished(j, binding));
    if (again) return syncSnapshotPushJournalDir(agentRoot);
    return base::Error::New("agent generation bundle publication proof mismatch");
  }
  // The two directories trade places in one step, so the live path is not without a bundle in
  // between. On failure the journal fields are still untouched.
  if (base::Error err = AtomicExchange(j.StageBundle, live)) {
    if (base::Is(err, errAtomicExchangeUnsupported)) {
      return base::Error::New("atomic agent generation publication is unsupported on this filesystem");
    }
    return err;
  }
  j.RetiredBundle = j.StageBundle;
  j.PublishPhase = std::string(kAgentGenerationPublished);
  // The live bundle is an entry of agentRoot, so syncing that directory is what makes the exchange
  // last through a crash.
  return syncSnapshotPushJournalDir(agentRoot);
}

// An ordered document keeps keys in the order they are assigned, so reordering these lines changes
// the bytes of the file.
std::string encodePublishedGenerationRecord(const agentGenerationJournal& j, base::TimePoint committedAt) {
  ojson doc;
  doc["committed_at"] = base::FormatRFC3339Nano(committedAt);
  doc["etag"] = j.ETag;
  doc["publication_proof"] = j.PublicationProof;
  doc["snapshot_id"] = j.SnapshotID;
  doc["version"] = 1;
  return base::JSONFile(doc);
}

// The refresh marker is cleared after the callback has succeeded, so a missing or failing callback
// leaves the restart pending for the next call. Without a marker the callback is not needed and
// not called. The stop callback is accepted but unused.
base::Error completeAgentGenerationAuthority(const base::Context& ctx, const AgentRuntimeCallback&,
                                             const AgentRuntimeCallback& refresh, const pellmorbus::Paths& host,
                                             const PrincipalBinding& binding) {
  BASE_RETURN_IF_ERROR(SetAgentGenerationAuthorityPending(binding.Origin, binding.PrincipalID, host, false));
  BASE_ASSIGN_OR_RETURN(bool pending, agentRuntimeMarkerExists(binding.Origin, binding.PrincipalID, host,
                                                               kRuntimeRefreshPendingMarker));
  if (!pending) return base::Error();
  if (!refresh) return base::Error::New("agent runtime must restart after generation publication");
  if (base::Error err = refresh(ctx, binding)) {
    return base::Errorf("restart agent runtime after generation publication: %w", err);
  }
  return setAgentRuntimeMarkerContent(binding.Origin, binding.PrincipalID, host, kRuntimeRefreshPendingMarker, false,
                                      "");
}

// Expects a journal that publishAgentGenerationBundle has completed, since RetiredBundle is read
// from it. A failure at any step before the journal's removal leaves the journal on disk, and a
// later call goes through all the steps again, writing the record anew with a fresh committed_at.
base::Result<OnceResult> finishAgentGenerationPublication(const base::Context& ctx, const agentGenerationJournal& j,
                                                          OnceResult result, const pellmorbus::Paths& host,
                                                          const PrincipalBinding& binding,
                                                          const AgentRuntimeCallback& stop,
                                                          const AgentRuntimeCallback& refresh) {
  BASE_ASSIGN_OR_RETURN(bool published, agentGenerationBundlePublished(j, binding));
  if (!published) return std::unexpected(base::Error::New("agent generation bundle is not published"));
  BASE_ASSIGN_OR_RETURN(bindingLayout layout, AgentBindingLayout(binding.Origin, binding.PrincipalID, host));
  BASE_RETURN_IF_ERROR(base::MkdirAll(fp::Dir(layout.GenerationPath), 0700));
  BASE_RETURN_IF_ERROR(atomicWriteFile(layout.GenerationPath, encodePublishedGenerationRecord(j, Now()), 0600));
  BASE_RETURN_IF_ERROR(recordRetiredAgentGeneration(j.SnapshotID, j.RetiredBundle, host, binding));
  BASE_RETURN_IF_ERROR(completeAgentGenerationAuthority(ctx, stop, refresh, host, binding));
  BASE_RETURN_IF_ERROR(removeAgentGenerationJournal(host, binding));
  if (result.UnsupportedSections) std::sort(result.UnsupportedSections->begin(), result.UnsupportedSections->end());
  return result;
}

base::Error removeAgentGenerationBundle(const std::string& bundle) {
  BASE_RETURN_IF_ERROR(base::RemoveAll(bundle));
  // The removed name was an entry of the parent, so the parent is synced; cleaning the path first
  // makes Dir name that parent even with a trailing slash.
  return syncSnapshotPushJournalDir(fp::Dir(fp::Clean(bundle)));
}

base::Error discardAgentGenerationJournal(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::optional<agentGenerationJournal> j, loadAgentGenerationJournal(host, binding));
  if (j) {
    BASE_ASSIGN_OR_RETURN(bool published, agentGenerationBundlePublished(*j, binding));
    // A published journal's stage path holds the previous generation, so it is left alone. An
    // unpublished stage goes before the journal, so a stop in between leaves a journal that still
    // names it.
    if (!published) BASE_RETURN_IF_ERROR(removeAgentGenerationBundle(j->StageBundle));
  }
  BASE_RETURN_IF_ERROR(removeAgentGenerationJournal(host, binding));
  return publicationRemoveReservation(host, binding);
}

namespace {

constexpr std::string_view kSetAsideRecordName = "set-aside-generation.json";

std::string publicationSetAsideRecordPath(const std::string& journalPath) {
  return fp::Join(fp::Dir(journalPath), std::string(kSetAsideRecordName));
}

// The stage an unloadable journal names, when it is one of this binding's
// stage bundles (a directory, not a link); else empty.
std::string publicationSetAsideStageOf(std::string_view journalText, const PrincipalBinding& binding) {
  auto parsed = base::ParseJSON(journalText);
  if (!parsed || !parsed->is_object()) return "";
  std::string stage;
  if (base::JSONDecodeString(*parsed, "stage_bundle", stage) || stage.empty()) return "";
  stage = fp::Clean(stage);
  const std::string agentRoot = fp::Dir(fp::Dir(fp::Clean(binding.Root)));
  // The path comes from a journal that failed to load, so its location and name are checked before
  // use. With a root of "/a/live/docs", "/a/.generation-x" passes while "/a/b/.generation-x" and
  // "/a/live" do not. Cleaning beforehand resolves "..": "/a/.generation-x/../../etc" becomes
  // "/etc" and is refused.
  if (fp::Dir(stage) != agentRoot || !fp::Base(stage).starts_with(".generation-")) return "";
  auto st = base::Lstat(stage);
  if (!st || !st->IsDir()) return "";
  return stage;
}

}  // namespace

// A record that exists but cannot be read or parsed is an error, distinct from the empty result
// for no record.
base::Result<std::optional<agentGenerationSetAside>> readAgentGenerationSetAside(const pellmorbus::Paths& host,
                                                                                 const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::string journalPath, agentGenerationJournalPath(host, binding));
  auto read = readRegularFileNoFollow(publicationSetAsideRecordPath(journalPath));
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return std::optional<agentGenerationSetAside>{};
    return std::unexpected(read.error());
  }
  auto parsed = base::ParseJSON(read->data);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(base::Errorf("set-aside agent generation record %s is not a JSON object",
                                        publicationSetAsideRecordPath(journalPath)));
  }
  agentGenerationSetAside out;
  // The keys match those written by setAsideAgentGenerationJournal; the two lists have to change
  // together.
  for (auto [key, field] : {std::pair{"journal", &out.Journal}, {"stage", &out.Stage}, {"reason", &out.Reason},
                            {"set_aside_at", &out.At}}) {
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*parsed, key, *field));
  }
  return std::optional<agentGenerationSetAside>(std::move(out));
}

// Works from the raw journal text, since the journal does not load. The earlier set-aside is
// cleared, the stage renamed, the record written and then the journal files moved; the reservation
// is released last. An error at a step returns at once and leaves the earlier steps done.
base::Result<agentGenerationSetAside> setAsideAgentGenerationJournal(const pellmorbus::Paths& host,
                                                                     const PrincipalBinding& binding,
                                                                     const base::Error& why) {
  BASE_ASSIGN_OR_RETURN(std::string journalPath, agentGenerationJournalPath(host, binding));
  const std::string staging = fp::Dir(journalPath);
  const std::string asideDir = fp::Join(staging, "set-aside");
  const std::string agentRoot = fp::Dir(fp::Dir(fp::Clean(binding.Root)));
  // The earlier set-aside goes first.
  if (auto earlier = readAgentGenerationSetAside(host, binding); earlier && *earlier && !(*earlier)->Stage.empty()) {
    const std::string old = fp::Clean((*earlier)->Stage);
    // The recorded path is removed only as a direct child of agentRoot with the set-aside prefix,
    // so a record naming another place deletes nothing there.
    if (fp::Dir(old) == agentRoot && fp::Base(old).starts_with(".set-aside-")) {
      BASE_RETURN_IF_ERROR(removeAgentGenerationBundle(old));
    }
  }
  if (base::Error err = base::RemoveAll(asideDir); err && !base::Is(err, base::ErrNotExist)) return std::unexpected(err);
  BASE_RETURN_IF_ERROR(mkdirAllDurableWith(asideDir, 0700, syncSnapshotPushJournalDir));

  // Journal is where the file will lie after the move below. The cast drops fractions, so
  // 00:00:00.5 is recorded as 00:00:00.
  agentGenerationSetAside out{.Journal = fp::Join(asideDir, fp::Base(journalPath)),
                              .Reason = why.Message(),
                              .At = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(Now()))};
  std::string stage;
  // If the journal cannot be read or names no acceptable stage, the stage stays empty and the rest
  // goes ahead without it.
  if (auto read = readRegularFileNoFollow(journalPath)) stage = publicationSetAsideStageOf(read->data, binding);
  if (!stage.empty()) {
    // ".generation-ab12" gives "ab12" and so ".set-aside-ab12". The helper has already checked the
    // prefix, which keeps substr in range.
    const std::string key = fp::Base(stage).substr(std::string_view(".generation-").size());
    out.Stage = fp::Join(agentRoot, ".set-aside-" + key);
    // A rename cannot replace a directory that has contents, so a leftover under the new name is
    // cleared first.
    BASE_RETURN_IF_ERROR(removeAgentGenerationBundle(out.Stage));
    BASE_RETURN_IF_ERROR(base::Rename(stage, out.Stage));
    BASE_RETURN_IF_ERROR(syncSnapshotPushJournalDir(agentRoot));
  }
  nlohmann::ordered_json record{
      {"journal", out.Journal}, {"stage", out.Stage}, {"reason", out.Reason}, {"set_aside_at", out.At}};
  BASE_RETURN_IF_ERROR(writeJSON0600(publicationSetAsideRecordPath(journalPath), record));
  // The journal and whatever lies beside it under its name (its log).
  BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(staging));
  const std::string name = fp::Base(journalPath);
  // A journal named "x.json" has the stem "x", which also takes in "x.log". The name has to end in
  // ".json" for the subtraction to hold.
  const std::string stem = name.substr(0, name.size() - std::string_view(".json").size());
  for (const auto& e : entries) {
    // The record just written lies in the same directory and must stay there, even if its name
    // begins with the stem.
    if (!e.name.starts_with(stem) || e.name == kSetAsideRecordName) continue;
    BASE_RETURN_IF_ERROR(base::Rename(fp::Join(staging, e.name), fp::Join(asideDir, e.name)));
  }
  // The renames changed both directories. The receiving one is synced first, so the new names are
  // durable before the loss of the old ones is.
  BASE_RETURN_IF_ERROR(syncSnapshotPushJournalDir(asideDir));
  BASE_RETURN_IF_ERROR(syncSnapshotPushJournalDir(staging));
  forgetAgentGenerationJournal(host, binding);
  BASE_RETURN_IF_ERROR(publicationRemoveReservation(host, binding));
  return out;
}

namespace {

// Unlike the finish, this writes no generation record and runs no runtime callback; a published
// journal has just its retirement recorded. Without a journal, the reservation alone is released.
base::Error publicationSettleForLogout(const pellmorbus::Paths& host, const PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::optional<agentGenerationJournal> j, loadAgentGenerationJournal(host, binding));
  if (!j) return publicationRemoveReservation(host, binding);
  BASE_ASSIGN_OR_RETURN(bool published, agentGenerationBundlePublished(*j, binding));
  if (published) {
    // The journal on disk may have been saved before the exchange and then lacks RetiredBundle.
    // The live proof shows that the stage path now holds the previous generation.
    if (j->PublishPhase != kAgentGenerationPublished) j->RetiredBundle = j->StageBundle;
    BASE_RETURN_IF_ERROR(recordRetiredAgentGeneration(j->SnapshotID, j->RetiredBundle, host, binding));
  } else {
    BASE_RETURN_IF_ERROR(removeAgentGenerationBundle(j->StageBundle));
  }
  BASE_RETURN_IF_ERROR(removeAgentGenerationJournal(host, binding));
  return publicationRemoveReservation(host, binding);
}

}  // namespace

base::Result<std::vector<std::string>> agentGenerationAbsenceTargets(
    const base::Context& ctx, syncState& stage, const std::string& stageDocs,
    const std::map<std::string, snapshotRow>& rows, const std::map<std::string, std::string>& stagedTargets,
    const std::set<std::string>& authoritativeSections) {
  BASE_ASSIGN_OR_RETURN(std::vector<placementMeta> placements, stage.listPlacements(ctx));
  std::set<std::string> kept;
  for (const auto& [vid, row] : rows) {
    // Rows without a staged target add nothing here. Keys are canonical so that two spellings of
    // one path compare equal.
    if (auto it = stagedTargets.find(vid); it != stagedTargets.end()) kept.insert(canonicalKey(it->second));
  }
  std::set<std::string> targets;
  for (const auto& p : placements) {
    if (rows.contains(p.VisibleInstanceID)) continue;
    // The retired section qualifies even when it is not among the authoritative ones; a placement
    // in another section that is not authoritative is left alone.
    if (p.Section != "retired-ferlins-brains" && !authoritativeSections.contains(p.Section)) continue;
    const std::string& owned = !p.Path.empty() ? p.Path : p.CanonicalPath;
    // A path can pass to a new id: if A was placed at "x.md" and the rows now list B staged there,
    // A is gone but the document must stay.
    if (kept.contains(canonicalKey(owned))) continue;
    BASE_RETURN_IF_ERROR(validateManagedPath(stageDocs, p.Path));
    auto rel = fp::Rel(stageDocs, p.Path);
    // Refuses the documents directory itself and anything outside it. A name such as "..notes" is
    // fine, as only ".." alone or a leading "../" climbs out.
    if (!rel || *rel == "." || *rel == ".." || rel->starts_with("/") || rel->starts_with("../")) {
      return std::unexpected(base::Error::New("absence target escapes staged documents"));
    }
    // With stageDocs "/s/docs", "/s/docs/a/b.md" becomes "docs/a/b.md". The set drops duplicates
    // and gives the sorted order.
    targets.insert("docs/" + *rel);
  }
  return std::vector<std::string>(targets.begin(), targets.end());
}

base::Result<agentGenerationMutationIntent> agentGenerationAbsenceMutationIntent(
    const base::Context& ctx, syncState& stage, const agentGenerationJournal& j, const std::string& stageDocs,
    const std::vector<std::string>& targets, const pellmorbus::Paths& stagePaths) {
  BASE_ASSIGN_OR_RETURN(std::vector<placementMeta> placements, stage.listPlacements(ctx));
  std::vector<std::string> ids, paths;
  for (const auto& p : placements) {
    BASE_ASSIGN_OR_RETURN(std::string rel, fp::Rel(stageDocs, p.Path));
    // Targets are compared in the "docs/" form that agentGenerationAbsenceTargets returns. Each
    // match adds to both lists, so ids and paths stay parallel.
    if (std::find(targets.begin(), targets.end(), "docs/" + rel) == targets.end()) continue;
    ids.push_back(p.VisibleInstanceID);
    paths.push_back(p.Path);
  }
  // With no matching placement the id list still gets one entry, "absence", while paths stays
  // empty.
  if (ids.empty()) ids.push_back("absence");
  return agentGenerationMutationIntentForVisibleIDs(j.StageBundle, ids, paths, "absence", stagePaths);
}

}  // namespace pellmorsync::detail

namespace pellmorsync {

// The default function has internal linkage, so code elsewhere reaches it through this seam.
base::Seam<base::Error(const pellmorbus::Paths&, const PrincipalBinding&)> reconcilePendingAgentGenerationForLogout(
    detail::publicationSettleForLogout);

}  // namespace pellmorsync
