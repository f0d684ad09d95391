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
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/net.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

// ---- The control socket's records ----

struct Request {
  std::string ID;
  std::string Op;
  std::string Home;
  std::string Version;
  std::string Source;
  std::string Environment;
  std::string LocalSyncV2;
  std::string BaseURL;
  std::string FerlinsHome;
  std::string TmuxBinary;
  std::string ZelkBinary;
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

// A daemon child of the supervisor.
struct childProcess {
  pid_t pid = 0;
  bool stopping = false;
  bool ready = false;
  std::string launchKey;
};

// A start of a home's daemon that is still in flight.
struct startOperation {
  base::CancelFunc cancel;
  std::shared_ptr<base::WakeSignal> done;
  bool finished = false;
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
  void quiesceStartLocked(std::unique_lock<std::mutex>& lock, const std::string& home);
  void releaseQuiescingLocked(const base::Context& base, const std::string& home);

  // Child lifecycle (a later part of the build replaces these stand-ins,
  // which record their calls in lifecycleCalls).
  void startLocked(const base::Context& ctx, const std::string& home);
  void restartLocked(const base::Context& ctx, const std::string& home);
  void stopLocked(const std::string& home);
  void stopAll();
  void reportLifecycle(const std::string& event, const HomeState& state);

  HomeState statusStateLocked(const std::string& home) const;
  std::pair<bool, HomeState> recoverStartupRuntimeLocked(const std::string& home, HomeState state);

  // Handoff recovery and rebuilding of lost state.
  base::Result<Registry> recoverRegistryFromKnownHomesFiltered(bool requireEvidence);
  base::Result<HomeState> recoverHomeState(const base::Context& ctx, const std::string& home);
  std::map<std::string, base::Error> recoverInterruptedHandoffs(const std::vector<std::string>& homes,
                                                                std::chrono::system_clock::time_point now,
                                                                Duration lease);
  void scheduleHandoffRecovery(const base::Context& ctx, const std::string& home);
  std::vector<std::string> knownHomeCandidates();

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
  std::vector<std::string> lifecycleCalls;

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

// Removes a handoff snapshot and its .previous copy.
base::Error removeHandoffFiles(const std::string& path);

// ---- Unregistration and intent files of a home ----

std::string unregistrationTombstonePath(std::string_view home);
std::string explicitIntentOriginPath(std::string_view home);
std::string registrationMarkerPath(std::string_view home);
std::string automaticRemovalMarkerPath(std::string_view home);

base::Error removeIfExists(const std::string& path);
base::Error syncDirectory(const std::string& path);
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
