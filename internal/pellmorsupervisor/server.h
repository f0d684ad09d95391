// The supervisor process: one per user, it owns the registry of supervised
// homes and runs each home's daemon as its child, driven by short requests on
// its control socket (one JSON line in, one JSON line out).
//
// Lock order, outermost first: the supervisor lifecycle lock (registration),
// a home's context mutex, the home mutation lock (other processes share it),
// then `mu`. Under `mu` the home mutation lock is only tried. Functions whose
// names end in Locked expect `mu` held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/net.h"
#include "internal/base/once_signal.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

// ---- The control socket's records ----

struct Request : LaunchSettings {
  std::string ID;
  std::string Op;
  std::string Home;
  std::string Version;
  std::string Source;
  int64_t StartDelayMS = 0;
  std::string Transaction;
  std::string Outcome;
  bool Explicit = false;
  bool LegacyRestorable = false;
  std::string CodexDrainGeneration;
  bool CodexManualRepair = false;
  std::optional<int64_t> RollbackSchemaVersion;
};

struct Response {
  std::string ID;
  bool OK = false;
  std::string Error;
  std::optional<HomeState> State;
  std::vector<HomeState> States;
};

std::string EncodeRequest(const Request& req);
base::Result<Request> DecodeRequest(std::string_view line);
std::string EncodeResponse(const Response& resp);
base::Result<Response> DecodeResponse(std::string_view line);

// The dial of Call failed (no socket file, nobody listening): callers retry
// only on this. Test with base::Is.
extern const base::Error ErrSupervisorUnreachable;

// Sends one request and reads its answer. A response with ok false comes
// back together with an error holding its text.
struct CallResult {
  Response response;
  base::Error err;
};
CallResult Call(const base::Context& ctx, const std::string& socketPath, const Request& req);

// ---- The server ----

// A per-home lock whose waiters give up when their context ends.
class contextMutex {
 public:
  base::Error Lock(const base::Context& ctx);
  void Unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool token_ = true;
};

// A home's two mutation locks held together: the server's per-home mutex,
// then the home's lock file. The file lock is given back first.
struct heldHomeMutation {
  struct unlocker {
    void operator()(contextMutex* m) const { m->Unlock(); }
  };
  std::unique_ptr<contextMutex, unlocker> perHome;
  HomeMutationLock file;
};

// A daemon child of the supervisor. Its wait task closes `done` once the
// process is reaped; its stop task closes `terminated` once a stop is over.
struct childProcess {
  std::shared_ptr<base::Process> proc;
  pid_t pid = 0;
  base::CancelFunc cancel;
  std::shared_ptr<base::OnceSignal> done = std::make_shared<base::OnceSignal>();
  std::shared_ptr<base::OnceSignal> terminated = std::make_shared<base::OnceSignal>();
  bool stopping = false;
  bool ready = false;
  bool restart = false;
  std::optional<base::Context> parent;
  std::string version;
  uint64_t generation = 0;
  std::string launchKey;
};

// A start of a home's daemon that is still in flight.
struct startOperation {
  base::CancelFunc cancel;
  std::shared_ptr<base::WakeSignal> done;
  bool finished = false;
};

// The bus layout of a supervised (absolute) home.
base::Result<pellmorbus::Paths> pathsForSupervisedHome(std::string_view home);
// The health probe: the daemon of the home answers, with that version and
// pid when they are given (empty, 0: any).
bool daemonHealthMatches(const std::string& home, const std::string& version, pid_t pid);
bool daemonHealthMatchesContext(const base::Context& ctx, const std::string& home, const std::string& version,
                                pid_t pid);
bool socketAcceptingConnectionsContext(const base::Context& ctx, const std::string& socketPath);
// The schema version of the home's message store (0 without one).
base::Result<int64_t> supervisedHomeStoreSchemaVersion(const base::Context& ctx, const std::string& home);
// The child's environment: the supervisor's own without the ten names the
// state decides, then the state's values.
std::vector<std::string> supervisedChildEnv(const HomeState& state);
// Opens dir/name for appending (0600), in a real folder, without following
// links and checked by identity.
base::Result<base::Fd> openSafeAppendLog(const std::string& dir, const std::string& name);
base::Result<base::Fd> openSupervisedDaemonLog(const std::string& home, const std::string& name);
// SIGTERM to the group, 3 s, SIGKILL, 2 s; errProcessDidNotExit when it
// stays.
base::Error terminateProcessGroup(pid_t pid, const std::shared_ptr<base::OnceSignal>& done);
bool waitForProcessGroupExit(pid_t pid, const std::shared_ptr<base::OnceSignal>& done, std::chrono::nanoseconds limit);

// Background tasks of a server; the server waits for them before it goes.
class serverTasks {
 public:
  void Go(std::function<void()> fn);
  void Wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int active_ = 0;
};

// The launch key of a state: what a running child must have been started
// with to count as the home's current daemon.
std::string launchKeyOf(const HomeState& s);

class Server {
 public:
  using Duration = std::chrono::nanoseconds;

  Paths paths;
  Duration ReadinessTimeout = std::chrono::seconds(90);
  Duration StabilityWindow = std::chrono::seconds(30);
  Duration UpdateInterval = std::chrono::hours(6);
  Duration UpdateInitialDelay = std::chrono::seconds(10);
  Duration RollbackWindow = std::chrono::minutes(10);
  Duration HealthInterval = std::chrono::seconds(15);
  Duration HandoffLease = std::chrono::seconds(170);
  // How long stopAll waits for each child's termination before it moves on.
  Duration StopAllWait = std::chrono::seconds(6);

  std::function<base::Command(const base::Context&, const std::string& program, const std::vector<std::string>& args)>
      CommandFactory;
  std::function<bool(const std::string& home, const std::string& version, pid_t pid)> ReadinessCheck;
  std::function<base::Error(const std::string& home)> ReclaimDaemon;
  std::function<base::Error(const std::string& path, const Registry& registry)> RegistryWriter = WriteRegistry;
  std::function<base::Error(const base::Context&, const std::string& binary, const std::string& version)>
      RuntimeValidator;
  std::function<base::Error(const base::Context&, const std::string& home, const std::string& executable)>
      LegacyRestorer;
  std::function<base::Error(const std::string& path, const HomeState& state)> HomeStateWriter = WriteHomeState;
  // The native Codex lifecycle hooks (Begin, Resume, AuthorizeRestart,
  // OfferRepair); unset ones fail until their built-ins exist.
  std::function<base::Result<pellmorbus::CodexListenDrainLease>(const base::Context&, const std::string& home,
                                                                const std::string& version)>
      CodexLifecycleBegin;
  std::function<base::Error(const base::Context&, const std::string& home, const std::string& generation,
                            const std::string& version, pid_t pid)>
      CodexLifecycleResume;
  std::function<base::Error(const base::Context&, const std::string& home, const std::string& generation,
                            const std::string& version, bool manual)>
      CodexLifecycleAuthorizeRestart;
  std::function<void(const base::Context&, const std::string& home, const std::string& generation)>
      CodexLifecycleOfferRepair;
  // Clears a finalized manual auto-update repair record of the home after a
  // certified or recovered drain completion (generation, version); unset: the
  // home's automatic-update state does it.
  std::function<base::Error(const std::string& home, const std::string& generation, const std::string& version)>
      ClearFinalizedManualAutoUpdateRepair;
  // The timer of a registration's delayed start (so tests need not wait it).
  std::function<void(const base::Context&, std::chrono::nanoseconds delay, std::function<void()> fn)> StartTimer;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the supervisor until ctx ends: nothing when ctx ended or the
  // listener closed, else the first error of start-up or of accepting.
  base::Error Serve(const base::Context& ctx);

  // ---- package internals (tests reach them directly) ----

  base::Error load();
  Response handle(const base::Context& base, const base::Context& op, const Request& req);
  void handleConn(const base::Context& base, base::Conn conn);

  contextMutex& homeMutation(const std::string& home);
  // Takes the home's per-home mutex and then its lock file, waiting no
  // longer than ctx; on a failure nothing stays held.
  base::Result<heldHomeMutation> lockHomeMutation(const base::Context& ctx, const std::string& home);
  void quiesceStartLocked(std::unique_lock<std::mutex>& lock, const std::string& home);
  void releaseQuiescingLocked(const base::Context& base, const std::string& home);

  // Registration ("register" and "prepare").
  base::Result<HomeState> registerHome(const base::Context& base, const base::Context& op, bool isRegister,
                                       const Request& req);

  // Child lifecycle.
  void startLocked(const base::Context& ctx, const std::string& home);
  void prepareStart(const base::Context& startCtx, const base::Context& ctx, const std::string& home,
                    uint64_t generation, std::shared_ptr<startOperation> op);
  void launchLocked(const base::Context& ctx, const std::string& home, HomeState state);
  base::Error codexAdmissionCheckLocked(const base::Context& ctx, const std::string& home, HomeState& state,
                                        const pellmorbus::Paths& busPaths, bool& retryLater);
  void failCodexLifecycleLaunchLocked(const base::Context& ctx, const std::string& home, const base::Error& err,
                                      HomeState state);
  void restartLocked(const base::Context& ctx, const std::string& home);
  void stopLocked(const std::string& home);
  void beginStopLocked(const std::string& home, std::shared_ptr<childProcess> child);
  void stopAll();
  void monitorChild(const base::Context& launchCtx, const std::string& home, std::shared_ptr<childProcess> child,
                    std::shared_ptr<base::Fd> out, std::shared_ptr<base::Fd> err);
  void markTerminationStuck(const std::string& home, const std::shared_ptr<childProcess>& child,
                            const std::string& code);
  void watchFailedTermination(const std::string& home, const std::shared_ptr<childProcess>& child,
                              const std::string& code);
  bool stopExplicitlyUnregisteredChild(const std::string& home, const std::shared_ptr<childProcess>& child);
  std::string childVersion(const std::string& home, const std::shared_ptr<childProcess>& child);
  void markHealthy(const std::string& home, const std::shared_ptr<childProcess>& child);
  void finalizeActivation(const std::string& home, const std::string& version, const StateTime& activatedAt);
  void scheduleRestart(const base::Context& ctx, const std::string& home, const StateTime& at);
  std::string supervisorRollbackSchemaBlockReason(const base::Context& ctx, const HomeState& state);
  HomeState retainSchemaRollForwardRepairLocked(const base::Context& ctx, const std::string& home,
                                                const std::string& failed, const std::string& code,
                                                const std::string& reason, HomeState state);
  // Readies the rollback (or fallback) of a failed version to target: begins
  // the Codex lifecycle for it when none is draining (clearing target when
  // native admission defers it), then, where the store's schema blocks a
  // rollback (supervisorRollbackSchemaBlockReason), keeps the home stopped for
  // a roll-forward repair instead (stored and reported). True when the
  // recovery ends there.
  bool rollbackEndedLocked(const base::Context& ctx, const std::string& home, const std::string& failed,
                           const std::string& code, HomeState& s, std::string& target);
  base::Result<pellmorbus::CodexListenDrainLease> beginCodexLifecycle(const base::Context& ctx,
                                                                      const std::string& home,
                                                                      const std::string& version);
  base::Error resumeCodexLifecycle(const base::Context& ctx, const std::string& home, const std::string& generation,
                                   const std::string& version, pid_t pid);
  void reportLifecycle(const std::string& event, const HomeState& state);
  // Runs fn under mu after delay, unless ctx (or the server) ends first.
  void afterLocked(const base::Context& ctx, std::chrono::nanoseconds delay, std::function<void()> fn);

  // Failure recovery (a later part of the build replaces these records with
  // restarts and rollbacks).
  void recoverLaunchFailureLocked(const base::Context& ctx, const std::string& home, const std::string& code,
                                  const base::Error& err, const HomeState& state);
  void recoverInfrastructureFailureLocked(const base::Context& ctx, const std::string& home, const std::string& code,
                                          const base::Error& err, const HomeState& state);
  void childFailed(const base::Context& ctx, const std::string& home, const std::shared_ptr<childProcess>& child,
                   const std::string& code, const base::Error& err);

  // The native Codex lifecycle methods over the hooks.
  base::Error authorizeCodexLifecycleRestart(const base::Context& ctx, const std::string& home,
                                             const std::string& generation, const std::string& version, bool manual);
  void offerCodexLifecycleRepair(const base::Context& ctx, const std::string& home, const std::string& generation);

  base::Error reclaimOrphanedDaemonContext(const base::Context& ctx, const std::string& home);

  // The update loop.
  void runUpdateLoop(const base::Context& ctx);
  void checkUpdates(const base::Context& ctx);
  void checkHomeUpdate(const base::Context& ctx, const HomeState& state);
  void recordUpdateCheck(const std::string& home, const std::string& expectedActive, const StateTime& at,
                         const base::Error& err);
  void cleanupUntransferredCodexLifecycle(const base::Context& ctx, const std::string& home,
                                          const std::string& generation, bool retained);

  HomeState statusStateLocked(const std::string& home) const;
  std::pair<bool, HomeState> recoverStartupRuntimeLocked(const std::string& home, HomeState state);

  // Handoff recovery and rebuilding of lost state.
  base::Result<Registry> recoverRegistryFromKnownHomesFiltered(bool requireEvidence);
  base::Result<HomeState> recoverHomeState(const base::Context& ctx, const std::string& home);
  std::map<std::string, base::Error> recoverInterruptedHandoffs(const std::vector<std::string>& homes,
                                                                std::chrono::system_clock::time_point now,
                                                                Duration lease);
  // mu held (it reads the home's state).
  void scheduleHandoffRecovery(const base::Context& ctx, const std::string& home);
  Response recoverExpiredHandoff(const base::Context& base, const base::Context& op, const std::string& home,
                                 const std::string& id);
  std::vector<std::string> knownHomeCandidates();
  base::Result<std::set<std::string>> knownHomeCandidatesAt(const std::string& registryPath);
  // (included, tombstoned) for one candidate of a registry rebuild.
  base::Result<std::pair<bool, bool>> recoverKnownHomeCandidate(const base::Context& lockCtx,
                                                                const base::Context& recoveryCtx,
                                                                const std::string& home);

  // Removal of a home (unregister, abort of a new home).
  base::Error removeHomeLocked(const std::string& home, bool explicitRemoval, std::string_view prefix);
  base::Error completePendingCleanupLocked(const std::string& home);
  base::Error writeRegistryAccepted(const Registry& next);

  base::Result<std::tuple<bool, bool>> reconcileHomeUnregistration(const base::Context& ctx,
                                                                   const std::string& registryPath,
                                                                   const std::string& home, uint64_t generation);

  std::mutex mu;
  std::mutex mutationMu;
  std::map<std::string, std::unique_ptr<contextMutex>> mutations;
  Registry registry;
  std::map<std::string, HomeState> homes;
  std::map<std::string, std::shared_ptr<childProcess>> children;
  std::map<std::string, std::shared_ptr<startOperation>> starting;
  std::map<std::string, int> quiescing;

  serverTasks tasks;
  // Ends with the server: every task and timer also watches it.
  base::CancelContext lifetime = base::WithCancel(base::Background());

 private:
  struct ConnTracker;
  std::shared_ptr<ConnTracker> conns_;
};

// The home state of a registered home read from a file; it must name the
// same home.
base::Result<HomeState> readRegisteredHomeState(const std::string& home, const std::string& path);
// An independent copy (the maps and optional members duplicated).
HomeState cloneHomeState(const HomeState& s);
// The newest valid, unquarantined, verified version other than the failed
// one, with its runtime path; two empty strings when there is none.
std::pair<std::string, std::string> selectLocalFallback(const std::string& failed, const HomeState& s);
// Makes the previous version the active and target one again, for the
// outcome "rolled_back: <reason>"; no previous or candidate version and no
// activation time remain.
void rollBackToPreviousVersion(HomeState& s, const std::string& reason);
// Makes the fallback, installed at path, the active and target version for
// the outcome "recovered_local_fallback: <reason>"; no previous version and
// no activation time remain, and the fallback is the candidate when it is on
// probation, else there is none.
void adoptLocalFallback(HomeState& s, const std::string& fallback, const std::string& path, const std::string& reason,
                        bool onProbation);

// The active version needs a fresh copy even at the same version.
bool sameVersionRepairNeeded(const HomeState& s);
// Removes the version folders of a home's runtime store (errors ignored).
void removeRuntimeGenerations(const std::string& home, const std::vector<std::string>& versions);
// One line of the supervisor's event log for an event and a state.
std::string lifecycleEventLine(const std::string& event, const HomeState& state, const StateTime& now);
// The built-in native Codex lifecycle hooks.
base::Result<pellmorbus::CodexListenDrainLease> beginSupervisorCodexLifecycle(const base::Context& ctx,
                                                                              const std::string& home,
                                                                              const std::string& version);
base::Error resumeSupervisorCodexAdmission(const base::Context& ctx, const std::string& home,
                                           const std::string& generation, const std::string& version, pid_t pid);
void offerSupervisorCodexRepair(const base::Context& ctx, const std::string& home, const std::string& generation);
// Restart authorizations under a native Codex drain, over the home's store.
base::Error authorizeSupervisorCodexLifecycleRestart(const base::Context& ctx, const std::string& home,
                                                     const std::string& generation, const std::string& version,
                                                     bool manual);

// The built-in legacy restorer: `<executable> supervisor restore-legacy
// --home <home>` in a process group of its own.
base::Error RestoreLegacyService(const base::Context& ctx, const std::string& home, const std::string& executable);

// Removes a handoff snapshot and its .previous copy.
base::Error removeHandoffFiles(const std::string& path);

// ---- Unregistration and intent files of a home ----

std::string unregistrationTombstonePath(std::string_view home);
std::string explicitIntentOriginPath(std::string_view home);
std::string registrationMarkerPath(std::string_view home);
std::string automaticRemovalMarkerPath(std::string_view home);

base::Error removeIfExists(const std::string& path);
std::string unregistrationIntent(std::string_view home);
std::string unregistrationIntentVersion(std::string_view home);
bool publishedExplicitUnregistration(std::string_view home);
bool registrationMarkerMatches(std::string_view home, uint64_t generation);
bool registryCommitMatches(const std::string& path, const Registry& expected);

base::Error stageHomeUnregistration(std::string_view home, bool explicitRemoval);
base::Error rollbackPendingHomeUnregistration(std::string_view home);
base::Error commitHomeRemovalIntent(std::string_view home, bool explicitRemoval);
base::Error finalizeHomeUnregistration(std::string_view home);
base::Error finalizeHomeUnregistrationWithIndex(const std::string& registryPath, std::string_view home);
base::Error clearHomeUnregistration(std::string_view home);
base::Error clearAutomaticRemoval(std::string_view home);

}  // namespace pellmorsupervisor
