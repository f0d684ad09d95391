#include "cmd/pellmor/shell/home_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/seams.h"

namespace pellmor::cmd {

namespace {

// "a regular file", "a socket", ... for what a status says a path is.
std::string homeTrustKindOf(const base::Stat& st) {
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

bool homeTrustSearchable(const std::string& dir) { return ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0; }

// The folders above path, from "/" down to its parent.
std::vector<std::string> homeTrustAncestorsOf(const std::string& path) {
  std::vector<std::string> out;
  for (std::string dir = base::filepath::Dir(path);; dir = base::filepath::Dir(dir)) {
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
  for (const std::string& dir : homeTrustAncestorsOf(path)) {
    auto st = base::StatPath(dir);
    if (!st) {
      if (base::HasErrno(st.error(), ENOENT)) return std::nullopt;
      continue;
    }
    if (!st->IsDir()) return blockingAncestor{dir, homeTrustKindOf(*st)};
    if (!homeTrustSearchable(dir)) return blockingAncestor{dir, ""};
  }
  return std::nullopt;
}

base::Error refuseFolder(std::string_view folder, const std::string& home, std::string_view what,
                         std::string_view next) {
  return base::Errorf("%s %s %s; nothing was changed. %s", folder, home, what, next);
}

// The next steps of the refusals, pointing at where the home came from: a
// setting the user can change, or the saved account whose home it is.
struct homeNextSteps {
  explicit homeNextSteps(const HomeSource& source) : setting(source.Setting) {
    if (!setting.empty()) return;
    if (source.Account.empty() && !source.Use.empty()) {
      account = source.Use;
    } else {
      account = "the home of the saved account" + (source.Account.empty() ? std::string() : " " + base::Quote(source.Account));
    }
  }
  // "Check the --home path" / "Check the home of the saved account "bob"".
  std::string check() const { return setting.empty() ? "Check " + account : "Check the " + setting + " path"; }
  // The step for a path that holds a control character.
  std::string withoutControl() const {
    return setting.empty() ? check() : "Name the folder in " + setting + " without it";
  }
  std::string folderItself() const {
    return setting.empty() ? "Put the folder itself at that path (it is " + account + ")"
                           : "Name the folder itself in " + setting;
  }
  std::string folderOfYourOwn() const {
    return setting.empty() ? "Put a folder of your own at that path (it is " + account + ")"
                           : "Name a folder of your own in " + setting;
  }
  // "or check the --home path" after another step.
  std::string orCheck() const { return setting.empty() ? "or check " + account : "or check the " + setting + " path"; }

  std::string setting;
  std::string account;
};

}  // namespace

base::Result<HomeState> CheckHomeFolder(std::string_view text, const HomeSource& source) {
  const homeNextSteps next(source);
  const std::string folder = source.Folder.empty() ? "pellmor home" : source.Folder;
  auto refuseHome = [&](const std::string& home, std::string_view what, std::string_view step) {
    return refuseFolder(folder, home, what, step);
  };
  if (pellmorbus::PathHoldsControlCharacter(text)) {
    return std::unexpected(refuseHome(base::Quote(text),
                                      "holds a control character (such as a tab, a line break, an escape or a "
                                      "direction control), which no Pellmor home may hold",
                                      next.withoutControl()));
  }
  auto expanded = home::ExpandHome(base::TrimSpace(text));
  if (!expanded) {
    return std::unexpected(
        refuseHome(base::Quote(text), "cannot be resolved: " + expanded.error().Message(), next.check()));
  }
  const std::string& path = *expanded;
  auto st = base::Lstat(path);
  if (st) {
    if (st->IsSymlink()) {
      auto target = base::Readlink(path);
      return std::unexpected(refuseHome(path,
                                        "is a symbolic link" +
                                            (target ? " (to " + base::Quote(*target) + ")" : std::string()) +
                                            ", which Pellmor does not follow for its home",
                                        next.folderItself()));
    }
    if (!st->IsDir()) {
      return std::unexpected(refuseHome(
          path, "is " + homeTrustKindOf(*st) + ", not a folder",
          next.check() + ": a Pellmor home is a folder (`pellmor bus pair --home DIR` makes a new one)"));
    }
    // The home holds this account's credentials and capabilities: as the
    // daemon, the command takes only a folder that no other user owns or can
    // change.
    const uid_t self = pellmorbus::Geteuid();
    if (st->uid != self) {
      return std::unexpected(refuseHome(path,
                                        base::Sprintf("belongs to another user (uid %d), not to this user (uid %d)",
                                                      static_cast<int>(st->uid), static_cast<int>(self)),
                                        next.folderOfYourOwn()));
    }
    if ((st->mode & 022) != 0) {
      return std::unexpected(refuseHome(
          path,
          "can be changed by other users (mode " + fmt::format("{:04o}", st->mode & 07777) +
              "), which no Pellmor home may be",
          "Make it private (`chmod 700 " + base::ShellQuoteWord(path) + "`), " + next.orCheck()));
    }
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected(refuseHome(path, "cannot be read by this user (permission denied)",
                                        "Give your user access to it (`chmod u+rwx " + base::ShellQuoteWord(path) +
                                            "`), " + next.orCheck()));
    }
    return HomeState::kFolder;
  }
  if (base::HasErrno(st.error(), ENOENT)) return HomeState::kMissing;
  std::optional<blockingAncestor> blocking = blockingAncestorOf(path);
  if (base::HasErrno(st.error(), ENOTDIR)) {
    return std::unexpected(refuseHome(path,
                                      blocking && !blocking->kind.empty()
                                          ? "lies under " + blocking->path + ", which is " + blocking->kind +
                                                ", not a folder"
                                          : std::string("lies under a file, not a folder"),
                                      next.check()));
  }
  if (base::HasErrno(st.error(), EACCES)) {
    return std::unexpected(refuseHome(path,
                                      "cannot be reached: " +
                                          (blocking ? "the folder " + blocking->path + " above it"
                                                    : std::string("a folder above it")) +
                                          " cannot be searched by this user (permission denied)",
                                      next.check() + " or the permissions of the folders above it"));
  }
  return std::unexpected(refuseHome(path, "cannot be inspected: " + st.error().Message(), next.check()));
}

HomeSource SourceOfHome(std::string_view homeValue, const HomeOverride& override, const Paths& paths) {
  if (!base::TrimSpace(homeValue).empty()) return {.Setting = "--home"};
  if (override.Set && base::filepath::Clean(override.Home) == base::filepath::Clean(paths.Home)) {
    return {.Setting = "PELLMOR_IO_HOME"};
  }
  const Principal& p = paths.Principal;
  return {.Account = !p.Name.empty() ? p.Name : p.Account};
}

base::Error CheckResolvedHome(const Paths& paths, const HomeSource& source) {
  if (paths.Home.empty()) return {};
  return base::ErrorOf(CheckHomeFolder(paths.Home, source));
}

base::Error CheckAccountHome(const Principal& account, std::string_view homeValue) {
  if (base::TrimSpace(account.Home).empty()) return {};
  BASE_ASSIGN_OR_RETURN(HomeOverride override, home::PellmorIOHomeOverride());
  BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePathsForPrincipal(account));
  return CheckResolvedHome(paths, SourceOfHome(homeValue, override, paths));
}

}  // namespace pellmor::cmd
