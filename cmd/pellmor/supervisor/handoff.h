// The command side of moving a home between its own service (the "legacy
// owner": a launch agent or systemd unit that runs the daemon directly) and
// the supervisor: status probes of the supervisor's view of one home, abort
// with the legacy owner restored first, resolution of a commit whose answer
// was lost, the wait for a handed-over daemon to become healthy, outcome
// reports, and stopping, reclaiming and restoring the legacy owner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

inline constexpr std::string_view kHomeNotRegisteredText = "home is not registered with the supervisor";
inline constexpr std::chrono::seconds kCommitResolutionWindow{20};
inline constexpr std::chrono::milliseconds kHandoffPollInterval{250};
// The health wait's notes on standard error: the first after this long,
// then this often.
inline constexpr std::chrono::seconds kHandoffProgressFirst{2};
inline constexpr std::chrono::seconds kHandoffProgressEvery{5};
inline constexpr size_t kSupervisorOutcomeLimit = 512;

// The first 512 bytes of an outcome text.
std::string supervisorOutcomeText(std::string_view text);

// ---- Probes ----

struct ActiveHandoff {
  bool found = false;
  pellmorsupervisor::HomeState state;
  base::Error err;
};
ActiveHandoff activeSupervisorHandoff(std::string_view home);
std::optional<pellmorsupervisor::HomeState> supervisedHandoffCommitted(std::string_view home, std::string_view version);

// The committed, ready state of the home at the version, when it still
// carries the launch settings given.
std::optional<pellmorsupervisor::HomeState> supervisedHomeCommittedContext(
    const base::Context& ctx, std::string_view home, std::string_view version,
    const pellmorsupervisor::LaunchSettings& settings);
std::optional<pellmorsupervisor::HomeState> supervisedHomeCommitted(std::string_view home, std::string_view version,
                                                                    const pellmorsupervisor::LaunchSettings& settings);

// Aborts an open handoff of the home under another transaction (restoring
// the legacy owner first when that handoff found one and the home was new).
base::Error reconcileConflictingHandoffContext(const base::Context& ctx, std::string_view home,
                                               std::string_view transaction);
base::Error reconcileConflictingHandoff(std::string_view home, std::string_view transaction);

enum class LegacyOwnership { kLegacy = 0, kSupervised = 1, kUnresolved = 2 };
std::pair<LegacyOwnership, base::Error> ensureLegacyOwnershipWithoutSupervisor(std::string_view home);

// The time left of an open handoff's lease (170 s after its start).
std::optional<std::chrono::nanoseconds> supervisorHandoffLeaseRemaining(std::chrono::system_clock::time_point now,
                                                                        const pellmorsupervisor::HomeState& state);

// ---- Actions ----

base::Error preserveLegacyOwnerThenAbort(std::string_view home, std::string_view transaction, std::string_view kind,
                                         bool restoreFirst);
// A failed handoff with the failure of its abort (abortErr from the above):
// "recovery ownership unresolved", except for an abort that found the home
// not registered, which left the supervisor nothing to roll back.
base::Error supervisorHandoffAbortFailure(const base::Error& failure, const base::Error& abortErr);
void reportSupervisorMigrationOutcome(std::string_view home, std::string_view outcome);
// (the committed state, or nothing when the outcome stays unknown)
std::optional<pellmorsupervisor::HomeState> resolveCommitAmbiguityContext(const base::Context& ctx,
                                                                          std::string_view home,
                                                                          std::string_view version,
                                                                          std::string_view transaction);
// The wait for the handed-over home to become healthy under the
// transaction and version, at most timeout. With startedAt, the generation
// of the home's state once the daemon was started for this wait, a failure
// of the daemon that the supervisor records after it (an exit, or the end
// it gave a daemon that failed its checks) ends the wait at once, as
// "supervised daemon exited before it became healthy (last state: ...)":
// the supervisor would only start it again after a pause, to end the same
// way. That error and the timeout's carry ErrSupervisedDaemonNotHealthy.
base::Error waitForSupervisedHomeHealthyContext(const base::Context& ctx, std::string_view home,
                                                std::string_view version, std::string_view transaction,
                                                std::chrono::nanoseconds timeout,
                                                std::optional<uint64_t> startedAt = std::nullopt);
extern const base::Error ErrSupervisedDaemonNotHealthy;
// True when d passed, false when the context ended first.
bool waitForContext(const base::Context& ctx, std::chrono::nanoseconds d);

// ---- The legacy owner ----

base::Result<bool> legacyHomeServiceRestorable(std::string_view home);
base::Result<bool> stopLegacyHomeServiceContext(const base::Context& ctx, std::string_view home);
base::Error reclaimLegacyDaemonForHandoffContext(const base::Context& ctx, bool stopped, const Paths& paths);
base::Error restoreLegacyHomeService(std::string_view home);
// Up to three attempts, 250 ms and 500 ms apart (through handoffRetrySleep).
base::Error restoreLegacyHomeServiceAttempts(std::string_view home);
extern base::Seam<void(std::chrono::nanoseconds)> handoffRetrySleep;
// Writes one progress line of an install's wait to standard error.
extern base::Seam<void(const std::string&)> supervisedInstallProgress;

// ---- Pins ----

// (tmux pin, zelk pin) of a supervised install: the configured programs,
// replaced by what the legacy definitions recorded unless the variable is
// set.
std::pair<std::string, std::string> supervisorInstallBinaryPins(const Paths& paths);

}  // namespace pellmor::cmd
