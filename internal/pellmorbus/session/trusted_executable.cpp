/*
 * Turns program names into real absolute paths and prepares the search path, working directory and
 * environment that go with them. ResolveTrustedExecutable looks a bare name up with
 * base::LookPath, while the variant with a directory list does its own search and hands what it
 * finds to ResolveTrustedExecutable, so both end in the same path checks. Refusals come back as
 * errors that name the caller's label, except in the directory and environment filters, which drop
 * an unsuitable entry and go on. Nothing is cached, so each call looks at the file system again.
 */
#include "internal/pellmorbus/session/trusted_executable.h"

#include <fcntl.h>

#include <algorithm>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/controller.h"

extern char** environ;

namespace pellmorbus {

namespace {

// Step 1 of both resolutions.
base::Error checkProgramText(std::string_view nameOrPath, std::string_view label) {
  // The error names only the label, so refused text, which may hold a secret, is not repeated in a
  // message or log.
  if (nameOrPath.empty() || base::HasLineBreakOrNUL(nameOrPath) || detail::containsSecretValue(nameOrPath)) {
    return base::Error::New("invalid " + std::string(label));
  }
  return base::Error();
}

}  // namespace

// The path is checked twice: as it was named, and again after symlinks are resolved, so a link in
// an accepted place cannot vouch for its target. The caller gets the resolved path, and a later
// change to the link does not alter it.
base::Result<std::string> ResolveTrustedExecutable(std::string_view nameOrPath, std::string_view label) {
  BASE_RETURN_IF_ERROR(checkProgramText(nameOrPath, label));
  std::string path(nameOrPath);
  if (nameOrPath.find('/') == std::string_view::npos) {
    BASE_ASSIGN_OR_RETURN(path, base::LookPath(nameOrPath));
  } else if (nameOrPath[0] != '/') {
    // A name like "bin/tool" is refused here, since its meaning would depend on the working
    // directory.
    return std::unexpected(base::Error::New(std::string(label) + " must be absolute"));
  }
  if (!detail::isSafeAbsoluteLocalPath(path)) return std::unexpected(base::Error::New("invalid " + std::string(label)));
  path = base::filepath::Clean(path);
  // Lstat describes a link itself and not its target, which is what the check of the path as named
  // needs.
  auto st = base::Lstat(path);
  if (!st) return std::unexpected(base::Error::New(std::string(label) + " must exist"));
  BASE_RETURN_IF_ERROR(detail::validateTrustedExecutableReferencePath(path, *st, label));
  BASE_ASSIGN_OR_RETURN(std::string real, base::Realpath(path));
  BASE_RETURN_IF_ERROR(detail::validateTrustedExecutablePath(real, label));
  return real;
}

namespace detail {

// The order is the search order: extraDirs, the configured program's directory, the system
// directories, then the two under the home. Cleaning comes before the duplicate test, so "/a/" and
// "/a" count once, at the earlier place. The result can be empty.
std::vector<std::string> trustedExecutableSearchDirs(std::string_view configuredPath,
                                                     const std::vector<std::string>& extraDirs) {
  std::vector<std::string> candidates = extraDirs;
  if (!configuredPath.empty()) candidates.push_back(base::filepath::Dir(configuredPath));
  for (std::string& d : TrustedSystemExecutableDirs()) candidates.push_back(std::move(d));
  if (auto home = UserHomeDir(); home && !home->empty()) {
    candidates.push_back(base::filepath::Join(*home, ".local", "bin"));
    candidates.push_back(base::filepath::Join(*home, "bin"));
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    std::string dir = base::filepath::Clean(c);
    if (dir == "." || std::find(out.begin(), out.end(), dir) != out.end()) continue;
    // A returned error means the directory was refused; it is left out and the others still count.
    if (validateTrustedSearchPathDir(dir, "runtime PATH directory")) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

std::string trustedRuntimeSearchPath(std::string_view configuredPath, const std::vector<std::string>& extraDirs) {
  std::string out;
  for (const std::string& d : trustedExecutableSearchDirs(configuredPath, extraDirs)) {
    if (!out.empty()) out += ':';
    out += d;
  }
  return out;
}

// Anything that cannot be opened or read, or is not a regular file, gives false. The candidate
// then goes on to ResolveTrustedExecutable, which reports the problem.
bool looksLikeWrapperScript(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  auto st = base::Fstat(fd->get());
  if (!st || !st->IsRegular()) return false;
  char head[2];
  auto n = base::Read(fd->get(), head, 2);
  return n && *n == 2 && head[0] == '#' && head[1] == '!';
}

// If the first directory lacks the program, the second holds a "#!" script and the third a binary,
// the third is chosen. A name with a slash skips both the search and the script test.
base::Result<std::string> resolveTrustedExecutableWithSearchAndEnv(std::string_view nameOrPath,
                                                                   std::string_view label,
                                                                   const std::vector<std::string>& dirs,
                                                                   std::string_view envVar) {
  BASE_RETURN_IF_ERROR(checkProgramText(nameOrPath, label));
  if (nameOrPath.find('/') != std::string_view::npos) return ResolveTrustedExecutable(nameOrPath, label);
  for (const std::string& dir : dirs) {
    std::string candidate = base::filepath::Join(dir, nameOrPath);
    auto st = base::Lstat(candidate);
    if (!st) {
      // Only a missing file moves the search on; another error ends it, so a later directory does
      // not silently take over.
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return std::unexpected(st.error());
    }
    if (looksLikeWrapperScript(candidate)) continue;
    // The first candidate that is not a script decides. If it is refused, its error is returned
    // and later directories are not tried.
    return ResolveTrustedExecutable(candidate, label);
  }
  // The %w keeps errExecutableNotFound recognisable to base::Is.
  return std::unexpected(base::Errorf(
      "%w: %s not found in trusted directories; install it on a standard path or set %s to an absolute path",
      errExecutableNotFound, label, envVar));
}

base::Result<std::string> resolveTrustedTmuxLaunchDir(std::string_view dir, std::string_view label) {
  auto fail = [&](std::string_view suffix) {
    return std::unexpected(base::Error::New(std::string(label) + std::string(suffix)));
  };
  if (!isSafeAbsoluteLocalPath(dir)) return std::unexpected(base::Error::New("invalid " + std::string(label)));
  std::string clean = base::filepath::Clean(dir);
  BASE_RETURN_IF_ERROR(validateTrustedOriginalPathDir(base::filepath::Dir(clean), std::string(label) + " parent"));
  auto st = base::Lstat(clean);
  if (!st) return fail(" must exist");
  if (st->IsSymlink()) return fail(" must not be a symlink");
  if (!st->IsDir()) return fail(" must be a directory");
  BASE_RETURN_IF_ERROR(validateCurrentUserOwner(*st, label));
  // The mask covers the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is
  // 020 and is refused.
  if ((st->Perm() & 022) != 0) return fail(" must not be group- or world-writable");
  // The tests above looked at the last component and its parent as written, so the fully resolved
  // path gets a check of its own.
  BASE_ASSIGN_OR_RETURN(std::string real, base::Realpath(clean));
  BASE_RETURN_IF_ERROR(validateTrustedLaunchDirPath(real, label));
  return real;
}

bool isSafeProcessEnvValue(std::string_view value) {
  return value.size() <= 4096 && !base::HasLineBreakOrNUL(value) && !containsSecretValue(value);
}

// The first acceptable entry of a name wins. PATH is not among the kept names, so a process
// started with this environment gets one only if the caller adds it.
std::vector<std::string> safeProcessEnv(const std::vector<std::string>& environ) {
  static constexpr std::string_view kKept[] = {"TERM",      "USER",         "HOME", "LANG", "LOGNAME",
                                               "COLORTERM", "TERM_PROGRAM", "PELLMOR_IO_SUPERVISED"};
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& entry : environ) {
    size_t eq = entry.find('=');
    // An entry without "=" becomes a name with an empty value, so "USER" is passed on as "USER=".
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    bool allowed = name.starts_with("LC_") || std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept);
    if (!allowed || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    if (!isSafeProcessEnvValue(value)) continue;
    // Recorded only after the value passed, so a refused first TERM does not block a later good
    // one.
    seen.push_back(name);
    out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// "/opt/p (deleted)" fails with a message naming "/opt/p", the path the user knows; any other text
// is returned unchanged.
base::Result<std::string> presentSelfExecutable(std::string self, const Paths& paths) {
  // The kernel names an executable that was unlinked or renamed over after
  // it started (a rebuild or upgrade while the daemon runs) with this
  // suffix; a runtime or launcher would find no such program.
  constexpr std::string_view kGone = " (deleted)";
  if (!self.ends_with(kGone)) return self;
  self.resize(self.size() - kGone.size());
  return std::unexpected(base::Error::New("pellmor binary must exist: " + self +
                                          " was replaced or removed after the daemon started; restart the daemon (`" +
                                          PellmorCommandFor(paths, "bus stop") + "`, then `" +
                                          PellmorCommandFor(paths, "bus start") + "`) and run again"));
}

base::Result<std::string> pellmorExecutablePath(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::string self, SelfExecutablePath());
  BASE_ASSIGN_OR_RETURN(self, presentSelfExecutable(std::move(self), paths));
  return expandHome(self);
}

}  // namespace detail
}  // namespace pellmorbus
