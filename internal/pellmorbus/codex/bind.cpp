// Binding a profile to a Codex thread (see bind.h).
#include "internal/pellmorbus/codex/bind.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/binding_credentials.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/codex/executable_trust.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/codex/identifiers.h"
#include "internal/pellmorbus/codex/status.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/messages/cloud_targets.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

constexpr auto kBindProbeLimit = 8s;

using Refusal = std::unexpected<SocketError>;

Refusal refuse(std::string code, std::string message, bool retryable = false) {
  return Refusal(MakeSocketError(std::move(code), std::move(message), retryable));
}

constexpr char kBindingsReadFailed[] = "could not inspect Codex listen bindings";
constexpr char kInvalidOrigin[] = "Codex listen credential has an invalid origin";
constexpr char kArmingManaged[] = "handle became managed while native Codex listening was being armed";

std::string fingerprintOf(const AgentProfile& p) { return CredentialFingerprint(p.Handle, p.AgentSecret, p.BaseURL); }

// The dispatch locks of the bindings a bind replaces, in the order taken
// (each mutex once), released in the reverse order.
class HeldDispatchLocks {
 public:
  void lock(std::mutex& mu) {
    if (std::find(held_.begin(), held_.end(), &mu) != held_.end()) return;
    mu.lock();
    held_.push_back(&mu);
  }
  ~HeldDispatchLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
  }

 private:
  std::vector<std::mutex*> held_;
};

// Runs fn once when it goes out of scope.
template <class F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F fn_;
};

// The checks that need the handle free: a managed runtime or a listen claim.
std::optional<SocketError> handleTaken(Daemon& d, CodexListenDelivery& delivery, const std::string& profile,
                                       bool underEstablishLock) {
  bool establishing = false;
  if (underEstablishLock) {
    auto& m = d.establishingMainLocked();
    auto it = m.find(profile);
    establishing = it != m.end() && it->second > 0;
  }
  if (delivery.independentlyManagedHandle(profile) || establishing) {
    return MakeSocketError("MANAGED_HANDLE", underEstablishLock
                                                 ? "handle is already delivered by or starting a managed Pellmor runtime"
                                                 : "handle is already delivered by a managed Pellmor runtime");
  }
  if (auto claim = d.listenerRegistry().claimFor(profile)) {
    return MakeSocketError("HANDLE_BUSY", "handle is already listened to by " + claim->ClaimedBy);
  }
  return std::nullopt;
}

bool originValid(const AgentProfile& credential) { return parseNotificationBaseURL(credential.BaseURL).has_value(); }

// Fences a binding that bind wrote but could not keep; answers the fence's
// own error, else the refusal. A fence that could not be written keeps the
// provisional fence (the profile stays blocked).
SocketError fenceWritten(CodexListenDelivery& delivery, const base::Context& ctx, const CodexListenBinding& binding,
                         std::string_view code, std::string_view fenceMessage, SocketError answer) {
  if (auto err = delivery.fenceCodexListenBinding(ctx, binding, kCodexBindingError, code, fenceMessage)) return *err;
  delivery.endProvisionalCodexListenFence(binding);
  return answer;
}

}  // namespace

SocketError classifyCodexListenProbeError(const base::Error& err) {
  if (base::Is(err, ErrCodexAppServerUnsupported)) {
    return MakeSocketError("CODEX_UNSUPPORTED", "released Codex app-server proxy integration is unavailable");
  }
  if (base::Is(err, ErrCodexAppServerEndpointChanged)) {
    return MakeSocketError("RESTART_REQUIRED", "Codex endpoint changed; resume this thread and run $listen again");
  }
  if (base::Is(err, ErrCodexThreadUnavailable)) {
    return MakeSocketError("THREAD_NOT_FOUND", "Codex thread is not loaded; resume it and run $listen again");
  }
  return MakeSocketError("CODEX_UNAVAILABLE", "shared Codex app-server is unavailable", true);
}

base::Error pruneUnreferencedCodexExecutableSnapshots(Daemon& d, const base::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(std::vector<CodexListenBinding> all, d.store().ListCodexListenBindings(ctx));
  std::set<std::string> helpers, codex;
  for (const CodexListenBinding& b : all) {
    if (b.State != kCodexBindingActive && b.CurrentAttemptID.empty()) continue;
    helpers.insert(b.HelperGeneration);
    codex.insert(b.CodexGeneration);
  }
  BASE_RETURN_IF_ERROR(prunePellmorExecutableGenerationSnapshots(helpers, d.paths()));
  return pruneCodexExecutableGenerationSnapshots(d.paths().CodexGenerations, codex);
}

SocketResult<CodexListenBinding> bindCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                                 const SocketRequest& req) {
  const std::string profile = RequestParamText(req, "profile").value_or("");
  const std::string thread = codexListenThreadParam(req);
  const std::string codexHomeParam = RequestParamText(req, "codex_home").value_or("");
  Store& store = d.store();

  // ---- checks before the locks ----
  // 1.
  if (d.externallyManaged()) {
    return refuse("FORBIDDEN",
                  "native Codex listening requires the native host Pellmor daemon; external and caged daemons are "
                  "ineligible");
  }
  // 2.
  if (delivery.codexListenConflictBlocked(profile, "")) return refuse("UPSTREAM_ERROR", std::string(kCodexListenFailClosed), true);
  // 3.
  if (!req.Auth || !req.Auth->Profile || *req.Auth->Profile != profile) {
    return refuse("FORBIDDEN", "owner profile does not match Codex listen profile");
  }
  // 4. and 5.
  if (auto taken = handleTaken(d, delivery, profile, false)) return Refusal(*taken);
  // 6. and 7.
  auto credential = resolveCodexListenCredential(d, profile);
  if (!credential) return refuse("NOT_FOUND", "Codex listen credential is not available");
  if (!originValid(*credential)) return refuse("CREDENTIAL_INVALID", kInvalidOrigin);
  // 8.
  const CodexExecutableTrustHooks& trust = delivery.trustHooks();
  auto exe = trust.pellmorExecutablePath ? trust.pellmorExecutablePath()
             : d.pellmorExecutable()     ? d.pellmorExecutable()()
                                         : detail::pellmorExecutablePath(d.paths());
  std::optional<ExecutableGeneration> helper;
  if (exe) {
    if (auto gen = trustedExecutableGeneration(*exe, "pellmor binary")) helper = *gen;
  }
  if (!helper) return refuse("PELLMOR_UNAVAILABLE", "trusted Pellmor helper is unavailable");
  // 9.
  auto snapshot = ensurePellmorExecutableGenerationSnapshot(helper->path, helper->generation, d.paths());
  if (!snapshot) return refuse("PELLMOR_UNAVAILABLE", "an immutable Pellmor helper generation is unavailable");
  // 10.
  const std::string placeholder = std::string(kWakeSelectorPrefix) + std::string(43, 'A');
  if (!codexListenWakeInstruction(*snapshot, d.paths().Home, placeholder)) {
    return refuse("PELLMOR_UNAVAILABLE", "the native Codex wake command is unavailable for this Pellmor home");
  }
  // 11. and 12.
  auto managed = resolveManagedCodexExecutableAtHome(codexHomeParam);
  if (!managed) return refuse("CODEX_UNAVAILABLE", "a trusted released Codex proxy executable is unavailable");
  auto codexGen = trustedExecutableGeneration(managed->executable, "managed Codex binary");
  if (!codexGen || codexGen->path != managed->executable) {
    return refuse("CODEX_UNAVAILABLE", "a stable trusted released Codex proxy executable is unavailable");
  }
  // 13. The probe, with no lock held.
  StockCodexAppServerClient* client = delivery.codexClient.get();
  StockCodexAppServerClient::ThreadRead read;
  {
    auto limited = base::WithTimeout(ctx, kBindProbeLimit);
    read = readCodexThreadAtGeneration(limited.ctx, client, managed->home, managed->executable, codexGen->generation,
                                       thread, false);
    base::Result<CodexDaemonLifecycleSnapshot> lifecycle = std::unexpected(read.Err);
    if (!read.Err) {
      lifecycle = client->ProbeDaemonLifecycleAtGeneration(limited.ctx, managed->home, managed->executable,
                                                           codexGen->generation);
    }
    limited.cancel();
    if (!lifecycle) return Refusal(classifyCodexListenProbeError(lifecycle.error()));
    // 14.
    if (lifecycle->Status != "running" || lifecycle->Backend != "pid" ||
        base::filepath::Clean(lifecycle->SocketPath) != read.Endpoint.SocketPath) {
      return refuse("THREAD_INELIGIBLE",
                    "Codex thread must be attached to the native shared app-server daemon; compatible externally "
                    "owned app-servers are not eligible");
    }
  }
  // 15.
  const CodexThreadSnapshot& t = read.Thread;
  if (t.Source != "cli" || t.Ephemeral || t.ParentThreadID || base::TrimSpace(t.Path).empty() ||
      t.Status == "notLoaded" || t.Status == "systemError") {
    return refuse("THREAD_INELIGIBLE", "Codex thread must be a loaded, persisted root thread that accepts direct input");
  }

  // ---- re-checks under the establish lock ----
  // 16. to 21.
  std::lock_guard establish(d.listenEstablishMu());
  if (delivery.codexListenConflictBlocked(profile, "")) return refuse("UPSTREAM_ERROR", std::string(kCodexListenFailClosed), true);
  if (auto taken = handleTaken(d, delivery, profile, true)) return Refusal(*taken);
  credential = resolveCodexListenCredential(d, profile);
  if (!credential) return refuse("CREDENTIAL_INVALID", "Codex listen credential changed during thread verification");
  if (!originValid(*credential)) return refuse("CREDENTIAL_INVALID", kInvalidOrigin);
  const std::string fingerprint = fingerprintOf(*credential);

  // ---- binding conflicts under the Codex-listen mutex ----
  // 22. to 25.
  std::lock_guard listen(d.codexListenMu());
  auto profileBinding = store.CodexListenBindingForProfile(ctx, profile);
  auto threadBinding = store.CodexListenBindingForThread(ctx, thread);
  if (!profileBinding || !threadBinding) return refuse("UPSTREAM_ERROR", kBindingsReadFailed, true);
  HeldDispatchLocks dispatchLocks;
  for (const auto* found : {&*profileBinding, &*threadBinding}) {
    if (*found && (**found).State == kCodexBindingActive) dispatchLocks.lock(delivery.codexListenDispatchLock(**found));
  }
  profileBinding = store.CodexListenBindingForProfile(ctx, profile);
  threadBinding = store.CodexListenBindingForThread(ctx, thread);
  if (!profileBinding || !threadBinding) return refuse("UPSTREAM_ERROR", kBindingsReadFailed, true);
  const std::optional<CodexListenBinding>& pb = *profileBinding;
  const std::optional<CodexListenBinding>& tb = *threadBinding;
  // 26. and 27.
  if (pb && pb->State == kCodexBindingActive && pb->ThreadID != thread) {
    return refuse("HANDLE_BUSY", "handle is already bound to another Codex thread");
  }
  if (tb && tb->State == kCodexBindingActive && tb->Profile != profile) {
    return refuse("THREAD_BUSY", "Codex thread is already bound to another Pellmor handle");
  }
  // 28. The idempotent re-bind.
  if (pb && pb->ThreadID == thread && pb->State == kCodexBindingActive && pb->Endpoint.SameEndpoint(read.Endpoint) &&
      pb->CodexPath == managed->executable && pb->CodexGeneration == codexGen->generation &&
      pb->PellmorPath == helper->path && pb->CredentialFingerprint == fingerprint &&
      isValidNativeDeliveryCursorID(pb->NotificationCutoffID)) {
    std::unique_lock identity(d.profileIdentityMu());
    auto resolved = resolveCodexListenCredentialFromBinding(d, *pb);
    auto reread = store.CodexListenBindingForProfile(ctx, profile);
    const bool nowManaged = delivery.independentlyManagedHandle(profile);
    const bool found = reread && *reread;
    if (resolved && found && sameCodexListenGeneration(**reread, *pb) && (**reread).State == kCodexBindingActive &&
        !nowManaged && fingerprintOf(*resolved) == (**reread).CredentialFingerprint) {
      installCodexListenCredentialProfile(d, *resolved);
      return **reread;
    }
    identity.unlock();
    if (nowManaged) {
      return refuse("MANAGED_HANDLE", "handle became managed while native Codex listening was being verified");
    }
    const std::string& stored = found ? (**reread).CredentialFingerprint : pb->CredentialFingerprint;
    if (resolved && (!found || fingerprintOf(*resolved) == stored)) {
      return refuse("BINDING_CONFLICT", "native Codex binding changed during idempotent verification", true);
    }
    return refuse("CREDENTIAL_INVALID", "credential changed while the active native Codex binding was being verified");
  }
  // 29. and 30.
  if ((pb && !pb->CurrentAttemptID.empty()) || (tb && !tb->CurrentAttemptID.empty())) {
    return refuse("NEEDS_ATTENTION", "existing native Codex work must be settled or explicitly released before re-arming");
  }
  if (pb && tb && pb->BindingID != tb->BindingID) {
    return refuse("BINDING_CONFLICT", "stopped profile and thread bindings conflict; choose an unbound thread or handle");
  }

  // ---- the notification cutoff ----
  // 31.
  CloudNotificationWaitLocks::Held wait;
  if (delivery.cloudIngest) wait = delivery.cloudIngest->waitLocks().lockCloudNotificationWait(ctx, profile);
  Finally releaseWait([&wait] {
    if (wait.acquired && wait.unlock) wait.unlock();
  });
  if (!wait.acquired) return refuse("UPSTREAM_ERROR", "could not serialize the native Codex mailbox cutoff", true);
  // 32. to 34.
  auto notifications = d.notificationClient();
  auto* cursors = dynamic_cast<NotificationDeliveryCursorClient*>(notifications.get());
  if (!cursors) return refuse("CODEX_UNAVAILABLE", "notification delivery cursor support is unavailable");
  auto cursor = cursors->CreateDeliveryCursor(ctx, *credential);
  if (!cursor || !isValidNativeDeliveryCursorID(*cursor)) {
    return refuse("UPSTREAM_ERROR", "could not create the Pellmor notification delivery cursor", true);
  }
  auto rowID = store.CurrentMessageRowID(ctx);
  if (!rowID) return refuse("UPSTREAM_ERROR", "could not snapshot the local native Codex queue cursor", true);
  // 35.
  const CodexListenBinding::Time now = d.currentTime();
  base::Result<std::string> bindingID = pb   ? base::Result<std::string>(pb->BindingID)
                                        : tb ? base::Result<std::string>(tb->BindingID)
                                             : GenerateLocalID("sess", 0);
  auto generation = GenerateLocalID("gen", 0);
  if (!bindingID || !generation || helper->generation.empty() || codexGen->generation.empty()) {
    return refuse("UPSTREAM_ERROR", "could not create Codex listen generation", true);
  }
  // 36.
  const bool sameThread = pb && pb->ThreadID == thread;
  CodexListenBinding rec;
  rec.BindingID = *bindingID;
  rec.Profile = profile;
  rec.Origin = credential->BaseURL;
  rec.CredentialRef = credential->Path;
  rec.CredentialFingerprint = fingerprint;
  rec.PellmorHome = base::filepath::Clean(d.paths().Home);
  rec.PellmorPath = helper->path;
  rec.HelperGeneration = helper->generation;
  rec.CodexHome = managed->home;
  rec.CodexPath = managed->executable;
  rec.CodexGeneration = codexGen->generation;
  rec.Endpoint = read.Endpoint;
  rec.ThreadID = thread;
  rec.Generation = *generation;
  rec.State = std::string(kCodexBindingActive);
  rec.NotificationCutoffAt = now;
  rec.NotificationCutoffID = *cursor;
  rec.NotificationCutoffRowID = *rowID;
  rec.DeliveryAttempt = sameThread ? pb->DeliveryAttempt : 0;
  rec.CreatedAt = sameThread ? pb->CreatedAt : now;
  rec.UpdatedAt = now;

  // ---- write and activation ----
  // 37.
  delivery.beginProvisionalCodexListenFence(rec);
  if (base::Error err = store.PutCodexListenBinding(ctx, rec)) {
    delivery.endProvisionalCodexListenFence(rec);
    return refuse("UPSTREAM_ERROR", "could not persist Codex listen binding", true);
  }
  // 38.
  if (cursors->ActivateDeliveryCursor(ctx, *credential, *cursor)) {
    return Refusal(delivery.failCodexListenCursorActivation(ctx, rec));
  }
  // 39.
  if (delivery.independentlyManagedHandle(profile)) {
    return Refusal(fenceWritten(delivery, ctx, rec, "MANAGED_HANDLE", "handle is now delivered by a managed Pellmor runtime",
                                MakeSocketError("MANAGED_HANDLE", kArmingManaged)));
  }

  // ---- final ownership verification ----
  // 40.
  std::unique_lock identity(d.profileIdentityMu());
  auto resolved = resolveCodexListenCredentialFromBinding(d, rec);
  const bool nowManaged = delivery.independentlyManagedHandle(profile);
  auto reread = store.CodexListenBindingForProfile(ctx, profile);
  const bool stillOurs =
      reread && *reread && sameCodexListenGeneration(**reread, rec) && (**reread).State == kCodexBindingActive;
  // 41.
  if (nowManaged) {
    identity.unlock();
    return Refusal(fenceWritten(delivery, ctx, rec, "MANAGED_HANDLE", kArmingManaged,
                                MakeSocketError("MANAGED_HANDLE", kArmingManaged)));
  }
  // 42. The row stays as the other writer left it.
  if (!stillOurs) {
    identity.unlock();
    delivery.endProvisionalCodexListenFence(rec);
    return refuse("BINDING_CONFLICT", "native Codex binding changed during final ownership verification", true);
  }
  // 43.
  if (!resolved) {
    identity.unlock();
    static constexpr char kChanged[] = "credential changed while native Codex listening was being armed";
    return Refusal(fenceWritten(delivery, ctx, rec, "CREDENTIAL_INVALID", kChanged,
                                MakeSocketError("CREDENTIAL_INVALID", kChanged)));
  }
  // 44.
  installCodexListenCredentialProfile(d, *resolved);
  delivery.endProvisionalCodexListenFence(rec);
  scheduleCodexListenPollerSync(d);
  delivery.WakePoller(profile, profileOnlyNotificationBot(profile).name);
  identity.unlock();
  if (base::Error err = pruneUnreferencedCodexExecutableSnapshots(d, ctx)) {
    d.logger().write(LogLevel::kWarn, "codex.listen_snapshot_prune_failed", nlohmann::json{{"error", err.Message()}});
  }
  return rec;
}

}  // namespace pellmorbus
