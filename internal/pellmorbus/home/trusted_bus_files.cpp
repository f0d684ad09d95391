/*
 * Opens files of the bus directory by walking from the home one descriptor at a time, checking
 * each directory and then the file on the descriptor itself. openTrustedPrivateBusFile first
 * checks home and bus by path, which settles the missing cases and gives errors that name the
 * directory, then runs the walk in a retry loop. The walk reports a file unlinked under it as
 * ErrPrivateBusFileReplaced, the one error that leads to another attempt. Preparing directories
 * and writing files are separate steps, and the writer expects the bus directory to be there
 * already.
 */
#include "internal/pellmorbus/home/trusted_bus_files.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/base/path.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

using base::Error;

const Error ErrPrivateBusFileReplaced =
    Error::Sentinel("private bus file was concurrently replaced");

namespace detail {

namespace {

constexpr std::string_view kDaemonAuthFile = "daemon-auth.json";
constexpr int kOpenAttempts = 8;

Error busFilesFail(std::string_view label, std::string_view text) {
  std::string msg(label);
  msg.append(text);
  return Error::New(std::move(msg));
}

}  // namespace

// Three outcomes: true for a directory that passed, false for a missing one, an error for anything
// else. Lstat is used so that a link is seen as a link and not as the directory it points to.
base::Result<bool> validateExistingDaemonAuthPrivateDir(const std::string& path,
                                                        std::string_view label) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return false;
    return std::unexpected(Error::New("could not inspect " + std::string(label)));
  }
  if (st->IsSymlink()) return std::unexpected(busFilesFail(label, " must not be a symlink"));
  if (!st->IsDir()) return std::unexpected(busFilesFail(label, " is not a directory"));
  BASE_RETURN_IF_ERROR(validateCurrentUserOwner(*st, label));
  // Only write access by others matters here: 0755 & 022 is 0 and passes, 0770 & 022 is 020 and
  // fails.
  if ((st->mode & 022) != 0) {
    return std::unexpected(busFilesFail(label, " must not be group- or world-writable"));
  }
  return true;
}

// The same rules as for the path check, but applied to an open descriptor: what is checked is the
// very directory the next open starts from, even if its path is renamed meanwhile.
Error validateDaemonAuthUnixDirFD(int fd, std::string_view label) {
  auto st = base::Fstat(fd);
  if (!st) return Error::New("could not inspect " + std::string(label) + " parent directory");
  if (!st->IsDir()) return busFilesFail(label, " parent path must be a directory");
  if (st->uid != Geteuid()) return busFilesFail(label, " parent directory must be owned by the current user");
  if ((st->mode & 022) != 0) {
    return busFilesFail(label, " parent directory must not be group- or world-writable");
  }
  return Error();
}

// ENOENT keeps its code because openTrustedPrivateBusFile turns a missing file into an absent one
// by testing for it. ELOOP is how an open that follows no links reports one. Other codes are
// reduced to a fixed text that names the label, not the path.
Error daemonAuthUnixOpenError(const Error& err, std::string_view label) {
  if (base::HasErrno(err, ENOENT)) return base::PathError("open", label, ENOENT);
  if (base::HasErrno(err, ELOOP)) return base::Errorf("%s must not be a symlink", label);
  return base::Errorf("could not open %s", label);
}

base::Result<base::Fd> openDaemonAuthPrivateFileUnix(const std::string& home,
                                                     const std::string& path,
                                                     std::string_view label) {
  const std::string clean_home = base::filepath::Clean(home);
  auto rel = base::filepath::Rel(clean_home, base::filepath::Clean(path));
  // Both paths are cleaned first, so "<home>/../x" becomes "../x" and is refused. The test is for
  // ".." alone or "../" in front, so a name such as "..data" inside the home still passes.
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
    return std::unexpected(busFilesFail(label, " must live under selected home"));
  }
  const std::string dir_label = std::string(label) + " parent directory";
  auto dir = base::OpenDirNoFollow(clean_home);
  if (!dir) return std::unexpected(daemonAuthUnixOpenError(dir.error(), dir_label));
  BASE_RETURN_IF_ERROR(validateDaemonAuthUnixDirFD(dir->get(), label));

  // Splits the relative path at each slash: "bus/config.json" becomes "bus" and "config.json". The
  // last part is the file, those before it are directories.
  std::vector<std::string> parts;
  {
    size_t start = 0;
    for (;;) {
      size_t end = rel->find('/', start);
      parts.push_back(rel->substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Each directory is opened relative to the one just checked, so replacing a parent's path during
  // the walk cannot redirect it. Assigning to *dir comes only after the check, and from then on
  // the deeper descriptor is the starting point.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    auto next = base::OpenDirAtNoFollow(dir->get(), parts[i]);
    if (!next) return std::unexpected(daemonAuthUnixOpenError(next.error(), dir_label));
    BASE_RETURN_IF_ERROR(validateDaemonAuthUnixDirFD(next->get(), label));
    *dir = std::move(*next);
  }

  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before any check could
  // run.
  auto file = base::OpenAtNoFollow(dir->get(), parts.back(), O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(daemonAuthUnixOpenError(file.error(), label));
  if (Error err = validatePrivateFile(file->get(), label)) {
    // A rename over the file leaves this descriptor on an inode with no name left, so a link count
    // of 0 shows that the failed check concerned a replaced file. Any other failure is returned as
    // it is.
    auto st = base::Fstat(file->get());
    if (st && st->nlink == 0) return std::unexpected(ErrPrivateBusFileReplaced);
    return std::unexpected(err);
  }
  return std::move(*file);
}

base::Result<trustedBusFile> openTrustedPrivateBusFile(const std::string& name,
                                                       const Paths& paths) {
  // The walk starts at the home, so the bus directory must be exactly its "bus" child; this is
  // compared on cleaned paths before the disk is touched.
  if (base::filepath::Clean(paths.Bus) != base::filepath::Join(base::filepath::Clean(paths.Home), "bus")) {
    return std::unexpected(Error::New("daemon auth bus path does not match pellmor home"));
  }
  BASE_ASSIGN_OR_RETURN(bool home_exists,
                        validateExistingDaemonAuthPrivateDir(paths.Home, "pellmor home"));
  if (!home_exists) return trustedBusFile{};
  BASE_ASSIGN_OR_RETURN(bool bus_exists,
                        validateExistingDaemonAuthPrivateDir(paths.Bus, "bus directory"));
  if (!bus_exists) return trustedBusFile{};
  const std::string target = base::filepath::Join(paths.Bus, name);
  // Each attempt walks again from the home and opens whatever file has the name now. The bound
  // keeps a writer that replaces the file without pause from holding the caller forever.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    auto file = openDaemonAuthPrivateFileUnix(paths.Home, target, "private bus file");
    if (file) return trustedBusFile{std::move(*file), true};
    if (file.error().SameAs(ErrPrivateBusFileReplaced)) continue;
    // The file, or a directory checked above, can vanish before the walk reaches it; that too
    // counts as absent.
    if (base::Is(file.error(), base::ErrNotExist)) return trustedBusFile{};
    return std::unexpected(file.error());
  }
  return std::unexpected(Error::New("private bus file kept changing while it was opened"));
}

base::Result<trustedBusFile> openTrustedDaemonAuthFileWithoutMigration(const Paths& paths) {
  return openTrustedPrivateBusFile(std::string(kDaemonAuthFile), paths);
}

// Existence is decided by the full opening, so a file that is there but fails a check gives an
// error and not true.
base::Result<bool> daemonAuthFileExistsTrusted(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(trustedBusFile opened, openTrustedDaemonAuthFileWithoutMigration(paths));
  if (!opened.exists) return false;
  if (opened.file.Close()) return std::unexpected(Error::New("could not close daemon auth file"));
  return true;
}

Error prepareDaemonAuthPrivateDirs(const std::string& home, const std::string& bus) {
  // The home comes first because it is the parent in which the bus directory gets made; if the
  // home is refused, the bus directory is not created.
  for (const auto& [dir, label] : {std::pair<const std::string&, std::string_view>{home, "pellmor home"},
                                   {bus, "bus directory"}}) {
    if (Error err = ensureTrustedPrivateDir(dir, label)) return err;
    auto exists = validateExistingDaemonAuthPrivateDir(dir, label);
    if (!exists) return exists.error();
  }
  return Error();
}

Error writePrivateBusFileAtomic(const std::string& name, std::string_view data,
                                const Paths& paths) {
  return WritePrivateFileAtomicExistingDir(base::filepath::Join(paths.Bus, name), data, 0600);
}

}  // namespace detail
}  // namespace pellmorbus
