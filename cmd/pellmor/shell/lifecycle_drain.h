// The native Codex admission drain that every command which stops, replaces
// or removes the daemon holds around its change. Through the live daemon's
// socket when it answers; otherwise offline on the store, but only while no
// daemon holds the daemon process lock. A daemon that holds the lock without
// answering (it is starting) is waited for: up to 30 s when opening, 10 s
// when reopening; cancelling does not wait. One that answers while the
// owner capability cannot be used is not waited for: the opening fails at
// once with the capability's error (ErrOwnerCapabilityUnusable).
//
// The store work (offline opening, migration of older stores, retention,
// the offer for takeover and the adoptions by a child) is in
// internal/pellmorbus/codex/lifecycle_drain.h.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/store/codex_admission.h"

namespace pellmor::cmd {

using pellmorbus::CodexListenDrainLease;

// What a person does about native Codex work in flight that keeps a drain
// from closing admission, with the commands as they act on the home of
// paths: "finish or release claimed content, or for accepted pre-content
// work run a fresh `pellmor listen codex status` followed by exact `pellmor
// listen codex abandon --generation ... --attempt ...`".
std::string CodexWorkInFlightSteps(const Paths& paths);
// The refusal of a lifecycle step that such work holds back: "cannot
// <action> while a native Codex notification is in flight; <the steps>,
// then retry".
std::string CodexWorkInFlightRefusal(const Paths& paths, std::string_view action);

// The time limits of the socket calls and retry loops.
struct CodexLifecycleDrainLimits {
  std::chrono::milliseconds firstCall{10'000};  // the first socket call of each operation
  std::chrono::milliseconds retryCall{1'000};   // a socket call inside a retry loop
  std::chrono::milliseconds openLoop{30'000};   // the retry loop of opening
  std::chrono::milliseconds reopenLoop{10'000};  // the retry loop of reopening
  std::chrono::milliseconds pause{100};          // between passes of a retry loop
};
// Tests shorten the limits.
extern base::Seam<CodexLifecycleDrainLimits()> codexLifecycleDrainLimits;

// Closes admission for this process. An empty Generation means that nothing
// was drained (a daemon older than native Codex listening). Fails with
// pellmorbus::ErrCodexNotificationWorkInFlight while a notification is being
// delivered into Codex, and with pellmorbus::ErrCodexAdmissionDrained while
// another command holds a drain.
base::Result<CodexListenDrainLease> beginCodexListenLifecycleDrain(const base::Context& ctx, const Paths& paths);
// Reopens admission by generation (whoever owns the drain, as long as it is
// plain). Nothing for an empty generation.
base::Error endCodexListenLifecycleDrain(const base::Context& ctx, std::string_view generation, const Paths& paths);
// Reopens admission only while this process still owns the drain.
base::Error cancelOwnedCodexListenLifecycleDrain(const base::Context& ctx, std::string_view generation,
                                                 const Paths& paths);

// Takes over an orphaned controlled drain for version: a controlled
// hand-over whose replacement daemon exited before its certified start.
// stillOrphaned reads from the store whether such a drain is still there.
// A daemon that holds the process lock without answering is, as a rule,
// that replacement still starting: it is waited for (up to the opening's
// loop limit, saying so on standard error after two seconds) until the lock
// is free (the drain is then adopted), the daemon answers or no such drain
// is left (nothing is adopted: the opening then goes through the daemon).
base::Result<pellmorbus::CodexListenDrainAdoption> adoptOrphanedControlledCodexListenDrainAfterStartup(
    const base::Context& ctx, std::string_view version, const std::function<base::Result<bool>()>& stillOrphaned,
    const Paths& paths);
// Where the wait above says why it waits, and a command that went on
// without a drain says why (standard error, after "pellmor: ").
extern base::Seam<void(const std::string& line)> codexLifecycleDrainProgress;

// The function values through which lifecycle commands open, reopen and
// offer a drain, so that their tests can replace them.
extern base::Seam<base::Result<CodexListenDrainLease>(const base::Context& ctx, const Paths& paths)>
    beginCodexListenLifecycleDrainFunc;
extern base::Seam<base::Error(const base::Context& ctx, std::string_view generation, const Paths& paths)>
    endCodexListenLifecycleDrainFunc;
extern base::Seam<base::Error(const base::Context& ctx, std::string_view generation, const Paths& paths)>
    offerCodexListenLifecycleDrainForRepairFunc;

// Points the sign-out hooks of the bus package at the drain above.
void InstallCodexListenLifecycleDrainHooks();

}  // namespace pellmor::cmd
