// Supervisor paths, the launch settings compared and trimmed, the bounded reader and atomic writer of its small files,
// real-folder checks, unregistration markers and the recovery evidence.

#include "internal/pellmorsupervisor/state.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "internal/base/disk_state.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/seams.h"

namespace pellmorsupervisor {

namespace {

// Works out where the supervisor and its homes keep their files, and guards how the small ones are
// read and written. Path builders only join text; folders are made and checked by
// ensureRealDirectory, which refuses links and sets mode 0700. Reads go through
// ReadRegularFileBounded and writes through AtomicWriteFile, so markers and recovery evidence
// share the same limits and crash behaviour. A home's recovery evidence is kept twice, in its
// runtime folder and in an index beside the registry, which lets homes be found again from the
// index alone.
base::Result<std::string> stateAbsolute(std::string_view path) {
  if (base::filepath::IsAbs(path)) return base::filepath::Clean(path);
  BASE_ASSIGN_OR_RETURN(std::string cwd, base::Getcwd());
  return base::filepath::Join(cwd, path);
}

// Root must already be absolute and clean. Nothing is created here; EnsurePaths makes the folders.
Paths statePathsAt(const std::string& root) {
  Paths p;
  p.Root = root;
  p.Bin = base::filepath::Join(root, "bin", "pellmor-supervisor");
  p.Socket = base::filepath::Join(root, "supervisor.sock");
  p.Registry = base::filepath::Join(root, "homes.json");
  p.Logs = base::filepath::Join(root, "logs");
  p.Lock = base::filepath::Join(root, "supervisor.lock");
  return p;
}

// Eight random bytes give 16 hex digits. If the random source fails, pid and counter keep names
// apart among running processes, and the exclusive create in AtomicWriteFile catches a leftover
// name.
std::string stateRandomSuffix() {
  auto bytes = base::RandomBytes(8);
  if (bytes) return base::HexEncode(*bytes);
  static std::atomic<uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

// Goes by the kLaunchSettingFields table: a setting left out of it is not compared here, and
// TrimmedLaunchSettings returns it with its default value.
bool SameLaunchSettings(const LaunchSettings& a, const LaunchSettings& b) {
  return std::ranges::all_of(kLaunchSettingFields,
                             [&](const LaunchSettingField& f) { return a.*f.member == b.*f.member; });
}

LaunchSettings TrimmedLaunchSettings(const LaunchSettings& s) {
  LaunchSettings out;
  for (const auto& f : kLaunchSettingFields) out.*f.member = std::string(base::TrimSpace(s.*f.member));
  return out;
}

base::Error invalidPathError(std::string_view path) { return base::PathError("open", path, EINVAL); }

base::Result<Paths> DefaultPaths() {
  auto home = UserHomeDir();
  if (!home) return std::unexpected(base::Wrap(home.error(), "resolve user home directory"));
  // A blank home would give a relative root, which ResolvePaths would then place under the working
  // directory.
  if (base::TrimSpace(*home).empty()) return std::unexpected(base::Error::New("user home directory is not set"));
  return ResolvePaths(base::filepath::Join(*home, kSupervisorRootName));
}

base::Result<Paths> ResolvePaths(std::string_view root) {
  // An empty root would otherwise resolve to the working directory itself.
  if (base::TrimSpace(root).empty()) return std::unexpected(base::Error::New("supervisor root cannot be empty"));
  BASE_ASSIGN_OR_RETURN(std::string abs, stateAbsolute(root));
  return statePathsAt(abs);
}

base::Error EnsurePaths(const Paths& paths) {
  // Root comes first so that it is checked before the folders beneath it. The socket, registry and
  // lock sit directly in it and need no folder of their own.
  for (const std::string& dir : {paths.Root, base::filepath::Dir(paths.Bin), paths.Logs}) {
    auto r = ensureRealDirectory(dir);
    if (!r) return r.error();
  }
  return {};
}

std::string RuntimeRoot(std::string_view home) { return base::filepath::Join(home, "runtime"); }
std::string VersionsDir(std::string_view home) { return base::filepath::Join(home, "runtime", "versions"); }
std::string GenerationPath(std::string_view home) {
  return base::filepath::Join(home, "runtime", "generation.json");
}

base::Result<std::string> RuntimeBinaryPath(std::string_view home, std::string_view version) {
  return RuntimeBinaryPathAtRoot(RuntimeRoot(home), version);
}

base::Result<std::string> RuntimeBinaryPathAtRoot(std::string_view root, std::string_view version) {
  BASE_RETURN_IF_ERROR(ValidateVersion(version));
  std::string cleanRoot = base::filepath::Clean(root);
  std::string versions = base::filepath::Join(cleanRoot, "versions");
  std::string dest = base::filepath::Join(versions, version, "pellmor");
  auto rel = base::filepath::Rel(versions, dest);
  // A second barrier after ValidateVersion, on the text of the path alone. Under /h/runtime,
  // version 1.2.0 gives "1.2.0/pellmor" relative to versions; ".." would give "../pellmor" and is
  // refused.
  if (!rel || *rel == "." || *rel == ".." || base::HasPrefix(*rel, "../") || base::filepath::IsAbs(*rel)) {
    return std::unexpected(base::Error::New("runtime version escaped the immutable versions directory"));
  }
  return dest;
}

// ---- Files ----

base::Result<std::string> ReadRegularFileBounded(const std::string& path, size_t limit) {
  // The two messages tell a file that was unfit from the start from one swapped or altered between
  // the lstat and the open.
  auto notBounded = [&] { return base::Errorf("%s is not a bounded regular non-symlink file", path); };
  auto changed = [&] { return base::Errorf("%s changed while opening", path); };
  BASE_ASSIGN_OR_RETURN(base::Stat before, base::Lstat(path));
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  if (!before.IsRegular() || before.size < 0 || static_cast<uint64_t>(before.size) > limit) {
    return std::unexpected(notBounded());
  }
  // Runs in the gap between lstat and open, the window that the checks after the open cover.
  BoundedReadAfterStat(path);
  // No link is followed and no FIFO swapped in meanwhile can block the open.
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // With O_NOFOLLOW, ELOOP here means a link has replaced the regular file seen a moment ago.
    if (base::HasErrno(fd.error(), ELOOP)) return std::unexpected(changed());
    return std::unexpected(fd.error());
  }
  auto after = base::Fstat(fd->get());
  // Compares the open file with the one first examined, so a different file put at the same path
  // is refused even if it is regular and small.
  if (!after || !after->IsRegular() || !after->SameFile(before) || after->size < 0 ||
      static_cast<uint64_t>(after->size) > limit) {
    return std::unexpected(changed());
  }
  // The extra byte reveals growth after the fstat: with a limit of 4096, a file of 4096 bytes
  // passes and one of 4097 is refused.
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(fd->get(), limit + 1));
  if (data.size() > limit) return std::unexpected(base::Errorf("%s exceeds the size limit", path));
  return data;
}

// Writes a temporary file in the target's own folder, so the rename stays on one filesystem and a
// reader finds either the old content or the new, not a part of it.
base::Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = base::filepath::Dir(path);
  // A full or read-only disk is named with the file written.
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::WithDiskState(err, path);
  // Only a name already taken is tried again, up to 16 times; another open error returns at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = base::filepath::Join(dir, ".generation-" + stateRandomSuffix());
    auto opened = base::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      BASE_RETURN_IF_ERROR(base::WriteOpenedFileAndRename(std::move(*opened), tmp, path, data, mode));
      // Makes the rename itself survive a crash. An error from here is returned although the new
      // file is already in place.
      return base::FsyncDir(dir);
    }
    if (!base::Is(opened.error(), base::ErrExist)) return base::WithDiskState(opened.error(), path);
  }
  return base::Errorf("create temporary file in %s: too many collisions", dir);
}

// Accepts path only if the opened folder and the one the name points to are the same and no link.
// The mode is changed through the descriptor, so it cannot land on a folder swapped in later.
base::Error validateRealDirectory(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (base::HasErrno(fd.error(), ELOOP)) return invalidPathError(path);
    return fd.error();
  }
  auto fdStat = base::Fstat(fd->get());
  auto pathStat = base::Lstat(path);
  if (fdStat && pathStat && pathStat->IsDir() && !pathStat->IsSymlink() && fdStat->IsDir() &&
      fdStat->SameFile(*pathStat)) {
    // A folder already private is not written: a read-only disk refuses
    // even a chmod that changes nothing.
    base::Error chmodErr = fdStat->Perm() == 0700 ? base::Error() : base::Fchmod(fd->get(), 0700);
    // A failed chmod takes precedence over a failed close.
    base::Error closeErr = fd->Close();
    return chmodErr ? chmodErr : closeErr;
  }
  (void)fd->Close();
  // A stat failure is reported as itself; EINVAL is left for a path that is no folder or changed
  // between the two stats.
  if (!fdStat) return fdStat.error();
  if (!pathStat) return pathStat.error();
  return invalidPathError(path);
}

namespace {

// Creates the folder path (0700) where nothing is; a link or a non-folder
// there is refused.
base::Error makeOrCheckFolder(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) {
    // Only a plain absence leads to creation. Another error, such as denied access, says nothing
    // about what is there.
    if (!base::Is(st.error(), base::ErrNotExist)) return st.error();
    return base::MkdirAll(path, 0700);
  }
  if (st->IsSymlink() || !st->IsDir()) return invalidPathError(path);
  return base::Error();
}

}  // namespace

base::Result<std::string> ensureRealDirectory(const std::string& path) {
  // The check follows even a fresh creation, because the path could have been replaced in between.
  BASE_RETURN_IF_ERROR(makeOrCheckFolder(path));
  BASE_RETURN_IF_ERROR(validateRealDirectory(path));
  return path;
}

base::Result<std::string> ensureHomeRuntimeRoot(std::string_view homeView) {
  std::string home(homeView);
  BASE_RETURN_IF_ERROR(makeOrCheckFolder(home));
  // Looks again because makeOrCheckFolder does not examine what it has just created. The home
  // keeps its own mode; only the runtime folder below it is forced to 0700.
  auto again = base::Lstat(home);
  if (!again) return std::unexpected(again.error());
  if (again->IsSymlink() || !again->IsDir()) return std::unexpected(invalidPathError(home));
  return ensureRealDirectory(RuntimeRoot(home));
}

// ---- Markers and evidence ----

bool HomeExplicitlyUnregistered(std::string_view home) {
  std::string runtime = RuntimeRoot(home);
  // The presence of this marker is enough, whatever its type or content.
  if (base::Lstat(base::filepath::Join(runtime, kExplicitIntentOriginMarker))) return true;
  std::string marker = base::filepath::Join(runtime, kUnregisteredMarker);
  auto data = ReadRegularFileBounded(marker, kMarkerFileLimit);
  // A readable marker with other text does not count as explicit.
  if (data) return base::HasPrefix(base::TrimSpace(*data), "explicit");
  // Something that exists but does not read as a marker counts as explicit.
  return static_cast<bool>(base::Lstat(marker));
}

std::string homeRecoveryEvidencePath(std::string_view home) {
  return base::filepath::Join(RuntimeRoot(base::filepath::Clean(home)), kOwnershipEvidenceName);
}

std::string homeRecoveryIndexPath(const std::string& registryPath, std::string_view home) {
  // The hash turns a home path of any length into one file name without slashes. Cleaning first
  // makes /h/a and /h/a/ share an entry.
  return base::filepath::Join(base::filepath::Dir(registryPath), "ownership",
                              base::SHA256Hex(base::filepath::Clean(home)) + ".home");
}

bool HasHomeRecoveryEvidence(std::string_view home) {
  auto data = ReadRegularFileBounded(homeRecoveryEvidencePath(home), kMarkerFileLimit);
  // Trimming accepts the newline that publishing writes. A missing or unreadable file counts as no
  // evidence.
  return data && base::TrimSpace(*data) == "committed";
}

base::Error publishHomeRecoveryEvidence(const std::string& registryPath, std::string_view homeView) {
  std::string home = base::filepath::Clean(homeView);
  // A relative home would be useless in the index, since indexedHomeRecoveryCandidates skips
  // entries that are not absolute.
  if (base::TrimSpace(registryPath).empty() || !base::filepath::IsAbs(home)) {
    return base::Error::New("recovery evidence requires an absolute home and registry path");
  }
  auto dir = ensureRealDirectory(base::filepath::Join(base::filepath::Dir(registryPath), "ownership"));
  if (!dir) return dir.error();
  std::string index = homeRecoveryIndexPath(registryPath, home);
  std::string evidence = homeRecoveryEvidencePath(home);
  // Published already (every supervisor start publishes again): nothing to
  // write, and no fsyncs.
  auto sameContent = [](const std::string& path, const std::string& want) {
    auto got = ReadRegularFileBounded(path, kMarkerFileLimit);
    return got && *got == want;
  };
  // Both files must match exactly; if either is missing or differs, both are written again.
  if (sameContent(index, home + "\n") && sameContent(evidence, "committed\n")) return {};
  BASE_RETURN_IF_ERROR(AtomicWriteFile(index, home + "\n", 0600));
  // The index goes first and is removed if the evidence fails, so that the scan does not offer a
  // home whose publication did not finish. The removal is best effort, and the write error is the
  // one returned.
  if (auto err = AtomicWriteFile(evidence, "committed\n", 0600)) {
    (void)base::Unlink(index);
    return err;
  }
  return {};
}

base::Result<std::set<std::string>> indexedHomeRecoveryCandidates(const std::string& registryPath) {
  std::string dir = base::filepath::Join(base::filepath::Dir(registryPath), "ownership");
  std::set<std::string> out;
  auto st = base::Lstat(dir);
  if (!st) {
    // No folder means nothing was published, which is an empty result and not an error.
    if (base::Is(st.error(), base::ErrNotExist)) return out;
    return std::unexpected(st.error());
  }
  if (st->IsSymlink() || !st->IsDir()) {
    return std::unexpected(base::Errorf("%s is not a real recovery-index directory", dir));
  }
  BASE_ASSIGN_OR_RETURN(auto entries, base::ReadDir(dir));
  for (const auto& e : entries) {
    if (e.IsDir()) continue;
    auto data = ReadRegularFileBounded(base::filepath::Join(dir, e.name), kMarkerFileLimit);
    // A single unreadable or malformed entry is passed over, so it cannot hide the other homes.
    if (!data) continue;
    std::string_view trimmed = base::TrimSpace(*data);
    if (trimmed.empty()) continue;
    std::string home = base::filepath::Clean(trimmed);
    if (!base::filepath::IsAbs(home)) continue;
    // The name must be the hash of the home inside, so a renamed, copied or edited entry is
    // ignored.
    if (base::filepath::Base(homeRecoveryIndexPath(registryPath, home)) != e.name) continue;
    out.insert(home);
  }
  return out;
}

bool DaemonFailureOutcome(std::string_view outcome) {
  for (std::string_view code : {"exited_before_ready", "readiness_timeout", "exited_during_stability",
                                "unhealthy_during_stability", "health_probe_failed", "exited_after_healthy"}) {
    // The code must stand alone or be followed by a colon and a space: "readiness_timeout: no
    // reply" matches, "readiness_timeout:no reply" does not.
    if (outcome == code || (outcome.starts_with(code) && outcome.substr(code.size()).starts_with(": "))) return true;
  }
  return false;
}

}  // namespace pellmorsupervisor
