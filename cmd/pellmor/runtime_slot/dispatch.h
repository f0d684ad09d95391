// Running an account's commands on its runtime slot: the dispatcher hook
// re-executes the command into the slot binary right after the command is
// bound to an account; the completion confirms a pending switch once the
// command lived; management commands and a slot that went away return to
// the stable launcher; and the version gate updates the slot instead of the
// global install when the slot governs it.
//
// A chain of processes hands its state on only through the environment:
// PELLMOR_IO_RUNTIME_SLOT_REEXEC (the slot identity re-executed into),
// PELLMOR_IO_RUNTIME_SLOT_LAUNCHER (the stable launcher),
// PELLMOR_IO_RUNTIME_SLOT_ATTEMPT (the attempt id of a pending switch) and
// PELLMOR_IO_VERSION_REEXEC ("1": the gate has acted).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/runtime_slot/files.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

inline constexpr std::string_view kRuntimeSlotReexecEnv = "PELLMOR_IO_RUNTIME_SLOT_REEXEC";
inline constexpr std::string_view kRuntimeSlotLauncherEnv = "PELLMOR_IO_RUNTIME_SLOT_LAUNCHER";
inline constexpr std::string_view kVersionReexecEnv = "PELLMOR_IO_VERSION_REEXEC";

struct runtimeSlotInvocation {
  Principal Account;
  runtimeSlotPointer Pointer;
  bool LongLived = false;
};

// The process replacement of the dispatch (reexecPellmor; returns only its
// error), this process's arguments and environment.
extern base::Seam<base::Error(const std::string& binary, const std::vector<std::string>& args,
                              const std::vector<std::string>& env)>
    runtimeSlotReexec;
extern base::Seam<std::vector<std::string>()> runtimeSlotProcessArgs;
extern base::Seam<std::vector<std::string>()> runtimeSlotProcessEnv;
// The program's own version ("dev" for a development build).
extern base::Seam<std::string()> runtimeSlotProgramVersion;

base::Result<std::optional<runtimeSlotInvocation>> maybeDispatchRuntimeSlot(const Principal& account,
                                                                           const Args& args);
RuntimeSlotCompletion armRuntimeSlotCompletion(const std::optional<runtimeSlotInvocation>& invocation);
bool runtimeSlotLongLivedCommand(const Args& args);
base::Error ensureRuntimeSlotManagementLauncher(const Args& args);
void fallThroughMismatchedRuntimeSlotGuard();
base::Result<std::string> runtimeSlotLauncherPath();
bool runtimeSlotCurrentExecutableMatches(std::string_view home, const runtimeSlotPointer& p);
bool sameRuntimeSlotFile(const std::string& a, const std::string& b);
bool runtimeSlotVersionGateApplies(const Principal& account);
base::Error autoUpdateRuntimeSlotAndReexec(const Principal& account, std::string_view current,
                                           std::string_view minimum);
base::Error fallThroughRuntimeSlotToLauncher(const Principal& account);

// The dispatcher hook's default (cmd/pellmor/seams.h MaybeDispatchRuntimeSlot).
base::Result<RuntimeSlotCompletion> DispatchRuntimeSlotForCommand(const Principal& account, const Args& args);

}  // namespace pellmor::cmd
