// The guards of native Codex delivery (see delivery.h).
#include "internal/pellmorbus/codex/delivery.h"

#include <algorithm>
#include <memory>

#include "internal/pellmorbus/codex/binding_credentials.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

// The ingest fence a cloud ingest for a bound profile carries: it ingests
// for this binding generation, and its caller holds that generation's
// dispatch lock.
struct codexListenIngestFence {
  std::string Profile;
  std::string Generation;
};
constexpr base::ContextKey codexListenIngestFenceContextKey{"native Codex ingest fence"};

const codexListenIngestFence* ingestFenceOf(const base::Context& ctx) {
  return ctx.ValueAs<codexListenIngestFence>(codexListenIngestFenceContextKey);
}

// Whether the context's caller holds the dispatch lock of this generation.
bool holdsDispatchLock(const base::Context& ctx, std::string_view profile, std::string_view generation) {
  const auto* fence = ingestFenceOf(ctx);
  return fence && fence->Profile == profile && fence->Generation == generation;
}


constexpr char kManagedHandleMessage[] = "handle is now delivered by a managed Pellmor runtime";

}  // namespace

void scheduleCodexListenPollerSync(Daemon& d) {
  Daemon* daemon = &d;
  (void)d.startBackgroundTask([daemon] {
    if (!daemon->baseContext().Done() && daemon->hooks().SyncNotificationPollers) {
      daemon->hooks().SyncNotificationPollers(*daemon, false);
    }
  });
}

MessageNativeCodex::Binding codexListenBindingSummary(const CodexListenBinding& b) {
  return MessageNativeCodex::Binding{b.BindingID, b.Generation, b.NotificationCutoffID};
}

void CodexListenDelivery::Bind(Daemon& d) {
  Daemon* none = nullptr;
  (void)daemon_.compare_exchange_strong(none, &d, std::memory_order_acq_rel);
}

Daemon* CodexListenDelivery::daemon() const { return daemon_.load(std::memory_order_acquire); }

// ---- the blocked test and the flags ----

void CodexListenDelivery::beginCodexListenConflictReconciliation() {
  Daemon* d = daemon();
  if (!d) return;
  std::unique_lock lock(d->codexConflictFenceMu());
  reconciling_ = true;
}

bool CodexListenDelivery::codexListenConflictBlocked(std::string_view profile, std::string_view generation) const {
  Daemon* d = daemon();
  if (!d) return false;
  std::shared_lock lock(d->codexConflictFenceMu());
  if (reconciling_ || reconcileBlockedAll_ || d->codexLifecycleBlockedAllLocked()) return true;
  if (profile.empty()) return false;
  auto it = fences_.find(profile);
  if (it == fences_.end()) return false;
  return generation.empty() || it->second.contains(std::string(generation));
}

void CodexListenDelivery::addFenceLocked(const std::string& profile, const std::string& generation) {
  fences_[profile].insert(generation);
}

void CodexListenDelivery::removeFenceLocked(const std::string& profile, const std::string& generation) {
  auto it = fences_.find(profile);
  if (it == fences_.end()) return;
  auto one = it->second.find(generation);
  if (one != it->second.end()) it->second.erase(one);
  if (it->second.empty()) fences_.erase(it);
}

// ---- dispatch locks ----

std::mutex& CodexListenDelivery::codexListenDispatchLock(std::string_view binding_id, std::string_view generation) {
  std::string key;
  key.reserve(binding_id.size() + 1 + generation.size());
  key.append(binding_id).append(":").append(generation);
  {
    std::shared_lock lock(dispatchLocksMu_);
    if (auto it = dispatchLocks_.find(key); it != dispatchLocks_.end()) return it->second;
  }
  std::unique_lock lock(dispatchLocksMu_);
  return dispatchLocks_.try_emplace(std::move(key)).first->second;  // nodes never move
}

// ---- fences ----

base::Result<std::optional<CodexListenBinding>> CodexListenDelivery::bindingForProfile(const base::Context& ctx,
                                                                                      std::string_view profile) {
  Daemon* d = daemon();
  if (!d) return std::optional<CodexListenBinding>();
  return d->store().CodexListenBindingForProfile(ctx, profile);
}

base::Result<bool> CodexListenDelivery::markCodexListenState(const base::Context& ctx,
                                                             const CodexListenBinding& binding,
                                                             std::string_view state, std::string_view code,
                                                             std::string_view message,
                                                             std::chrono::system_clock::time_point at) {
  Daemon* d = daemon();
  if (!d) return false;
  return d->store().MarkCodexListenBindingState(ctx, binding.ThreadID, binding.Generation, state, code, message, at);
}

std::optional<SocketError> CodexListenDelivery::fenceCodexListenBinding(const base::Context& ctx,
                                                                        const CodexListenBinding& binding,
                                                                        std::string_view state, std::string_view code,
                                                                        std::string_view message) {
  Daemon* d = daemon();
  if (!d) return UpstreamSocketError("could not durably fence native Codex listening");
  {
    std::unique_lock lock(d->codexConflictFenceMu());
    addFenceLocked(binding.Profile, binding.Generation);
  }
  // A fence once decided is written even when the caller went away.
  auto updated = markCodexListenState(base::WithoutCancel(ctx), binding, state, code, message, d->currentTime());
  if (!updated || !*updated) return UpstreamSocketError("could not durably fence native Codex listening");
  {
    std::unique_lock lock(d->codexConflictFenceMu());
    removeFenceLocked(binding.Profile, binding.Generation);
  }
  // The stored state blocks delivery by itself now; the profile's poller
  // stops at the next sync.
  scheduleCodexListenPollerSync(*d);
  return std::nullopt;
}

std::optional<SocketError> CodexListenDelivery::fenceCodexListenBindingSerialized(const base::Context& ctx,
                                                                                  const CodexListenBinding& binding,
                                                                                  std::string_view state,
                                                                                  std::string_view code,
                                                                                  std::string_view message) {
  std::lock_guard lock(codexListenDispatchLock(binding));
  auto current = bindingForProfile(ctx, binding.Profile);
  if (!current) return UpstreamSocketError("could not inspect native Codex binding before fencing");
  if (!*current || !sameCodexListenGeneration(**current, binding) || (*current)->State != kCodexBindingActive)
    return std::nullopt;  // re-armed or stopped meanwhile: nothing to fence
  return fenceCodexListenBinding(ctx, **current, state, code, message);
}

std::optional<SocketError> CodexListenDelivery::fenceCodexListenBindingForIngress(const base::Context& ctx,
                                                                                  bool lock_held,
                                                                                  const CodexListenBinding& binding,
                                                                                  std::string_view state,
                                                                                  std::string_view code,
                                                                                  std::string_view message) {
  if (lock_held) return fenceCodexListenBinding(ctx, binding, state, code, message);
  return fenceCodexListenBindingSerialized(ctx, binding, state, code, message);
}

SocketError CodexListenDelivery::failCodexListenCursorActivation(const base::Context& ctx,
                                                                 const CodexListenBinding& binding) {
  if (auto err = fenceCodexListenBinding(ctx, binding, kCodexBindingError, "NOTIFICATION_CURSOR_INVALID",
                                         "native notification delivery cursor could not be activated; resume and "
                                         "re-arm"))
    return *err;
  endProvisionalCodexListenFence(binding);
  return UpstreamSocketError("could not activate the Pellmor notification delivery cursor");
}

void CodexListenDelivery::beginProvisionalCodexListenFence(const CodexListenBinding& binding) {
  Daemon* d = daemon();
  if (!d) return;
  std::unique_lock lock(d->codexConflictFenceMu());
  addFenceLocked(binding.Profile, binding.Generation);
}

void CodexListenDelivery::endProvisionalCodexListenFence(const CodexListenBinding& binding) {
  Daemon* d = daemon();
  if (!d) return;
  std::unique_lock lock(d->codexConflictFenceMu());
  removeFenceLocked(binding.Profile, binding.Generation);
}

// ---- reconciliation with managed runtimes ----

base::Error CodexListenDelivery::reconcileCodexListenManagedConflicts(const base::Context& ctx) {
  Daemon* d = daemon();
  if (!d) return base::Error();
  auto listed = d->store().ListCodexListenBindings(ctx);
  if (!listed) {
    std::unique_lock lock(d->codexConflictFenceMu());
    reconcileBlockedAll_ = true;
    reconciling_ = false;
    return listed.error();
  }
  for (const CodexListenBinding& b : *listed) {
    if (b.State != kCodexBindingActive || !independentlyManagedHandle(b.Profile)) continue;
    // A reload from inside this binding's own ingest already holds its lock.
    std::unique_lock<std::mutex> lock(codexListenDispatchLock(b), std::defer_lock);
    if (!holdsDispatchLock(ctx, b.Profile, b.Generation)) lock.lock();
    auto marked = markCodexListenState(ctx, b, kCodexBindingError, "MANAGED_HANDLE", kManagedHandleMessage,
                                       d->currentTime());
    if (!marked) return marked.error();  // every delivery stays blocked
  }
  std::unique_lock lock(d->codexConflictFenceMu());
  reconciling_ = false;
  reconcileBlockedAll_ = false;
  return base::Error();
}

bool CodexListenDelivery::independentlyManagedHandle(std::string_view handle) {
  Daemon* d = daemon();
  if (!d) return false;
  {
    auto state = d->servedProfileState();
    for (const auto& [name, entry] : state->BotRegistry)
      if (entry.Handle == handle && entry.ManagedSession.Enabled) return true;
  }
  if (!d->hooks().ActiveMainTransientRuntimeProfiles) return false;
  auto mains = d->hooks().ActiveMainTransientRuntimeProfiles(*d);
  return std::find(mains.begin(), mains.end(), handle) != mains.end();
}

// ---- targeting ----

std::map<std::string, std::string> CodexListenDelivery::codexListenNotificationPollerTargets(
    const base::Context& ctx) {
  std::map<std::string, std::string> out;
  Daemon* d = daemon();
  if (!d) return out;
  auto listed = d->store().ListCodexListenBindings(ctx);
  if (!listed) return out;
  for (const CodexListenBinding& b : *listed) {
    if (b.State != kCodexBindingActive || codexListenConflictBlocked(b.Profile, b.Generation)) continue;
    if (!resolveCodexListenCredentialFromBinding(*d, b)) continue;
    out[b.Profile] = profileOnlyNotificationBot(b.Profile).name;
  }
  return out;
}

std::optional<CodexListenBinding> CodexListenDelivery::codexListenBindingForDelivery(const base::Context& ctx,
                                                                                    std::string_view profile,
                                                                                    std::string_view bot_name) {
  auto found = codexListenBindingForCloudIngress(ctx, profile);
  if (!found || (!bot_name.empty() && bot_name != profileOnlyNotificationBot(profile).name)) return std::nullopt;
  return found;
}

std::optional<CodexListenBinding> CodexListenDelivery::codexListenBindingForCloudIngress(const base::Context& ctx,
                                                                                        std::string_view profile) {
  auto found = bindingForProfile(ctx, profile);
  if (!found || !*found || (*found)->State != kCodexBindingActive) return std::nullopt;
  return **found;
}

base::Result<CodexListenDelivery::AttemptOwnership> CodexListenDelivery::codexListenCurrentAttemptForMessage(
    const base::Context& ctx, std::string_view profile, std::string_view message_id) {
  AttemptOwnership out;
  BASE_ASSIGN_OR_RETURN(out.binding, bindingForProfile(ctx, profile));
  if (!out.binding || out.binding->CurrentAttemptID.empty()) return out;
  BASE_ASSIGN_OR_RETURN(out.attempt, daemon()->store().CodexListenAttemptByID(ctx, out.binding->CurrentAttemptID));
  out.owned = out.attempt && out.attempt->BindingID == out.binding->BindingID &&
              out.attempt->BindingGeneration == out.binding->Generation && out.attempt->MessageID == message_id;
  return out;
}

SocketResult<std::function<void()>> CodexListenDelivery::lockGenericReceiveAgainstCodexAttempt(
    const base::Context& ctx, std::string_view profile, std::string_view message_id) {
  const auto nothing = std::function<void()>([] {});
  Daemon* d = daemon();
  if (!d) return nothing;
  std::unique_lock<std::mutex> held;
  while (true) {
    auto bound = codexListenBindingForCloudIngress(ctx, profile);
    if (!bound) return nothing;
    // A receive that names an expected credential fingerprint holds the
    // identity read lock, which comes after the dispatch lock.
    std::unique_lock lock = LockBeforeProfileIdentity(codexListenDispatchLock(*bound), d->profileIdentityMu());
    auto again = codexListenBindingForCloudIngress(ctx, profile);
    if (!again) return nothing;
    if (sameCodexListenGeneration(*again, *bound)) {
      held = std::move(lock);
      break;
    }
  }
  auto ownership = codexListenCurrentAttemptForMessage(ctx, profile, message_id);
  if (!ownership) return std::unexpected(UpstreamSocketError("could not arbitrate native Codex notification ownership"));
  if (ownership->owned)
    return std::unexpected(ConflictSocketError("notification is owned by an active native Codex delivery attempt"));
  auto keep = std::make_shared<std::unique_lock<std::mutex>>(std::move(held));
  return std::function<void()>([keep] {
    if (keep->owns_lock()) keep->unlock();
  });
}

MessageNativeCodex::PollerIngest CodexListenDelivery::ingestCloudNotificationForPoller(
    const base::Context& ctx, std::string_view profile, std::string_view bot_name, const PollerIngestFunc& ingest) {
  auto bound = codexListenBindingForDelivery(ctx, profile, bot_name);
  if (!bound) return PollerIngest{ingest(ctx, ""), true};

  std::unique_lock lock(codexListenDispatchLock(*bound));
  auto current = codexListenBindingForCloudIngress(ctx, profile);
  if (!current || !sameCodexListenGeneration(*current, *bound) || codexListenConflictBlocked(profile, current->Generation))
    return PollerIngest{false, false};
  if (!resolveCodexListenCredentialFromBinding(*daemon(), *current)) return PollerIngest{false, false};
  if (!isValidNativeDeliveryCursorID(current->NotificationCutoffID))
    return PollerIngest{std::unexpected(MakeSocketError("RESTART_REQUIRED",
                                                        "native Codex notification cursor is invalid; resume and "
                                                        "re-arm")),
                        false};
  const base::Context fenced = base::WithValue(ctx, codexListenIngestFenceContextKey,
                                               codexListenIngestFence{std::string(profile), current->Generation});
  SocketResult<bool> result = ingest(fenced, current->Generation);
  lock.unlock();
  if (!result && result.error().Code == "NOTIFICATION_CURSOR_INVALID") return PollerIngest{std::move(result), false};
  if (auto err = settleTerminalCodexListenAttemptForProfile(ctx, profile))
    return PollerIngest{std::unexpected(std::move(*err)), true};
  return PollerIngest{std::move(result), true};
}

bool CodexListenDelivery::codexListenIngestFenceCurrent(const base::Context& ctx) {
  const auto* fence = ingestFenceOf(ctx);
  if (!fence) return true;
  return IngestFenceCurrent(fence->Profile, fence->Generation);
}

// ---- MessageNativeCodex ----

bool CodexListenDelivery::ConflictBlocked(std::string_view profile) { return codexListenConflictBlocked(profile, ""); }

bool CodexListenDelivery::BoundForDelivery(const base::Context& ctx, std::string_view profile,
                                           std::string_view bot_name) {
  return codexListenBindingForDelivery(ctx, profile, bot_name).has_value();
}

std::vector<std::pair<std::string, std::string>> CodexListenDelivery::NotificationPollerTargets() {
  auto targets = codexListenNotificationPollerTargets(base::Background());
  return {targets.begin(), targets.end()};
}

SocketResult<std::function<void()>> CodexListenDelivery::LockGenericReceiveAgainstAttempt(
    const base::Context& ctx, std::string_view profile, std::string_view message_id) {
  return lockGenericReceiveAgainstCodexAttempt(ctx, profile, message_id);
}

std::optional<MessageNativeCodex::Binding> CodexListenDelivery::BindingForCloudIngress(const base::Context& ctx,
                                                                                     std::string_view profile) {
  auto found = codexListenBindingForCloudIngress(ctx, profile);
  if (!found) return std::nullopt;
  return codexListenBindingSummary(*found);
}

std::optional<AgentProfile> CodexListenDelivery::ResolveBindingCredential(const base::Context& ctx,
                                                                          std::string_view profile,
                                                                          const Binding& binding) {
  auto current = bindingForProfile(ctx, profile);
  if (!current || !*current || (*current)->BindingID != binding.binding_id ||
      (*current)->Generation != binding.generation)
    return std::nullopt;
  auto resolved = resolveCodexListenCredentialFromBinding(*daemon(), **current);
  if (!resolved) return std::nullopt;
  return *resolved;
}

bool CodexListenDelivery::IngestFenceCurrent(std::string_view profile, std::string_view generation) {
  auto found = codexListenBindingForCloudIngress(base::Background(), profile);
  return found && found->Generation == generation && !codexListenConflictBlocked(profile, generation);
}

std::optional<SocketError> CodexListenDelivery::FenceBinding(const base::Context& ctx, std::string_view state,
                                                             std::string_view code, std::string_view message,
                                                             std::string_view profile, const Binding& binding) {
  if (holdsDispatchLock(ctx, profile, binding.generation)) {
    auto current = bindingForProfile(ctx, profile);
    if (!current) return UpstreamSocketError("could not inspect native Codex binding before fencing");
    if (!*current || (*current)->BindingID != binding.binding_id || (*current)->Generation != binding.generation)
      return std::nullopt;
    return fenceCodexListenBindingForIngress(ctx, /*lock_held=*/true, **current, state, code, message);
  }
  CodexListenBinding named;
  named.BindingID = binding.binding_id;
  named.Generation = binding.generation;
  named.Profile = std::string(profile);
  return fenceCodexListenBindingForIngress(ctx, /*lock_held=*/false, named, state, code, message);
}

MessageNativeCodex::PollerIngest CodexListenDelivery::IngestForPoller(const base::Context& ctx,
                                                                      std::string_view profile,
                                                                      std::string_view bot_name,
                                                                      const PollerIngestFunc& ingest) {
  return ingestCloudNotificationForPoller(ctx, profile, bot_name, ingest);
}

// ---- executables ----

base::Error CodexListenDelivery::validateBoundCodexExecutable(const CodexListenBinding& binding) const {
  return pellmorbus::validateBoundCodexExecutable(trust_, binding);
}

base::Error CodexListenDelivery::validateBoundPellmorExecutable(const CodexListenBinding& binding) const {
  CodexExecutableTrustHooks hooks = trust_;
  if (!hooks.pellmorExecutablePath)
    if (Daemon* d = daemon(); d && d->pellmorExecutable()) hooks.pellmorExecutablePath = d->pellmorExecutable();
  return pellmorbus::validateBoundPellmorExecutable(hooks, binding);
}

std::optional<SocketError> CodexListenDelivery::fenceChangedBoundCodexExecutable(const base::Context& ctx,
                                                                                 const CodexListenBinding& binding) {
  if (!validateBoundCodexExecutable(binding)) return std::nullopt;
  if (auto err = fenceCodexListenBinding(ctx, binding, kCodexBindingRestartRequired, "CODEX_CHANGED",
                                         kCodexChangedFenceMessage))
    return err;
  return MakeSocketError("RESTART_REQUIRED", "Codex executable changed; resume this thread and run $listen again");
}

SocketResult<std::string> CodexListenDelivery::pinnedPellmorHelperSnapshot(const base::Context& ctx,
                                                                           const CodexListenBinding& binding,
                                                                           const Paths& paths) {
  if (validateBoundPellmorExecutable(binding)) {
    (void)fenceCodexListenBinding(ctx, binding, kCodexBindingRestartRequired, "HELPER_CHANGED",
                                  "the pinned Pellmor helper changed; resume and re-arm $listen");
    return std::unexpected(
        MakeSocketError("RESTART_REQUIRED", "Pellmor helper changed; resume this thread and run $listen again"));
  }
  auto helper = ensurePellmorExecutableGenerationSnapshot(binding.PellmorPath, binding.HelperGeneration, paths);
  if (!helper) {
    (void)fenceCodexListenBinding(ctx, binding, kCodexBindingRestartRequired, "HELPER_CHANGED",
                                  "the pinned Pellmor helper generation is unavailable; resume and re-arm $listen");
    return std::unexpected(MakeSocketError(
        "RESTART_REQUIRED", "Pellmor helper generation is unavailable; resume this thread and run $listen again"));
  }
  return std::move(*helper);
}

// ---- the daemon's hooks ----

void CodexListenDelivery::ServedProfilesChanged(Daemon& d, const ProfileState&) {
  Bind(d);
  if (daemon() != &d) return;
  // A credential served for a binding is no new profile state to reconcile.
  if (!servingCodexListenCredentialChange()) beginCodexListenConflictReconciliation();
}

std::vector<std::pair<std::string, std::string>> CodexListenDelivery::AfterProfileReload(Daemon& d,
                                                                                       const base::Context& ctx) {
  if (daemon() != &d) return {};
  if (reconcileCodexListenManagedConflicts(ctx))
    return {{"RECONCILE_CODEX_LISTEN_FAILED", "could not reconcile native Codex listening with managed runtimes"}};
  syncCodexListenCredentialProfiles(d, ctx);
  return {};
}

}  // namespace pellmorbus
