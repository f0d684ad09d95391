// Terminal settlement of native Codex messages: the count of settlements in
// progress (a keeper takes a failed renewal during one as transient), the
// completion or abandonment of the attempt that owned a message the owner
// acknowledged or released, and the repair's access to both.
#include "internal/pellmorbus/codex/settlement.h"

#include <algorithm>

#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
std::string codexListenSettlementKey(std::string_view profile, std::string_view message_id) {
  std::string key(profile);
  key.push_back('\0');
  key.append(message_id);
  return key;
}

namespace {

bool sameAttempt(const CodexListenDelivery::AttemptOwnership& a, const CodexListenDelivery::AttemptOwnership& b) {
  return a.binding && b.binding && a.attempt && b.attempt && a.binding->BindingID == b.binding->BindingID &&
         a.binding->Generation == b.binding->Generation && a.attempt->AttemptID == b.attempt->AttemptID;
}

}  // namespace

std::function<void()> CodexListenDelivery::BeginTerminalSettlement(std::string_view profile,
                                                                   std::string_view message_id) {
  std::string key = codexListenSettlementKey(profile, message_id);
  {
    std::lock_guard lock(settlementsMu_);
    ++settlements_[key];
  }
  return [this, key = std::move(key)] {
    std::lock_guard lock(settlementsMu_);
    auto it = settlements_.find(key);
    if (it == settlements_.end()) return;
    if (it->second <= 1) {
      settlements_.erase(it);
    } else {
      --it->second;
    }
  };
}

bool CodexListenDelivery::codexListenTerminalSettlementActive(std::string_view profile, std::string_view message_id) {
  std::lock_guard lock(settlementsMu_);
  auto it = settlements_.find(codexListenSettlementKey(profile, message_id));
  return it != settlements_.end() && it->second > 0;
}

std::optional<SocketError> CodexListenDelivery::SettleTerminalMessage(std::string_view op,
                                                                      const MessageEnvelope& message) {
  Daemon* d = daemon();
  if (!d || (op != "ack" && op != "release")) return std::nullopt;
  const base::Context ctx = base::Background();
  const SocketError ownership =
      UpstreamSocketError("notification was settled but native Codex ownership needs repair");
  while (true) {
    auto first = codexListenCurrentAttemptForMessage(ctx, message.profile, message.id);
    if (!first) return ownership;
    if (!first->owned) return std::nullopt;
    // An ack or release that names an expected credential fingerprint holds
    // the identity read lock, which comes after the dispatch lock.
    std::unique_lock lock = LockBeforeProfileIdentity(codexListenDispatchLock(*first->binding), d->profileIdentityMu());
    auto second = codexListenCurrentAttemptForMessage(ctx, message.profile, message.id);
    if (!second) return ownership;
    if (!second->owned) return std::nullopt;
    if (!sameAttempt(*first, *second)) continue;  // changed between the reads: look again
    base::Result<bool> settled =
        op == "ack" ? d->store().CompleteCodexListenAttemptForMessage(ctx, message.profile, message.id, d->currentTime())
                    : d->store().AbandonCodexListenAttemptForMessage(ctx, message.profile, message.id,
                                                                     "suppress:user_release", d->currentTime());
    if (!settled) {
      return UpstreamSocketError(op == "ack"
                                     ? "notification was acknowledged but Codex listen completion needs repair"
                                     : "notification was released but Codex listen abandonment needs repair");
    }
    if (*settled) {
      lock.unlock();
      SchedulePollerWake(message.profile, message.bot_name, std::chrono::nanoseconds(0));
      return std::nullopt;
    }
    if (second->binding->State == kCodexBindingActive) {
      (void)fenceCodexListenBinding(ctx, *second->binding, kCodexBindingError, "NEEDS_ATTENTION",
                                    "notification was settled outside its native Codex delivery phase; inspect the "
                                    "thread before re-arming");
    }
    return ConflictSocketError(
        "notification was settled outside its native Codex delivery phase; native listening needs attention");
  }
}

std::optional<SocketError> CodexListenDelivery::settleTerminalCodexListenAttemptForProfile(const base::Context& ctx,
                                                                                            std::string_view profile) {
  Daemon* d = daemon();
  if (!d) return std::nullopt;
  CodexListenRepairAccess access(*this);
  return SettleTerminalCodexListenAttemptForProfile(ctx, d->store(), access, profile);
}

// ---- the repair's access ----

std::shared_ptr<CodexListenDelivery> CodexListenRepairAccess::delivery() const {
  if (borrowed_) return std::shared_ptr<CodexListenDelivery>(std::shared_ptr<void>(), borrowed_);
  return delivery_.lock();
}

base::Result<std::vector<CodexRepairBinding>> CodexListenRepairAccess::ListBindings(const base::Context& ctx) {
  std::vector<CodexRepairBinding> out;
  auto delivery = this->delivery();
  Daemon* d = delivery ? delivery->daemon() : nullptr;
  if (!d) return out;
  BASE_ASSIGN_OR_RETURN(std::vector<CodexListenBinding> all, d->store().ListCodexListenBindings(ctx));
  for (const CodexListenBinding& b : all) out.push_back({b.Profile, b.CurrentAttemptID});
  std::sort(out.begin(), out.end(),
            [](const CodexRepairBinding& a, const CodexRepairBinding& b) { return a.profile < b.profile; });
  return out;
}

base::Result<std::optional<CodexRepairBinding>> CodexListenRepairAccess::BindingForProfile(const base::Context& ctx,
                                                                                           std::string_view profile) {
  auto delivery = this->delivery();
  Daemon* d = delivery ? delivery->daemon() : nullptr;
  if (!d) return std::optional<CodexRepairBinding>();
  BASE_ASSIGN_OR_RETURN(std::optional<CodexListenBinding> b, d->store().CodexListenBindingForProfile(ctx, profile));
  if (!b) return std::optional<CodexRepairBinding>();
  return std::optional<CodexRepairBinding>(CodexRepairBinding{b->Profile, b->CurrentAttemptID});
}

base::Result<std::optional<std::string>> CodexListenRepairAccess::AttemptMessageID(const base::Context& ctx,
                                                                                   std::string_view attempt_id) {
  auto delivery = this->delivery();
  Daemon* d = delivery ? delivery->daemon() : nullptr;
  if (!d) return std::optional<std::string>();
  BASE_ASSIGN_OR_RETURN(std::optional<CodexListenAttempt> a, d->store().CodexListenAttemptByID(ctx, attempt_id));
  if (!a) return std::optional<std::string>();
  return std::optional<std::string>(a->MessageID);
}

SettlementEnd CodexListenRepairAccess::BeginTerminalSettlement(std::string_view profile, std::string_view message_id) {
  auto delivery = this->delivery();
  if (!delivery) return [] {};
  // The end keeps the delivery alive until it runs.
  return [delivery, end = delivery->BeginTerminalSettlement(profile, message_id)] { end(); };
}

std::optional<SocketError> CodexListenRepairAccess::SettleTerminalMessage(std::string_view reason,
                                                                          const MessageEnvelope& message) {
  auto delivery = this->delivery();
  if (!delivery) return std::nullopt;
  return delivery->SettleTerminalMessage(reason, message);
}

}  // namespace pellmorbus
