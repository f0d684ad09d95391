// The daemon's composition of native Codex listening: bus run calls this
// once, and each part of native listening adds its hooks here.
#pragma once

namespace pellmorbus {

struct DaemonHooks;

// Start-up recovery of the admission drain and of attempts left in flight,
// the admission row and controlled completion, and the bindings that the
// listen registry treats as the consumers of their handles. Call it before
// InstallControlledCodexHooks, which captures hooks.CodexListenDrainState.
void InstallCodexListenHooks(DaemonHooks& hooks);

}  // namespace pellmorbus
