// Registration of a home ("register"), and registration inside a handoff
// transaction ("prepare").

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

// Upper bound for the start delay a register request may ask for: 5000 ms is kept as given, 45000
// ms becomes 30 s.
constexpr std::chrono::seconds kRegisterMaxStartDelay{30};

// True when either unregistration file exists. Only presence counts here, not content; whether the
// removal was explicit or automatic is decided separately by HomeExplicitlyUnregistered. Lstat
// does not follow links, so a dangling link counts too.
bool registerPending(const std::string& home) {
  return static_cast<bool>(base::Lstat(unregistrationTombstonePath(home))) ||
         static_cast<bool>(base::Lstat(explicitIntentOriginPath(home)));
}

}  // namespace

// Works in two stages: slow checks and the runtime install run under the file locks alone, then mu
// is taken and the new state is built, written to disk and published in homes. op bounds this
// request, while base is handed to the work that goes on after it returns. isRegister false means
// prepare, which leaves the home stopped inside a handoff.
base::Result<HomeState> Server::registerHome(const base::Context& base, const base::Context& op, bool isRegister,
                                             const Request& req) {
  // The cleaned path is the key into homes and the registry, so one home must have one spelling: "
  // /x/./h/ " becomes "/x/h". Blank input cleans to "." and is refused below.
  std::string home = base::filepath::Clean(base::TrimSpace(req.Home));
  if (home == "." || !base::HasPrefix(home, "/")) return std::unexpected(base::Error::New("home must be an absolute path"));
  BASE_RETURN_IF_ERROR(ValidateVersion(req.Version));
  if (base::TrimSpace(req.Source).empty()) {
    return std::unexpected(base::Error::New("register requires a candidate source binary"));
  }
  // Manual repair has meaning only together with a drain generation, so the flag on its own is
  // refused instead of being dropped.
  if (!req.CodexDrainGeneration.empty()) {
    if (pellmorbus::ValidateLocalID("gen", req.CodexDrainGeneration)) {
      return std::unexpected(base::Error::New("invalid native Codex drain generation"));
    }
  } else if (req.CodexManualRepair) {
    return std::unexpected(base::Error::New("manual native Codex repair requires a drain generation"));
  }

  // The lifecycle lock is taken before the home lock and, being declared first, is released after
  // it. The optional keeps it alive until the function returns; without a root path there is no
  // such lock to take.
  std::optional<HomeMutationLock> lifecycle;
  if (!base::TrimSpace(paths.Root).empty()) {
    BASE_ASSIGN_OR_RETURN(HomeMutationLock l, AcquireSupervisorLifecycleLockContext(op, paths));
    lifecycle.emplace(std::move(l));
  }
  BASE_ASSIGN_OR_RETURN(heldHomeMutation homeLock, lockHomeMutation(op, home));

  // Remembered before the slow work so that an unregister arriving meanwhile shows up as a changed
  // value in the check near the end.
  std::string intentVersion = unregistrationIntentVersion(home);
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"PELLMOR_IO_TMUX_BIN", req.TmuxBinary},
                                    std::pair<const char*, std::string>{"PELLMOR_IO_ZELK_BIN", req.ZelkBinary}}) {
    std::string_view v = base::TrimSpace(value);
    if (!v.empty() && !base::HasPrefix(v, "/")) return std::unexpected(base::Errorf("%s must be an absolute path", name));
  }
  std::string_view localSync = base::TrimSpace(req.LocalSyncV2);
  if (!localSync.empty() && localSync != "true" && localSync != "false") {
    return std::unexpected(base::Error::New("local sync v2 override must be true or false"));
  }
  // Made only when it is given: the command line reads the saved accounts.
  const auto explicitRefusal = [&] {
    pellmorbus::Paths registered;
    registered.Home = home;
    return base::Error::New("home was explicitly unregistered; run " +
                            pellmorbus::PellmorCommandFor(registered, "bus install") + " to register it again");
  };
  // Refuses early, before a runtime is installed for nothing. The same test is repeated under mu,
  // since the answer may change during the install.
  if (HomeExplicitlyUnregistered(home) && !req.Explicit) return std::unexpected(explicitRefusal());

  auto validator = RuntimeValidator ? RuntimeValidator
                                    : std::function<base::Error(const base::Context&, const std::string&,
                                                                const std::string&)>(
                                          [](const base::Context& c, const std::string& b, const std::string& v) {
                                            return ValidateRuntimeBinary(c, b, v);
                                          });
  // Validation runs twice: on the source before it is installed, and on the installed file, which
  // is the one that will be launched.
  BASE_RETURN_IF_ERROR(validator(op, req.Source, req.Version));
  if (op.Done()) return std::unexpected(op.Err());
  const std::string version(base::TrimSpace(req.Version));
  BASE_ASSIGN_OR_RETURN(std::string installed, InstallLocalRuntime(home, version, std::string(base::TrimSpace(req.Source))));
  if (op.Done()) return std::unexpected(op.Err());
  BASE_RETURN_IF_ERROR(validator(op, installed, req.Version));
  if (op.Done()) return std::unexpected(op.Err());
  // Read before mu is taken. The value is both the upper limit for the caller's rollback schema
  // and the default when none is given.
  auto schema = supervisedHomeStoreSchemaVersion(op, home);
  if (!schema) return std::unexpected(base::Errorf("inspect current schema before activation: %w", schema.error()));

  std::unique_lock lock(mu);
  if (op.Done()) return std::unexpected(op.Err());
  if (HomeExplicitlyUnregistered(home) && !req.Explicit) return std::unexpected(explicitRefusal());
  bool pending = registerPending(home);
  StateTime now = StateTime::FromTimePoint(Now());
  bool existing = homes.count(home) > 0;
  // Kept for the failure paths below, which write this state back if the registry cannot be
  // committed or a new unregister turns up.
  HomeState previous = existing ? cloneHomeState(homes[home]) : HomeState{};
  Registry savedRegistry = registry;
  HomeState next;
  if (existing) {
    next = cloneHomeState(homes[home]);
  } else {
    next.Home = home;
  }
  // Repeating a prepare with the same transaction returns the open handoff unchanged, with no new
  // generation. If unregister files are present, only an explicit request may clear them.
  if (!next.HandoffID.empty()) {
    if (isRegister || req.Transaction != next.HandoffID) {
      return std::unexpected(base::Error::New("another handoff transaction is already active for this home"));
    }
    if (!pending) return cloneHomeState(next);
    if (!req.Explicit) return std::unexpected(base::Error::New("automatic prepare cannot supersede unregister intent"));
    if (registry.Generation == 0) {
      return std::unexpected(base::Error::New("cannot supersede unregister without a committed registry generation"));
    }
    // The marker goes to disk before the unregister files are cleared. An interruption between the
    // two leaves a marker equal to the committed generation, which lets the next load keep the
    // home.
    BASE_RETURN_IF_ERROR(AtomicWriteFile(registrationMarkerPath(home), std::to_string(registry.Generation) + "\n", 0600));
    BASE_RETURN_IF_ERROR(clearHomeUnregistration(home));
    return cloneHomeState(next);
  }
  if (!isRegister && base::TrimSpace(req.Transaction).empty()) {
    return std::unexpected(base::Error::New("prepare requires a handoff transaction id"));
  }
  bool registryChange = pending || !existing;
  bool markerCommitted = false;
  bool markerWritten = false;
  // Removes the marker on every return before the commit. It holds references, so it sees the
  // flags as they are at that moment, and it runs before mu is released because it is declared
  // after the lock.
  struct MarkerGuard {
    bool& written;
    bool& committed;
    std::string path;
    ~MarkerGuard() {
      if (written && !committed) (void)removeIfExists(path);
    }
  } markerGuard{markerWritten, markerCommitted, registrationMarkerPath(home)};
  if (pending && req.Explicit) {
    // Names the generation the registry write below will produce: at registry generation 4 the
    // marker says 5, so it matches nothing until that write has succeeded.
    BASE_RETURN_IF_ERROR(
        AtomicWriteFile(registrationMarkerPath(home), std::to_string(registry.Generation + 1) + "\n", 0600));
    markerWritten = true;
  }
  std::string genPath = GenerationPath(home);
  if (!isRegister) {
    // Copied before next is changed, so the snapshot holds the old version, settings and desired
    // state that an abort needs. It is written ahead of the live state file.
    HomeState snapshot = cloneHomeState(next);
    snapshot.HandoffID = req.Transaction;
    snapshot.HandoffExisted = existing;
    snapshot.HandoffLegacyRestorable = req.LegacyRestorable;
    snapshot.HandoffStartedAt = now;
    if (op.Done()) return std::unexpected(op.Err());
    BASE_RETURN_IF_ERROR(WriteHomeState(genPath + ".handoff", snapshot));
    next.HandoffID = snapshot.HandoffID;
    next.HandoffExisted = snapshot.HandoffExisted;
    next.HandoffLegacyRestorable = snapshot.HandoffLegacyRestorable;
    next.HandoffStartedAt = snapshot.HandoffStartedAt;
  }
  next.Versions[version] = installed;
  // Registering the version that is already active leaves Previous, Candidate and the rollback
  // schema alone.
  if (next.Active != version) {
    if (!next.Active.empty() && !req.RollbackSchemaVersion) {
      return std::unexpected(
          base::Error::New("version-changing activation requires a pre-mutation rollback schema snapshot"));
    }
    // With current schema 7, a request for 5 stores 5, a request for 9 or -1 is refused, and a
    // first activation without a value stores 7.
    int64_t rollback = req.RollbackSchemaVersion.value_or(*schema);
    if (req.RollbackSchemaVersion && (rollback < 0 || rollback > *schema)) {
      return std::unexpected(
          base::Errorf("rollback schema snapshot %d is inconsistent with current schema %d", rollback, *schema));
    }
    next.Previous = next.Active;
    next.Candidate = version;
    next.RollbackSchemaVersion = rollback;
    next.Active = version;
    next.ActivatedAt.reset();
  }
  // Replaces the launch settings part of the state as a whole; nothing is merged with the settings
  // stored before.
  static_cast<LaunchSettings&>(next) = TrimmedLaunchSettings(req);
  if (!req.CodexDrainGeneration.empty()) {
    next.CodexDrainGeneration = req.CodexDrainGeneration;
    next.CodexManualRepair = req.CodexManualRepair;
  }
  next.Desired = std::string(isRegister ? kDesiredRunning : kDesiredStopped);
  next.Generation += 1;
  next.UpdatedAt = now;
  next.LastOutcome = isRegister ? "starting" : "prepared";
  if (op.Done()) return std::unexpected(op.Err());
  // Disk first, memory second: if the write fails, homes still holds the old state.
  BASE_RETURN_IF_ERROR(HomeStateWriter(genPath, next));
  homes[home] = next;

  if (registryChange) {
    Registry newRegistry = registry;
    if (!existing) newRegistry.Homes.push_back(home);
    // The home is taken off the cleanup list, or a later cleanup could remove what was just
    // registered.
    newRegistry.PendingCleanup.clear();
    for (const auto& h : registry.PendingCleanup) {
      if (base::filepath::Clean(h) != home) newRegistry.PendingCleanup.push_back(h);
    }
    newRegistry.Generation = registry.Generation + 1;
    base::Error werr = RegistryWriter(paths.Registry, newRegistry);
    // A writer can report failure after its data reached the disk, so the file's content decides
    // whether the commit took place.
    if (werr && !registryCommitMatches(paths.Registry, newRegistry)) {
      if (existing) {
        if (auto rerr = HomeStateWriter(genPath, previous)) {
          return std::unexpected(base::Errorf("%w; restore previous home generation: %v", werr, rerr));
        }
        homes[home] = previous;
        (void)removeHandoffFiles(genPath + ".handoff");
      } else {
        homes.erase(home);
        if (auto ferr = finalizeHomeUnregistrationWithIndex(paths.Registry, home)) {
          return std::unexpected(base::Errorf("%w; remove uncommitted home state: %v", werr, ferr));
        }
      }
      return std::unexpected(werr);
    }
    registry = newRegistry;
    (void)publishHomeRecoveryEvidence(paths.Registry, home);
  }
  if (pending && !req.Explicit) {
    if (auto err = clearAutomaticRemoval(home)) return std::unexpected(base::Errorf("clear automatic removal markers: %w", err));
  }
  // Both conditions matter. An explicit register still has the old tombstone here, but its
  // unchanged intent version keeps it from being mistaken for a new unregister.
  if (unregistrationIntentVersion(home) != intentVersion && HomeExplicitlyUnregistered(home)) {
    if (existing) {
      if (auto err = HomeStateWriter(genPath, previous)) {
        return std::unexpected(base::Errorf(
            "new explicit unregister arrived during registration; restore previous generation: %w", err));
      }
      homes[home] = previous;
      (void)removeHandoffFiles(genPath + ".handoff");
    } else {
      homes.erase(home);
    }
    if (registryChange) {
      Registry back = savedRegistry;
      // The rollback moves forward: if registering took the registry from 4 to 5, the old home
      // list is written back as 6, so no generation number stands for two contents.
      back.Generation = registry.Generation + 1;
      base::Error werr = RegistryWriter(paths.Registry, back);
      if (werr && !registryCommitMatches(paths.Registry, back)) {
        return std::unexpected(
            base::Errorf("new explicit unregister arrived during registration; registry rollback pending: %w", werr));
      }
      registry = back;
    }
    return std::unexpected(base::Error::New("new explicit unregister arrived during registration"));
  }
  if (pending && req.Explicit) {
    // Set before the clearing, so that a failure there leaves the marker on disk for the next load
    // to use.
    markerCommitted = true;
    if (auto err = clearHomeUnregistration(home)) {
      return std::unexpected(base::Errorf("clear completed unregister tombstone: %w", err));
    }
  }
  reportLifecycle("home_registered", next);
  if (!isRegister) {
    scheduleHandoffRecovery(base, home);
    stopLocked(home);
  } else if (req.StartDelayMS <= 0) {
    restartLocked(base, home);
  } else {
    stopLocked(home);
    auto delay = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(req.StartDelayMS),
                                                    kRegisterMaxStartDelay);
    // Uses base because op ends with this request; home is captured by value since the callback
    // runs after the return.
    afterLocked(base, delay, [this, base, home] { startLocked(base, home); });
  }
  (void)homeLock;
  return cloneHomeState(next);
}

}  // namespace pellmorsupervisor
