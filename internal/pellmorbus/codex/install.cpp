/*
 * Connects one CodexListenDelivery to the daemon's hook table, so that profile reloads, socket
 * requests and restarts reach native Codex listening. The lambdas share ownership of the delivery,
 * which therefore lives at least as long as they do. The socket services set here bind it to the
 * calling daemon before they use it. The two profile reload hooks keep and call whatever was
 * installed before them, while the other hooks assigned here replace the earlier value. The
 * Connect functions link the delivery and the message repair in both directions.
 */
#include "internal/pellmorbus/codex/install.h"

#include "internal/pellmorbus/codex/bind.h"
#include "internal/pellmorbus/codex/binding_credentials.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/codex/drain.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/codex/settlement.h"
#include "internal/pellmorbus/codex/status.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/messages/repair.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

// The braces fill the summary by position, so reordering its fields would move values into the
// wrong ones.
CodexListenBindingSummary summaryOf(const CodexListenBinding& b) {
  return CodexListenBindingSummary{b.Profile, b.State, b.Generation, b.CreatedAt};
}

}  // namespace

void InstallCodexListenHooks(DaemonHooks& hooks, std::shared_ptr<CodexListenDelivery> delivery) {
  // This has to come before the lambdas, since each copies the pointer as it is at that moment.
  if (!delivery) delivery = std::make_shared<CodexListenDelivery>();
  // The state about to be served starts a reconciliation before anyone
  // else sees it; the reload's follow-up ends it.
  auto served = hooks.ServedProfilesChanged;
  hooks.ServedProfilesChanged = [delivery, served](Daemon& d, const ProfileState& state) {
    delivery->ServedProfilesChanged(d, state);
    if (served) served(d, state);
  };
  // The earlier hook is copied before it is replaced, so the new one can still call it; it may be
  // empty.
  auto after = hooks.AfterProfileReload;
  hooks.AfterProfileReload = [delivery, after](Daemon& d, const base::Context& ctx) {
    std::vector<std::pair<std::string, std::string>> failed;
    if (after) failed = after(d, ctx);
    // The steps that failed in the earlier hook and in the delivery go into one list, and a
    // failure in the first does not keep the second from running.
    for (auto& step : delivery->AfterProfileReload(d, ctx)) failed.push_back(std::move(step));
    return failed;
  };
  hooks.SyncCodexListenCredentialProfiles = [delivery](Daemon& d, const base::Context& ctx) {
    // The sync receives only the daemon, so the delivery is bound here to be ready for whatever
    // follows.
    delivery->Bind(d);
    syncCodexListenCredentialProfiles(d, ctx);
  };
  hooks.CodexListenFailClosed = [delivery](Daemon& d, const std::string& handle) {
    delivery->Bind(d);
    return delivery->codexListenConflictBlocked(handle, "");
  };
  // The drain hooks get the same delivery object, so they see the same state as the services
  // below.
  InstallCodexDrainHooks(hooks, delivery);
  // Content receipt, output completion and the keepers of a restart.
  auto answer = [](SocketResult<std::string> got) {
    // Only one of Result and Error is filled; the other keeps its default value.
    OperationResult out;
    if (got) {
      out.Result = std::move(*got);
    } else {
      out.Error = std::move(got.error());
    }
    return out;
  };
  hooks.Services.ReceiveCodexListenContent = [delivery, answer](Daemon& d, const base::Context& ctx,
                                                                const SocketRequest& req) {
    delivery->Bind(d);
    return answer(delivery->receiveCodexListenContent(ctx, req));
  };
  hooks.Services.CompleteCodexListenOutput = [delivery, answer](Daemon& d, const base::Context& ctx,
                                                                const SocketRequest& req) {
    delivery->Bind(d);
    return answer(delivery->completeCodexListenOutput(ctx, req));
  };
  // Bind, status, stop and abandon of a thread's binding.
  hooks.Services.BindCodexListen = [delivery](Daemon& d, const base::Context& ctx,
                                              const SocketRequest& req) -> std::expected<std::string, SocketError> {
    delivery->Bind(d);
    auto bound = bindCodexListen(d, *delivery, ctx, req);
    // This service returns the error itself instead of an OperationResult, so it does not go
    // through the answer helper.
    if (!bound) return std::unexpected(std::move(bound.error()));
    return publicCodexListenBinding(*bound);
  };
  using LookupOp = OperationResult (*)(Daemon&, CodexListenDelivery&, const base::Context&, const SocketRequest&);
  // Builds the hook for one operation. The function pointer is captured by value, so the hook
  // stays valid after this installer returns.
  auto lookup = [delivery](LookupOp op) {
    return [delivery, op](Daemon& d, const base::Context& ctx, const SocketRequest& req) {
      delivery->Bind(d);
      return op(d, *delivery, ctx, req);
    };
  };
  hooks.Services.StatusCodexListen = lookup(&statusCodexListen);
  hooks.Services.StopCodexListen = lookup(&stopCodexListen);
  hooks.Services.AbandonCodexListen = lookup(&abandonCodexListen);
  hooks.RestartCodexListenLeaseKeepers = [delivery](Daemon& d, const base::Context& ctx) {
    delivery->Bind(d);
    return delivery->restartCodexListenLeaseKeepers(ctx);
  };
  // Startup recovery works on the store alone and needs no bound delivery.
  hooks.RecoverCodexListenAttemptsOnStartup = [](Store& store, const base::Context& ctx, base::TimePoint now) {
    return store.RecoverCodexListenAttemptsOnStartup(ctx, now);
  };
  hooks.ListCodexListenBindings =
      [](Daemon& d, const base::Context& ctx) -> base::Result<std::vector<CodexListenBindingSummary>> {
    // A store error returns here, so callers can tell it from an empty list.
    BASE_ASSIGN_OR_RETURN(std::vector<CodexListenBinding> all, d.store().ListCodexListenBindings(ctx));
    std::vector<CodexListenBindingSummary> out;
    out.reserve(all.size());
    for (const CodexListenBinding& b : all) out.push_back(summaryOf(b));
    return out;
  };
  hooks.CodexListenBindingForProfile = [](Daemon& d, const base::Context& ctx, const std::string& profile)
      -> base::Result<std::optional<CodexListenBindingSummary>> {
    BASE_ASSIGN_OR_RETURN(std::optional<CodexListenBinding> b, d.store().CodexListenBindingForProfile(ctx, profile));
    // Having no binding is a success with an empty optional, not an error.
    if (!b) return std::optional<CodexListenBindingSummary>();
    return std::optional<CodexListenBindingSummary>(summaryOf(*b));
  };
}

void ConnectCodexListenRepair(const std::shared_ptr<CodexListenDelivery>& delivery, RepairServices& repair) {
  repair.codex = std::make_shared<CodexListenRepairAccess>(delivery);
}

void ConnectCodexListenTerminalReplays(CodexListenDelivery& delivery, std::shared_ptr<ClaimOperationJournal> journal,
                                       const RepairServices& repair) {
  delivery.claimJournal = std::move(journal);
  // The services are captured by copy, so fields set in the caller's object later are not seen
  // here; fill them in first. The result is dropped because the replay task reads the journal
  // afterwards to learn whether the operation is still pending.
  delivery.replayTerminalOperation = [repair](Daemon& d, const base::Context& ctx, std::string_view op_id) {
    (void)RepairBus(d, ctx, repair, false, "", op_id);
  };
}

}  // namespace pellmorbus
