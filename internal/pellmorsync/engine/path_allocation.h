// Path allocation: one local path per snapshot row under the sync root, as a
// pure, deterministic function of the rows. Names are made safe for the
// usual desktop file systems, and no two rows get paths that differ only in
// letter case or Unicode composition (their canonical keys are compared).
//
//   <root>/My Files/...        the folder tree of every section but the two below
//   <root>/Team Wiki/...       the folder tree of "team-wiki"
//   <root>/Shared With Me/<source>/<document>.md   "shared-with-me", flat
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/pellmorsync/engine/library_types.h"

namespace pellmorsync::detail {

inline constexpr std::string_view kMyFilesFolder = "My Files";
inline constexpr std::string_view kTeamWikiFolder = "Team Wiki";
inline constexpr std::string_view kSharedWithMeFolder = "Shared With Me";
inline constexpr std::string_view kSectionSharedWithMe = "shared-with-me";
inline constexpr std::string_view kSectionTeamWiki = "team-wiki";
inline constexpr std::string_view kRowKindDocument = "document";
inline constexpr std::string_view kRowKindFolder = "folder";
// The longest name component, in characters and in bytes.
inline constexpr size_t kMaxNameRunes = 120;
inline constexpr size_t kMaxNameBytes = 200;
// The most a temporary name made beside a document adds to the document's
// own file name: the install stage "." NAME "." op id (11) "." pid (7) "-"
// Unix nanoseconds (19) "-" attempt (2) ".swap" adds 49, and renaming that
// stage aside for removal (".remove-" pid "-" nanoseconds "-" attempt) 37.
inline constexpr size_t kDocumentTemporaryNameOverhead = 86;
// The longest document file name (".md" and any collision suffix included),
// so that every temporary name made from it stays within NAME_MAX (255).
inline constexpr size_t kMaxDocumentNameBytes = 255 - kDocumentTemporaryNameOverhead;

// The longest prefix of name of at most max_bytes bytes that ends on a
// character boundary: never inside a UTF-8 sequence, never between a base
// and its combining marks, variation selectors or emoji modifiers, never
// after a zero-width joiner.
std::string_view cutOnCharacterBoundary(std::string_view name, size_t max_bytes);
// stem + ext with stem cut (on a character boundary, trailing dots and
// spaces dropped) so that the whole is at most max_bytes bytes.
std::string fitNameBytes(std::string_view stem, std::string_view ext, size_t max_bytes);

// The comparison key of a path: cleaned, lower-cased with full Unicode case
// mapping (root locale), in NFC. Total for any bytes: each byte that is not
// valid UTF-8 counts as U+FFFD.
std::string canonicalKey(std::string_view path);

// One safe file name component ("Untitled" at worst).
std::string sanitizeComponent(std::string_view name);
// "-" after a reserved device base name (nul -> nul-, Com1.md -> Com1-.md).
std::string protectWindowsReservedFilenameBase(std::string_view name);
// The sanitised name with ".md" unless it already ends in ".md" (any case),
// at most kMaxDocumentNameBytes long.
std::string ensureMarkdownName(std::string_view name);
// The subfolder of a shared document under "Shared With Me"; nullopt for none.
std::optional<std::string> sharedSourceFolder(const std::optional<std::string>& label);
// The sort key of a row: its lower-cased file name.
std::string allocationSortKey(const snapshotRow& row);
// The rows by sort key, then visible instance id, as bytes.
std::vector<snapshotRow> sortedRowsForAllocation(std::vector<snapshotRow> rows);

// The canonical keys already taken in one allocation.
using usedKeySet = std::unordered_set<std::string>;
// dir/name when its key is free, else dir/<stem>-<suffix><ext>, then
// dir/<stem>-<suffix>-2<ext>, -3, ...; the chosen key is added. A suffixed
// name longer than max_bytes has its stem cut to fit.
std::string uniquePath(std::string_view dir, std::string_view name, std::string_view visible_id, usedKeySet& used,
                       size_t max_bytes = 255);

// The path of every row by visible instance id. reserved: further paths no
// row may take (its values are not used).
std::map<std::string, std::string> allocatePathsWithReserved(std::string_view root, const std::vector<snapshotRow>& rows,
                                                             const std::map<std::string, std::string>& reserved = {});

// Documents whose allocated paths share a canonical key.
struct allocationCollision {
  std::string Path;                             // the first path seen for the key
  std::vector<std::string> VisibleInstanceIDs;  // sorted ascending
  bool operator==(const allocationCollision&) const = default;
};
std::vector<allocationCollision> detectAllocationCollisions(const std::vector<snapshotRow>& rows,
                                                            const std::map<std::string, std::string>& allocation);

}  // namespace pellmorsync::detail
