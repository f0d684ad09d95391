// The daemon's composition of native Codex listening: bus run calls this
// once, and each part of native listening adds its hooks here.
#pragma once

#include <memory>

namespace pellmorbus {

struct DaemonHooks;
struct RepairServices;
class ClaimOperationJournal;
class CodexListenDelivery;

// Start-up recovery of attempts left in flight, the bindings that the
// listen registry treats as the consumers of their handles, and the guards
// of native delivery: delivery is the object the message handlers were
// given as their native Codex (none: one of its own, that only the daemon's
// hooks see).
void InstallCodexListenHooks(DaemonHooks& hooks, std::shared_ptr<CodexListenDelivery> delivery = nullptr);

// The repair's access to native Codex delivery (set into repair before the
// cloud claim repair is made from it), and the pending terminal replays:
// they read the claim journal and run the bus repair for one operation.
void ConnectCodexListenRepair(const std::shared_ptr<CodexListenDelivery>& delivery, RepairServices& repair);
void ConnectCodexListenTerminalReplays(CodexListenDelivery& delivery, std::shared_ptr<ClaimOperationJournal> journal,
                                       const RepairServices& repair);

}  // namespace pellmorbus
