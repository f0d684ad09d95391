// The daemon's composition of native Codex listening: bus run calls this
// once, and each part of native listening adds its hooks here.
#pragma once

namespace pellmorbus {

struct DaemonHooks;

// Start-up recovery of attempts left in flight, and the bindings that the
// listen registry treats as the consumers of their handles.
void InstallCodexListenHooks(DaemonHooks& hooks);

}  // namespace pellmorbus
