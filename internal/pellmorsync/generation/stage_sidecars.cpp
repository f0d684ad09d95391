// The sidecar half of moving a stage between its live and stage locations:
// the JSON records of sync/ops, sync/metadata, sync/recovery and
// sync/push-journal hold absolute paths that must follow the bundle.
#include <nlohmann/json.hpp>

#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/stage.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

using sidecarJSON = nlohmann::ordered_json;

// Counts every directory entry met in one remap call, over all four trees together, including
// subdirectories and files that are then skipped. Entry 50000 is still accepted and entry 50001
// ends the walk with an error.
constexpr int kSidecarWalkBound = 50000;

// Matches whole path components, never a bare leading string. With "/s/docs" moving to "/l/docs",
// "/s/docs/a.md" becomes "/l/docs/a.md" and "/s/docs" becomes "/l/docs", while "/s/docsx/b.md"
// stays. The caller must pass a cleaned oldPrefix. A path that does not match is returned exactly
// as stored, not in its cleaned form, so it causes no rewrite.
std::string remapSidecarPathOnce(const std::string& p, const std::string& oldPrefix, const std::string& newPrefix) {
  if (p.empty()) return p;
  const std::string clean = fp::Clean(p);
  if (clean == oldPrefix) return newPrefix;
  // The size test comes first because it keeps the index of the separator within the string.
  if (clean.size() > oldPrefix.size() && clean.starts_with(oldPrefix) && clean[oldPrefix.size()] == '/') {
    return fp::Join(newPrefix, clean.substr(oldPrefix.size() + 1));
  }
  return p;
}

// Every move in turn, as if each had rewritten the file on its own.
std::string remapSidecarPath(const std::string& p, std::span<const agentGenerationPrefixMove> moves) {
  std::string out = p;
  // The result of one move is the input of the next, so the order of the moves counts: with A to B
  // followed by B to C, a path under A ends under C.
  for (const agentGenerationPrefixMove& m : moves) out = remapSidecarPathOnce(out, m.oldPrefix, m.newPrefix);
  return out;
}

// A member that is missing or is not a string is left alone without an error, since not every
// record carries every path.
void remapSidecarMember(sidecarJSON& doc, const char* key, std::span<const agentGenerationPrefixMove> moves) {
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) *it = remapSidecarPath(it->get<std::string>(), moves);
}

// A file whose rewrite would leave its bytes and mode as they are is not
// written again: every rewrite replaces the inode, and a bundle's worth of
// replaced inodes makes each later file creation slower on some
// filesystems.
bool sidecarUnchanged(const fileRead& file, std::string_view encoded) {
  // The mode counts as well as the bytes: a sidecar with the right content but another mode is
  // still written again.
  return file.data == encoded && file.stat.Perm() == 0600;
}

base::Error writeSidecarJSON(const std::string& path, const fileRead& file, const sidecarJSON& doc) {
  // The test compares encoded bytes, not values, so a sidecar whose paths need no change but whose
  // layout differs from what JSONFile gives is still rewritten.
  if (sidecarUnchanged(file, base::JSONFile(doc))) return base::Error();
  return writeJSON0600(path, doc);
}

base::Result<sidecarJSON> decodeSidecarObject(std::string_view data, std::string_view what, const std::string& path) {
  // The false argument turns off parse exceptions; bad input then yields a discarded value, which
  // the next line turns into an error.
  sidecarJSON doc = sidecarJSON::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(base::Errorf("decode staged %s %s: %w", what, path, base::Error::New("not a JSON object")));
  }
  return doc;
}

// Each kind of directory has its own decoder, and a record is decoded and checked in full before
// it is written, so a file that fails stays as it was. Files handled earlier in the walk keep
// their new paths.
base::Error remapSidecarFile(const std::string& dirKind, const std::string& path,
                             std::span<const agentGenerationPrefixMove> moves, const pellmorbus::Paths& stagePaths) {
  BASE_ASSIGN_OR_RETURN(fileRead file, readRegularFileNoFollow(path));
  const std::string name = fp::Base(path);
  if (dirKind == "ops") {
    BASE_ASSIGN_OR_RETURN(sidecarJSON doc, decodeSidecarObject(file.data, "sync op", path));
    remapSidecarMember(doc, "path", moves);
    auto kind = doc.find("kind");
    auto snap = doc.find("snapshotId");
    // A retired guard keeps a second path inside its encoded snapshotId, out of reach of the plain
    // member rewrite. It has to be decoded, moved and encoded again; a payload that does not
    // decode fails the call, since its path would otherwise stay behind unnoticed.
    if (kind != doc.end() && kind->is_string() && *kind == kOpRetiredProjectionGuard && snap != doc.end() &&
        snap->is_string()) {
      auto payload = decodeRetiredProjectionGuardPayload(snap->get<std::string>());
      if (!payload) return base::Errorf("decode staged retired guard %s: %w", path, payload.error());
      payload->StagePath = remapSidecarPath(payload->StagePath, moves);
      *snap = encodeRetiredProjectionGuardPayload(*payload);
    }
    return writeSidecarJSON(path, file, doc);
  }
  if (dirKind == "metadata") {
    auto meta = decodePlacementMeta(file.data);
    if (!meta) return base::Errorf("decode staged placement metadata %s: %w", path, meta.error());
    meta->Path = remapSidecarPath(meta->Path, moves);
    meta->CanonicalPath = remapSidecarPath(meta->CanonicalPath, moves);
    const std::string encoded = encodePlacementMeta(*meta);
    if (sidecarUnchanged(file, encoded)) return base::Error();
    return atomicWriteFile(path, encoded, 0600);
  }
  if (dirKind == "recovery") {
    // This test must come before the plain recovery case: a publication keeps its two paths inside
    // "item", and the plain case, which looks only at the top level, would leave them unmoved
    // without an error.
    if (name.ends_with(kRecoveryPublicationSuffix)) {
      sidecarJSON doc = sidecarJSON::parse(file.data, nullptr, false);
      // The contains tests guard the subscripts, which on a non-const object would insert a
      // missing key as null.
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") || doc["version"] != 1 ||
          !doc.contains("item") || !doc["item"].is_object()) {
        return base::Errorf("decode staged recovery publication %s", path);
      }
      remapSidecarMember(doc["item"], "originalPath", moves);
      remapSidecarMember(doc["item"], "artifactPath", moves);
      return writeSidecarJSON(path, file, doc);
    }
    BASE_ASSIGN_OR_RETURN(sidecarJSON doc, decodeSidecarObject(file.data, "recovery sidecar", path));
    remapSidecarMember(doc, "originalPath", moves);
    remapSidecarMember(doc, "artifactPath", moves);
    return writeSidecarJSON(path, file, doc);
  }
  // push-journal
  auto decoded = decodeSnapshotPushJournalData(path, file.data, stagePaths);
  if (!decoded) return base::Errorf("decode staged push journal %s: %w", path, decoded.error());
  if (base::Error err = validateSnapshotPushJournal(decoded->entry)) {
    return base::Errorf("validate staged push journal %s: %w", path, err);
  }
  // The write below is given the entry but not this path. If the name and the visible ID
  // disagreed, the result could land in another file while this one kept its old paths.
  if (fp::Clean(snapshotPushJournalPath(decoded->entry.VisibleID, stagePaths)) != fp::Clean(path)) {
    return base::Errorf("staged push journal filename mismatch for visible ID %q", decoded->entry.VisibleID);
  }
  decoded->entry.UnknownArtifactPath = remapSidecarPath(decoded->entry.UnknownArtifactPath, moves);
  return writeSnapshotPushJournal(stagePaths, decoded->entry);
}

}  // namespace

base::Error remapAgentGenerationSidecars(const std::string& oldPrefix, const std::string& newPrefix,
                                         const pellmorbus::Paths& stagePaths) {
  const agentGenerationPrefixMove move{.oldPrefix = oldPrefix, .newPrefix = newPrefix};
  return remapAgentGenerationSidecars(std::span(&move, 1), stagePaths);
}

base::Error remapAgentGenerationSidecars(std::span<const agentGenerationPrefixMove> moves,
                                         const pellmorbus::Paths& stagePaths) {
  std::vector<agentGenerationPrefixMove> clean;
  for (const agentGenerationPrefixMove& m : moves) {
    // Cleaning drops a trailing slash, without which "/s/docs/" would match neither "/s/docs" nor
    // the files below it.
    clean.push_back({.oldPrefix = fp::Clean(m.oldPrefix), .newPrefix = fp::Clean(m.newPrefix)});
  }
  // The first string selects the decoder in remapSidecarFile. It is passed down the recursion
  // unchanged, so a file in a subdirectory is read as the kind of its top directory.
  const std::pair<std::string, std::string> dirs[] = {{"ops", opsDir(stagePaths)},
                                                      {"metadata", metadataDir(stagePaths)},
                                                      {"recovery", recoveryDir(stagePaths)},
                                                      {"push-journal", pushJournalDir(stagePaths)}};
  int seen = 0;
  for (const auto& [kind, top] : dirs) {
    std::function<base::Error(const std::string&)> walk = [&](const std::string& dir) -> base::Error {
      auto entries = base::ReadDir(dir);  // name order
      // A missing directory counts as empty, so a bundle need not have all four.
      if (!entries) return base::Is(entries.error(), base::ErrNotExist) ? base::Error() : entries.error();
      for (const base::DirEntry& e : *entries) {
        if (++seen > kSidecarWalkBound) {
          return base::Errorf("agent generation sidecar walk exceeded %d entries", kSidecarWalkBound);
        }
        const std::string path = fp::Join(dir, e.name);
        if (e.IsDir()) {
          BASE_RETURN_IF_ERROR(walk(path));
          continue;
        }
        if (e.name.ends_with(kRecoveryEnvelopeSuffix)) continue;
        if (e.name.starts_with("retired-") && (e.name.ends_with(".retired-guard") || e.name.ends_with(".local.md"))) {
          continue;
        }
        // An unknown file might hold absolute paths that would go on pointing at the old location,
        // so it stops the whole rewrite instead of being skipped.
        if (e.IsSymlink() || !e.name.ends_with(".json")) {
          return base::Errorf("agent generation encountered unsafe sidecar: %s", path);
        }
        base::Error err = remapSidecarFile(kind, path, clean, stagePaths);
        if (err && base::Is(err, base::ErrNotExist)) continue;  // vanished
        BASE_RETURN_IF_ERROR(err);
      }
      return base::Error();
    };
    BASE_RETURN_IF_ERROR(walk(top));
  }
  return base::Error();
}

}  // namespace pellmorsync::detail
