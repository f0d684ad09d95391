/*
 * Brackets a repair for messages owned by a Codex delivery attempt. The first function marks the
 * current attempts' messages and returns the callbacks that end the marks; the settling functions
 * later read each message's stored state and finish its attempt. Bindings without an attempt and
 * attempts without a message are skipped in both phases.
 */
#include "internal/pellmorbus/messages/codex_repair.h"

#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

base::Result<std::vector<SettlementEnd>> BeginCodexListenRepairSettlements(const base::Context& ctx,
                                                                          CodexRepairAccess& codex) {
  BASE_ASSIGN_OR_RETURN(auto bindings, codex.ListBindings(ctx));
  std::vector<SettlementEnd> ends;
  for (const auto& b : bindings) {
    if (b.current_attempt_id.empty()) continue;
    auto message = codex.AttemptMessageID(ctx, b.current_attempt_id);
    if (!message) {
      // The callbacks are plain functions that do nothing when destroyed, so the marks already
      // made have to be ended here or they would outlast the failed call.
      for (auto& end : ends) end();
      return std::unexpected(message.error());
    }
    if (!*message || (*message)->empty()) continue;
    ends.push_back(codex.BeginTerminalSettlement(b.profile, **message));
  }
  return ends;
}

std::optional<SocketError> SettleTerminalCodexListenAttemptForProfile(const base::Context& ctx, Store& store,
                                                                      CodexRepairAccess& codex,
                                                                      std::string_view profile) {
  auto binding = codex.BindingForProfile(ctx, profile);
  if (!binding) {
    return UpstreamSocketError("could not inspect native Codex ownership after terminal replay");
  }
  if (!*binding || (*binding)->current_attempt_id.empty()) return std::nullopt;
  auto message_id = codex.AttemptMessageID(ctx, (*binding)->current_attempt_id);
  if (!message_id) {
    return UpstreamSocketError("could not inspect native Codex attempt after terminal replay");
  }
  if (!*message_id || (*message_id)->empty()) return std::nullopt;
  // Reads under a background context, so cancelling ctx does not stop this lookup.
  auto message = store.GetMessage(base::Background(), (*binding)->profile, **message_id);
  if (!message) {
    // A message no longer in the store leaves nothing to settle and is not an error.
    if (base::Is(message.error(), ErrMessageNotFound)) return std::nullopt;
    return UpstreamSocketError("could not inspect notification after terminal replay");
  }
  if (message->delivery.state == kStateAcked) return codex.SettleTerminalMessage("ack", *message);
  if (message->delivery.state == kStateReleased) return codex.SettleTerminalMessage("release", *message);
  return std::nullopt;
}

base::Error SettleTerminalCodexListenAttempts(const base::Context& ctx, Store& store, CodexRepairAccess& codex) {
  BASE_ASSIGN_OR_RETURN(auto bindings, codex.ListBindings(ctx));
  for (const auto& b : bindings) {
    // Passes only the profile, so the binding is read afresh and an attempt that changed since the
    // listing is seen as it is now.
    if (auto err = SettleTerminalCodexListenAttemptForProfile(ctx, store, codex, b.profile)) {
      return base::Error::New(err->Message);
    }
  }
  return {};
}

}  // namespace pellmorbus
