/*
 * Decides whether a local folder may serve as a sync root and whether a path below it may be
 * touched. One group of checks creates or examines the folder itself, a second parses its marker
 * and compares it with hashes of the account, server and home, and a third walks a target
 * component by component from the root down. An empty base::Error means acceptance throughout.
 * Refusals that callers must tell apart carry a sentinel or a payload, so a damaged marker,
 * another sign-in's root and an unsafe path are recognised without parsing the message.
 */
#include "internal/pellmorsync/engine/sync_root.h"

#include <nlohmann/json.hpp>

#include "internal/base/aside.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

// substr shortens its count when s is shorter than prefix, so a short s simply compares unequal:
// "x" against "../" is false.
bool rootStartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

base::Error ensureSafeRoot(const std::string& root_in) {
  const std::string root = fp::Clean(root_in);
  // Runs before the Lstat below because Lstat refuses to follow only the last component; a link
  // higher up would be resolved silently, and the mkdir could then create directories on its far
  // side.
  if (base::Error err = rejectSymlinkAncestors(root)) {
    return base::Errorf("sync root refuses symlink or unsafe ancestor: %w", err);
  }
  auto st = base::Lstat(root);
  if (!st) {
    // Only ENOENT leads to creation. Any other failure, such as a denied search of a parent, says
    // nothing about whether the root exists and goes back to the caller.
    if (!base::HasErrno(st.error(), ENOENT)) return st.error();
    if (base::Error err = mkdirAllDurableWith(root, 0755, syncSnapshotPushJournalDir)) return err;
    // Looked at again after creation, so that a new root passes the same type, mode and owner
    // checks as one that was already there.
    st = base::Lstat(root);
    if (!st) return st.error();
  }
  if (st->IsSymlink()) return base::Errorf("sync root refuses symlink: %s", root);
  if (!st->IsDir()) return base::Errorf("sync root is not a directory: %s", root);
  // 022 is octal for the group (020) and other (002) write bits: 0775 & 022 gives 020 and is
  // refused, 0755 & 022 gives 0 and passes.
  if ((st->mode & 022) != 0) return base::Errorf("sync root is group/world writable: %s", root);
  if (!fileOwnedByCurrentUser(*st)) return base::Errorf("sync root is owned by another user: %s", root);
  return base::Error();
}

// Matched with base::Is rather than by text; validateRootMarker wraps this one with %w to add the
// differing key, and the match still has to succeed.
const base::Error errSyncRootOtherSignIn =
    base::Error::Sentinel("sync root belongs to a different account, server, or PELLMOR_IO_HOME");
const base::Error errSyncRootNotManaged =
    base::Error::Sentinel("sync root marker exists but is not managed by pellmor sync");

bool isSyncRootOfAnotherSignIn(const base::Error& err) {
  return base::Is(err, errSyncRootOtherSignIn) || base::Is(err, errSyncRootNotManaged);
}

namespace {

// Why the thing at a marker's place is no file to read: "" for a regular
// file (or nothing there).
std::string rootMarkerNotAFile(const std::string& path) {
  // A failed Lstat also gives "", whatever its cause, and leaves it to the read that follows to
  // report the error.
  auto st = base::Lstat(path);
  if (!st || st->IsRegular()) return "";
  if (st->IsDir()) return "a folder is in its place";
  if (st->IsSymlink()) return "it is a symbolic link";
  return "it is not a regular file";
}

}  // namespace

base::Error damagedRootMarkerError(const std::string& root, const std::string& cause, std::string_view retry) {
  const std::string path = fp::Join(root, syncRootMarkerName);
  damagedSyncFile file{.path = path, .cause = cause};
  std::string then = retry.empty() ? "" : base::Sprintf(", then run `%s`", retry);
  // The mode is examined before the other mend is offered: a marker that merely cannot be opened
  // may have intact content, so it is to be reopened rather than moved aside. The caller's cause
  // is then replaced as well.
  if (std::vector<std::string> closed = base::FilesClosedByTheirMode(path, {""}, Geteuid()); !closed.empty()) {
    file.cause = "permission denied";
    file.mend = base::ChmodPrivateMend(closed) + then;
  } else {
    file.mend = "if that folder is this sign-in's mirror, move the marker aside, where it stays for a look (the next "
                "sync pass writes a new one): `" +
                base::MoveAsideCommand(path, "damaged") + "`" + then;
  }
  std::string message = base::Sprintf(
      "the sync root marker %s cannot be used: %s; without it %s cannot be told to be this sign-in's mirror, and "
      "no sync pass writes into that folder; %s",
      path, file.cause, root, file.mend);
  // The message is already built at this point, since it reads file.cause and file.mend, which are
  // moved into the payload here.
  return base::Error::WithPayload(std::move(message), std::move(file));
}

base::Error readRootMarkerFile(const std::string& root_in, nlohmann::json& marker, std::string_view retry) {
  const std::string root = fp::Clean(root_in);
  const std::string path = fp::Join(root, syncRootMarkerName);
  if (std::string why = rootMarkerNotAFile(path); !why.empty()) return damagedRootMarkerError(root, why, retry);
  // Opened without blocking and without following a link: a pipe or link
  // put there since the look is refused, not waited on.
  auto data = base::ReadRegularFileNoFollow(path, kSyncRootMarkerFileLimit);
  if (!data) {
    // Passed on as it is, not as damage, because validateRootOwnership takes this very error to
    // mean a root without a marker.
    if (base::Is(data.error(), base::ErrNotExist)) return data.error();
    // A second look, as the entry may have been swapped since the first one; if it is a regular
    // file or gone by now, the read's own message serves as the cause.
    std::string why = rootMarkerNotAFile(path);
    return damagedRootMarkerError(root, why.empty() ? data.error().Message() : why, retry);
  }
  // The last argument turns exceptions off, so malformed text, an empty file included, comes back
  // as a discarded value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(*data, nullptr, false);
  if (value.is_discarded()) return damagedRootMarkerError(root, "it is not JSON", retry);
  // A null marker is no damage: it is not pellmor sync's (errSyncRootNotManaged).
  if (!value.is_object() && !value.is_null()) {
    return damagedRootMarkerError(root, base::Sprintf("it holds a JSON %s, not an object", base::JSONKind(value)),
                                  retry);
  }
  // Assigned only after every check has passed; on an error the caller's marker keeps its former
  // value.
  marker = std::move(value);
  return base::Error();
}

base::Error validateRootOwnership(const std::string& root, const Config& config, const pellmorbus::Paths& paths,
                                  std::string_view retry) {
  nlohmann::json marker;
  if (base::Error err = readRootMarkerFile(root, marker, retry)) {
    if (base::Is(err, base::ErrNotExist)) return base::Error();
    return err;
  }
  const nlohmann::json* managed_by = base::JSONMember(marker, "managed_by");
  // The type is tested before get_ref, which throws on a value that is not a string. Managed
  // status is settled before the hashes are compared, so a foreign marker never yields a mismatch
  // error.
  if (!managed_by || !managed_by->is_string() ||
      managed_by->get_ref<const std::string&>() != syncRootManagedBy) {
    return errSyncRootNotManaged;
  }
  return validateRootMarker(marker, config, paths);
}

base::Error validateRootMarker(const nlohmann::json& marker, const Config& config,
                               const pellmorbus::Paths& paths) {
  // The order of the entries decides which key is named when several differ: base_url_hash comes
  // before human_id_hash, and that before state_home_id.
  const std::pair<std::string_view, std::string> expected[] = {
      {"base_url_hash", sha256Hex(config.BaseURL)},
      {"human_id_hash", sha256Hex(config.HumanID)},
      {"state_home_id", sha256Hex(paths.Home)},
  };
  for (const auto& [key, want] : expected) {
    const nlohmann::json* value = base::JSONMember(marker, key);
    if (!value || !value->is_string()) continue;
    const std::string& got = value->get_ref<const std::string&>();
    if (got.empty()) continue;
    if (got != want) {
      return base::Errorf("%w (%s mismatch)", errSyncRootOtherSignIn, key);
    }
  }
  return base::Error();
}

// Purely textual, with no look at the disk. For root /a/root, the path /a/root/../x cleans to /a/x
// and gives "../x", /a/rootx gives "../rootx", and /a gives "..", which needs its own comparison
// because it lacks the slash. A name such as "..x" directly below the root stays within.
bool pathWithinRoot(std::string_view root, std::string_view path) {
  auto rel = fp::Rel(fp::Clean(root), fp::Clean(path));
  return rel && *rel != "." && *rel != ".." && !rootStartsWith(*rel, "../") && !fp::IsAbs(*rel);
}

const unsafeManagedPath* unsafeManagedPathOf(const base::Error& err) { return base::As<unsafeManagedPath>(err); }

namespace {

base::Error unsafePath(std::string_view what, const std::string& path) {
  return base::Error::WithPayload(base::Sprintf("managed path %s: %s", what, path), unsafeManagedPath{path});
}

// One component, without following a link; missing tells that nothing is
// there (which is accepted).
base::Error examinePathComponent(const std::string& path, bool is_ancestor, bool& missing) {
  missing = false;
  auto st = base::Lstat(path);
  if (!st) {
    if (base::HasErrno(st.error(), ENOENT)) {
      missing = true;
      return base::Error();
    }
    // Returned without the unsafeManagedPath payload: the look itself failed, so nothing was found
    // out about the path.
    return st.error();
  }
  // Comes before the split into ancestor and target, so a link is refused with the same words in
  // either place.
  if (st->IsSymlink()) return unsafePath("refuses symlink", path);
  if (is_ancestor) {
    if (!st->IsDir()) return unsafePath("ancestor is not a directory", path);
    if ((st->mode & 022) != 0) return unsafePath("ancestor is group/world writable", path);
    return base::Error();
  }
  if (!st->IsRegular()) return unsafePath("target is not a regular file", path);
  // With a second name, the same file could also be reached from somewhere else, even outside the
  // root, and a change made here would show there.
  if (st->nlink != 1) return unsafePath("target has multiple hard links", path);
  if (!fileOwnedByCurrentUser(*st)) return unsafePath("target is owned by another user", path);
  return base::Error();
}

}  // namespace

base::Error validateManagedPath(const std::string& root_in, const std::string& target_in) {
  // Below a missing directory nothing exists, so the checker's early end at
  // one gives the same answer as looking at every component.
  return managedPathChecker(root_in).check(target_in);
}

managedPathChecker::managedPathChecker(const std::string& root) : root_(fp::Clean(root)) {}

// Examines dir on first use and keeps the outcome, refusals and absence included. The returned
// reference stays valid while further directories are added, because std::map does not move its
// elements on insertion.
const managedPathChecker::examined& managedPathChecker::ancestor(const std::string& dir) {
  auto it = ancestors_.find(dir);
  if (it != ancestors_.end()) return it->second;
  examined e;
  e.err = examinePathComponent(dir, true, e.missing);
  return ancestors_.emplace(dir, std::move(e)).first->second;
}

base::Error managedPathChecker::check(const std::string& target_in) {
  const std::string target = fp::Clean(target_in);
  if (!pathWithinRoot(root_, target)) return unsafePath("escapes sync root", target);
  // The root counts as an ancestor too, so a group-writable root refuses every target below it.
  const examined* at = &ancestor(root_);
  if (at->err) return at->err;
  if (at->missing) return base::Error();
  auto rel = fp::Rel(root_, target);
  if (!rel) return rel.error();
  std::string current = root_;
  // Dir drops the last component, which has stricter rules of its own. For root /r and target
  // /r/a/b/doc.md the loop examines /r/a and then /r/a/b, and stops at the first refusal or
  // missing directory.
  for (const std::string& comp : base::SplitPathComponents(fp::Dir(*rel))) {
    current = fp::Join(current, comp);
    at = &ancestor(current);
    if (at->err) return at->err;
    if (at->missing) return base::Error();
  }
  bool missing = false;
  // The target is examined afresh on every call and not kept in ancestors_; its absence is
  // accepted, so missing is not read afterwards.
  return examinePathComponent(target, false, missing);
}

base::Result<fileRead> readManagedRegularFile(const base::Context& ctx, const std::string& root_in,
                                              const std::string& target_in) {
  // Accepts a target that does not exist; the read at the end is what reports ENOENT for it.
  BASE_RETURN_IF_ERROR(validateManagedPath(root_in, target_in));
  const std::string root = fp::Clean(root_in);
  // The read takes the root and a path relative to it, so the relative form is derived again here
  // and refused if it would name the root itself or leave it.
  auto rel = fp::Rel(root, fp::Clean(target_in));
  if (!rel || *rel == "." || rootStartsWith(*rel, "/") || rootStartsWith(*rel, "../")) {
    return std::unexpected(base::Error::New("managed file path is not safely relative to its root"));
  }
  return readRegularFileBeneath(ctx, root, *rel, ManagedFileByteQuota());
}

}  // namespace pellmorsync::detail

namespace pellmorsync {

// Reports only a marker that is damaged. No readable config, a blank root, a root that is absent
// or not a directory, and a missing marker all give an empty error; whose marker it is does not
// get compared.
base::Error UnusableSyncRootMarkerError(const pellmorbus::Paths& paths) {
  auto config = detail::readConfig(paths);
  if (!config || base::TrimSpace(config->Root).empty()) return base::Error();
  auto root = base::Lstat(config->Root);
  if (!root || !root->IsDir()) return base::Error();
  nlohmann::json marker;
  base::Error err =
      detail::readRootMarkerFile(config->Root, marker, pellmorbus::PellmorCommandFor(paths, "sync once"));
  // The payload separates damage from the not-exist error, which is dropped here.
  return detail::damagedSyncFileOf(err) ? err : base::Error();
}

}  // namespace pellmorsync
