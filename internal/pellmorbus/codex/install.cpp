#include "internal/pellmorbus/codex/install.h"

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

CodexListenBindingSummary summaryOf(const CodexListenBinding& b) {
  return CodexListenBindingSummary{b.Profile, b.State, b.Generation, b.CreatedAt};
}

}  // namespace

void InstallCodexListenHooks(DaemonHooks& hooks) {
  hooks.RecoverCodexListenAttemptsOnStartup = [](Store& store, const base::Context& ctx, base::TimePoint now) {
    return store.RecoverCodexListenAttemptsOnStartup(ctx, now);
  };
  hooks.ListCodexListenBindings =
      [](Daemon& d, const base::Context& ctx) -> base::Result<std::vector<CodexListenBindingSummary>> {
    BASE_ASSIGN_OR_RETURN(std::vector<CodexListenBinding> all, d.store().ListCodexListenBindings(ctx));
    std::vector<CodexListenBindingSummary> out;
    out.reserve(all.size());
    for (const CodexListenBinding& b : all) out.push_back(summaryOf(b));
    return out;
  };
  hooks.CodexListenBindingForProfile = [](Daemon& d, const base::Context& ctx, const std::string& profile)
      -> base::Result<std::optional<CodexListenBindingSummary>> {
    BASE_ASSIGN_OR_RETURN(std::optional<CodexListenBinding> b, d.store().CodexListenBindingForProfile(ctx, profile));
    if (!b) return std::optional<CodexListenBindingSummary>();
    return std::optional<CodexListenBindingSummary>(summaryOf(*b));
  };
}

}  // namespace pellmorbus
