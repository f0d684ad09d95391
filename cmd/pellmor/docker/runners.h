// Everything the principal Docker runtimes do to the outside world goes
// through the function values here: running and finding `docker`, the host
// name and user ids, talking to the Docker Engine over `docker system
// dial-stdio`, and a few durable marker and removal steps. Their defaults are
// the real operations; tests replace one as a whole (base::ScopedOverride).
//
// Every Docker step of the controller runs through runPrincipalDockerCommand
// (or its input variant): 10 s on top of the caller's context, standard
// output and error combined into one buffer in arrival order.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmor::cmd {

class principalDockerController;
struct principalDockerTarget;

// What a Docker command printed and how it ended. The output is returned
// also when the run failed (a non-zero exit is an error).
struct principalDockerOutput {
  std::string output;
  base::Error err;
};

// What the Engine exchange read: the raw response bytes (all that was read
// from the bridge), the bridge's error output, and the run's error.
struct principalDockerExchange {
  std::string response;
  std::string errorOutput;
  base::Error err;
};

using principalDockerArgs = std::vector<std::string>;

// ---- the function values ----

extern base::Seam<base::Result<std::string>(std::string_view name)> principalDockerLookPath;
extern base::Seam<principalDockerOutput(const base::Context& ctx, const std::string& program,
                                        const principalDockerArgs& args)>
    principalDockerRun;
extern base::Seam<principalDockerOutput(const base::Context& ctx, const std::string& input,
                                        const std::string& program, const principalDockerArgs& args)>
    principalDockerRunInput;
extern base::Seam<base::Error(std::string_view origin, std::string_view principalID, bool created,
                              const pellmorbus::Paths& home)>
    principalRuntimeSetCreated;
extern base::Seam<base::Error(std::string_view origin, std::string_view principalID, const pellmorbus::Paths& home)>
    principalRuntimeFinalizeCleanup;
extern base::Seam<base::Error(const std::string& path)> principalRuntimeRemoveRoot;
// The runtime stop's marker writes: the pending cleanup of step 10, the
// absence proof, and one marker's content (written or removed).
extern base::Seam<base::Error(std::string_view origin, std::string_view principalID, const pellmorbus::Paths& home,
                              bool refresh, bool authority)>
    principalRuntimeMarkCleanupPending;
extern base::Seam<base::Error(std::string_view origin, std::string_view principalID, const pellmorbus::Paths& home)>
    principalRuntimeSetAbsenceProven;
extern base::Seam<base::Error(std::string_view origin, std::string_view principalID, const pellmorbus::Paths& home,
                              std::string_view name, bool write, std::string_view content)>
    principalRuntimeSetMarker;
extern base::Seam<base::Error(const std::string& path)> principalRuntimeRemoveVolumeLedger;
extern base::Seam<uid_t()> principalRuntimeGetuid;
extern base::Seam<gid_t()> principalRuntimeGetgid;
extern base::Seam<base::Result<std::string>()> principalRuntimeHostname;
extern base::Seam<base::Result<bool>(const pellmorbus::Paths& home, const pellmorbus::SessionRecord& record)>
    principalQuotaSessionCurrent;
// The quota monitor's kill of a session whose document root outgrew its
// bound: the session's kill with the refresh-keeping policy.
extern base::Seam<base::Error(principalDockerController& controller, const base::Context& ctx,
                              const pellmorbus::SessionRecord& record, const principalDockerTarget& target,
                              const pellmorsync::PrincipalBinding& binding)>
    principalQuotaKillSession;
extern base::Seam<principalDockerExchange(const base::Context& ctx, const std::string& request,
                                          const std::string& program, const principalDockerArgs& args)>
    principalDockerEngineExchange;

// The `run` delegation into a Docker agent container.
extern base::Seam<base::Result<std::string>(std::string_view name)> dockerRuntimeLookPath;
extern base::Seam<principalDockerOutput(const base::Context& ctx, const std::string& program,
                                        const principalDockerArgs& args)>
    dockerRuntimeRun;
extern base::Seam<base::Error(const base::Context& ctx, const std::string& program, const principalDockerArgs& args)>
    dockerRuntimeExecInteractive;
extern base::Seam<bool()> dockerRuntimeStdinIsTerminal;
extern base::Seam<bool()> dockerRuntimeStdoutIsTerminal;
extern base::Seam<bool()> dockerRuntimeStrictHostFileOpen;

// ---- the default runners ----

// Standard output and error into one buffer in arrival order; no standard
// input. An ended context kills the process group.
principalDockerOutput principalDockerCombinedOutput(const base::Context& ctx, const std::string& program,
                                                    const principalDockerArgs& args);
// The same with input on standard input.
principalDockerOutput principalDockerCombinedOutputInput(const base::Context& ctx, const std::string& input,
                                                         const std::string& program, const principalDockerArgs& args);
// Two buffers, the output pipes given 5 s after the exit or the end of the
// context. Success: standard output alone; failure: standard output then
// standard error.
principalDockerOutput dockerRuntimeSeparateOutput(const base::Context& ctx, const std::string& program,
                                                  const principalDockerArgs& args);
// This process's own standard streams. An exit of the child becomes a
// CliExitError with its status (-1 for a signal) and no message.
base::Error dockerRuntimeInteractive(const base::Context& ctx, const std::string& program,
                                     const principalDockerArgs& args);
// One HTTP exchange over the program's standard streams: the request is
// written by a task of its own while one response is read through a 4,096-byte
// buffer (body included); standard input is closed only after that, then the
// task and the process are joined.
principalDockerExchange principalDockerEngineExchangeReal(const base::Context& ctx, const std::string& request,
                                                          const std::string& program, const principalDockerArgs& args);
// The quota monitor's kill: the session's kill with the refresh-keeping
// policy, or, when its container no longer runs (stopped by hand, or
// removed), with the policy that keeps only a refresh already owed: the
// session is gone rather than over its bounds, and its next start waits
// for no publication (kill.cpp).
base::Error principalQuotaKillSessionReal(principalDockerController& controller, const base::Context& ctx,
                                          const pellmorbus::SessionRecord& record,
                                          const principalDockerTarget& target,
                                          const pellmorsync::PrincipalBinding& binding);
// Whether the stored record of the session is still this record (name, id
// and generation); a read error is returned.
base::Result<bool> principalQuotaSessionCurrentReal(const pellmorbus::Paths& home,
                                                    const pellmorbus::SessionRecord& record);

// Removes a runtime root (no link followed) and syncs its parent; a missing
// parent is success.
base::Error removePrincipalRuntimeRootDurable(const std::string& path);
// Removes a volume ledger file (missing is fine) and syncs its parent.
base::Error removePrincipalRuntimeVolumeLedgerDurable(const std::string& path);

// ---- the Docker command runners ----

// The engine this process's Docker commands reach: with entries (the engine
// variables "NAME=value" of another process, engine_record.h) every Docker
// command of this process runs with them in place of its own; nullopt
// gives the commands this process's own environment again.
void setPrincipalDockerCommandEngine(std::optional<std::vector<std::string>> entries);

// While it lives, every Docker command of the calling thread (and only of
// it) reaches the engine of entries, as setPrincipalDockerCommandEngine's
// do; nullopt gives the thread the process's engine. For a step outside the
// daemon that acts on a container the daemon started on its own engine.
class principalDockerThreadEngine {
 public:
  explicit principalDockerThreadEngine(std::optional<std::vector<std::string>> entries);
  ~principalDockerThreadEngine();
  principalDockerThreadEngine(const principalDockerThreadEngine&) = delete;
  principalDockerThreadEngine& operator=(const principalDockerThreadEngine&) = delete;

 private:
  std::optional<std::vector<std::string>> saved_;
};

// The limit each Docker command gets on top of its caller's context: 10 s.
std::chrono::nanoseconds principalDockerCommandTimeout();
// Tests shorten it; a value <= 0 restores 10 s.
void setPrincipalDockerCommandTimeout(std::chrono::nanoseconds limit);
inline constexpr std::chrono::seconds kPrincipalDockerCommandTimeout{10};

principalDockerOutput runPrincipalDockerCommand(const base::Context& ctx, const std::string& docker,
                                                const principalDockerArgs& args);
principalDockerOutput runPrincipalDockerCommandInput(const base::Context& ctx, const std::string& input,
                                                     const std::string& docker, const principalDockerArgs& args);
// The words of a command's output: the runs between ASCII white space.
std::vector<std::string_view> principalOutputFields(std::string_view output);

}  // namespace pellmor::cmd
