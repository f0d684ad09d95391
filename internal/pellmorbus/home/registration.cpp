// Saved-account registration.
#include "internal/pellmorbus/home/registration.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ascii_slug.h"
#include "internal/base/crypto.h"
#include "internal/base/equal_fold.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/sync_config.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/trusted_bus_files.h"

namespace pellmorbus {

namespace {

base::Error fail(std::string_view message) { return base::Error::New(std::string(message)); }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Home and origin are all that is filled in; the principal has no name or account here.
base::Result<Paths> credentialPaths(const std::string& home, std::string_view origin) {
  Principal p;
  p.Home = home;
  p.Origin = std::string(origin);
  return ResolvePathsForPrincipal(p);
}

// The name of the current selection, else the registry's active name.
std::string preferredName(const detail::principalRegistry& registry, bool production_is_default) {
  if (auto snap = detail::principalSnapshotValue(); snap && !base::TrimSpace(snap->Name).empty()) {
    // The built-in record is called "default" in this code, so a selection named "production" is
    // translated before it is compared with record names.
    if (production_is_default && base::EqualFoldASCII(base::TrimSpace(snap->Name), "production")) return "default";
    return snap->Name;
  }
  return registry.Active;
}

// Makes the home's sync directory private and takes its lock (the same lock
// file the library sync engine takes for the home).
base::Result<AdvisoryFileLock> lockHomeSync(const Principal& principal) {
  // The home has to exist before its sync directory, and that before the lock file in it.
  BASE_RETURN_IF_ERROR(detail::ensurePrincipalHome(principal));
  std::string sync = base::filepath::Join(principal.Home, "sync");
  BASE_RETURN_IF_ERROR(detail::ensureTrustedPrivateDir(sync, "sync state directory"));
  // Waits for the current holder instead of failing. The caller must keep the returned object for
  // as long as the home has to stay locked.
  BASE_ASSIGN_OR_RETURN(auto lock, detail::acquireAdvisoryFileLockMode(base::filepath::Join(sync, "lock"),
                                                                       /*non_blocking=*/false,
                                                                       /*create=*/true));
  return AdvisoryFileLock(std::move(lock));
}

// Whether home holds a pairing of origin that belongs to the login, read
// without migrating anything.
bool homeHoldsLoginPairing(const std::string& home, const std::string& origin, const std::string& account,
                           const std::string& account_id) {
  // Unresolvable paths and unreadable credentials count as "no pairing" and not as errors, so the
  // search for a home goes on.
  auto paths = credentialPaths(home, origin);
  if (!paths) return false;
  auto auths = ReadDaemonAuthsWithoutMigration(*paths);
  if (!auths) return false;
  for (const auto& [key, auth] : *auths) {
    if (!detail::sameNormalizedOrigin(key, origin)) continue;
    // A stored account id settles the matter even when it differs; the handle is asked only where
    // no id is stored. Both ways return, so the first entry of the origin decides.
    std::string stored_id = trimmed(auth.AccountID);
    if (!stored_id.empty()) return base::EqualFoldASCII(stored_id, account_id);
    std::string handle = trimmed(auth.OwnerHandle);
    return !handle.empty() && base::EqualFoldASCII(handle, account);
  }
  return false;
}

}  // namespace

namespace detail {

// The name is computed from its arguments alone, so the same login gets the same name again even
// after its record is lost. The readable part comes from the account text, so another account text
// with the same id can give another name.
std::string allocatedPrincipalName(const std::string& origin, const std::string& account,
                                   const std::string& account_id) {
  std::string source = trimmed(account).empty() ? origin : account;
  std::string readable = base::ASCIISlug(source);
  // An account whose slug is "staging" becomes "account-" plus the digest digits, which keeps the
  // built-in names out of the readable part.
  if (readable.empty() || readable == "default" || readable == "production" || readable == "staging") {
    readable = "account";
  }
  // Cutting may leave a dash at the end, which is dropped before the joining dash is added. The
  // result has at most 40 + 1 + 12 = 53 characters.
  if (readable.size() > 40) {
    readable.resize(40);
    while (!readable.empty() && readable.back() == '-') readable.pop_back();
  }
  // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
  // the same digest.
  std::string digest = base::SHA256Hex(origin + std::string(1, '\0') + account_id);
  return readable + "-" + digest.substr(0, 12);
}

// Refuses only a known conflict: if either the sync config or the login names no account, the home
// passes. The login's id is compared when there is one, else its account text.
base::Error validatePrincipalSyncAccountForLogin(const std::string& home, const std::string& account,
                                                 const std::string& account_id) {
  std::string sync_account = syncConfigHumanID(home);
  std::string login = trimmed(account_id).empty() ? trimmed(account) : trimmed(account_id);
  if (!sync_account.empty() && !login.empty() && !base::EqualFoldASCII(sync_account, login)) {
    return base::Errorf("cannot adopt account home %s: existing sync account %s does not match login account %s",
                        home, sync_account, login);
  }
  return {};
}

// False means that this home does not suit and the caller may try the next one. An error, which
// comes from a sync account that conflicts with the login, stops the whole registration.
base::Result<bool> principalRecordCanAdoptLogin(const principalRecord& record, const std::string& origin,
                                                const std::string& account, const std::string& account_id) {
  auto home = expandHome(record.Home);
  if (!home) return false;
  auto paths = credentialPaths(*home, origin);
  if (!paths) return false;
  auto auth = LoadDaemonAuthForOrigin(origin, *paths);
  if (!auth) return false;
  // The read succeeded but found no credentials for this origin, so the home is free unless its
  // sync config names someone else.
  if (!*auth) {
    BASE_RETURN_IF_ERROR(validatePrincipalSyncAccountForLogin(*home, account, account_id));
    return true;
  }
  const DaemonAuth& stored = **auth;
  if (base::TrimSpace(stored.AccountID).empty()) {
    std::string handle = trimmed(stored.OwnerHandle);
    return !handle.empty() && !account.empty() && base::EqualFoldASCII(handle, account);
  }
  // Once an id is stored, only the same id will do; a login without an id cannot take the home
  // over by its handle.
  return !account_id.empty() && base::EqualFoldASCII(account_id, base::TrimSpace(stored.AccountID));
}

// A missing sync directory or config gives two empty fields, which callers take as "nothing
// known". Anything present but unfit is an error.
base::Result<syncAccountForAdoption> readPrincipalSyncAccountForAdoption(const std::string& home) {
  std::string sync = base::filepath::Join(home, "sync");
  BASE_ASSIGN_OR_RETURN(bool exists, validateExistingDaemonAuthPrivateDir(sync, "sync state directory"));
  if (!exists) return syncAccountForAdoption{};
  std::string path = base::filepath::Join(sync, "config.json");
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return syncAccountForAdoption{};
    return std::unexpected(fail("could not inspect sync config"));
  }
  if (st->IsSymlink() || !st->IsRegular()) {
    return std::unexpected(fail("sync config must be a regular file, not a symlink"));
  }
  BASE_RETURN_IF_ERROR(validateCurrentUserOwner(*st, "sync config"));
  // Only the write bits matter to this test: 0644 & 022 is 0 and passes, 0664 & 022 is 020 and is
  // refused.
  if (st->Perm() & 022) return std::unexpected(fail("sync config must not be group- or world-writable"));
  BASE_ASSIGN_OR_RETURN(base::Fd file, openDaemonAuthPrivateFileUnix(home, path, "sync config"));
  auto opened = base::Fstat(file.get());
  // The checks above looked at the name; they hold for the descriptor only if it is the same file.
  if (!opened || !opened->SameFile(*st)) return std::unexpected(fail("sync config changed while it was opened"));
  auto data = base::ReadAll(file.get());
  if (!data) return std::unexpected(fail("could not read sync config"));
  auto config = decodeSyncConfigIdentity(*data);
  if (!config) return std::unexpected(fail("sync config is invalid"));
  return syncAccountForAdoption{trimmed(config->HumanID), trimmed(config->BaseURL)};
}

// Stricter than principalRecordCanAdoptLogin: one stored credential of another origin or account
// is enough to refuse the home, and the sync config must agree in both origin and account. A home
// that does not exist yet passes. origin must already be normalized, as it is compared as plain
// text with the normalized sync origin.
base::Error validateNewPrincipalHomeForLogin(const std::string& home, const std::string& origin,
                                             const std::string& account_id) {
  auto adopt_error = [&](const base::Error& cause) {
    return base::Errorf("cannot adopt account home %s: %w", home, cause);
  };
  auto exists = validateExistingDaemonAuthPrivateDir(home, "pellmor home");
  if (!exists) return adopt_error(exists.error());
  if (!*exists) return {};
  auto paths = credentialPaths(home, origin);
  if (!paths) return adopt_error(paths.error());
  auto auths = ReadDaemonAuthsWithoutMigration(*paths);
  if (!auths) return adopt_error(auths.error());
  bool canonical = !canonicalAccountID(account_id).empty();
  for (const auto& [key, auth] : *auths) {
    std::string stored_id = trimmed(auth.AccountID);
    bool belongs = sameNormalizedOrigin(key, origin);
    if (belongs) {
      if (canonical) {
        belongs = !stored_id.empty() && base::EqualFoldASCII(stored_id, account_id);
      } else {
        // An id without a canonical form is compared with the stored handle, and a stored id may
        // then be absent but must not contradict it.
        belongs = !account_id.empty() && base::EqualFoldASCII(base::TrimSpace(auth.OwnerHandle), account_id) &&
                  (stored_id.empty() || base::EqualFoldASCII(stored_id, account_id));
      }
    }
    if (!belongs) {
      return base::Errorf(
          "cannot adopt account home %s: existing daemon credentials identify origin %s account %s, not origin %s "
          "account %s",
          home, key, stored_id.empty() ? std::string("unknown") : stored_id, origin, account_id);
    }
  }
  auto sync = readPrincipalSyncAccountForAdoption(home);
  if (!sync) return adopt_error(sync.error());
  if (!sync->origin.empty()) {
    auto sync_origin = NormalizeOrigin(sync->origin);
    if (!sync_origin || sync_origin->empty()) {
      return base::Errorf("cannot adopt account home %s: existing sync config has invalid base_url %q", home,
                          sync->origin);
    }
    if (*sync_origin != origin) {
      return base::Errorf("cannot adopt account home %s: existing sync origin %s does not match login origin %s",
                          home, *sync_origin, origin);
    }
  }
  if (!sync->account.empty() && !base::EqualFoldASCII(sync->account, account_id)) {
    return base::Errorf("cannot adopt account home %s: existing sync account %s does not match login account %s",
                        home, sync->account, account_id);
  }
  return {};
}

base::Error ensurePrincipalHome(const Principal& principal) {
  if (!isReservedPrincipalName(principal.Name)) {
    auto root = EnvProduction.DefaultHomeDir();
    if (!root) return root.error();
    std::string principals = base::filepath::Join(*root, "principals");
    // The parents are prepared only for a home directly inside the principals directory, outermost
    // first, since each lies within the one before. A home anywhere else gets only its own
    // directory prepared.
    if (base::filepath::Clean(base::filepath::Dir(base::filepath::Clean(principal.Home))) == base::filepath::Clean(principals)) {
      BASE_RETURN_IF_ERROR(ensureTrustedPrivateDir(*root, "pellmor home"));
      BASE_RETURN_IF_ERROR(ensureTrustedPrivateDir(principals, "account homes directory"));
    }
  }
  return ensureTrustedPrivateDir(principal.Home, "pellmor home");
}

// Tries four sources in turn: a saved record of this login, the login's own earlier home, a free
// built-in home, and last a newly allocated name. newly_bound is false only for the first, and
// RegisterPrincipal does its checks on homes for the others.
base::Result<matchedRecord> findOrAllocatePrincipalRecord(const principalRegistry& registry,
                                                          const std::string& origin, const std::string& account,
                                                          const std::string& account_id) {
  const principalTable empty_table;
  const principalTable& table = registry.Accounts ? *registry.Accounts : empty_table;

  std::vector<matchedRecord> candidates;
  for (const auto& [name, record] : table) {
    if (!sameNormalizedOrigin(record.Origin, origin)) continue;
    std::string canonical = principalRecordCanonicalAccount(record);
    std::string saved_account = trimmed(record.Account);
    matchedRecord candidate{name, record, false};
    // A match by id takes over the account text of the login, so a changed handle reaches the
    // registry when the caller writes the record. A match by handle counts only if the record or
    // the login has no id; otherwise a handle could pull in a record of a different id.
    if (!account_id.empty() && !canonical.empty() && base::EqualFoldASCII(account_id, canonical)) {
      if (!account.empty()) candidate.record.Account = account;
      candidates.push_back(std::move(candidate));
    } else if ((canonical.empty() && !account.empty() && base::EqualFoldASCII(saved_account, account)) ||
               (account_id.empty() && base::EqualFoldASCII(saved_account, account))) {
      candidates.push_back(std::move(candidate));
    }
  }
  if (!candidates.empty()) {
    std::string preferred = preferredName(registry, /*production_is_default=*/true);
    // Among several matches the current selection wins; a lone match is taken whatever is
    // selected. Failing both, the user has to choose.
    for (auto& c : candidates) {
      if (base::EqualFoldASCII(c.name, preferred)) return std::move(c);
    }
    if (candidates.size() == 1) return std::move(candidates.front());
    std::vector<std::string> names;
    for (const auto& c : candidates) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return std::unexpected(base::Errorf(
        "account %q exists in multiple saved homes (%s); run `pellmor auth switch <name>` first", account, list));
  }

  // The login's own home, already paired to this account (its record lost
  // with the registry, say), takes the login back before any built-in home
  // is claimed for it: its pairing, store and daemon stay its own.
  if (!account_id.empty()) {
    std::string name = allocatedPrincipalName(origin, account, account_id);
    BASE_ASSIGN_OR_RETURN(std::string home, defaultHomeForNamedPrincipal(name, origin, account_id));
    // A saved record of this name did not match the login above, so it is not rebound here; the
    // collision check at the end reports it.
    bool saved = false;
    for (const auto& [saved_name, record] : table) saved = saved || base::EqualFoldASCII(saved_name, name);
    if (!saved && homeHoldsLoginPairing(home, origin, account, account_id)) {
      return matchedRecord{name, {origin, account, compactHomePath(home)}, true};
    }
  }

  std::vector<std::string> builtins = {"default", "staging"};
  // Both built-ins can suit when their origins agree with the login's, and then the first in the
  // list is taken, so a current staging selection puts staging in front.
  if (base::EqualFoldASCII(preferredName(registry, /*production_is_default=*/false), "staging")) {
    std::reverse(builtins.begin(), builtins.end());
  }
  for (const std::string& name : builtins) {
    principalRecord record;
    if (auto it = table.find(name); it != table.end()) {
      record = it->second;
    } else {
      // A built-in without a saved record is tried with its environment's default origin and home,
      // so it can be claimed on a first login.
      const Environment& env = name == "staging" ? EnvStaging : EnvProduction;
      record.Origin = env.DefaultBaseURL();
      BASE_ASSIGN_OR_RETURN(std::string home, defaultHomeForNamedPrincipal(name, record.Origin, ""));
      record.Home = compactHomePath(home);
    }
    // A built-in already bound to an account is passed over; it could only have been chosen
    // through the candidates above.
    if (!base::TrimSpace(record.Account).empty() || !sameNormalizedOrigin(record.Origin, origin)) continue;
    BASE_ASSIGN_OR_RETURN(bool can_adopt, principalRecordCanAdoptLogin(record, origin, account, account_id));
    if (can_adopt) return matchedRecord{name, {record.Origin, account, record.Home}, true};
  }

  if (!account_id.empty()) {
    std::string name = allocatedPrincipalName(origin, account, account_id);
    for (const auto& [saved, record] : table) {
      // Going on would overwrite a record that belongs to another login, as the caller stores the
      // result under this name.
      if (base::EqualFoldASCII(saved, name)) {
        return std::unexpected(base::Errorf("saved account name collision for %q", name));
      }
    }
    BASE_ASSIGN_OR_RETURN(std::string home, defaultHomeForNamedPrincipal(name, origin, account_id));
    return matchedRecord{name, {origin, account, compactHomePath(home)}, true};
  }
  // Without an id the digest in the name could not tell two accounts of one origin apart.
  return std::unexpected(fail("cannot add a non-default account without a canonical account id"));
}

}  // namespace detail

// The registry lock is held from the read to the write, so concurrent registrations cannot lose
// each other's records. step, which may be empty, stores the credentials before the registry is
// written; if that write fails, the rollback it returned is run, so that no credentials remain for
// an account the registry does not list.
base::Result<RegisteredPrincipal> RegisterPrincipal(std::string_view origin_text, std::string_view account_text,
                                                    std::string_view account_id_text, const CredentialStep& step) {
  BASE_RETURN_IF_ERROR(base::ErrorOf(EnsurePrincipalRegistry()));
  BASE_ASSIGN_OR_RETURN(std::string path, detail::principalRegistryPath());
  BASE_ASSIGN_OR_RETURN(auto registry_lock,
                        detail::acquireAdvisoryFileLockMode(detail::principalRegistryLockPath(path),
                                                            /*non_blocking=*/false, /*create=*/true));
  BASE_ASSIGN_OR_RETURN(detail::registryRead read, detail::readPrincipalRegistry(path));
  if (!read.exists) {
    read.registry = {};
    read.registry.SchemaVersion = 1;
    // The table must exist from here on, because the record is later stored through
    // *registry.Accounts.
    read.registry.Accounts.emplace();
  }
  detail::principalRegistry& registry = read.registry;

  BASE_ASSIGN_OR_RETURN(std::string origin, NormalizeOrigin(origin_text));
  if (origin.empty()) return std::unexpected(fail("origin is empty"));
  std::string account = trimmed(account_text);
  std::string account_id = trimmed(account_id_text);

  BASE_ASSIGN_OR_RETURN(detail::matchedRecord match,
                        detail::findOrAllocatePrincipalRecord(registry, origin, account, account_id));
  BASE_ASSIGN_OR_RETURN(Principal principal, detail::principalFromRecord(match.name, match.record));
  if (std::string id = detail::canonicalAccountID(account_id); !id.empty()) principal.AccountID = id;

  // At most one of allocated and claimed is true. Both are false for a record that was already
  // saved, whose home is then used without the adoption checks below.
  bool allocated = match.newly_bound && !detail::isReservedPrincipalName(match.name);
  bool claimed = match.newly_bound && (match.name == "default" || match.name == "staging");
  std::optional<AdvisoryFileLock> sync_lock;  // released before the registry lock
  if (allocated) {
    // Runs before lockHomeSync, which creates directories, so an unfit home is refused before it
    // is touched.
    BASE_RETURN_IF_ERROR(detail::validateNewPrincipalHomeForLogin(principal.Home, origin, account_id));
  }
  if (claimed) {
    BASE_ASSIGN_OR_RETURN(sync_lock, lockHomeSync(principal));
    // The search looked at the sync account without the lock; a sync may have set one since, so it
    // is checked again now that none can run.
    BASE_RETURN_IF_ERROR(detail::validatePrincipalSyncAccountForLogin(principal.Home, account, account_id));
  }
  if (allocated && step) {
    BASE_ASSIGN_OR_RETURN(sync_lock, lockHomeSync(principal));
    // Repeats the check above because the home may have changed while the lock was awaited. The
    // lock then stays held through step and the registry write.
    BASE_RETURN_IF_ERROR(detail::validateNewPrincipalHomeForLogin(principal.Home, origin, account_id));
  }
  CredentialRollback rollback;
  if (step) {
    BASE_RETURN_IF_ERROR(detail::ensurePrincipalHome(principal));
    // A failing step returns here, with the registry still as it was.
    BASE_ASSIGN_OR_RETURN(rollback, step(principal));
  }

  (*registry.Accounts)[match.name] = match.record;
  if (base::Error err =
          detail::writePrincipalRegistryFn(path, registry.SchemaVersion, match.name, *registry.Accounts)) {
    if (rollback) {
      if (base::Error rollback_err = rollback()) {
        return std::unexpected(base::Errorf("write account config: %v; rollback credentials: %w", err, rollback_err));
      }
    }
    return std::unexpected(err);
  }
  (void)detail::clearPrincipalRegistryEmptyMarker(path);
  return RegisteredPrincipal{std::move(principal), match.newly_bound};
}

}  // namespace pellmorbus
