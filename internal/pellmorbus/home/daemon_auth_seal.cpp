// The teardown seal: `daemon-auth.teardown-seal` in the bus directory holds a
// random token; while the file's modification time is less than 300 s old,
// every pairing write in the home (and in account homes below a sealed root
// home) fails with errDaemonAuthSealedForTeardown.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/error.h"
#include "internal/base/encoding.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/trusted_bus_files.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

// Callers recognise the sealed state with base::Is, so a function that meets a seal has to return
// this value itself or keep it as a cause.
const base::Error errDaemonAuthSealedForTeardown =
    base::Error::Sentinel("daemon auth is sealed for teardown");

namespace {

base::Error sealFail(std::string_view message) { return base::Error::New(std::string(message)); }
// The text stays fixed while the cause remains matchable with base::Is. The checks of account
// homes below use base::Errorf instead, so that the message also names the home and its reason.
base::Error failWith(std::string_view message, const base::Error& cause) {
  return base::Error::Wrapping(std::string(message), {cause});
}

std::string sealPath(const Paths& paths) {
  return base::filepath::Join(paths.Bus, kDaemonAuthTeardownSealFileName);
}

// A token is the 32 random bytes written as 64 lower-case hex digits. Upper-case digits are
// refused, so one token has one spelling and lockMatchingSeal can compare with plain inequality.
bool validSealToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The comparison is strict: an age of 299 s is fresh, exactly 300 s is not. A file time ahead of
// the clock gives a negative age and counts as fresh.
bool sealFresh(const detail::daemonAuthTeardownSealFile& seal) {
  return base::Now() - seal.mtime < kDaemonAuthTeardownSealTTL;
}

// Ends in one of three ways: an error, an empty result without a grant when credentials are still
// there, or a new token with the grant. The lock is held until return, so no pairing write in this
// home can come between the check for credentials and the write of the seal.
base::Result<DaemonAuthTeardownSeal> sealDaemonAuthTeardownIfEmptyLocal(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(AdvisoryFileLock lock,
                        detail::acquireDaemonAuthLock(paths, "could not lock daemon auth file"));
  BASE_ASSIGN_OR_RETURN(auto seal, detail::loadDaemonAuthTeardownSeal(paths));
  // A live seal belongs to another teardown and is not taken over. An expired one does not stop
  // this call and is overwritten by the write below.
  if (seal.exists && sealFresh(seal)) return std::unexpected(errDaemonAuthSealedForTeardown);
  // Writers in account homes that coordinate with this home take its lock first, so while it is
  // held here they cannot add a credential after their home was scanned.
  BASE_RETURN_IF_ERROR(detail::ensurePrincipalChildrenDaemonAuthEmptyForRootTeardown(paths));
  BASE_ASSIGN_OR_RETURN(auto read, detail::readDaemonAuthFile(paths));
  if (!read.envelope.Origins.empty()) return DaemonAuthTeardownSeal{};
  std::array<uint8_t, 32> bytes{};
  if (base::Error err = RandomRead(bytes)) {
    return std::unexpected(failWith("could not create daemon auth teardown seal", err));
  }
  // 32 bytes become 64 digits, the length validSealToken demands. The newline added on writing is
  // trimmed again on loading.
  std::string token = base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (base::Error err = detail::writePrivateBusFileAtomic(std::string(kDaemonAuthTeardownSealFileName),
                                                          token + "\n", paths)) {
    return std::unexpected(failWith("could not create daemon auth teardown seal", err));
  }
  return DaemonAuthTeardownSeal{token, true};
}

// Picks up a teardown that was interrupted: the stored token is handed back whatever the seal's
// age, provided the homes are still empty. The modification time is left alone, so an old seal
// stays expired until it is refreshed.
base::Result<DaemonAuthTeardownSeal> resumeDaemonAuthTeardownIfEmptyLocal(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(AdvisoryFileLock lock,
                        detail::acquireDaemonAuthLock(paths, "could not lock daemon auth file"));
  BASE_ASSIGN_OR_RETURN(auto seal, detail::loadDaemonAuthTeardownSeal(paths));
  if (!seal.exists) return DaemonAuthTeardownSeal{};
  BASE_RETURN_IF_ERROR(detail::ensurePrincipalChildrenDaemonAuthEmptyForRootTeardown(paths));
  BASE_ASSIGN_OR_RETURN(auto read, detail::readDaemonAuthFile(paths));
  if (!read.envelope.Origins.empty()) return DaemonAuthTeardownSeal{};
  return DaemonAuthTeardownSeal{seal.token, true};
}

// Runs a root-coordinated local step that yields a seal result.
base::Result<DaemonAuthTeardownSeal> coordinated(
    const Paths& paths, base::Result<DaemonAuthTeardownSeal> (*local)(const Paths&)) {
  // The lock files live in the bus directories, so these have to be in place before a lock is
  // taken.
  BASE_RETURN_IF_ERROR(detail::prepareDaemonAuthWriteDirs(paths));
  DaemonAuthTeardownSeal result;
  // The step can report only an error, so the seal leaves the lambda through result.
  BASE_RETURN_IF_ERROR(detail::withDaemonAuthRootCoordination(paths, [&]() -> base::Error {
    auto r = local(paths);
    if (!r) return r.error();
    result = std::move(*r);
    return {};
  }));
  return result;
}

// The common start of Refresh and Unseal: the home and bus directory must
// still exist, the lock is taken without creating its file, and the seal
// must still hold the caller's token.
base::Result<AdvisoryFileLock> lockMatchingSeal(std::string_view token, const Paths& paths) {
  // Refused before the disk is touched. An absent seal also loads with an empty token, so an empty
  // argument must not get as far as the comparison.
  if (token.empty()) return std::unexpected(sealFail("invalid daemon auth teardown seal"));
  BASE_RETURN_IF_ERROR(detail::validateExistingDaemonAuthTeardownPaths(paths));
  auto lock = detail::acquireAdvisoryFileLockMode(detail::daemonAuthLockPath(paths),
                                                  /*non_blocking=*/false, /*create=*/false);
  if (!lock) return std::unexpected(failWith("could not lock daemon auth file", lock.error()));
  BASE_ASSIGN_OR_RETURN(auto seal, detail::loadDaemonAuthTeardownSeal(paths));
  // The age is not checked: the holder of an expired seal can still renew or remove it as long as
  // nobody replaced or deleted it.
  if (!seal.exists || seal.token != token) return std::unexpected(sealFail("daemon auth teardown seal changed"));
  // Ownership of the lock passes to the caller, which keeps the token check and the change that
  // follows under one lock.
  return AdvisoryFileLock(std::move(*lock));
}

}  // namespace

namespace detail {

// A missing file is a normal result with exists false, but a malformed token is an error. Since
// the write checks go through here, a damaged seal file stops pairing writes rather than being
// ignored.
base::Result<daemonAuthTeardownSealFile> loadDaemonAuthTeardownSeal(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(auto opened,
                        openTrustedPrivateBusFile(std::string(kDaemonAuthTeardownSealFileName), paths));
  daemonAuthTeardownSealFile seal;
  if (!opened.exists) return seal;
  auto data = base::ReadAll(opened.file.get());
  if (!data) return std::unexpected(failWith("could not read daemon auth teardown seal", data.error()));
  std::string_view token = base::TrimSpace(*data);
  if (!validSealToken(token)) return std::unexpected(sealFail("daemon auth teardown seal is invalid"));
  // The time is read from the open descriptor, not from the path, so token and time describe the
  // same file even if the path is replaced meanwhile.
  auto st = base::Fstat(opened.file.get());
  if (!st) return std::unexpected(failWith("could not inspect daemon auth teardown seal", st.error()));
  seal.token = std::string(token);
  seal.exists = true;
  seal.mtime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(st->mtime);
  return seal;
}

// Called with the home's lock held. Besides checking, it clears away an expired seal, so a
// teardown that was abandoned blocks pairing for no longer than the time limit.
base::Error ensureDaemonAuthTeardownUnsealed(const Paths& paths) {
  auto seal = loadDaemonAuthTeardownSeal(paths);
  if (!seal) return seal.error();
  if (!seal->exists) return {};
  if (sealFresh(*seal)) return errDaemonAuthSealedForTeardown;
  base::Error err = base::Unlink(sealPath(paths));
  // A seal that is already gone is the wanted state, so only other failures count.
  if (err && !base::Is(err, base::ErrNotExist)) {
    return failWith("could not expire abandoned daemon auth teardown seal", err);
  }
  return syncDir(paths.Bus);
}

// Demands proof that the account homes are empty: an entry that cannot be verified, resolved or
// read ends the scan with an error instead of being skipped, as it might still hold credentials.
base::Error ensurePrincipalChildrenDaemonAuthEmptyForRootTeardown(const Paths& paths) {
  std::string principals = base::filepath::Join(paths.Home, "principals");
  auto exists = validateExistingDaemonAuthPrivateDir(principals, "account homes directory");
  if (!exists) {
    return base::Errorf("cannot verify principal homes before daemon auth teardown: %w", exists.error());
  }
  if (!*exists) return {};
  auto entries = base::ReadDir(principals);
  if (!entries) return failWith("could not scan principal homes before daemon auth teardown", entries.error());
  for (const base::DirEntry& entry : *entries) {  // ascending name order
    const std::string& name = entry.name;
    std::string home = base::filepath::Join(principals, name);
    auto present = validateExistingDaemonAuthPrivateDir(home, "principal home");
    if (!present) {
      return base::Errorf("cannot verify principal home %q before daemon auth teardown: %w", name,
                          present.error());
    }
    // The scan listed this name, so its absence now is a failure, unlike the absence of the whole
    // principals directory above.
    if (!*present) {
      return base::Errorf("cannot verify principal home %q before daemon auth teardown: %w", name,
                          sealFail("principal home is not a trusted directory"));
    }
    Principal child;
    child.Home = home;
    auto child_paths = ResolvePathsForPrincipal(child);
    if (!child_paths) {
      return base::Errorf("cannot resolve principal home %q before daemon auth teardown: %w", name,
                          child_paths.error());
    }
    auto read = readDaemonAuthFile(*child_paths);
    if (!read) {
      return base::Errorf("cannot read principal home %q daemon auth before teardown: %w", name,
                          read.error());
    }
    if (!read->envelope.Origins.empty()) {
      return base::Errorf("principal home %q still has daemon credentials", name);
    }
  }
  return {};
}

// Only looks and creates nothing, in contrast to prepareDaemonAuthWriteDirs. Renewing or removing
// a seal must not bring back a home that the teardown has already deleted.
base::Error validateExistingDaemonAuthTeardownPaths(const Paths& paths) {
  auto home = validateExistingDaemonAuthPrivateDir(paths.Home, "pellmor home");
  if (!home) return home.error();
  if (!*home) return sealFail("pellmor home no longer exists");
  auto bus = validateExistingDaemonAuthPrivateDir(paths.Bus, "bus directory");
  if (!bus) return bus.error();
  if (!*bus) return sealFail("bus directory no longer exists");
  return {};
}

}  // namespace detail

// Applies the same token rule as the loader and returns a copy, because the trimmed view points
// into the caller's text.
base::Result<std::string> ParseDaemonAuthTeardownSeal(std::string_view text) {
  std::string_view token = base::TrimSpace(text);
  if (!validSealToken(token)) return std::unexpected(sealFail("invalid daemon auth teardown seal"));
  return std::string(token);
}

base::Result<DaemonAuthTeardownSeal> SealDaemonAuthTeardownIfEmpty(const Paths& paths) {
  return coordinated(paths, sealDaemonAuthTeardownIfEmptyLocal);
}

base::Result<DaemonAuthTeardownSeal> ResumeDaemonAuthTeardownIfEmpty(const Paths& paths) {
  return coordinated(paths, resumeDaemonAuthTeardownIfEmptyLocal);
}

// Renewal moves only the file times and keeps the token, which starts a new 300 s window for the
// same holder.
base::Error RefreshDaemonAuthTeardownSeal(std::string_view token, const Paths& paths) {
  auto lock = lockMatchingSeal(token, paths);
  if (!lock) return lock.error();
  // Takes the time from base::Now(), the clock sealFresh compares with. The count is split for
  // timespec: 1500000000 ns becomes 1 s and 500000000 ns.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now()).time_since_epoch();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(now.count() / 1000000000);
  times[0].tv_nsec = static_cast<long>(now.count() % 1000000000);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, sealPath(paths).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return failWith("could not renew daemon auth teardown seal",
                    base::PathError("utimensat", sealPath(paths), errno));
  }
  return detail::syncDir(paths.Bus);
}

base::Error UnsealDaemonAuthTeardown(std::string_view token, const Paths& paths) {
  auto lock = lockMatchingSeal(token, paths);
  if (!lock) return lock.error();
  // A missing file is an error here, unlike on expiry, because the seal was matched under the lock
  // just before.
  if (base::Error err = base::Unlink(sealPath(paths))) {
    return failWith("could not remove daemon auth teardown seal", err);
  }
  return detail::syncDir(paths.Bus);
}

}  // namespace pellmorbus
