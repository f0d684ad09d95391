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

// The longest prefix of whole characters within both limits.
std::string_view cutName(std::string_view name) {
  size_t runes = 0;
  size_t end = 0;
  while (end < name.size()) {
    base::DecodedRune r = base::DecodeRune(name, end);
    size_t width = std::max<size_t>(r.width, 1);
    if (runes + 1 > kMaxNameRunes || end + width > kMaxNameBytes) break;
    ++runes;
    end += width;
  }
  return name.substr(0, end);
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
    paths[row.VisibleInstanceID] = uniquePath(dir, rowName(row), row.VisibleInstanceID, used);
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
  if (base::ToLowerASCII(extensionOf(out)) == ".md") return out;
  return out + ".md";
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

std::string uniquePath(std::string_view dir, std::string_view name, std::string_view visible_id, usedKeySet& used) {
  std::string candidate = fp::Join(dir, name);
  if (used.insert(canonicalKey(candidate)).second) return candidate;
  std::string_view ext = extensionOf(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::string suffix = shortStableSuffix(visible_id);
  candidate = fp::Join(dir, base::Sprintf("%s-%s%s", stem, suffix, ext));
  if (used.insert(canonicalKey(candidate)).second) return candidate;
  for (int64_t n = 2;; ++n) {
    candidate = fp::Join(dir, base::Sprintf("%s-%s-%d%s", stem, suffix, n, ext));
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
