#include "internal/pellmorbus/codex/admission_hooks.h"

#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

void InstallCodexAdmissionHooks(DaemonHooks& hooks) {
  hooks.RecoverCodexListenDrainOnStartup = [](Store& store, const base::Context& ctx, const std::string& version,
                                              base::TimePoint now) -> base::Result<CodexDrainRecovery> {
    BASE_ASSIGN_OR_RETURN(CodexListenDrainRecovery r, store.RecoverCodexListenDrainOnStartup(ctx, version, now));
    CodexDrainRecovery out;
    out.BlockedAll = r.Blocked;
    out.PendingGeneration = r.ControlledGeneration;
    return out;
  };
  hooks.CodexListenDrainState = [](Store& store, const base::Context& ctx) -> base::Result<CodexListenDrainView> {
    BASE_ASSIGN_OR_RETURN(CodexListenDrainStatus s, store.CodexListenDrainState(ctx));
    return CodexListenDrainView{s.AdmissionGeneration,     s.Draining,
                                s.LastCompletedGeneration, s.LastCompletedVersion,
                                s.ManualRepairGeneration,  s.ManualRepairVersion};
  };
  hooks.CompleteControlledCodexListenStartup = [](Store& store, const base::Context& ctx,
                                                  const std::string& generation, const std::string& version,
                                                  base::TimePoint now) {
    return store.CompleteControlledCodexListenStartup(ctx, generation, version, now);
  };
}

}  // namespace pellmorbus
