#include "cmd/pellmor/service/home_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/trusted_paths.h"

namespace pellmor::cmd {

namespace {

// A home as an invocation names it: the text as given and where it came
// from ("--home" or "PELLMOR_IO_HOME").
struct namedHome {
  std::string text;
  std::string_view source;
};

bool isCommandWord(const Args& cmd, std::string_view first, std::string_view second) {
  return cmd.size() >= 2 && cmd[0] == first && cmd[1] == second;
}

// Whether a command takes a --home that names no folder; the others refuse
// one.
bool takesMissingHome(const Args& cmd) {
  // Only the commands that make a home take a new one.
  if (isCommandWord(cmd, "bus", "init") || isCommandWord(cmd, "bus", "pair") || isCommandWord(cmd, "bus", "install")) {
    return true;
  }
  // A resumed uninstall names the detached home, and the removal of the
  // shared surfaces that an uninstall of the last account prints names the
  // home it removed: both are about homes that are gone on purpose.
  if (!cmd.empty() && cmd[0] == "uninstall" &&
      (CommandHasFlag(cmd, "resume-detached") || CommandHasFlag(cmd, "all-accounts"))) {
    return true;
  }
  return false;
}

std::vector<namedHome> namedHomes(const Args& cmd) {
  std::vector<namedHome> out;
  // `skill`'s --home is the user's home directory, not a Pellmor home.
  if (cmd.empty() || cmd[0] != "skill") {
    if (std::optional<std::string> flag = CommandFlagText(cmd, "home"); flag && !base::TrimSpace(*flag).empty()) {
      out.push_back({*flag, "--home"});
    }
  }
  if (std::optional<std::string> env = LookupEnv("PELLMOR_IO_HOME"); env && !base::TrimSpace(*env).empty()) {
    out.push_back({*env, "PELLMOR_IO_HOME"});
  }
  return out;
}

// "a regular file", "a socket", ... for what a status says a path is.
std::string kindOf(const base::Stat& st) {
  switch (st.mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFLNK: return "a symbolic link";
    case S_IFSOCK: return "a socket";
    case S_IFIFO: return "a named pipe";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a folder";
  }
}

bool searchable(const std::string& dir) { return ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0; }

// The folders above path, from "/" down to its parent.
std::vector<std::string> ancestorsOf(const std::string& path) {
  std::vector<std::string> out;
  for (std::string dir = base::filepath::Dir(path); ; dir = base::filepath::Dir(dir)) {
    out.insert(out.begin(), dir);
    if (dir == "/" || dir == "." || base::filepath::Dir(dir) == dir) break;
  }
  return out;
}

// The first folder above path, from "/" down, that is a file or that this
// user cannot pass through; none when every one that exists is a folder
// open to this user.
struct blockingAncestor {
  std::string path;
  std::string kind;  // empty: it cannot be searched
};
std::optional<blockingAncestor> blockingAncestorOf(const std::string& path) {
  for (const std::string& dir : ancestorsOf(path)) {
    auto st = base::StatPath(dir);
    if (!st) {
      if (base::HasErrno(st.error(), ENOENT)) return std::nullopt;
      continue;
    }
    if (!st->IsDir()) return blockingAncestor{dir, kindOf(*st)};
    if (!searchable(dir)) return blockingAncestor{dir, ""};
  }
  return std::nullopt;
}

base::Error refuse(const std::string& home, std::string_view what, std::string_view next) {
  return base::Errorf("pellmor home %s %s; nothing was changed. %s", home, what, next);
}

base::Error checkNamedHome(const namedHome& h, bool missingTaken) {
  const std::string source(h.source);
  // The next step of most refusals: the path came from there.
  const std::string check = "Check the " + source + " path";
  if (pellmorbus::PathHoldsControlCharacter(h.text)) {
    return refuse(base::Quote(h.text),
                  "holds a control character (such as a tab, a line break, an escape or a direction control), "
                  "which no Pellmor home may hold",
                  "Name the folder in " + source + " without it");
  }
  auto expanded = home::ExpandHome(base::TrimSpace(h.text));
  if (!expanded) return refuse(base::Quote(h.text), "cannot be resolved: " + expanded.error().Message(), check);
  const std::string& path = *expanded;
  auto st = base::Lstat(path);
  if (st) {
    if (st->IsSymlink()) {
      auto target = base::Readlink(path);
      return refuse(path,
                    "is a symbolic link" + (target ? " (to " + base::Quote(*target) + ")" : std::string()) +
                        ", which Pellmor does not follow for its home",
                    "Name the folder itself in " + source);
    }
    if (!st->IsDir()) {
      return refuse(path, "is " + kindOf(*st) + ", not a folder",
                    check + ": a Pellmor home is a folder (`pellmor bus pair --home DIR` makes a new one)");
    }
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
      return refuse(path, "cannot be read by this user (permission denied)",
                    "Give your user access to it (`chmod u+rwx " + base::ShellQuoteWord(path) + "`), or check the " +
                        source + " path");
    }
    return {};
  }
  if (base::HasErrno(st.error(), ENOENT)) {
    if (h.source == "PELLMOR_IO_HOME" || missingTaken) return {};
    return requireNamedHomeInUse(h.text);
  }
  std::optional<blockingAncestor> blocking = blockingAncestorOf(path);
  if (base::HasErrno(st.error(), ENOTDIR)) {
    return refuse(path,
                  blocking && !blocking->kind.empty()
                      ? "lies under " + blocking->path + ", which is " + blocking->kind + ", not a folder"
                      : std::string("lies under a file, not a folder"),
                  check);
  }
  if (base::HasErrno(st.error(), EACCES)) {
    return refuse(path,
                  "cannot be reached: " +
                      (blocking ? "the folder " + blocking->path + " above it" : std::string("a folder above it")) +
                      " cannot be searched by this user (permission denied)",
                  check + " or the permissions of the folders above it");
  }
  return refuse(path, "cannot be inspected: " + st.error().Message(), check);
}

}  // namespace

base::Error CheckInvocationHome(const Args& cmd) {
  const bool missingTaken = takesMissingHome(cmd);
  for (const namedHome& h : namedHomes(cmd)) {
    if (base::Error err = checkNamedHome(h, missingTaken)) return err;
  }
  return {};
}

}  // namespace pellmor::cmd
