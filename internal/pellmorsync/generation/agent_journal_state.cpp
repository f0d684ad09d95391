// Attribution of a stage's uncheckpointed state files to the mutation
// intent of the step that was under way.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/agent_journal.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// Both are relative to the stage bundle, not to its state directory, so a path from a walk of
// state needs state/ put before it first.
constexpr std::string_view kStateOpsPrefix = "state/sync/ops/";
constexpr std::string_view kStateRecoveryPrefix = "state/sync/recovery/";

bool stateHasID(const agentGenerationMutationIntent& m, std::string_view vid) {
  return std::find(m.VisibleIDs.begin(), m.VisibleIDs.end(), vid) != m.VisibleIDs.end();
}

// Times stay as the text of the file; validateAgentGenerationMutationStateRows parses them when it
// compares them with the row.
struct stateOpFile {
  std::string ID, Kind, State, VisibleID, Slug, Path, SnapshotID, StartedAt, UpdatedAt;
};

// A key that is absent leaves its field empty without an error, so callers test the id themselves:
// {"id":"op_1","visibleInstanceId":"vi_plan"} decodes, with the other seven fields empty.
base::Result<stateOpFile> stateDecodeOp(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json j, base::ParseJSON(data));
  if (!j.is_object()) return std::unexpected(base::Error::New("operation is not an object"));
  stateOpFile op;
  for (auto [key, out] : {std::pair{"id", &op.ID}, {"kind", &op.Kind}, {"state", &op.State},
                          {"visibleInstanceId", &op.VisibleID}, {"slug", &op.Slug}, {"path", &op.Path},
                          {"snapshotId", &op.SnapshotID}, {"startedAt", &op.StartedAt},
                          {"updatedAt", &op.UpdatedAt}}) {
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(j, key, *out));
  }
  return op;
}

// The id, visible id and artifact path of a recovery item in its sidecar
// form.
struct stateRecoveryItem {
  std::string ID, VisibleID, ArtifactPath;
};
std::optional<stateRecoveryItem> stateDecodeRecoveryItem(const json& j) {
  if (!j.is_object()) return std::nullopt;
  stateRecoveryItem r;
  if (base::JSONDecodeString(j, "id", r.ID) || base::JSONDecodeString(j, "visibleInstanceId", r.VisibleID) ||
      base::JSONDecodeString(j, "artifactPath", r.ArtifactPath)) {
    return std::nullopt;
  }
  return r;
}

// A recovery publication {"version": 1, "item": {...}}.
std::optional<stateRecoveryItem> stateDecodePublication(std::string_view data) {
  auto j = base::ParseJSON(data);
  if (!j || !j->is_object()) return std::nullopt;
  // Starting from 0 makes a publication without a version fail the check for 1.
  int64_t version = 0;
  if (base::JSONDecodeInt64(*j, "version", version) || version != 1) return std::nullopt;
  const json* item = base::JSONMember(*j, "item");
  if (!item) return std::nullopt;
  auto r = stateDecodeRecoveryItem(*item);
  if (!r || r->ID.empty()) return std::nullopt;
  return r;
}

// s must end with suffix: a shorter s would wrap the unsigned subtraction, and another ending
// would lose the wrong characters. The callers test the ending first.
std::string stateWithoutSuffix(std::string_view s, std::string_view suffix) {
  return std::string(s.substr(0, s.size() - suffix.size()));
}

}  // namespace

// Judges one uncheckpointed file from its path and content alone, with no database;
// validateAgentGenerationMutationStateRows makes the comparison with the rows. Without an intent
// nothing may be uncheckpointed. A folder whose Allow flag is off falls through to the last
// refusal.
base::Error validateAgentGenerationDynamicStateFile(const std::string&, const std::string& rel, std::string_view content,
                                                    const agentGenerationMutationIntent* intent) {
  if (!intent) return base::Error::New("stage-ready agent generation contains uncheckpointed state");
  if (rel.starts_with(kStateOpsPrefix) && intent->AllowNewOperations) {
    auto op = stateDecodeOp(content);
    // The file name must repeat the id inside: an operation op_1 stored as op_other.json is
    // refused even when its visible id belongs to the intent.
    if (!op || op->ID.empty() || fp::Base(rel) != op->ID + ".json" || !stateHasID(*intent, op->VisibleID)) {
      return base::Errorf("stage-ready agent generation contains an unrelated operation %s", rel);
    }
    return base::Error();
  }
  if (rel.starts_with(kStateRecoveryPrefix) && intent->AllowNewRecoveries) {
    auto doc = base::ParseJSON(content);
    if (!doc || !doc->is_object()) {
      return base::Errorf("stage-ready agent generation contains an invalid recovery file %s", rel);
    }
    // Three shapes are tried in turn, a publication with its item member, a bare sidecar item and
    // an encrypted envelope; one that does not fit falls through to the next.
    if (const json* item = base::JSONMember(*doc, "item")) {
      if (auto r = stateDecodeRecoveryItem(*item); r && stateHasID(*intent, r->VisibleID)) return base::Error();
    }
    if (auto r = stateDecodeRecoveryItem(*doc); r && !r->ID.empty() && stateHasID(*intent, r->VisibleID)) {
      return base::Error();
    }
    // The envelope is tested for a recovery id here; its tie to a visible id comes from a row or a
    // sibling publication in the row check.
    if (auto env = decodeRecoveryEnvelope(content); env && !env->RecoveryID.empty()) return base::Error();
    return base::Errorf("stage-ready agent generation contains an unrelated recovery file %s", rel);
  }
  return base::Errorf("stage-ready agent generation contains uncheckpointed state file %s", rel);
}

// Walks the stage's state directory and demands that a file which is neither checkpointed nor
// named by the intent be linked to one of the intent's visible ids. The callback returns the first
// mismatch as its error. With no step under way there is nothing to attribute.
base::Error validateAgentGenerationMutationStateRows(const base::Context& ctx, syncState& staged,
                                                     const agentGenerationJournal& j) {
  if (!j.MutationIntent) return base::Error();
  const agentGenerationMutationIntent& m = *j.MutationIntent;
  const std::string stateDir = fp::Join(j.StageBundle, "state");
  return walkRegularFilesBeneath(
      ctx, stateDir, 512LL * 1024 * 1024, agentGenerationMaxFiles(), [&](const std::string& relState, int64_t) -> base::Error {
        // The walk yields paths below state, while checkpoints and intents are keyed from the
        // stage: sync/ops/op_1.json becomes state/sync/ops/op_1.json.
        const std::string rel = "state/" + relState;
        // The stage's log, which the write under way may have begun.
        if (j.Integrity.Controls.contains(rel) || rel == kAgentGenerationStageLog ||
            std::find(m.StatePaths.begin(), m.StatePaths.end(), rel) != m.StatePaths.end()) {
          return base::Error();
        }
        BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileBeneath(ctx, stateDir, relState, 512LL * 1024 * 1024));
        const std::string abs = fp::Clean(fp::Join(j.StageBundle, rel));
        if (rel.starts_with(kStateOpsPrefix)) {
          auto op = stateDecodeOp(read.data);
          if (!op) return base::Errorf("decode staged mutation operation %s", rel);
          auto q = staged.db.Query(
              "SELECT id, kind, state, visible_id, slug, path, snapshot_id, started_at, updated_at FROM sync_ops "
              "WHERE id = ?",
              {op->ID});
          // Stays false when the query fails, the step fails or no row exists, so all three refuse
          // the file like a mismatch.
          bool linked = false;
          if (q) {
            auto has = q->Step();
            if (has && *has) {
              // The file's time is parsed and written again in the database's form, so two
              // spellings of one instant match; text that does not parse counts as different.
              auto sameTime = [](const std::string& stored, const std::string& fileTime) {
                auto t = base::ParseRFC3339(fileTime);
                return t && stored == formatTime(*t);
              };
              linked = q->Text(0) == op->ID && q->Text(1) == op->Kind && q->Text(2) == op->State &&
                       q->Text(3) == op->VisibleID && q->Text(4) == op->Slug && q->Text(5) == op->Path &&
                       q->Text(6) == op->SnapshotID && sameTime(q->Text(7), op->StartedAt) &&
                       sameTime(q->Text(8), op->UpdatedAt) && stateHasID(m, op->VisibleID);
            }
          }
          if (!linked) return base::Errorf("stage-ready agent generation operation %s is not linked to its mutation", rel);
          return base::Error();
        }
        if (rel.starts_with(kStateRecoveryPrefix)) {
          const std::string name = fp::Base(rel);
          if (name.ends_with(kRecoveryPublicationSuffix)) {
            auto pub = stateDecodePublication(read.data);
            // The order of the tests matters: the ending is proved before it is cut off. For
            // rec_1.pending.json the item must have id rec_1 and an absolute artifact path ending
            // in rec_1.recovery.enc, and swapping the ending of that path must give back this very
            // file.
            bool ok = pub && fp::IsAbs(pub->ArtifactPath) && pub->ArtifactPath.ends_with(kRecoveryEnvelopeSuffix) &&
                      stateWithoutSuffix(fp::Base(pub->ArtifactPath), kRecoveryEnvelopeSuffix) == pub->ID &&
                      stateHasID(m, pub->VisibleID) &&
                      fp::Clean(stateWithoutSuffix(pub->ArtifactPath, kRecoveryEnvelopeSuffix) + std::string(kRecoveryPublicationSuffix)) ==
                          abs;
            if (!ok) {
              return base::Errorf("stage-ready agent generation recovery publication %s is not linked to its mutation",
                                  rel);
            }
            return base::Error();
          }
          if (name.ends_with(kRecoveryEnvelopeSuffix)) {
            auto env = decodeRecoveryEnvelope(read.data);
            const std::string id = stateWithoutSuffix(name, kRecoveryEnvelopeSuffix);
            if (!env || env->RecoveryID.empty() || env->RecoveryID != id) {
              return base::Errorf("decode staged mutation recovery %s", rel);
            }
            // The database row decides first; a row that is absent or disagrees leaves the sibling
            // publication to prove the link.
            bool linked = false;
            if (auto q = staged.db.Query("SELECT visible_id, artifact_path FROM recoveries WHERE id = ?", {id}); q) {
              auto has = q->Step();
              if (has && *has) {
                const std::string artifact = q->Text(1);
                linked = fp::IsAbs(artifact) && fp::Clean(artifact) == abs && stateHasID(m, q->Text(0));
              }
            }
            if (!linked) {
              // The publication sits beside the envelope under the same stem: rec_1.recovery.enc
              // is looked up as rec_1.pending.json.
              auto sibling =
                  readRegularFileNoFollow(stateWithoutSuffix(abs, kRecoveryEnvelopeSuffix) + std::string(kRecoveryPublicationSuffix));
              if (sibling) {
                auto pub = stateDecodePublication(sibling->data);
                linked = pub && pub->ID == id && fp::IsAbs(pub->ArtifactPath) &&
                         fp::Clean(pub->ArtifactPath) == abs && stateHasID(m, pub->VisibleID);
              }
            }
            if (!linked) return base::Errorf("stage-ready agent generation recovery %s is not linked to its mutation", rel);
            return base::Error();
          }
          // Any other name in the recovery folder is read as a sidecar, so this branch has to come
          // after the two endings above. The artifact path inside must map back to this file.
          auto doc = base::ParseJSON(read.data);
          std::optional<stateRecoveryItem> item = doc ? stateDecodeRecoveryItem(*doc) : std::nullopt;
          if (!item || item->ID.empty() || !fp::IsAbs(item->ArtifactPath) ||
              fp::Clean(recoverySidecarPath(item->ArtifactPath)) != abs || !stateHasID(m, item->VisibleID)) {
            return base::Errorf("stage-ready agent generation recovery sidecar %s is not linked to its mutation", rel);
          }
          // A sidecar needs its row: unlike an envelope, it has no publication to fall back on.
          bool indexed = false;
          if (auto q = staged.db.Query("SELECT visible_id, artifact_path FROM recoveries WHERE id = ?", {item->ID}); q) {
            auto has = q->Step();
            indexed = has && *has && q->Text(0) == item->VisibleID &&
                      fp::Clean(q->Text(1)) == fp::Clean(item->ArtifactPath);
          }
          if (!indexed) return base::Errorf("stage-ready agent generation recovery sidecar %s is not indexed", rel);
          return base::Error();
        }
        // Whatever is left, such as state/sync/stray.txt, has no step to belong to.
        return base::Errorf("stage-ready agent generation contains unrelated state %s", rel);
      });
}

}  // namespace pellmorsync::detail
