// Pairing credential updates: every change of `daemon-auth.json` takes the
// same road (trusted directories, the root home's lock first for an account
// home below it, the home's own lock, the seal check, a strict read, one
// conditional change, an atomic write or a delete).
#include <cerrno>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/trusted_bus_files.h"
#include "internal/pellmorbus/home/trusted_paths.h"

namespace pellmorbus {

namespace {

base::Error updateFail(std::string_view message) { return base::Error::New(std::string(message)); }

// A fixed text that keeps its cause matchable without showing it.
base::Error updateFailWith(std::string_view message, const base::Error& cause) {
  return base::Error::Wrapping(std::string(message), {cause});
}

// The root is derived from Home but the locks and files from Bus, so the two must belong together.
// Cleaning both sides lets a home with a final slash match its bus directory, while a bus
// directory elsewhere is refused before anything is created.
base::Error checkBusPath(const Paths& paths) {
  if (base::filepath::Clean(paths.Bus) != base::filepath::Join(base::filepath::Clean(paths.Home), "bus")) {
    return updateFail("daemon auth bus path does not match pellmor home");
  }
  return {};
}

std::string daemonAuthFilePath(const Paths& paths) {
  return base::filepath::Join(paths.Bus, kDaemonAuthFileName);
}

// Removes the credential file (already gone is fine) and syncs the bus
// directory.
base::Error deleteDaemonAuthFile(const Paths& paths) {
  // The directory is synced even if the file was already gone, so that an earlier removal is also
  // on disk when this returns.
  base::Error err = base::Unlink(daemonAuthFilePath(paths));
  if (err && !base::Is(err, base::ErrNotExist)) return updateFailWith("could not delete daemon auth file", err);
  return detail::syncDir(paths.Bus);
}

// Looks only at the id and the token, so records that differ in label, capabilities or owner still
// count as the same credential.
bool sameCredential(const DaemonAuth& a, const DaemonAuth& b) {
  return a.DaemonID == b.DaemonID && a.Token == b.Token;
}

// The expected record of a swap or a delete: canonical, and of the target
// origin.
base::Result<DaemonAuth> canonicalExpected(const DaemonAuth& expected, const std::string& origin) {
  // A record that cannot be made canonical and one of another origin give the same message, as
  // neither can match the target.
  auto canonical = detail::canonicalDaemonAuth(expected);
  if (!canonical || canonical->BaseURL != origin) {
    return std::unexpected(updateFail("expected daemon auth origin does not match target origin"));
  }
  return *canonical;
}

}  // namespace

namespace detail {

// The lock has a file of its own: the credential file is replaced or deleted during updates, so a
// lock on it would not hold back a process that opens its successor.
std::string daemonAuthLockPath(const Paths& paths) {
  return base::filepath::Join(paths.Bus, kDaemonAuthLockFileName);
}

// Waits until the lock is free and creates the lock file if needed, so the bus directory must
// exist already. The message lets callers tell the root's lock from the home's own.
base::Result<AdvisoryFileLock> acquireDaemonAuthLock(const Paths& paths, std::string_view message) {
  auto lock = acquireAdvisoryFileLockMode(daemonAuthLockPath(paths), /*non_blocking=*/false,
                                          /*create=*/true);
  if (!lock) return std::unexpected(updateFailWith(message, lock.error()));
  return AdvisoryFileLock(std::move(*lock));
}

// A directory counts as managed if it is the default home of production or staging, or if a saved
// principal has it as its home.
base::Result<bool> daemonAuthManagedRoot(const std::string& dir) {
  std::string root = base::filepath::Clean(dir);
  for (const Environment& env : {EnvProduction, EnvStaging}) {
    BASE_ASSIGN_OR_RETURN(std::string home, env.DefaultHomeDir());
    if (base::filepath::Clean(home) == root) return true;
  }
  BASE_ASSIGN_OR_RETURN(auto saved, SavedPrincipalForHome(root));
  return saved.has_value();
}

// Finds the root home whose lock must be taken first. For /r/principals/alice the parent is
// /r/principals and the root is /r. An empty result means that the home stands alone and needs
// only its own lock.
base::Result<std::optional<Paths>> daemonAuthRootCoordinationPaths(const Paths& paths) {
  std::string home = base::filepath::Clean(paths.Home);
  std::string parent = base::filepath::Dir(home);
  std::string last = base::filepath::Base(home);
  if (base::filepath::Base(parent) != "principals" || parent == base::filepath::Dir(parent) || last.empty() ||
      last == "." || last == "/") {
    return std::optional<Paths>();
  }
  std::string root = base::filepath::Dir(parent);
  // Without a principal name the path alone is weak evidence, since an unrelated directory may
  // also be called principals. The root must then be a managed one.
  if (base::TrimSpace(paths.Principal.Name).empty()) {
    BASE_ASSIGN_OR_RETURN(bool managed, daemonAuthManagedRoot(root));
    if (!managed) return std::optional<Paths>();
  }
  Principal root_principal;
  root_principal.Home = root;
  BASE_ASSIGN_OR_RETURN(Paths root_paths, ResolvePathsForPrincipal(root_principal));
  // If the root resolves back to this same home, coordination would take one lock file twice and
  // could wait on itself.
  if (base::filepath::Clean(root_paths.Home) == home) return std::optional<Paths>();
  return std::optional<Paths>(std::move(root_paths));
}

base::Error prepareDaemonAuthWriteDirs(const Paths& paths) {
  // The path check comes first, so a mismatched pair of directories leaves nothing behind on disk.
  BASE_RETURN_IF_ERROR(checkBusPath(paths));
  auto root = daemonAuthRootCoordinationPaths(paths);
  if (!root) return root.error();
  if (*root) {
    // The work goes from the top down: the root home, its principals directory, then the account
    // home inside it.
    BASE_RETURN_IF_ERROR(prepareDaemonAuthPrivateDirs((*root)->Home, (*root)->Bus));
    BASE_RETURN_IF_ERROR(
        ensureTrustedPrivateDir(base::filepath::Join((*root)->Home, "principals"), "account homes directory"));
  }
  return prepareDaemonAuthPrivateDirs(paths.Home, paths.Bus);
}

// Runs the step under the root's lock when there is a root, or directly otherwise. The root's lock
// is taken before the home's own on each road, and this fixed order keeps two processes from
// waiting for each other.
base::Error withDaemonAuthRootCoordination(const Paths& paths,
                                           const std::function<base::Error()>& step) {
  auto root = daemonAuthRootCoordinationPaths(paths);
  if (!root) return root.error();
  if (!*root) return step();
  const Paths& root_paths = **root;
  BASE_RETURN_IF_ERROR(prepareDaemonAuthPrivateDirs(root_paths.Home, root_paths.Bus));
  auto lock = acquireDaemonAuthLock(root_paths, "could not lock root daemon auth file");
  if (!lock) return lock.error();
  // Checked after locking and with the lock kept through the step, so a teardown of the root
  // cannot place its seal while an account home is being written.
  BASE_RETURN_IF_ERROR(ensureDaemonAuthTeardownUnsealed(root_paths));
  return step();  // the root's lock is released when `lock` goes away
}

// The step edits the envelope in memory and returns whether it changed anything; reading and
// saving happen here, under one lock, so no other update is lost in between.
base::Result<bool> withLocalDaemonAuthLock(const daemonAuthMutation& step, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(AdvisoryFileLock lock,
                        acquireDaemonAuthLock(paths, "could not lock daemon auth file"));
  BASE_RETURN_IF_ERROR(ensureDaemonAuthTeardownUnsealed(paths));
  // The read is strict, so a malformed file stops the update before the step runs and is not
  // overwritten. Only the recovery functions act on such a file.
  BASE_ASSIGN_OR_RETURN(daemonAuthRead read, readDaemonAuthFile(paths));
  // A legacy file counts as existing, and if the step changes it, it is saved in the version 1
  // form.
  bool existed = read.format != daemonAuthFormat::kMissing;
  BASE_ASSIGN_OR_RETURN(bool changed, step(read.envelope, existed));
  if (!changed) return false;
  // The serializer refuses an envelope without records, so removing the last one leads to the
  // delete below.
  if (!read.envelope.Origins.empty()) {
    BASE_ASSIGN_OR_RETURN(std::string data, marshalDaemonAuthEnvelope(read.envelope));
    if (base::Error err = writePrivateBusFileAtomic(std::string(kDaemonAuthFileName), data, paths)) {
      return std::unexpected(updateFailWith("could not write daemon auth file", err));
    }
    return true;
  }
  BASE_RETURN_IF_ERROR(deleteDaemonAuthFile(paths));
  return true;
}

// Combines both locks, the root's outside and the home's own inside. The answer of the inner call
// leaves the lambda through changed.
base::Result<bool> withDaemonAuthLock(const Paths& paths, const daemonAuthMutation& step) {
  bool changed = false;
  BASE_RETURN_IF_ERROR(withDaemonAuthRootCoordination(paths, [&]() -> base::Error {
    auto result = withLocalDaemonAuthLock(step, paths);
    if (!result) return result.error();
    changed = *result;
    return {};
  }));
  return changed;
}

namespace {

base::Result<bool> deleteDaemonAuthForOrigin(const std::string& origin, const DaemonAuth& expected,
                                             const Paths& paths, bool same_credential_only) {
  // Looked at before the directories are prepared, so deleting from a home without a credential
  // file creates neither directories nor a lock file.
  BASE_ASSIGN_OR_RETURN(bool exists, daemonAuthFileExistsTrusted(paths));
  if (!exists) return false;
  BASE_RETURN_IF_ERROR(prepareDaemonAuthWriteDirs(paths));
  return withDaemonAuthLock(paths, [&](daemonAuthEnvelope& env, bool existed) -> base::Result<bool> {
    // The first look was made without the lock, so the file may have gone since then.
    if (!existed) return false;
    auto it = env.Origins.find(origin);
    if (it == env.Origins.end()) return false;
    // The full comparison refuses a record in which any compared field was changed since the
    // caller read it; the other mode asks only for the same id and token.
    bool matches = same_credential_only ? sameCredential(it->second, expected) : it->second == expected;
    if (!matches) return false;
    // CompatOrigin stays as it is. If its own record is erased while others remain, the file is
    // written without a projection.
    env.Origins.erase(it);
    return true;
  });
}

// The recovery road: act only while the file is still the observed one and
// still fails the strict parse.
base::Result<bool> withDaemonAuthRecoveryLock(std::string_view observation, bool existed,
                                              const Paths& paths,
                                              const std::function<base::Error()>& recover) {
  BASE_RETURN_IF_ERROR(prepareDaemonAuthWriteDirs(paths));
  bool changed = false;
  BASE_RETURN_IF_ERROR(withDaemonAuthRootCoordination(paths, [&]() -> base::Error {
    auto lock = acquireDaemonAuthLock(paths, "could not lock daemon auth file");
    if (!lock) return lock.error();
    BASE_RETURN_IF_ERROR(ensureDaemonAuthTeardownUnsealed(paths));
    auto now = ObserveDaemonAuth(paths);
    if (!now) return now.error();
    // Another process changed the file since the caller looked, so this ends without an error and
    // with changed still false.
    if (now->observation != observation || now->exists != existed) return {};
    // A missing file also reads without error, so an observation of a missing file ends here with
    // false as well.
    if (readDaemonAuthFile(paths)) return {};  // it parses now: nothing to recover
    BASE_RETURN_IF_ERROR(recover());
    // Set only after recover has succeeded, so true means that the file was really replaced or
    // deleted.
    changed = true;
    return {};
  }));
  return changed;
}

}  // namespace
}  // namespace detail

// Adds a record only where its origin has none. An existing record is kept whatever its
// credentials, and the result is false.
base::Result<bool> InsertDaemonAuthForOriginIfAbsent(const Paths& paths, const DaemonAuth& auth) {
  BASE_RETURN_IF_ERROR(detail::prepareDaemonAuthWriteDirs(paths));
  DaemonAuth record = auth;
  // A record without a base URL takes the origin of the principal before it is made canonical.
  if (base::TrimSpace(record.BaseURL).empty()) {
    record.BaseURL = std::string(base::TrimSpace(paths.Principal.Origin));
  }
  BASE_ASSIGN_OR_RETURN(DaemonAuth canonical, detail::canonicalDaemonAuth(std::move(record)));
  return detail::withDaemonAuthLock(
      paths, [&](detail::daemonAuthEnvelope& env, bool existed) -> base::Result<bool> {
        // The first record of a new file also fixes compat_origin. Later inserts leave it alone,
        // so pairing A and then B keeps A as the projected origin.
        if (!existed) {
          env = {};
          env.SchemaVersion = 1;
          env.CompatOrigin = canonical.BaseURL;
        }
        if (env.Origins.contains(canonical.BaseURL)) return false;
        env.Origins[canonical.BaseURL] = canonical;
        return true;
      });
}

// Replaces a record only if the stored one still equals expected. The arguments are checked before
// the directories are prepared, so a call with mismatched origins leaves the disk untouched.
base::Result<bool> CompareAndSwapDaemonAuthForOrigin(std::string_view origin, const Paths& paths,
                                                     const DaemonAuth& expected,
                                                     const DaemonAuth& replacement) {
  BASE_ASSIGN_OR_RETURN(std::string target, detail::requireNormalizedOrigin(origin));
  BASE_ASSIGN_OR_RETURN(DaemonAuth next, detail::canonicalDaemonAuth(replacement));
  if (next.BaseURL != target) {
    return std::unexpected(updateFail("replacement daemon auth origin does not match target origin"));
  }
  BASE_ASSIGN_OR_RETURN(DaemonAuth want, canonicalExpected(expected, target));
  BASE_RETURN_IF_ERROR(detail::prepareDaemonAuthWriteDirs(paths));
  return detail::withDaemonAuthLock(
      paths, [&](detail::daemonAuthEnvelope& env, bool existed) -> base::Result<bool> {
        if (!existed) return false;
        // If the origin has no record, stored keeps its default value with an empty base URL. The
        // expected record has the target as its base URL, so the two differ and the result is
        // false.
        DaemonAuth stored;
        if (auto it = env.Origins.find(target); it != env.Origins.end()) stored = it->second;
        if (!(stored == want)) return false;
        env.Origins[target] = next;
        return true;
      });
}

// The whole record must match, so a changed label is enough to keep it from being deleted.
base::Result<bool> DeleteDaemonAuthForOriginIfCurrent(std::string_view origin, const Paths& paths,
                                                      const DaemonAuth& expected) {
  BASE_ASSIGN_OR_RETURN(std::string target, detail::requireNormalizedOrigin(origin));
  BASE_ASSIGN_OR_RETURN(DaemonAuth want, canonicalExpected(expected, target));
  return detail::deleteDaemonAuthForOrigin(target, want, paths, /*same_credential_only=*/false);
}

// For a caller that wants a certain credential gone: the record is deleted even if its label or
// capabilities have changed since, but not if it was paired again with another token.
base::Result<bool> DeleteDaemonAuthForOriginIfSameCredential(std::string_view origin,
                                                             const Paths& paths,
                                                             const DaemonAuth& expected) {
  BASE_ASSIGN_OR_RETURN(std::string target, detail::requireNormalizedOrigin(origin));
  BASE_ASSIGN_OR_RETURN(DaemonAuth want, canonicalExpected(expected, target));
  return detail::deleteDaemonAuthForOrigin(target, want, paths, /*same_credential_only=*/true);
}

// Hashes the raw bytes without parsing them, so a file that fails the strict parse can still be
// observed. Any changed byte, even white space, gives another observation.
base::Result<DaemonAuthObservation> ObserveDaemonAuth(const Paths& paths) {
  auto opened = detail::openTrustedPrivateBusFile(std::string(kDaemonAuthFileName), paths);
  if (!opened) {
    // Both the sentinel and the particular cause stay matchable, and the text ends with the next
    // step for the user.
    return std::unexpected(
        base::Errorf("%w: %w; %s", ErrDaemonAuthUntrusted, opened.error(), UntrustedDaemonAuthNextStep(paths)));
  }
  if (!opened->exists) return DaemonAuthObservation{std::string(kDaemonAuthObservationMissing), false};
  auto data = base::ReadAll(opened->file.get());
  if (!data) return std::unexpected(updateFailWith("could not observe daemon auth file", data.error()));
  return DaemonAuthObservation{base::SHA256Hex(*data), true};
}

// Turns the text of an earlier observation back into its two parts: the marker for a missing file,
// or 64 lower-case hex digits as base::SHA256Hex writes them. Empty text fails on its length.
base::Result<DaemonAuthObservation> ParseDaemonAuthObservation(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed == kDaemonAuthObservationMissing) {
    return DaemonAuthObservation{std::string(kDaemonAuthObservationMissing), false};
  }
  bool valid = trimmed.size() == 64;
  for (char c : trimmed) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) valid = false;
  }
  if (!valid) return std::unexpected(updateFail("invalid daemon auth observation"));
  return DaemonAuthObservation{std::string(trimmed), true};
}

// Puts a file with a single record in place of the unreadable one. Records of other origins are
// not carried over, since the old content cannot be parsed.
base::Result<bool> ReplaceAllDaemonAuthForRecoveryIfUnchanged(std::string_view observation,
                                                              bool existed, const Paths& paths,
                                                              const DaemonAuth& auth) {
  // Done before the locks are taken, so an invalid record fails without touching the file.
  BASE_ASSIGN_OR_RETURN(DaemonAuth canonical, detail::canonicalDaemonAuth(auth));
  return detail::withDaemonAuthRecoveryLock(observation, existed, paths, [&]() -> base::Error {
    detail::daemonAuthEnvelope env;
    env.SchemaVersion = 1;
    env.CompatOrigin = canonical.BaseURL;
    env.Origins[canonical.BaseURL] = canonical;
    auto data = detail::marshalDaemonAuthEnvelope(env);
    if (!data) return updateFailWith("could not replace daemon auth file", data.error());
    if (base::Error err = detail::writePrivateBusFileAtomic(std::string(kDaemonAuthFileName), *data, paths)) {
      return updateFailWith("could not replace daemon auth file", err);
    }
    return {};
  });
}

// Uses the same conditions as the replacement, but the home is left without a credential file and
// then reads as unpaired.
base::Result<bool> DeleteAllDaemonAuthForRecoveryIfUnchanged(std::string_view observation,
                                                             bool existed, const Paths& paths) {
  return detail::withDaemonAuthRecoveryLock(observation, existed, paths,
                                            [&]() -> base::Error { return deleteDaemonAuthFile(paths); });
}

}  // namespace pellmorbus
