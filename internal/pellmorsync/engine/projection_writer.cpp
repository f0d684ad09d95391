/*
 * Puts one server document on disk as a local projection and decides what becomes of the bytes
 * already there. writeProjection chooses the target path, settles a push journal left by an
 * earlier pass, then pushes local edits or preserves them as recoveries. It then hands over to
 * materializeProjection, which journals an operation, installs the file, stores the base body and
 * records the placement. Push-eligible documents are installed with one exchange, the others by a
 * bounded retry loop that ends once the target is confirmed. The hashes in the placement record
 * tie passes together, since they tell an untouched file from an edited one. The caller must hold
 * the sync lock.
 */
#include "internal/pellmorsync/engine/projection_writer.h"

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/local_edit.h"
#include "internal/pellmorsync/engine/path_allocation.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/push.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/runtime_log.h"
#include "internal/pellmorsync/files/managed_dir.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

// Each turn of the read-only install that finds the target changed again starts over with the
// newer content. The bound turns a file that another program keeps rewriting into an error instead
// of an endless loop.
constexpr int kReadOnlyInstallAttempts = 8;

// The hash the body in the file should have. That body can differ from the canonical Markdown, for
// example when links were rewritten for Obsidian, so the hash of the written body wins and
// ContentHash stands in when none was recorded. An empty result means there is nothing to compare
// with.
std::string expectedBodyHash(const placementMeta& p) {
  return p.BodyContentHash.empty() ? p.ContentHash : p.BodyContentHash;
}

// Whether something is at path; errors other than "does not exist" are
// returned.
base::Result<bool> pathExists(const std::string& path) {
  // Lstat does not follow links, so a symlink whose target is gone still counts as something at
  // the path.
  auto st = base::Lstat(path);
  if (st) return true;
  if (base::Is(st.error(), base::ErrNotExist)) return false;
  return std::unexpected(st.error());
}

// A retired-projection guard for a stage expected to hold hash.
base::Error beginGuard(const base::Context& ctx, syncState& st, std::string_view visibleID, std::string_view slug,
                       const std::string& path, const std::string& stage, std::string_view content) {
  // The payload carries a hash and not the bytes, so content must be what the stage is expected to
  // hold at this moment.
  std::string payload = encodeRetiredProjectionGuardPayload(
      retiredProjectionGuardPayload{.StagePath = stage, .ExpectedHash = base::SHA256Hex(content)});
  return ErrorOf(beginOp(ctx, st, kOpRetiredProjectionGuard, visibleID, slug, path, payload));
}

// Both conditions matter: a push-eligible row of another kind is still installed at 0444.
// materializeProjection works out the same answer for the mode it installs, and leaveUnchanged
// compares the file's mode with this one, so the two must agree or unchanged files would be
// rewritten on each pass.
bool writableProjection(const syncPass& pass, const snapshotRow& row) {
  return row.Kind == "document" &&
         PlacementDocumentPushEligible(row.Section, row.AccessRole, row.ReadOnly, pass.cfg);
}

// The placement record of a materialised file (step 9 of materialising).
placementMeta placementFor(const syncPass& pass, const projectionWrite& write, const std::string& target,
                           const std::string& rendered, const projectionResponse& projection,
                           const flavorRender& render) {
  (void)pass;
  // The server's hash is taken when the response has one; otherwise the Markdown is hashed here,
  // so the placement does not end up without a content hash.
  std::string contentHash = projection.ContentHash.empty() ? base::SHA256Hex(projection.Markdown) : projection.ContentHash;
  // The body is parsed back out of the rendered text instead of being taken from the Markdown, so
  // the hash covers the body as it stands in the file, rewritten links included. Text that does
  // not parse is hashed whole.
  parsedProjection parsed = parseProjectionFile(rendered);
  std::string bodyHash = base::SHA256Hex(parsed.ok ? parsed.body : std::string_view(rendered));
  // Plain is stored as an empty string, and normalizeFlavor turns empty back into plain when the
  // placement is read. "okf" and "obsidian" are stored as they are.
  auto stored = [](const std::string& v) { return v == kFlavorPlain ? std::string() : v; };
  syncFlavor flavor = normalizeFlavor(render.flavor.Frontmatter, render.flavor.Links);
  // Path is where the file really lies and CanonicalPath is the path that was allocated. They
  // differ when the allocated name was taken and a sibling was used, and resolveProjectionTarget
  // needs both to keep such a document at its sibling.
  return placementMeta{.VisibleInstanceID = write.row.VisibleInstanceID,
                       .Slug = projection.Slug,
                       .Section = write.row.Section,
                       .AccessRole = write.row.AccessRole,
                       .ReadOnly = write.row.ReadOnly,
                       .Path = target,
                       .CanonicalPath = write.allocatedPath,
                       .ContentHash = contentHash,
                       .CacheLineage = projection.CacheLineage,
                       .BodyContentHash = bodyHash,
                       .RenderedProjectionHash = base::SHA256Hex(rendered),
                       .ProjectionFormatVersion = kProjectionFormatVersion,
                       .FrontmatterFlavor = stored(flavor.Frontmatter),
                       .LinksFlavor = stored(flavor.Links),
                       .ETag = projection.ETag,
                       .Revision = projection.Revision,
                       .LastSeenSnapshot = write.snapshotID,
                       .UpdatedAt = pellmorsync::Now()};
}

// The metadata file is written before the state row. If the second write fails, the file is
// already ahead, and writeProjection reads that file only when the state has no row for the
// document.
base::Error recordPlacement(const base::Context& ctx, syncPass& pass, const placementMeta& p) {
  BASE_RETURN_IF_ERROR(writePlacementMetadata(p, pass.paths));
  return pass.state->upsertPlacement(ctx, p);
}

// Settles a stage whose bytes were just preserved. An editor may still
// have it open, so bytes written into it since the preserve are preserved
// too; and a file with a write bit (one a user's editor put in place, then
// found at the stage when a swap was undone) stays under a guard instead of
// being unlinked, since a descriptor opened on it can still write into it.
// Only a file nobody can write to is removed, and only while it holds what
// was read.
base::Error settlePreservedStage(const base::Context& ctx, syncPass& pass, const managedMutationDir* dir,
                                 std::string_view visibleID, std::string_view slug, const std::string& target,
                                 const std::string& stage, std::string_view preserved) {
  // Holds a directory opened here, because dir points into it until the function returns. With a
  // blank root dir stays null and the calls below work on plain paths.
  std::optional<managedMutationDir> own;
  if (dir == nullptr && !base::TrimSpace(pass.cfg.Root).empty()) {
    BASE_ASSIGN_OR_RETURN(managedMutationDir opened, openManagedMutationDir(pass.cfg.Root, target, false));
    own = std::move(opened);
    dir = &*own;
  }
  // A stage that is already gone needs no settling.
  BASE_ASSIGN_OR_RETURN(std::optional<managedRead> now, readAtomicExchangeFileIfPresentForDir(dir, stage));
  if (!now) return base::Error();
  if (now->data != preserved) {
    BASE_RETURN_IF_ERROR(preserveRecovery(ctx, *pass.state, visibleID, slug, target, kReasonExchangeRaceRecovery,
                                          now->data, pass.paths));
  }
  // The mask tests the write bits of owner, group and others: 0644 & 0222 is 0200, so the file is
  // guarded, while 0444 & 0222 is 0, so it is removed.
  if ((now->info.stat.Perm() & 0222) != 0) {
    return beginGuard(ctx, *pass.state, visibleID, slug, target, stage, now->data);
  }
  // The removal is given the identity that was read above, so a different file put at the stage
  // since then is not the one deleted.
  return dir ? dir->removeIfSame(stage, now->info) : removeRegularFileIfSame(stage, now->info);
}

// Keeps a missing file apart from an empty one: the first gives no value, the second an empty
// string. Any error other than "does not exist" goes back to the caller, so an unreadable file is
// not mistaken for a free path.
base::Result<std::optional<std::string>> readTarget(const base::Context& ctx, const std::string& root,
                                                    const std::string& target) {
  auto read = readManagedRegularFile(ctx, root, target);
  if (!read) {
    if (base::Is(read.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(read.error());
  }
  return std::optional<std::string>(std::move(read->data));
}

void logExchange(const syncPass& pass, const projectionResponse& projection, std::string_view visibleID,
                 const std::string& target, std::string_view outcome, bool usedFallback, bool extraRaced,
                 bool warn) {
  nlohmann::json data = {{"slug", projection.Slug},   {"visibleId", visibleID}, {"revision", projection.Revision},
                         {"path", target},            {"outcome", outcome},     {"usedFallback", usedFallback},
                         {"extraRaced", extraRaced}};
  writeSyncRuntimeLog(warn ? "warn" : "info", "sync_push.atomic_exchange", data, pass.paths);
}

// The mend of rewriting every document on every pass: an unchanged document
// whose file is exactly what the sync last wrote is left in place (no
// journal operation, install, stage or guard); only its placement's
// snapshot and time are brought forward.
base::Result<bool> leaveUnchanged(const base::Context& ctx, syncPass& pass, const projectionWrite& write,
                                  const std::string& target, const placementMeta& placement) {
  // A document with no recorded path, a new target or a new allocation takes the full path, which
  // moves the file or updates CanonicalPath.
  if (placement.Path.empty() || target != placement.Path || write.allocatedPath != placement.CanonicalPath) {
    return false;
  }
  auto file = readManagedRegularFile(ctx, pass.cfg.Root, target);
  if (!file) return false;  // the full path reports what is wrong
  bool writable = writableProjection(pass, write.row);
  // The mode must match exactly. A document whose role dropped from writable to read-only is still
  // at 0644 while 0444 is wanted, so it is installed again even though its body is the same.
  if (file->stat.Perm() != (writable ? 0644u : 0444u)) return false;
  // The second test is the stricter one: an edit to a plain header does not count as dirty, but it
  // changes the hash of the whole file. A placement without a rendered hash also fails here, since
  // no SHA-256 is empty.
  if (placementLocallyDirty(file->data, placement) || base::SHA256Hex(file->data) != placement.RenderedProjectionHash) {
    return false;
  }
  // Being what was last written is not enough, because the document, base URL or flavor may have
  // changed since. Rendering again and comparing bytes catches all of these.
  std::string rendered =
      renderProjectionFileWithAccess(pass.cfg.BaseURL, write.flavor, writable, write.projection, write.row);
  if (rendered != file->data) return false;
  placementMeta next = placementFor(pass, write, target, rendered, write.projection, write.flavor);
  // The old record is given the two fields that change on each pass, then compared with the new
  // one. Any other difference, such as a new ETag with identical bytes, sends the document through
  // the full write.
  placementMeta was = placement;
  was.LastSeenSnapshot = next.LastSeenSnapshot;
  was.UpdatedAt = next.UpdatedAt;
  if (was != next) return false;
  BASE_RETURN_IF_ERROR(recordPlacement(ctx, pass, next));
  return true;
}

// The value of key in the `x-pellmor:` block of an OKF frontmatter, without
// quotes; empty when the block has no such line.
std::string xPellmorValue(std::string_view frontmatter, std::string_view key) {
  // Keys are compared on trimmed lines, so indentation does not count and the first match wins. A
  // line such as slug: "abc" gives abc.
  xPellmorSplit split = splitOKFXPellmor(frontmatter);
  if (!split.ok) return "";
  for (std::string_view line : base::SplitString(split.block, '\n')) {
    std::string_view text = base::TrimSpace(line);
    // The line is split at its first colon, so a value that contains colons itself, such as a URL,
    // stays whole.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || base::TrimSpace(text.substr(0, colon)) != key) continue;
    std::string_view value = base::TrimSpace(text.substr(colon + 1));
    // The length test keeps a lone quote character from being taken as both the opening and the
    // closing quote, which would make the substr length wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return "";
}

// Whether bytes are a projection this sync wrote of the document slug for
// the origin of baseURL: our plain header naming the slug and the origin's
// docs, or an OKF frontmatter that holds our local block and names the slug.
bool isProjectionOf(std::string_view bytes, std::string_view slug, std::string_view baseURL) {
  parsedProjection parsed = parseProjectionFile(bytes);
  if (!parsed.ok) return false;
  // The slug is compared in its cleaned header form. One that cleans to nothing matches no file,
  // so an empty slug field cannot claim a document.
  const std::string want = cleanProjectionHeaderValue(slug);
  if (want.empty()) return false;
  // A file that parsed without a header is in the OKF form, so its identity has to come from the
  // frontmatter.
  if (!parsed.header) {
    frontmatterSplit split = splitOkfFrontmatter(bytes);
    // The leading line feed and two spaces pin the key to the start of a line at the depth the
    // renderer writes it. CRLF files match too, since the line feed comes directly before the
    // spaces.
    return split.frontmatter.find("\n  local-sync-projection:") != std::string_view::npos &&
           xPellmorValue(split.frontmatter, "slug") == want;
  }
  const projectionHeader& header = *parsed.header;
  auto slugAt = header.find("slug");
  auto llmsAt = header.find("llms");
  // A slug alone does not say which server the file came from, so a header without the llms line
  // is not accepted.
  if (slugAt == header.end() || slugAt->second != want || llmsAt == header.end()) return false;
  std::string_view llms = llmsAt->second;
  if (!llms.ends_with("/llms.txt")) return false;
  llms.remove_suffix(std::string_view("/llms.txt").size());
  std::string_view origin = base::TrimSpace(baseURL);
  while (origin.ends_with('/')) origin.remove_suffix(1);
  // The exact comparison comes first; the normalising one accepts an origin that is the same but
  // spelled differently.
  return llms == cleanProjectionHeaderValue(origin) || pellmorbus::detail::sameNormalizedOrigin(llms, origin);
}

// A projection of the document that an earlier sign-in left at its
// allocated path and that no placement records: the state was forgotten
// (signed out, then a sign-in to another root reset it) while the files
// stayed. Such a file is the document's own, not a stranger's.
bool holdsRetainedProjection(const base::Context& ctx, const syncPass& pass, const projectionWrite& write) {
  // validateManagedPath returns an error for a path it rejects, so a true result here means the
  // path must not be read.
  if (base::TrimSpace(pass.cfg.Root).empty() || validateManagedPath(pass.cfg.Root, write.allocatedPath)) return false;
  // A missing or unsafe file, or one that cannot be read, is left to the
  // usual road.
  auto file = readManagedRegularFile(ctx, pass.cfg.Root, write.allocatedPath);
  if (!file) return false;
  return isProjectionOf(file->data, write.projection.Slug, pass.cfg.BaseURL);
}

// Whether a retained projection still holds what the sync wrote: its body
// is the one its own header hashes (the plain form), or it is what is about
// to be written (the body for the plain form, the whole file for OKF, whose
// frontmatter is the user's to edit too). Anything else is a local change.
bool retainedProjectionUnchanged(std::string_view bytes, std::string_view rendered) {
  parsedProjection local = parseProjectionFile(bytes);
  if (!local.ok) return false;
  // The OKF form yields no header and so no body hash to check against. The whole file has to
  // equal the new rendering, and a file from an older revision therefore counts as changed.
  if (!local.header) return bytes == rendered;
  // The file vouches for itself here: a body that still hashes to its own header is unedited, even
  // when the server has since moved to a newer revision.
  auto hash = local.header->find("content-sha256");
  if (hash != local.header->end() && base::SHA256Hex(local.body) == hash->second) return true;
  // An Obsidian body does not hash to content-sha256, which is the hash of the canonical Markdown.
  // Such a file passes only when its body equals the one about to be written.
  parsedProjection next = parseProjectionFile(rendered);
  return next.ok && next.header && local.body == next.body;
}

}  // namespace

// False can mean a changed body, bytes with no usable body, or a placement without a hash. Callers
// that need to know whether the user edited the file should ask placementLocallyDirty, which sorts
// out the last case first.
bool localProjectionMatchesPlacementHash(std::string_view bytes, const placementMeta& placement) {
  std::string expected = expectedBodyHash(placement);
  if (expected.empty()) return false;
  // The body is extracted with the flavor recorded in the placement, not the one now configured,
  // because the file was written under the recorded one.
  pushBody body = projectionBodyForPush(bytes, normalizeFlavor(placement.FrontmatterFlavor, placement.LinksFlavor));
  if (!body.ok) return false;
  return base::SHA256Hex(body.body) == expected;
}

// A placement without a body hash reports clean, as there is nothing to compare with. Callers that
// may meet an unrecorded file need a test of their own, as writeProjection has for retained
// projections.
bool placementLocallyDirty(std::string_view bytes, const placementMeta& placement) {
  if (expectedBodyHash(placement).empty()) return false;
  if (!localProjectionMatchesPlacementHash(bytes, placement)) return true;
  syncFlavor flavor = normalizeFlavor(placement.FrontmatterFlavor, placement.LinksFlavor);
  // OKF frontmatter can be edited by the user, so any change to the file counts. In the plain form
  // a change confined to the header is not dirty and is overwritten.
  if (flavor.Frontmatter == kFrontmatterOKF && !placement.RenderedProjectionHash.empty()) {
    return base::SHA256Hex(bytes) != placement.RenderedProjectionHash;
  }
  return false;
}

base::Result<std::string> firstAvailableSibling(const std::string& path, std::string_view visibleID) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string stem = path, ext;
  // Only a dot after the last slash starts an extension. "/notes.v2/Plan" therefore has none, and
  // its directory name is not split.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  std::string suffix = shortStableSuffix(visibleID);
  size_t base_start = slash == std::string::npos ? 0 : slash + 1;
  std::string dir = stem.substr(0, base_start);
  std::string base_stem = stem.substr(base_start);
  // With the name Plan.md and a suffix of ab12 the candidates are Plan-ab12.md, Plan-ab12-2.md,
  // Plan-ab12-3.md and so on. The loop ends at the first free name or at an error from the lookup.
  // The name is tested but not reserved, so it can be taken before the install.
  for (int n = 1;; ++n) {
    std::string tail = n == 1 ? base::Sprintf("-%s%s", suffix, ext) : base::Sprintf("-%s-%d%s", suffix, n, ext);
    // The tail is built first and passed along with the stem, so that the byte limit takes in the
    // suffix, the counter and the extension.
    std::string candidate = dir + fitNameBytes(base_stem, tail, kMaxDocumentNameBytes);
    BASE_ASSIGN_OR_RETURN(bool taken, pathExists(candidate));
    if (!taken) return candidate;
  }
}

base::Result<std::string> resolveProjectionTarget(const std::string& allocatedPath, std::string_view visibleID,
                                                  const placementMeta& placement) {
  if (!placement.Path.empty()) {
    // The recorded path is kept even when its file is missing, so a deleted projection comes back
    // in the same place.
    if (allocatedPath == placement.Path) return allocatedPath;
    // The document was given this path before but ended up at a sibling. It stays there while that
    // file exists, so it does not jump back when the allocated name becomes free; if the sibling
    // is gone, the allocated path is tried again below.
    if (allocatedPath == placement.CanonicalPath) {
      BASE_ASSIGN_OR_RETURN(bool there, pathExists(placement.Path));
      if (there) return placement.Path;
    }
    BASE_ASSIGN_OR_RETURN(bool taken, pathExists(allocatedPath));
    if (!taken) return allocatedPath;
  }
  // A document with no recorded content takes its allocated path when that is free. An existing
  // file there may belong to someone else, so the document goes to a sibling instead of replacing
  // it.
  if (placement.ContentHash.empty()) {
    BASE_ASSIGN_OR_RETURN(bool taken, pathExists(allocatedPath));
    if (!taken) return allocatedPath;
  }
  return firstAvailableSibling(allocatedPath, visibleID);
}

base::Result<projectionWriteResult> writeProjection(const base::Context& ctx, syncPass& pass,
                                                    const projectionWrite& write) {
  // The journal, the placement and the target are read first and acted on later, so another sync
  // running in between could make these decisions stale.
  if (pass.lock == nullptr || !pass.lock->held()) {
    return std::unexpected(base::Error::New("writeProjection requires the caller-held sync lock"));
  }
  syncState& st = *pass.state;
  const std::string& vid = write.row.VisibleInstanceID;
  BASE_ASSIGN_OR_RETURN(syncState::placementLookup found, st.getPlacement(ctx, vid));
  // The state is asked first and the metadata file is the fallback. When neither knows the
  // document the placement's fields are empty, which the tests below read as a new document.
  placementMeta placement = found.Found ? found.Placement : readPlacementMetadata(vid, pass.paths);

  std::string target = write.targetPath;
  // A projection of this document left at its path by an earlier sign-in is
  // taken back, never doubled by a copy beside it.
  const bool retained = target.empty() && placement.Path.empty() && holdsRetainedProjection(ctx, pass, write);
  if (retained) {
    target = write.allocatedPath;
  } else if (target.empty()) {
    BASE_ASSIGN_OR_RETURN(target, resolveProjectionTarget(write.allocatedPath, vid, placement));
  }
  // Checked before anything is read or written at the target, which also covers a target fixed by
  // the caller.
  BASE_RETURN_IF_ERROR(validateManagedPath(pass.cfg.Root, target));

  // Decides whether local edits may be pushed, and is stricter than the test in
  // materializeProjection: the existing placement has to allow it as well. A document can
  // therefore be installed writable while its present edits are preserved and not pushed.
  const bool eligible =
      PlacementDocumentPushEligible(write.row.Section, write.row.AccessRole, write.row.ReadOnly, pass.cfg) &&
      existingPlacementPushEligible(write.row.Section, write.row.AccessRole, pass.cfg, placement);
  // An edit belongs to the lineage it was made on. When the server reports another one, the edit
  // is kept as a recovery instead of being pushed.
  const bool lineageUnchanged = write.projection.CacheLineage == placement.CacheLineage;
  projectionWriteResult out;

  BASE_ASSIGN_OR_RETURN(pushJournalLookup journal, readSnapshotPushJournal(vid, pass.paths));
  if (journal.found) {
    const snapshotPushJournalEntry& entry = journal.entry;
    // The journaled push is resumed only when the journal, the placement and the server agree on
    // the lineage. Its result is final for this pass, whatever it is.
    if (eligible && lineageUnchanged && entry.PushRequest.BaseCacheLineage == write.projection.CacheLineage) {
      return pushLocalEdit(ctx, target, pass, write, placement);
    }
    if (eligible) {
      // The bytes are preserved before the journal is cleared. A stop between the two steps leaves
      // the journal for the next pass, and preserving once keeps that pass from storing a second
      // copy.
      BASE_ASSIGN_OR_RETURN(bool kept, preserveRecoveryOnce(ctx, st, vid, placement.Slug, target,
                                                            kReasonPushLineageChanged, entry.LocalBytes, pass.paths));
      out.recoveryPreserved |= kept;
      BASE_RETURN_IF_ERROR(clearSnapshotPushJournal(pass.paths, entry));
    } else {
      BASE_ASSIGN_OR_RETURN(bool kept, preserveAndClearSnapshotPushJournal(ctx, st, target, pass.paths, entry));
      out.recoveryPreserved |= kept;
    }
  } else {
    // Tried only without a journal, because a pending push has to be settled even when the file
    // looks untouched.
    BASE_ASSIGN_OR_RETURN(bool unchanged, leaveUnchanged(ctx, pass, write, target, placement));
    if (unchanged) {
      // Counts as written because the file already holds what a write would produce.
      out.written = true;
      return out;
    }
  }

  BASE_ASSIGN_OR_RETURN(std::optional<std::string> current, readTarget(ctx, pass.cfg.Root, target));
  if (current && placementLocallyDirty(*current, placement)) {
    // The journal's bytes were preserved just above, so an identical file needs no second
    // recovery.
    bool captured = journal.found && journal.entry.LocalBytes == *current;
    if (eligible && !lineageUnchanged && !captured) {
      BASE_ASSIGN_OR_RETURN(bool kept, preserveRecoveryOnce(ctx, st, vid, placement.Slug, target,
                                                            kReasonPushLineageChanged, *current, pass.paths));
      out.recoveryPreserved |= kept;
      captured = true;
    }
    if (eligible && lineageUnchanged) {
      // These values suit the plain form, where being dirty means that the body changed. The OKF
      // branch replaces them, since an edit there may lie in the frontmatter, the body or both.
      okfEditClass edit{.bodyDirty = true, .frontmatterNotSyncable = false, .wellFramed = true};
      bool pushable = true;
      if (normalizeFlavor(placement.FrontmatterFlavor, placement.LinksFlavor).Frontmatter == kFrontmatterOKF) {
        std::string rendered = renderProjectionFileWithAccess(pass.cfg.BaseURL, write.flavor,
                                                              writableProjection(pass, write.row), write.projection,
                                                              write.row);
        edit = classifyOKFLocalEdit(*current, rendered, placement);
        // A file whose framing is broken has no dependable body to push, so it falls through to
        // the preserving step below.
        pushable = edit.wellFramed;
      }
      // This comes before the push because a successful push returns early and may replace the
      // file, and frontmatter changes that cannot be sent would be lost with it.
      if (edit.frontmatterNotSyncable) {
        BASE_ASSIGN_OR_RETURN(bool kept, preserveRecoveryOnce(ctx, st, vid, placement.Slug, target,
                                                              kReasonFrontmatterNotSyncable, *current, pass.paths));
        out.recoveryPreserved |= kept;
        writeSyncRuntimeLog("warn", "sync_push.frontmatter_not_syncable",
                            nlohmann::json{{"slug", placement.Slug},
                                           {"visibleId", vid},
                                           {"path", target},
                                           {"bodyDirty", edit.bodyDirty}},
                            pass.paths);
      }
      if (edit.bodyDirty && pushable) {
        BASE_ASSIGN_OR_RETURN(projectionWriteResult pushed, pushLocalEdit(ctx, target, pass, write, placement));
        // Any of the three flags means the push dealt with the file. The recovery made above is
        // carried into its result, so the caller still learns of it.
        if (pushed.written || pushed.dirtyDeferred || pushed.recoveryPreserved) {
          pushed.recoveryPreserved |= out.recoveryPreserved;
          return pushed;
        }
        // The push settled nothing, and the file may have changed while it ran, so the decisions
        // below use fresh bytes.
        BASE_ASSIGN_OR_RETURN(current, readTarget(ctx, pass.cfg.Root, target));
      }
      captured = edit.frontmatterNotSyncable;
    }
    // The last net before the overwrite. It catches edits to documents that may not be pushed,
    // badly framed OKF files and edits that a push left unsettled.
    if (current && placementLocallyDirty(*current, placement) && !captured) {
      BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, vid, placement.Slug, target, kReasonLocalDirtyBeforeOverwrite,
                                            *current, pass.paths));
      out.recoveryPreserved = true;
    }
  }

  // A placement without hashes reports clean, so a retained file passes the dirty test above
  // whatever it holds and is checked here against its own header or the new rendering.
  if (retained && current) {
    std::string rendered = renderProjectionFileWithAccess(pass.cfg.BaseURL, write.flavor,
                                                          writableProjection(pass, write.row), write.projection,
                                                          write.row);
    if (!retainedProjectionUnchanged(*current, rendered)) {
      // Edited while nothing recorded it: kept before it is replaced, once
      // however often an interrupted pass comes back here.
      BASE_ASSIGN_OR_RETURN(bool kept, preserveRecoveryOnce(ctx, st, vid, write.projection.Slug, target,
                                                            kReasonLocalDirtyBeforeOverwrite, *current, pass.paths));
      out.recoveryPreserved |= kept;
    }
  }
  // Only a retained projection, or a file at the recorded path with a recorded hash, is passed on
  // as ours to replace. Anything else found at the target is handed over as not expected.
  bool existingIsPlacement =
      current.has_value() && (retained || (target == placement.Path && !expectedBodyHash(placement).empty()));
  BASE_ASSIGN_OR_RETURN(materializeResult m,
                        materializeProjection(ctx, target, current, existingIsPlacement, pass, write, placement,
                                              write.projection, write.flavor));
  out.recoveryPreserved |= m.recoveryPreserved;
  out.written = true;
  out.dirtyDeferred = m.dirtyDeferred;
  return out;
}

// The order of the steps is what makes an interrupted write recoverable: the operation is
// journaled before the target is touched, the placement is recorded once the file is in place, and
// the operation is completed last. current must be the caller's latest read of target, since the
// install takes it as the content to expect there.
base::Result<materializeResult> materializeProjection(const base::Context& ctx, const std::string& target,
                                                      const std::optional<std::string>& current,
                                                      bool existingIsPlacement, syncPass& pass,
                                                      const projectionWrite& write, const placementMeta& placement,
                                                      const projectionResponse& projection,
                                                      const flavorRender& render) {
  syncState& st = *pass.state;
  const std::string& root = pass.cfg.Root;
  const std::string& vid = write.row.VisibleInstanceID;
  materializeResult out;

  // 1. The old file of a moved document.
  std::optional<managedMutationDir> oldDir;
  std::optional<managedRead> oldFile;
  const std::string oldPath = placement.Path;
  if (!oldPath.empty() && oldPath != target) {
    BASE_RETURN_IF_ERROR(validateManagedPath(root, oldPath));
    auto dir = openManagedMutationDir(root, oldPath, false);
    // A missing old directory only means that there is no old file left to retire.
    if (!dir && !base::Is(dir.error(), base::ErrNotExist)) return std::unexpected(dir.error());
    if (dir) {
      oldDir = std::move(*dir);
      // The old file is read before the install, and that same read is later given to the
      // retirement step, so both work from one view of it.
      BASE_ASSIGN_OR_RETURN(oldFile, readAtomicExchangeFileIfPresentForDir(&*oldDir, oldPath));
    }
    // Edits at the old path are preserved now, because the retirement below takes that file away.
    if (oldFile && placementLocallyDirty(oldFile->data, placement)) {
      BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, vid, placement.Slug, oldPath, kReasonLocalDirtyBeforeMove,
                                            oldFile->data, pass.paths));
      out.recoveryPreserved = true;
    }
  }

  // 2-5. Eligibility, guards of the document, the journal, the rendering.
  const bool eligible =
      PlacementDocumentPushEligible(write.row.Section, write.row.AccessRole, write.row.ReadOnly, pass.cfg);
  // eligible chooses how the file is installed and writable chooses its mode, so an eligible row
  // that is not a document takes the exchange road but ends at 0444.
  const bool writable = write.row.Kind == "document" && eligible;
  // Stages still guarded from earlier writes of this document are dealt with before this operation
  // can add its own.
  BASE_RETURN_IF_ERROR(ErrorOf(promoteRetiredProjectionGuardsForVisibleID(ctx, st, root, vid, false)));
  // The operation is opened before the install because its ID is passed to the calls that create
  // and retire files.
  BASE_ASSIGN_OR_RETURN(syncOp op, beginOp(ctx, st, eligible ? kOpWriteProjection : kOpWriteProjectionReadOnly, vid,
                                           projection.Slug, target, write.snapshotID));
  const std::string rendered = renderProjectionFileWithAccess(pass.cfg.BaseURL, render, writable, projection, write.row);
  // From the install on, a failure leaves the operation started with its
  // error, for the next replay.
  auto failed = [&](const base::Error& err) -> base::Result<materializeResult> {
    (void)finishOp(ctx, st, kOpStarted, err, op);
    // The error that stopped the work is the one returned; a failure to record it in the journal
    // is dropped so that it cannot hide the cause.
    return std::unexpected(err);
  };

  // 6. Install.
  std::optional<atomicExchangeWriteResult> installed;
  if (eligible) {
    // A missing file and an empty one both arrive as empty text here, so existingIsPlacement has
    // to say whether that content is really expected.
    auto res = atomicExchangeWriteFileOwnedManaged(root, target, rendered, current.value_or(""), existingIsPlacement,
                                                   writable ? 0644 : 0444, op.ID);
    if (!res) return failed(res.error());
    // The new file was at the target for a moment: a program may hold it
    // open, so what it holds is preserved and the file stays watched.
    bool extraRaced = !res->extraRacedPath.empty();
    // Preserving comes before guarding, so the bytes are stored even if the guard cannot be
    // opened.
    if (extraRaced) {
      if (base::Error err = preserveRecovery(ctx, st, vid, projection.Slug, target, kReasonExchangeRaceRecovery,
                                             res->extraRacedContent, pass.paths)) {
        return failed(err);
      }
      out.recoveryPreserved = true;
      if (base::Error err =
              beginGuard(ctx, st, vid, projection.Slug, target, res->extraRacedPath, res->extraRacedContent)) {
        return failed(err);
      }
    }
    // This stage holds our own rendering, so there is nothing to preserve; the guard is there to
    // notice a program that writes into it later.
    if (!res->keptRacedPath.empty()) {
      if (base::Error err = beginGuard(ctx, st, vid, projection.Slug, target, res->keptRacedPath, rendered)) {
        return failed(err);
      }
    }
    // A competing write kept the target. The placement is still recorded with the hashes of the
    // rendering, so a raced body shows up as a local edit on the next pass.
    out.dirtyDeferred = res->outcome == atomicExchangeRaceReingest;
    logExchange(pass, projection, vid, target, res->outcome, res->usedFallback, extraRaced,
                res->outcome == atomicExchangeRaceReingest || res->usedFallback);
    installed = std::move(*res);
  } else {
    // This road settles its own retired files, so installed stays empty and step 10 is skipped.
    auto kept = installReadOnlyProjection(ctx, vid, projection.Slug, target, rendered, current.value_or(""),
                                          existingIsPlacement, platformAtomicExchange, pass, op.ID);
    if (!kept) return failed(kept.error());
    out.recoveryPreserved |= *kept;
  }

  // 7. The base body.
  if (base::Error err = writeBaseBody(vid, projection.Markdown, pass.paths)) return failed(err);

  // 8. The old file of a move, retired under a guard. Failures here leave
  // the operation as it is.
  if (oldFile) {
    // The old file is retired only after the new one is installed, so a failed install does not
    // leave the document without a file.
    BASE_RETURN_IF_ERROR(ErrorOf(
        retireManagedFile(ctx, st, *oldDir, oldPath, *oldFile, op.ID, vid, placement.Slug, moveRetirement())));
  }
  if (oldDir) (void)oldDir->Close();

  // 9. The placement, once the file is in place.
  if (base::Error err = recordPlacement(ctx, pass, placementFor(pass, write, target, rendered, projection, render))) {
    return failed(err);
  }

  // 10. The file the exchange retired: a late write is swapped back, else
  // a guard watches it.
  if (installed && !installed->retiredPath.empty() &&
      (installed->outcome == atomicExchangeExchanged || installed->outcome == atomicExchangeFallback)) {
    // current is what the retired file should still hold; anything else was written through a
    // descriptor opened before the swap.
    auto fin = finalizeRetiredExchangeManaged(root, target, installed->retiredPath, current.value_or(""), true);
    if (!fin) return failed(fin.error());
    if (fin->reingested) {
      // Captured bytes equal to the rendering are no one's edit and need no recovery.
      if (fin->captured != rendered) {
        if (base::Error err = preserveRecovery(ctx, st, vid, projection.Slug, target, kReasonExchangeRaceRecovery,
                                               fin->captured, pass.paths)) {
          return failed(err);
        }
        out.recoveryPreserved = true;
      }
      // The rendering was at the target meanwhile: it stays watched.
      if (base::Error err = beginGuard(ctx, st, vid, projection.Slug, target, installed->retiredPath, fin->captured)) {
        return failed(err);
      }
      logExchange(pass, projection, vid, target, "delayed_race_reingest", installed->usedFallback, false, true);
      // The late write is back at the target and has not been pushed, so the caller is told that
      // an edit is still waiting.
      out.dirtyDeferred = true;
    } else {
      BASE_RETURN_IF_ERROR(
          beginGuard(ctx, st, vid, projection.Slug, target, installed->retiredPath, current.value_or("")));
    }
  }

  // 11-14.
  removeLegacyPlacementMetadata(vid, pass.paths);
  // Completed only after the placement and the guards are recorded, so a stop before this point
  // leaves the operation open for the next replay.
  BASE_RETURN_IF_ERROR(ErrorOf(finishOp(ctx, st, kOpComplete, base::Error(), op)));
  writeSyncRuntimeLog("info", "sync.projection.header_written",
                      nlohmann::json{{"slug", projection.Slug}, {"revision", projection.Revision}, {"path", target}},
                      pass.paths);
  if (out.recoveryPreserved) {
    writeSyncRuntimeLog("info", "sync.recovery.local_dirty_restored",
                        nlohmann::json{{"slug", projection.Slug}, {"path", target}}, pass.paths);
  }
  return out;
}

// Installs the rendering at 0444 and returns whether any bytes had to be preserved on the way.
// expected and known hold the current belief about the target; each turn acts on it, and a
// surprise updates it for the next turn. Success is reported only after recheck has read the
// rendering back at the right mode.
base::Result<bool> installReadOnlyProjection(const base::Context& ctx, std::string_view visibleID,
                                             std::string_view slug, const std::string& target,
                                             std::string_view rendered, std::string_view expectedIn,
                                             bool haveExpected, const atomicExchangeFunc& exchangeIn,
                                             syncPass& pass, std::string_view opID) {
  syncState& st = *pass.state;
  const std::string& root = pass.cfg.Root;
  std::optional<managedMutationDir> handle;
  atomicExchangeFunc exchange = exchangeIn;
  if (!base::TrimSpace(root).empty()) {
    BASE_ASSIGN_OR_RETURN(managedMutationDir dir, openManagedMutationDir(root, target, true));
    handle = std::move(dir);
    // With a configured root the exchange runs through the opened directory and the function
    // passed in is not used. The lambda refers to handle, which therefore has to outlive the loop.
    exchange = [&](const std::string& a, const std::string& b) { return handle->exchange(a, b); };
  }
  const managedMutationDir* dir = handle ? &*handle : nullptr;
  std::string expected(expectedIn);
  bool known = haveExpected;
  bool preserved = false;

  auto keep = [&](std::string_view bytes) -> base::Error {
    BASE_RETURN_IF_ERROR(preserveRecovery(ctx, st, visibleID, slug, target, kReasonExchangeRaceRecovery, bytes,
                                          pass.paths));
    preserved = true;
    return base::Error();
  };
  // Whether the target is the rendering at 0444; otherwise what is there
  // becomes the expected content (kept once when it differs).
  auto recheck = [&]() -> base::Result<bool> {
    BASE_ASSIGN_OR_RETURN(std::optional<managedRead> now, readAtomicExchangeFileIfPresentForDir(dir, target));
    if (!now) {
      known = false;
      return false;
    }
    // Both parts are needed: the right bytes at 0644 could still be edited, so they go through
    // another install.
    if (now->data == rendered && now->info.stat.Perm() == 0444) return true;
    // Bytes equal to the rendering but with the wrong mode are not preserved, since they hold
    // nobody's edit.
    if (now->data != rendered) {
      BASE_ASSIGN_OR_RETURN(bool kept, preserveRecoveryOnce(ctx, st, visibleID, slug, target,
                                                            kReasonExchangeRaceRecovery, now->data, pass.paths));
      preserved |= kept;
    }
    // The next turn expects what was just read; keeping the old expectation would make the
    // exchange see the same difference as a race again.
    expected = std::move(now->data);
    known = true;
    return false;
  };

  for (int attempt = 0; attempt < kReadOnlyInstallAttempts; ++attempt) {
    BASE_RETURN_IF_ERROR(ErrorOf(promoteRetiredProjectionGuardsForVisibleID(ctx, st, root, visibleID, false)));
    if (known) {
      BASE_ASSIGN_OR_RETURN(std::optional<managedRead> now, readAtomicExchangeFileIfPresentForDir(dir, target));
      if (!now) {
        // The file has gone since it was last seen, so this turn creates it instead of exchanging
        // it.
        known = false;
      } else if ((now->info.stat.Perm() & 0222) == 0 && expected == rendered && now->info.stat.Perm() == 0444) {
        // Expected content equal to the rendering and a mode of 0444 only suggest that there is
        // nothing to do; recheck reads the bytes to confirm it. If they differ it has already
        // updated expected, so the loop simply goes round.
        BASE_ASSIGN_OR_RETURN(bool done, recheck());
        if (done) return preserved;
        continue;
      }
    }
    BASE_ASSIGN_OR_RETURN(atomicExchangeWriteResult res,
                          atomicExchangeWriteFileWithOwnedStageDir(target, rendered, expected, known, 0444, exchange,
                                                                   opID, dir));
    if (!res.extraRacedPath.empty()) {
      // Raced bytes equal to the rendering are not preserved, but their stage is settled in either
      // case.
      if (res.extraRacedContent != rendered) BASE_RETURN_IF_ERROR(keep(res.extraRacedContent));
      BASE_RETURN_IF_ERROR(
          settlePreservedStage(ctx, pass, dir, visibleID, slug, target, res.extraRacedPath, res.extraRacedContent));
    }
    if (!res.keptRacedPath.empty()) {
      BASE_RETURN_IF_ERROR(beginGuard(ctx, st, visibleID, slug, target, res.keptRacedPath, rendered));
    }
    // On the fallback road the previous file was moved aside, not swapped, so it still exists
    // under another name and needs a guard whether the install succeeded or lost a race.
    bool movedAside = res.usedFallback && !res.retiredPath.empty();
    if (res.outcome == atomicExchangeCreated || res.outcome == atomicExchangeFallback) {
      if (movedAside) BASE_RETURN_IF_ERROR(beginGuard(ctx, st, visibleID, slug, target, res.retiredPath, expected));
      BASE_ASSIGN_OR_RETURN(bool done, recheck());
      if (done) return preserved;
    } else if (res.outcome == atomicExchangeExchanged) {
      // Compares the retired file with what was expected, to catch a write that reached it during
      // the swap.
      BASE_ASSIGN_OR_RETURN(retiredExchangeFinalizeResult fin,
                            finalizeRetiredExchangeForDir(dir, target, res.retiredPath, expected, res.retiredWritable));
      if (fin.reingested) {
        // Neither version may stay in a read-only projection, so both the late write and whatever
        // is now at the target are preserved unless they equal the rendering, and the next turn
        // replaces the target.
        if (fin.captured != rendered) BASE_RETURN_IF_ERROR(keep(fin.captured));
        BASE_ASSIGN_OR_RETURN(std::optional<managedRead> now, readAtomicExchangeFileIfPresentForDir(dir, target));
        if (now && now->data != rendered) BASE_RETURN_IF_ERROR(keep(now->data));
        BASE_RETURN_IF_ERROR(settlePreservedStage(ctx, pass, dir, visibleID, slug, target, res.retiredPath, fin.captured));
        // When the target is gone known becomes false and expected empty, which makes the next
        // turn a creation.
        known = now.has_value();
        expected = now ? std::move(now->data) : std::string();
        continue;
      }
      // A program that opened the retired file while it had a write bit can still write through
      // that descriptor, so the file is watched.
      if (res.retiredWritable) {
        BASE_RETURN_IF_ERROR(beginGuard(ctx, st, visibleID, slug, target, res.retiredPath, expected));
      }
      BASE_ASSIGN_OR_RETURN(bool done, recheck());
      if (done) return preserved;
    } else if (res.outcome == atomicExchangeRaceReingest) {
      if (movedAside) BASE_RETURN_IF_ERROR(beginGuard(ctx, st, visibleID, slug, target, res.retiredPath, expected));
      // Unlike a writable document, which leaves the raced file for a later pass to push, a
      // read-only one preserves these bytes and tries again with them as the expected content.
      BASE_ASSIGN_OR_RETURN(std::optional<managedRead> now, readAtomicExchangeFileIfPresentForDir(dir, target));
      if (!now) {
        known = false;
      } else {
        if (now->data != rendered) BASE_RETURN_IF_ERROR(keep(now->data));
        expected = std::move(now->data);
        known = true;
      }
    } else {
      // An outcome this loop does not know stops the install, because retrying without knowing
      // what is at the target could replace bytes that were not preserved.
      return std::unexpected(base::Errorf("unexpected read-only projection exchange outcome %q", res.outcome));
    }
  }
  // Recoveries and guards made during the turns remain. materializeProjection leaves the operation
  // started with this error, so a replay can take it up again.
  return std::unexpected(base::Errorf("read-only projection %s kept changing during canonical materialization", target));
}

}  // namespace pellmorsync::detail
