#include "cmd/pellmor/supervisor/service.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/managers.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"

namespace pellmor::cmd {

using nlohmann::json;
namespace sup = pellmorsupervisor;

namespace {

constexpr std::chrono::seconds kSupervisorReadinessAttempt{1};
constexpr std::chrono::milliseconds kSupervisorRetryPause{200};

json supervisorServiceArgumentsJSON(const std::vector<std::string>& args) {
  json a = json::array();
  for (const auto& s : args) a.push_back(s);
  return a;
}

std::string supervisorServiceLog(const sup::Paths& paths, std::string_view name) {
  return base::filepath::Join(paths.Logs, std::string(name));
}

// Steps 2.2 to 2.7: the launcher, Bin's generation and the two pointers.
// *moved tells whether the current pointer now names another generation
// than before (the running supervisor, if any, runs the old one).
base::Error publishSupervisorGenerationPointers(const sup::Paths& paths, bool* moved) {
  BASE_RETURN_IF_ERROR(sup::AtomicWriteFile(sup::supervisorLauncherPath(paths), sup::supervisorLauncherScript(), 0700));
  BASE_ASSIGN_OR_RETURN(std::string generation, sup::ensureSupervisorGeneration(paths));
  const std::string currentPointer = sup::supervisorCurrentPointerPath(paths);
  const std::string previousPointer = sup::supervisorPreviousPointerPath(paths);
  std::string current;
  if (auto cur = sup::readSupervisorGenerationPointer(currentPointer)) {
    current = *cur;
  } else if (!base::Is(cur.error(), base::ErrNotExist)) {
    return cur.error();
  }
  *moved = current != generation;
  if (!current.empty() && current != generation) {
    BASE_RETURN_IF_ERROR(sup::writeSupervisorGenerationPointer(previousPointer, current));
  }
  BASE_RETURN_IF_ERROR(sup::writeSupervisorGenerationPointer(currentPointer, generation));
  std::string previous;
  if (auto prev = sup::readSupervisorGenerationPointer(previousPointer)) previous = *prev;
  return sup::pruneSupervisorGenerations(paths, {generation, previous});
}

// The current pointers whose helper a rollback of this process restored
// since the last service install.
std::mutex supervisorRolledBackMu;
std::set<std::string> supervisorRolledBackPointers;

bool takeSupervisorRolledBack(const sup::Paths& paths) {
  std::lock_guard lock(supervisorRolledBackMu);
  return supervisorRolledBackPointers.erase(sup::supervisorCurrentPointerPath(paths)) > 0;
}

// Whether a supervisor answers on the control socket now.
bool supervisorAnswersNow(const base::Context& ctx, const sup::Paths& paths) {
  sup::CallResult r = callSupervisorStatusAllContext(ctx, paths, "service-check", std::chrono::seconds(1));
  return !r.err && r.response.OK;
}

// Whether the definition file already holds exactly text.
bool supervisorServiceFileHolds(const std::string& path, const std::string& text) {
  auto st = base::Lstat(path);
  if (!st || st->IsSymlink() || !st->IsRegular()) return false;
  auto current = base::ReadFile(path);
  return current && *current == text;
}

}  // namespace

base::Seam<std::chrono::nanoseconds()> supervisorReadinessWait([] { return std::chrono::nanoseconds(std::chrono::seconds(20)); });
base::Seam<std::chrono::nanoseconds()> supervisorDialRetryWindow([] { return std::chrono::nanoseconds(std::chrono::seconds(15)); });

std::string supervisorRequestID(std::string_view prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
  return std::string(prefix) + "-" + std::to_string(ns);
}

sup::Request supervisorHomeRequest(std::string_view idPrefix, std::string_view op, std::string_view home,
                                   std::string_view transaction) {
  sup::Request req;
  req.ID = supervisorRequestID(idPrefix);
  req.Op = std::string(op);
  req.Home = std::string(home);
  req.Transaction = std::string(transaction);
  return req;
}

std::vector<std::string> supervisorLauncherArguments(const sup::Paths& paths, const sup::ChecksumCommand& checksum) {
  std::vector<std::string> args = {sup::supervisorLauncherPath(paths),
                                   sup::supervisorCurrentPointerPath(paths),
                                   sup::supervisorPreviousPointerPath(paths),
                                   sup::supervisorPreviousHelperPath(paths),
                                   sup::supervisorGenerationsRoot(paths),
                                   checksum.path,
                                   checksum.mode,
                                   "supervisor",
                                   "serve",
                                   "--root",
                                   paths.Root};
  if (sup::effectiveSupervisorVersion() == "0.0.0-dev") args.push_back("--force-development");
  return args;
}

base::Error validateSupervisorServiceLogPaths(const sup::Paths& paths) {
  if (auto logs = sup::ensureSupervisorGenerationDirectory(paths.Logs); !logs) return logs.error();
  for (std::string_view name : {"supervisor.out.log", "supervisor.err.log", "migration.out.log", "migration.err.log"}) {
    const std::string path = supervisorServiceLog(paths, name);
    auto st = base::Lstat(path);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return st.error();
    }
    if (st->IsSymlink() || !st->IsRegular()) {
      return base::Errorf("supervisor service log %s is not a regular non-symlink file", path);
    }
  }
  return {};
}

base::Error supervisorSystemdProgramPathError(const sup::Paths& paths) {
  const std::string launcher = sup::supervisorLauncherPath(paths);
  if (launcher.find_first_of("\"'\\") == std::string::npos) return {};
  return base::Errorf(
      "the Pellmor supervisor's service cannot run from %s: systemd refuses a program path holding a quote (\"), "
      "an apostrophe (') or a backslash (\\), and the supervisor lives in %s; install as a user whose home folder "
      "path holds none of these characters",
      launcher, paths.Root);
}

base::Error rollBackSupervisorHelper(const sup::Paths& paths) {
  BASE_RETURN_IF_ERROR(sup::rollbackSupervisorHelper(paths));
  std::lock_guard lock(supervisorRolledBackMu);
  supervisorRolledBackPointers.insert(sup::supervisorCurrentPointerPath(paths));
  return base::Error();
}

base::Result<json> installSupervisorServiceContext(const base::Context& ctx, const sup::Paths& paths, bool dryRun) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  if (!useLaunchdServices() && useSystemdUserServices()) BASE_RETURN_IF_ERROR(supervisorSystemdProgramPathError(paths));
  // A running supervisor is restarted only when it would run another
  // generation or another definition, or does not answer: restarting it
  // stops every home's daemon, and a repeated install of an unchanged home
  // must not.
  bool generationMoved = false;
  if (!dryRun) {
    BASE_RETURN_IF_ERROR(validateSupervisorServiceLogPaths(paths));
    BASE_RETURN_IF_ERROR(publishSupervisorGenerationPointers(paths, &generationMoved));
    if (takeSupervisorRolledBack(paths)) generationMoved = true;
  }
  BASE_ASSIGN_OR_RETURN(sup::ChecksumCommand checksum, sup::resolveSupervisorChecksumCommand());
  const std::vector<std::string> args = supervisorLauncherArguments(paths, checksum);
  const std::string out = supervisorServiceLog(paths, "supervisor.out.log");
  const std::string err = supervisorServiceLog(paths, "supervisor.err.log");
  if (useLaunchdServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userLaunchAgentsDir());
    launchAgentConfig c;
    c.Label = std::string(kSupervisorServiceLabel);
    c.Home = paths.Root;
    c.BinaryPath = args.front();
    c.PlistPath = base::filepath::Join(dir, std::string(kSupervisorPlistName));
    c.StdoutPath = out;
    c.StderrPath = err;
    c.ProgramArguments = args;
    const std::string plist = buildLaunchAgentPlist(c);
    json result{{"service_manager", "launchd"},
                {"label", c.Label},
                {"service_file", c.PlistPath},
                {"program_arguments", supervisorServiceArgumentsJSON(args)}};
    if (dryRun) {
      result["dry_run"] = true;
      result["plist"] = plist;
      return result;
    }
    const bool unchanged =
        !generationMoved && supervisorServiceFileHolds(c.PlistPath, plist) && supervisorAnswersNow(ctx, paths);
    auto loaded = unchanged ? launchdServiceLoadedContext(ctx, c.Label) : base::Result<bool>(false);
    if (!unchanged || !loaded || !*loaded) {
      BASE_RETURN_IF_ERROR(writeServiceFile(c.PlistPath, plist));
      BASE_RETURN_IF_ERROR(launchdBootoutIfLoadedContext(ctx, c.Label));
      BASE_RETURN_IF_ERROR(launchdBootstrapWithRetryContext(ctx, launchdDomainTarget(), c.PlistPath));
    }
    // Without -k a running job is left as it is.
    BASE_RETURN_IF_ERROR(runLaunchctlOutputContext(ctx, {"kickstart", launchdDomainTarget() + "/" + c.Label}).Err);
    result["installed"] = true;
    result["loaded"] = true;
    return result;
  }
  if (useSystemdUserServices()) {
    BASE_ASSIGN_OR_RETURN(std::string dir, userSystemdUnitDir());
    systemdServiceConfig c;
    c.Label = std::string(kSupervisorServiceLabel);
    c.UnitName = std::string(kSupervisorUnitName);
    c.Home = paths.Root;
    c.BinaryPath = args.front();
    c.UnitPath = base::filepath::Join(dir, c.UnitName);
    c.StdoutPath = out;
    c.StderrPath = err;
    c.ProgramArguments = args;
    BASE_RETURN_IF_ERROR(validateSystemdServiceConfig(c));
    const std::string unit = buildSystemdUnit(c);
    json result{{"service_manager", "systemd"},
                {"unit_name", c.UnitName},
                {"service_file", c.UnitPath},
                {"program_arguments", supervisorServiceArgumentsJSON(args)}};
    if (dryRun) {
      result["dry_run"] = true;
      result["unit"] = unit;
      return result;
    }
    const bool unchanged =
        !generationMoved && supervisorServiceFileHolds(c.UnitPath, unit) && supervisorAnswersNow(ctx, paths);
    if (!unchanged) {
      BASE_RETURN_IF_ERROR(writeServiceFile(c.UnitPath, unit));
      BASE_RETURN_IF_ERROR(runSystemctlUserOutputContext(ctx, {"daemon-reload"}).Err);
    }
    // `enable --now` starts a stopped supervisor and leaves a running one be.
    BASE_RETURN_IF_ERROR(runSystemctlUserOutputContext(ctx, {"enable", "--now", c.UnitName}).Err);
    if (!unchanged) BASE_RETURN_IF_ERROR(runSystemctlUserOutputContext(ctx, {"restart", c.UnitName}).Err);
    result["installed"] = true;
    result["loaded"] = true;
    return result;
  }
  return std::unexpected(base::Error::New(unsupportedPersistentServiceText("install supervisor")));
}

sup::CallResult callSupervisorStatusAllContext(const base::Context& ctx, const sup::Paths& paths, std::string id,
                                               std::chrono::nanoseconds limit) {
  sup::Request req;
  req.ID = std::move(id);
  req.Op = "status-all";
  auto [attempt, cancel] = base::WithTimeout(ctx, limit);
  sup::CallResult r = sup::Call(attempt, paths.Socket, req);
  cancel();
  return r;
}

base::Error waitForSupervisorReadyContext(const base::Context& ctx, const sup::Paths& paths) {
  const auto deadline = base::Now() + supervisorReadinessWait();
  base::Error last = base::Error::New("no readiness attempt was made");
  while (base::Now() < deadline) {
    sup::CallResult r = callSupervisorStatusAllContext(ctx, paths, "readiness", kSupervisorReadinessAttempt);
    if (!r.err && r.response.OK) return {};
    last = r.err ? r.err : base::Error::New(r.response.Error);
    if (!base::SleepWithContext(ctx, kSupervisorRetryPause)) return ctx.Err();
  }
  return base::Errorf("supervisor did not become ready: %w", last);
}

sup::CallResult callSupervisorWithDialRetryContext(const base::Context& ctx, const std::string& socketPath,
                                                   std::chrono::nanoseconds timeout, const sup::Request& req) {
  auto [call, cancel] = base::WithTimeout(ctx, timeout);
  auto retryUntil = base::Now() + supervisorDialRetryWindow();
  if (auto d = call.Deadline(); d && *d < retryUntil) retryUntil = *d;
  sup::CallResult last;
  while (true) {
    sup::CallResult r = sup::Call(call, socketPath, req);
    if (!r.err || !base::Is(r.err, sup::ErrSupervisorUnreachable)) {
      cancel();
      return r;
    }
    last = sup::CallResult{{}, r.err};
    if (base::Now() >= retryUntil || !base::SleepWithContext(call, kSupervisorRetryPause)) {
      cancel();
      return last;
    }
  }
}

sup::CallResult supervisorRequestContext(const base::Context& ctx, const sup::Request& req) {
  auto paths = sup::DefaultPaths();
  if (!paths) return sup::CallResult{{}, paths.error()};
  return callSupervisorWithDialRetryContext(ctx, paths->Socket, kSupervisorRequestTimeout, req);
}

}  // namespace pellmor::cmd
