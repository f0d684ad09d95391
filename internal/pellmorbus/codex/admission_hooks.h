// The daemon's hooks of native Codex admission: start-up recovery of the
// drain row, the row as the controlled hand-off reads it, and the
// completion of a controlled start-up.
#pragma once

namespace pellmorbus {

struct DaemonHooks;

// Sets hooks.RecoverCodexListenDrainOnStartup, hooks.CodexListenDrainState
// and hooks.CompleteControlledCodexListenStartup over the daemon's store.
// Call it before InstallControlledCodexHooks, which captures
// hooks.CodexListenDrainState when it is called.
void InstallCodexAdmissionHooks(DaemonHooks& hooks);

}  // namespace pellmorbus
