#include "internal/pellmorsync/engine/path_allocation.h"

#include <algorithm>
#include <set>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/case_fold.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/patterns.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

std::string lowerText(std::string_view text) { return lowerRootLocale(text); }

std::string_view trimDotsAndSpaces(std::string_view s, bool leading) {
  auto edge = [](char c) { return c == '.' || c == ' '; };
  if (leading) {
    while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  }
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

// Code points that belong to the character before them: combining marks,
// variation selectors, emoji modifiers and tags, the keycap mark.
bool continuesCharacter(char32_t c) {
  struct span {
    char32_t lo, hi;
  };
  static constexpr span spans[] = {
      {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05C7},   {0x0610, 0x061A},
      {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06ED},   {0x0900, 0x0903},   {0x093A, 0x094F},
      {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},
      {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200C, 0x200D},   {0x20D0, 0x20FF},   {0x302A, 0x302F},
      {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F},
      {0xE0100, 0xE01EF},
  };
  for (const span& s : spans) {
    if (c >= s.lo && c <= s.hi) return true;
  }
  return false;
}

// The longest prefix of whole characters within both limits.
std::string_view cutName(std::string_view name) {
  size_t runes = 0;
  size_t end = 0;
  while (end < name.size() && runes < kMaxNameRunes) {
    base::DecodedRune r = base::DecodeRune(name, end);
    end += std::max<size_t>(r.width, 1);
    ++runes;
  }
  return cutOnCharacterBoundary(name.substr(0, end), kMaxNameBytes);
}

// The extension of a name: from its last "." (empty when none).
std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool isDocument(const snapshotRow& row) { return row.Kind == kRowKindDocument; }

std::string rowName(const snapshotRow& row) {
  return isDocument(row) ? ensureMarkdownName(row.Name) : sanitizeComponent(row.Name);
}

using groupMap = std::map<std::string, std::vector<snapshotRow>>;

struct allocator {
  usedKeySet used;
  std::map<std::string, std::string> paths;
  // Folders whose children have been walked: a hostile snapshot that lists
  // a folder inside itself (the same id twice) must not recurse forever.
  std::set<std::string> walked;

  void place(const snapshotRow& row, std::string_view dir) {
    // One id listed twice keeps the path of its first row: a second one
    // would take a suffixed name that the next pass gives up again, and
    // the document would move back and forth.
    if (paths.contains(row.VisibleInstanceID)) return;
    paths[row.VisibleInstanceID] =
        uniquePath(dir, rowName(row), row.VisibleInstanceID, used, isDocument(row) ? kMaxDocumentNameBytes : 255);
  }

  void walk(const groupMap& group, const std::string& folder_id, const std::string& dir) {
    auto it = group.find(folder_id);
    if (it == group.end()) return;
    for (const snapshotRow& row : sortedRowsForAllocation(it->second)) {
      place(row, dir);
      if (row.Kind == kRowKindFolder && walked.insert(row.VisibleInstanceID).second) {
        std::string child_dir = paths[row.VisibleInstanceID];
        walk(group, row.VisibleInstanceID, child_dir);
      }
    }
  }

  void orphans(const groupMap& group, const std::string& section_dir) {
    for (const auto& [parent, rows] : group) {
      for (const snapshotRow& row : sortedRowsForAllocation(rows)) {
        if (paths.contains(row.VisibleInstanceID)) continue;
        auto parent_path = paths.find(parent);
        place(row, parent_path != paths.end() ? parent_path->second : section_dir);
      }
    }
  }
};

}  // namespace

std::string_view cutOnCharacterBoundary(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  // Rune starts up to the limit, then back over what belongs to the rune
  // that would be cut off.
  std::vector<size_t> starts;
  size_t end = 0;
  while (end < name.size()) {
    base::DecodedRune r = base::DecodeRune(name, end);
    size_t width = std::max<size_t>(r.width, 1);
    if (end + width > max_bytes) break;
    starts.push_back(end);
    end += width;
  }
  auto runeAt = [&](size_t i) { return base::DecodeRune(name, i).rune; };
  while (!starts.empty()) {
    bool next_joins = continuesCharacter(runeAt(end));
    bool last_is_joiner = runeAt(starts.back()) == 0x200D;
    if (!next_joins && !last_is_joiner) break;
    end = starts.back();
    starts.pop_back();
  }
  return name.substr(0, end);
}

std::string fitNameBytes(std::string_view stem, std::string_view ext, size_t max_bytes) {
  if (stem.size() + ext.size() <= max_bytes) return std::string(stem) + std::string(ext);
  size_t room = max_bytes > ext.size() ? max_bytes - ext.size() : 0;
  std::string out(trimDotsAndSpaces(cutOnCharacterBoundary(stem, room), false));
  out += ext;
  return out;
}

std::string canonicalKey(std::string_view path) { return lowerRootLocale(fp::Clean(path), /*nfc=*/true); }

std::string protectWindowsReservedFilenameBase(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  if (!patterns().ReservedDeviceName.FullMatch(base)) return std::string(name);
  std::string out(base);
  out += '-';
  if (dot != std::string_view::npos) out += name.substr(dot);
  return out;
}

std::string sanitizeComponent(std::string_view name) {
  std::string replaced = patterns().FileNameForbidden.ReplaceAllLiteral(base::TrimSpace(name), "-");
  std::string_view trimmed = trimDotsAndSpaces(replaced, true);
  if (trimmed.empty()) return "Untitled";
  std::string out = protectWindowsReservedFilenameBase(trimmed);
  if (base::RuneCount(out) > kMaxNameRunes || out.size() > kMaxNameBytes) {
    out = std::string(trimDotsAndSpaces(cutName(out), false));
  }
  out = protectWindowsReservedFilenameBase(out);
  if (out.empty()) return "Untitled";
  return out;
}

std::string ensureMarkdownName(std::string_view name) {
  std::string out = sanitizeComponent(name);
  bool has_md = base::ToLowerASCII(extensionOf(out)) == ".md";
  std::string ext = has_md ? out.substr(out.size() - 3) : std::string(".md");
  std::string stem = has_md ? out.substr(0, out.size() - 3) : out;
  if (stem.size() + ext.size() <= kMaxDocumentNameBytes) return stem + ext;
  stem = std::string(trimDotsAndSpaces(cutOnCharacterBoundary(stem, kMaxDocumentNameBytes - ext.size()), false));
  stem = protectWindowsReservedFilenameBase(stem);
  if (stem.empty()) stem = "Untitled";
  return stem + ext;
}

std::optional<std::string> sharedSourceFolder(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string folder = sanitizeComponent(base::TrimSpace(*label).empty() ? std::string("Shared") : *label);
  if (folder == "Untitled") return std::string("Shared");
  return folder;
}

std::string allocationSortKey(const snapshotRow& row) { return lowerText(rowName(row)); }

std::vector<snapshotRow> sortedRowsForAllocation(std::vector<snapshotRow> rows) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(allocationSortKey(rows[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return rows[a.second].VisibleInstanceID < rows[b.second].VisibleInstanceID;
  });
  std::vector<snapshotRow> out;
  out.reserve(rows.size());
  for (const auto& [_, i] : keys) out.push_back(std::move(rows[i]));
  return out;
}

std::string uniquePath(std::string_view dir, std::string_view name, std::string_view visible_id, usedKeySet& used,
                       size_t max_bytes) {
  std::string candidate = fp::Join(dir, name);
  if (used.insert(canonicalKey(candidate)).second) return candidate;
  std::string_view ext = extensionOf(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::string suffix = shortStableSuffix(visible_id);
  candidate = fp::Join(dir, fitNameBytes(stem, base::Sprintf("-%s%s", suffix, ext), max_bytes));
  if (used.insert(canonicalKey(candidate)).second) return candidate;
  for (int64_t n = 2;; ++n) {
    candidate = fp::Join(dir, fitNameBytes(stem, base::Sprintf("-%s-%d%s", suffix, n, ext), max_bytes));
    if (used.insert(canonicalKey(candidate)).second) return candidate;
  }
}

std::map<std::string, std::string> allocatePathsWithReserved(std::string_view root, const std::vector<snapshotRow>& rows,
                                                             const std::map<std::string, std::string>& reserved) {
  allocator a;
  for (std::string_view name : {"README.md", ".pellmor-sync-root.json", "_Pellmor Docs"}) {
    a.used.insert(canonicalKey(fp::Join(root, name)));
  }
  for (const auto& [path, _] : reserved) a.used.insert(canonicalKey(path));

  std::vector<snapshotRow> shared;
  groupMap wiki;
  groupMap my_files;
  for (const snapshotRow& row : rows) {
    if (row.Section == kSectionSharedWithMe) {
      if (isDocument(row)) shared.push_back(row);
      continue;
    }
    groupMap& group = row.Section == kSectionTeamWiki ? wiki : my_files;
    group[row.ParentVisibleInstance.value_or("")].push_back(row);
  }

  const std::string my_files_dir = fp::Join(root, kMyFilesFolder);
  const std::string wiki_dir = fp::Join(root, kTeamWikiFolder);
  a.walk(my_files, "", my_files_dir);
  a.walk(wiki, "", wiki_dir);
  a.orphans(my_files, my_files_dir);
  a.orphans(wiki, wiki_dir);

  const std::string shared_dir = fp::Join(root, kSharedWithMeFolder);
  for (const snapshotRow& row : sortedRowsForAllocation(shared)) {
    std::optional<std::string> source = sharedSourceFolder(row.SourceLabel);
    a.place(row, source ? fp::Join(shared_dir, *source) : shared_dir);
  }
  return std::move(a.paths);
}

std::vector<allocationCollision> detectAllocationCollisions(const std::vector<snapshotRow>& rows,
                                                            const std::map<std::string, std::string>& allocation) {
  std::map<std::string, allocationCollision> by_key;
  for (const snapshotRow& row : rows) {
    if (!isDocument(row)) continue;
    auto it = allocation.find(row.VisibleInstanceID);
    if (it == allocation.end() || it->second.empty()) continue;
    allocationCollision& entry = by_key[canonicalKey(it->second)];
    if (entry.VisibleInstanceIDs.empty()) entry.Path = it->second;
    entry.VisibleInstanceIDs.push_back(row.VisibleInstanceID);
  }
  std::vector<allocationCollision> out;
  for (auto& [_, entry] : by_key) {
    if (entry.VisibleInstanceIDs.size() < 2) continue;
    std::sort(entry.VisibleInstanceIDs.begin(), entry.VisibleInstanceIDs.end());
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace pellmorsync::detail
