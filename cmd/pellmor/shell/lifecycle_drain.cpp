#include "cmd/pellmor/shell/lifecycle_drain.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/pairing/logout.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {

base::Seam<CodexLifecycleDrainLimits()> codexLifecycleDrainLimits([] { return CodexLifecycleDrainLimits{}; });
base::Seam<void(const std::string&)> codexLifecycleDrainProgress([](const std::string& line) {
  std::fprintf(stderr, "pellmor: %s\n", line.c_str());
  std::fflush(stderr);
});

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

// One socket call with the owner's authorization; nullopt when the daemon
// could not be asked (no capability, nobody answering).
std::optional<pellmorbus::SocketResponse> askDaemon(std::string_view op, const nlohmann::json& params,
                                                    std::chrono::milliseconds timeout, const Paths& paths,
                                                    base::Error* failure = nullptr) {
  auto auth = OwnerAuth("", paths);
  if (!auth) {
    if (failure) *failure = auth.error();
    return std::nullopt;
  }
  auto resp = CallSocket(op, *auth, params, timeout, paths);
  if (!resp) {
    if (failure) *failure = resp.error();
    return std::nullopt;
  }
  return std::move(*resp);
}

// A refusal as a plain error with the daemon's message, or the fallback.
base::Error refusalText(const pellmorbus::SocketResponse& resp, std::string_view fallback) {
  if (resp.Error && !resp.Error->Message.empty()) return base::Error::New(resp.Error->Message);
  return base::Error::New(std::string(fallback));
}

// The socket attempt of an opening: nullopt while unanswered. A daemon
// that answers on its socket while the owner capability cannot be used is
// one no request of ours reaches, not one still starting: that fails at
// once with the capability's error (ErrOwnerCapabilityUnusable).
std::optional<base::Result<CodexListenDrainLease>> socketDrainAttempt(const base::Context& ctx,
                                                                      std::chrono::milliseconds timeout,
                                                                      const Paths& paths) {
  base::Error unasked;
  auto resp = askDaemon("listen.codex.drain", nlohmann::json::object(), timeout, paths, &unasked);
  if (!resp) {
    if (base::Is(unasked, ErrOwnerCapabilityUnusable()) && DaemonHealthy(paths)) return std::unexpected(unasked);
    return std::nullopt;
  }
  if (resp->OK) return pellmorbus::codexListenSocketDrainLease(ctx, resp->Result.value_or(""), ::getpid(), paths);
  if (resp->Error) {
    auto legacy = pellmorbus::legacyDaemonDoesNotSupportCodexListenDrain(ctx, *resp->Error, paths);
    if (!legacy) return std::unexpected(legacy.error());
    if (*legacy) return CodexListenDrainLease{};
    if (resp->Error->Code == "IN_FLIGHT") return std::unexpected(pellmorbus::ErrCodexNotificationWorkInFlight);
    if (resp->Error->Code == "CONFLICT") return std::unexpected(pellmorbus::ErrCodexAdmissionDrained);
  }
  return std::unexpected(SocketRefusalError(*resp));
}

// Runs fn under the daemon process lock when it is free: nullopt when a
// daemon holds it.
std::optional<base::Error> withFreeProcessLock(const std::function<base::Error()>& fn, const Paths& paths) {
  pellmorbus::DaemonLockRun run = pellmorbus::WithDaemonProcessLockIfFree(fn, paths);
  if (!run.ran && !run.err) return std::nullopt;
  return run.err;
}

}  // namespace

base::Result<CodexListenDrainLease> beginCodexListenLifecycleDrain(const base::Context& ctx, const Paths& paths) {
  BASE_RETURN_IF_ERROR(pellmorbus::EnsureBaseDirs(paths));
  const CodexLifecycleDrainLimits limits = codexLifecycleDrainLimits();
  if (auto answered = socketDrainAttempt(ctx, limits.firstCall, paths)) return std::move(*answered);
  const auto deadline = Clock::now() + limits.openLoop;
  for (;;) {
    CodexListenDrainLease lease;
    auto ran = withFreeProcessLock(
        [&]() -> base::Error {
          BASE_ASSIGN_OR_RETURN(lease, pellmorbus::offlineBeginCodexListenDrain(ctx, ::getpid(), paths));
          return {};
        },
        paths);
    if (ran) {
      if (*ran) return std::unexpected(*ran);
      return lease;
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(base::Error::New(std::string(pellmorbus::kDrainDaemonStartingOpen)));
    }
    if (!base::SleepWithContext(ctx, limits.pause)) return std::unexpected(ctx.Err());
    if (auto answered = socketDrainAttempt(ctx, limits.retryCall, paths)) return std::move(*answered);
  }
}

base::Error endCodexListenLifecycleDrain(const base::Context& ctx, std::string_view generation, const Paths& paths) {
  if (generation.empty()) return {};
  const CodexLifecycleDrainLimits limits = codexLifecycleDrainLimits();
  const nlohmann::json params = {{"generation", std::string(generation)}};
  base::Error unreachable;
  if (auto resp = askDaemon("listen.codex.resume-admission", params, limits.firstCall, paths, &unreachable)) {
    if (resp->OK) return {};
    // A refusal that may pass (a daemon whose store gave way while it was
    // being stopped, say) is tried again below, offline once the daemon
    // is gone; any other is final.
    if (!resp->Error || !resp->Error->Retryable) return refusalText(*resp, "native Codex admission reset failed");
    unreachable = refusalText(*resp, "native Codex admission reset failed");
  }
  // Over TCP the daemon runs elsewhere: its store is not ours to write.
  if (!paths.BusTCPAddr.empty()) return unreachable;
  const auto deadline = Clock::now() + limits.reopenLoop;
  for (;;) {
    bool changed = false;
    auto ran = withFreeProcessLock(
        [&]() -> base::Error {
          BASE_ASSIGN_OR_RETURN(changed, pellmorbus::ResumeCodexListenDrainAtPath(ctx, generation, now(), paths));
          return {};
        },
        paths);
    if (ran) {
      if (*ran) return *ran;
      if (!changed) return base::Error::New("native Codex lifecycle drain changed; refusing to reopen another generation");
      return {};
    }
    if (Clock::now() >= deadline) return base::Error::New(std::string(pellmorbus::kDrainDaemonStartingReopen));
    if (!base::SleepWithContext(ctx, limits.pause)) return ctx.Err();
    if (auto resp = askDaemon("listen.codex.resume-admission", params, limits.retryCall, paths); resp && resp->OK) {
      return {};
    }
  }
}

base::Error cancelOwnedCodexListenLifecycleDrain(const base::Context& ctx, std::string_view generation,
                                                 const Paths& paths) {
  if (generation.empty()) return {};
  const CodexLifecycleDrainLimits limits = codexLifecycleDrainLimits();
  base::Error unreachable;
  if (auto resp = askDaemon("listen.codex.cancel-owned-drain", {{"generation", std::string(generation)}},
                            limits.firstCall, paths, &unreachable)) {
    if (resp->OK) return {};
    return refusalText(*resp, "owned native Codex admission cancellation failed");
  }
  if (!paths.BusTCPAddr.empty()) return unreachable;
  bool changed = false;
  auto ran = withFreeProcessLock(
      [&]() -> base::Error {
        BASE_ASSIGN_OR_RETURN(changed, pellmorbus::CancelOwnedCodexListenDrainAtPath(ctx, generation, ::getpid(),
                                                                                     now(), paths));
        return {};
      },
      paths);
  if (!ran) return base::Error::New(std::string(pellmorbus::kDrainDaemonStartingReopen));
  if (*ran) return *ran;
  if (!changed) return base::Error::New("native Codex lifecycle drain owner changed; refusing to reopen it");
  return {};
}

base::Result<pellmorbus::CodexListenDrainAdoption> adoptOrphanedControlledCodexListenDrainAfterStartup(
    const base::Context& ctx, std::string_view version, const std::function<base::Result<bool>()>& stillOrphaned,
    const Paths& paths) {
  constexpr std::chrono::seconds kFirstNote{2};
  const CodexLifecycleDrainLimits limits = codexLifecycleDrainLimits();
  const auto start = Clock::now();
  const auto deadline = start + limits.openLoop;
  bool noted = false;
  for (;;) {
    auto adoption = pellmorbus::adoptOrphanedControlledCodexListenDrainWithProcessLock(ctx, version, ::getpid(), paths);
    if (adoption || adoption.error().Message() != pellmorbus::kDrainDaemonStartingAdoptOrphan) return adoption;
    const auto now = Clock::now();
    if (now >= deadline) return adoption;
    if (!noted && now - start >= kFirstNote) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
      codexLifecycleDrainProgress(base::Sprintf(
          "waiting for the Pellmor daemon of %s to finish starting (it holds its process lock and does not answer "
          "on its socket yet; giving up in %d s)",
          paths.Home, left));
      noted = true;
    }
    if (!base::SleepWithContext(ctx, limits.pause)) return std::unexpected(ctx.Err());
    // Answering, it is past its start-up: what it did with the drain is
    // its own to tell through the socket.
    if (auto resp = CallSocket("health", std::nullopt, nlohmann::json::object(), limits.retryCall, paths);
        resp && resp->OK) {
      return pellmorbus::CodexListenDrainAdoption{};
    }
    auto still = stillOrphaned();
    if (!still) return std::unexpected(still.error());
    if (!*still) return pellmorbus::CodexListenDrainAdoption{};
  }
}

base::Seam<base::Result<CodexListenDrainLease>(const base::Context&, const Paths&)>
    beginCodexListenLifecycleDrainFunc(beginCodexListenLifecycleDrain);
base::Seam<base::Error(const base::Context&, std::string_view, const Paths&)> endCodexListenLifecycleDrainFunc(
    endCodexListenLifecycleDrain);
base::Seam<base::Error(const base::Context&, std::string_view, const Paths&)>
    offerCodexListenLifecycleDrainForRepairFunc([](const base::Context& ctx, std::string_view generation,
                                                   const Paths& paths) {
      return pellmorbus::offerCodexListenLifecycleDrainForRepair(ctx, generation, paths);
    });

void InstallCodexListenLifecycleDrainHooks() {
  pellmorbus::beginCodexListenLifecycleDrain.Swap(
      [](const base::Context& ctx, const Paths& paths) -> base::Result<pellmorbus::codexListenDrain> {
        auto lease = beginCodexListenLifecycleDrainFunc(ctx, paths);
        if (!lease) {
          // Sign-out recognises the in-flight refusal by its own sentinel.
          if (base::Is(lease.error(), pellmorbus::ErrCodexNotificationWorkInFlight)) {
            return std::unexpected(pellmorbus::errCodexListenWorkInFlight);
          }
          return std::unexpected(lease.error());
        }
        return pellmorbus::codexListenDrain{lease->Generation, lease->RetainedForRepair};
      });
  pellmorbus::endCodexListenLifecycleDrain.Swap(
      [](const base::Context& ctx, std::string_view generation, const Paths& paths) {
        return endCodexListenLifecycleDrainFunc(ctx, generation, paths);
      });
}

std::string CodexWorkInFlightSteps(const Paths& paths) {
  return "finish or release claimed content, or for accepted pre-content work run a fresh `" +
         pellmorbus::PellmorCommandFor(paths, "listen codex status") + "` followed by exact `" +
         pellmorbus::PellmorCommandFor(paths, "listen codex abandon --generation ... --attempt ...") + "`";
}

std::string CodexWorkInFlightRefusal(const Paths& paths, std::string_view action) {
  return "cannot " + std::string(action) + " while a native Codex notification is in flight; " +
         CodexWorkInFlightSteps(paths) + ", then retry";
}

}  // namespace pellmor::cmd
