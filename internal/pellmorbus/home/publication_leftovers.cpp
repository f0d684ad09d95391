/*
 * Scans a fixed list of home directories, and the directories right below OpsPending and OpsDone,
 * for temporary names that are a second hard link to the file beside them, and unlinks them. The
 * candidate's own name yields the name of that file; stats taken through one directory descriptor
 * then prove that both are the same file. The removed pairs gather in one vector for the whole
 * pass, and the first error ends the pass and is returned in place of that list.
 */
#include "internal/pellmorbus/home/publication_leftovers.h"

#include <fcntl.h>

#include <optional>
#include <string_view>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

namespace fp = base::filepath;

// The target name of a temporary name ".<name>.<digits>.tmp", or nullopt.
std::optional<std::string> leftoverTarget(std::string_view temp) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!temp.starts_with('.') || !temp.ends_with(kSuffix)) return std::nullopt;
  // ".op_a.json.123.tmp" gives the stem "op_a.json.123", split at its last dot into "op_a.json"
  // and "123". For ".tmp" alone the count wraps round, substr clips it to "tmp", and the lack of a
  // dot rejects it.
  std::string_view stem = temp.substr(1, temp.size() - 1 - kSuffix.size());
  const size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return std::nullopt;
  for (char c : stem.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string name(stem.substr(0, dot));
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

base::Error sweepDirectory(const std::string& dir, std::vector<RemovedPublicationName>& out) {
  auto fd = base::OpenDirNoFollow(dir);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return base::Error();
    return fd.error();
  }
  BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDirAt(fd->get()));
  bool removed = false;
  for (const base::DirEntry& e : entries) {
    std::optional<std::string> target = leftoverTarget(e.name);
    if (!target) continue;
    BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> temp, base::FstatatIfExists(fd->get(), e.name, true));
    // With exactly two links, the temporary name and the target account for both once SameFile
    // holds, so the unlink leaves the file with one name.
    if (!temp || !temp->IsRegular() || temp->nlink != 2 || temp->uid != Geteuid()) continue;
    BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> published, base::FstatatIfExists(fd->get(), *target, true));
    if (!published || !published->IsRegular() || !published->SameFile(*temp)) continue;
    if (base::Error err = base::UnlinkAt(fd->get(), e.name, 0)) {
      if (base::Is(err, base::ErrNotExist)) continue;
      return base::Errorf("could not remove the temporary name %s of %s: %w", fp::Join(dir, e.name),
                          fp::Join(dir, *target), err);
    }
    out.push_back(RemovedPublicationName{.Path = fp::Join(dir, *target), .TempPath = fp::Join(dir, e.name)});
    removed = true;
  }
  // One sync after the loop makes all removals in this directory durable.
  if (removed) BASE_RETURN_IF_ERROR(base::Fsync(fd->get()));
  return base::Error();
}

}  // namespace

base::Result<std::vector<RemovedPublicationName>> RemoveInterruptedPublicationNames(const Paths& paths) {
  std::vector<RemovedPublicationName> out;
  // Pointers, so that the loop can tell OpsPending and OpsDone apart by address below.
  for (const std::string* dir : {&paths.Bus, &paths.Ops, &paths.OpsPending, &paths.OpsDone, &paths.Sessions,
                                 &paths.Capabilities, &paths.Private, &paths.Spool}) {
    if (dir->empty()) continue;
    BASE_RETURN_IF_ERROR(sweepDirectory(*dir, out));
    // One level below: the operations' own areas (notification waits).
    if (dir != &paths.OpsPending && dir != &paths.OpsDone) continue;
    auto entries = base::ReadDir(*dir);
    if (!entries) {
      if (base::Is(entries.error(), base::ErrNotExist)) continue;
      return std::unexpected(entries.error());
    }
    for (const base::DirEntry& e : *entries) {
      if (e.IsDir()) BASE_RETURN_IF_ERROR(sweepDirectory(fp::Join(*dir, e.name), out));
    }
  }
  return out;
}

}  // namespace pellmorbus
