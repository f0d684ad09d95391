// `pellmor run`'s start through the daemon: where the runtime runs (the
// bot's managed session, the profile's main runtime already running, or a
// new transient runtime) and the daemon calls that start and stop it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/run_options.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/transient_runtimes.h"

namespace pellmor::cmd {

// What the daemon started (or found) for a run.
struct StartedRun {
  bool Managed = false;                        // a managed session, else a transient runtime
  pellmorbus::SessionRecord Session;           // the managed session
  pellmorbus::TransientRuntimeRecord Runtime;  // the transient runtime
  bool Existing = false;                       // the runtime was running before this command

  const std::string& SessionName() const { return Managed ? Session.SessionName : Runtime.SessionName; }
  // "" for a managed session.
  std::string RunID() const { return Managed ? std::string() : Runtime.RunID; }
  // A transient runtime that had already ended when the daemon answered.
  bool Ended() const { return !Managed && Runtime.State == "exited"; }
};

// Starts the runtime of the resolved options (profile and runtime known):
// for the main role the profile's managed session first, then its main
// runtime when one is already running, else a new transient runtime. A
// missing daemon becomes the "not running" advice.
base::Result<StartedRun> StartRunThroughDaemon(const RuntimeRunOptions& options, const Paths& paths);

// runtime.stop of one run; transport errors come back as they are.
base::Error StopRuntimeViaDaemon(const base::Context& ctx, std::string_view profile, std::string_view runID,
                                 const Paths& paths);

// The runtime name the managed session gets, or the refusal when the
// configured one differs from the requested one.
base::Result<std::string> ValidateRequestedManagedRuntime(std::string_view profile, std::string_view configured,
                                                          std::string_view requested);

// The absolute path of the runtime command (a "~" path, an absolute path, a
// name on PATH or a relative path).
base::Result<std::string> ResolveRuntimeCommandPath(std::string_view runtime);
// The absolute, existing directory to run in ("" is the current one).
base::Result<std::string> ResolveRuntimeRunCWD(std::string_view dir);

}  // namespace pellmor::cmd
