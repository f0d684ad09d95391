/*
 * Decides whether files and directories may be relied on, from their type, owner and mode and from
 * those of the directories above them. Most validators first refuse malformed paths, then judge
 * the target itself, then use WalkUp to judge each directory up to the root, since whoever can
 * write to a parent can swap what lies in it. They differ in whether links, root ownership, sticky
 * directories and group-writable Homebrew directories are accepted. ensureTrustedPrivateDir is the
 * one that changes the disk. The first failure ends a check, so the order of tests decides which
 * message is seen.
 */
#include "internal/pellmorbus/home/trusted_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

using base::Error;

Error Fail(std::string_view label, std::string_view text) {
  std::string msg(label);
  msg.append(text);
  return Error::New(std::move(msg));
}

Error Invalid(std::string_view label) { return Error::New("invalid " + std::string(label)); }

bool GroupOrWorldWritable(uint32_t mode) { return (mode & 022) != 0; }

// Calls check on dir, then on each parent up to and including "/".
Error WalkUp(const std::string& dir, const std::function<Error(const std::string&)>& check) {
  std::string cur = base::filepath::Clean(dir);
  for (;;) {
    if (Error err = check(cur)) return err;
    std::string parent = base::filepath::Dir(cur);
    // The parent of "/" is "/" again, so the walk ends here, after the root itself was checked.
    if (parent == cur) return Error();
    cur = std::move(parent);
  }
}

// The per-directory check of the walks up from an executable or launch dir.
Error CheckParentDir(const std::string& dir, std::string_view label, bool allow_homebrew,
                     bool include_bin) {
  std::string pl = std::string(label) + " parent";
  auto st = base::Lstat(dir);
  if (!st) return Fail(pl, " must exist");
  if (st->IsSymlink()) return Fail(pl, " must not be a symlink");
  if (!st->IsDir()) return Fail(pl, " must be a directory");
  // Root is accepted as owner, as the upper directories of a system normally belong to it.
  if (Error err = detail::validateTrustedPathOwner(*st, pl)) return err;
  if (detail::isUnsafeTrustedDirMode(dir, st->mode, allow_homebrew, include_bin)) {
    return Fail(pl, " must not be group- or world-writable");
  }
  return Error();
}

}  // namespace

bool PathHoldsControlCharacter(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    base::DecodedRune d = base::DecodeRune(path, i);
    // A width of 0 still moves on by one byte, so the loop ends on any input.
    i += d.width == 0 ? 1 : d.width;
    char32_t r = d.rune;  // invalid bytes decode as U+FFFD and pass
    // Refuses the control ranges 0 to 31 and 127 to 159, and invisible format characters, which
    // could make a shown path look like another one.
    if (r < 32 || r == 127 || (r >= 128 && r <= 159) || base::IsFormatChar(r)) return true;
  }
  return false;
}

namespace detail {

// Purely a test of the text: nothing on disk is looked at and ".." is not refused. The length
// limit is in bytes, and 4096 itself still passes.
bool isSafeAbsoluteLocalPath(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path[0] != '/') return false;
  if (detail::containsSecretValue(path)) return false;
  return !PathHoldsControlCharacter(path);
}

// Only these exact directories are excepted, not what lies in them or above them. Callers must
// pass a cleaned path, as "/usr/local/bin/" would not match.
bool isAllowedGroupWritableHomebrewDirForGOOS(std::string_view path, bool include_bin,
                                              std::string_view goos) {
  if (path == "/opt/homebrew/Cellar" || path == "/usr/local/Cellar") return true;
  if (path == "/opt/homebrew/lib" || path == "/usr/local/lib") return goos == "darwin";
  if (path == "/opt/homebrew/bin" || path == "/usr/local/bin") return include_bin;
  return false;
}

bool isUnsafeTrustedDirMode(std::string_view path, uint32_t mode, bool allow_homebrew,
                            bool include_bin) {
  // A world-writable directory is settled here by its sticky bit, which stops users from renaming
  // or deleting each other's entries: 01777, as on /tmp, is accepted and 0777 is not. The group
  // bit is then not looked at.
  if ((mode & 002) != 0) return (mode & S_ISVTX) == 0;
  if ((mode & 020) == 0) return false;
  // From here the directory is group-writable but not world-writable, and the sticky bit no longer
  // helps: 01775 is unsafe unless the path is one of the Homebrew exceptions.
  if (!allow_homebrew) return true;
  return !isAllowedGroupWritableHomebrewDirForGOOS(base::filepath::Clean(path), include_bin, OSName());
}

Error validateTrustedPathOwner(const base::Stat& st, std::string_view label) {
  if (st.uid == 0 || st.uid == Geteuid()) return Error();
  return Fail(label, " must be owned by root or the current user");
}

Error validateCurrentUserOwner(const base::Stat& st, std::string_view label) {
  if (st.uid == Geteuid()) return Error();
  return Fail(label, " must be owned by the current user");
}

// The strict check for a file that will be run: neither it nor any directory above it may be a
// link. Homebrew's Cellar may be group-writable, but its bin directories may not.
Error validateTrustedExecutablePath(const std::string& path, std::string_view label) {
  if (!isSafeAbsoluteLocalPath(path)) return Invalid(label);
  auto st = base::Lstat(path);
  if (!st) return Fail(label, " must exist");
  if (st->IsSymlink()) return Fail(label, " must not be a symlink");
  if (!st->IsRegular()) return Fail(label, " must be a regular file");
  if ((st->mode & 0111) == 0) return Fail(label, " must be executable");
  if (Error err = validateTrustedPathOwner(*st, label)) return err;
  // The sticky bit is no excuse for the file itself, so this is the plain test and not
  // isUnsafeTrustedDirMode.
  if (GroupOrWorldWritable(st->mode)) return Fail(label, " must not be group- or world-writable");
  return WalkUp(base::filepath::Dir(path), [&](const std::string& dir) {
    return CheckParentDir(dir, label, /*allow_homebrew=*/true, /*include_bin=*/false);
  });
}

// For a path by which an executable is referred to, which may be a link. The caller supplies st.
// Here only the directories above and the owner of a link are judged; type and mode of a file that
// is no link are not.
Error validateTrustedExecutableReferencePath(const std::string& path, const base::Stat& st,
                                             std::string_view label) {
  if (!isSafeAbsoluteLocalPath(path)) return Invalid(label);
  if (Error err = validateTrustedOriginalPathDir(base::filepath::Dir(path), std::string(label) + " parent")) {
    return err;
  }
  if (st.IsSymlink()) return validateTrustedPathOwner(st, std::string(label) + " symlink");
  return Error();
}

Error validateTrustedOriginalPathDir(const std::string& path, std::string_view label) {
  if (!isSafeAbsoluteLocalPath(path)) return Invalid(label);
  // WalkUp goes from the directory to the root, but the checks should run the other way, so the
  // chain is collected first: "/a/b" gives "/a/b", "/a", "/", read backwards below. A fault high
  // up is thus reported before one further down.
  std::vector<std::string> chain;
  (void)WalkUp(path, [&](const std::string& dir) {
    chain.push_back(dir);
    return Error();
  });
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto st = base::Lstat(*it);
    if (!st) return Fail(label, " must exist");
    if (st->IsSymlink()) {
      if (Error err = validateTrustedPathOwner(*st, label)) return err;
      // A link is judged by its owner alone. Its own permission bits do not control who may change
      // it, so the type and mode tests below do not apply.
      continue;
    }
    if (!st->IsDir()) return Fail(label, " must be a directory");
    if (Error err = validateTrustedPathOwner(*st, label)) return err;
    if (isUnsafeTrustedDirMode(*it, st->mode, true, true)) {
      return Fail(label, " must not be group- or world-writable");
    }
  }
  return Error();
}

// Stricter than the search path check: the directory must belong to the current user, not to root,
// and no Homebrew exception applies. The directories above may be root's, and sticky ones such as
// /tmp pass.
Error validateTrustedLaunchDirPath(const std::string& path, std::string_view label) {
  if (!isSafeAbsoluteLocalPath(path)) return Invalid(label);
  const std::string clean = base::filepath::Clean(path);
  auto st = base::Lstat(clean);
  if (!st) return Fail(label, " must exist");
  if (st->IsSymlink()) return Fail(label, " must not be a symlink");
  if (!st->IsDir()) return Fail(label, " must be a directory");
  if (Error err = validateCurrentUserOwner(*st, label)) return err;
  if (GroupOrWorldWritable(st->mode)) return Fail(label, " must not be group- or world-writable");
  return WalkUp(base::filepath::Dir(clean), [&](const std::string& dir) {
    return CheckParentDir(dir, label, /*allow_homebrew=*/false, /*include_bin=*/false);
  });
}

// The directory is held to the same rules as its parents, so it may belong to root. Unlike
// validateTrustedOriginalPathDir, this refuses a link at any level.
Error validateTrustedSearchPathDir(const std::string& path, std::string_view label) {
  if (!isSafeAbsoluteLocalPath(path)) return Invalid(label);
  return WalkUp(base::filepath::Clean(path), [&](const std::string& dir) -> Error {
    auto st = base::Lstat(dir);
    if (!st) return Fail(label, " must exist");
    if (st->IsSymlink()) return Fail(label, " must not be a symlink");
    if (!st->IsDir()) return Fail(label, " must be a directory");
    if (Error err = validateTrustedPathOwner(*st, label)) return err;
    if (isUnsafeTrustedDirMode(dir, st->mode, true, true)) {
      return Fail(label, " must not be group- or world-writable");
    }
    return Error();
  });
}

Error ensureTrustedPrivateDir(const std::string& path, std::string_view label) {
  const std::string clean = base::filepath::Clean(path);
  // The parent chain is checked before anything is created, so no directory is made inside a place
  // that others control. It also means that only the last level can be missing.
  if (Error err = validateTrustedSearchPathDir(base::filepath::Dir(clean), std::string(label) + " parent")) {
    return err;
  }
  auto st = base::Lstat(clean);
  if (!st && base::Is(st.error(), base::ErrNotExist)) {
    Error mk = base::Mkdir(clean, 0700);
    // ErrExist means another process made something here after the Lstat. That is not a failure by
    // itself; the checks below decide on what is there now.
    if (mk && !base::Is(mk, base::ErrExist)) return mk;
    // Only a directory created here gets its mode set; one that another
    // process created meanwhile is checked as it is.
    if (!mk) {
      if (Error err = base::Chmod(clean, 0700)) return err;
    }
    // st still holds the earlier not-found error, so the path must be read again before the
    // checks.
    st = base::Lstat(clean);
  }
  if (!st) return Error::New("could not inspect " + std::string(label));
  if (st->IsSymlink()) return Fail(label, " must not be a symlink");
  if (!st->IsDir()) return Fail(label, " is not a directory");
  if (Error err = validateCurrentUserOwner(*st, label)) return err;
  if (GroupOrWorldWritable(st->mode)) return Fail(label, " must not be group- or world-writable");
  return Error();
}

// Here the sticky bit excuses group write as well as world write, so 01775 passes where
// isUnsafeTrustedDirMode would refuse it. No Homebrew directory is excepted. The given path is
// itself part of the chain.
Error validateCodexInstallAncestorChain(const std::string& path) {
  return WalkUp(base::filepath::Clean(path), [](const std::string& dir) -> Error {
    auto st = base::Lstat(dir);
    if (!st || st->IsSymlink() || !st->IsDir()) {
      return Error::New("CODEX_HOME ancestor must be a physical directory");
    }
    if (Error err = validateTrustedPathOwner(*st, "CODEX_HOME ancestor")) return err;
    if (GroupOrWorldWritable(st->mode) && (st->mode & S_ISVTX) == 0) {
      return Error::New("CODEX_HOME ancestor must not be group- or world-writable unless sticky");
    }
    return Error();
  });
}

}  // namespace detail

Error ValidateTrustedExecutablePath(const std::string& path, std::string_view label) {
  return detail::validateTrustedExecutablePath(path, label);
}

// Returns the cleaned path, which callers should use from then on. A missing target is accepted if
// its parent passes; with two levels missing the parent fails too, so the target is refused.
base::Result<std::string> ValidateCodexInstallHomeTarget(const std::string& path) {
  if (!detail::isSafeAbsoluteLocalPath(path) || detail::containsSecretValue(path)) {
    return std::unexpected(Error::New("invalid CODEX_HOME"));
  }
  const std::string clean = base::filepath::Clean(path);
  // Checks one directory of the target (itself or, when missing, its parent).
  auto check = [](const std::string& dir, const std::string& name) -> Error {
    auto st = base::Lstat(dir);
    if (!st || st->IsSymlink() || !st->IsDir()) {
      return Error::New(name + " must be a physical directory");
    }
    if (Error err = detail::validateCurrentUserOwner(*st, name)) return err;
    if (GroupOrWorldWritable(st->mode)) return Error::New(name + " must be owner-controlled");
    auto resolved = base::Realpath(dir);
    // Lstat sees a link only in the last component. Comparing with the resolved path finds one
    // further up: if "/link" points to "/data", then "/link/x" resolves to "/data/x" and is
    // refused.
    if (!resolved || base::filepath::Clean(*resolved) != dir) {
      return Error::New(name + " must be physical");
    }
    // Starts one level up, because dir has just passed a stricter test: owned by the user, and not
    // writable by others even when sticky.
    return detail::validateCodexInstallAncestorChain(base::filepath::Dir(dir));
  };
  auto st = base::Lstat(clean);
  // Only a target that does not exist is judged by its parent. Any other Lstat failure goes to the
  // check of the target itself, which fails there again, so an unreadable path is not taken for a
  // missing one.
  Error err = !st && base::Is(st.error(), base::ErrNotExist)
                  ? check(base::filepath::Dir(clean), "CODEX_HOME parent")
                  : check(clean, "CODEX_HOME");
  if (err) return std::unexpected(err);
  return clean;
}

}  // namespace pellmorbus
