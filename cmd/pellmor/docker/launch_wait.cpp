// What a principal launch that admission holds back waits for, in words for
// the refusal: the pending state of the principal (its earlier runtime's
// cleanup, its documents' first or next publication, the service's
// authority over them) and when the daemon's agent sync takes the principal
// up again, as its supervisor last said (agent_sync_schedule.h).
#include <optional>

#include "cmd/pellmor/docker/controller.h"
#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/live/agent_sync_schedule.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;

// A service error kept short in a refusal.
constexpr size_t kLaunchWaitErrorLimit = 240;

// The profile is the name shown in messages; origin and id are what the state lookups use.
struct principalOf {
  std::string origin, id, profile;
};

// The principal of the record's claim, or else of its profile's enabled
// binding.
std::optional<principalOf> principalForRecord(const pellmorbus::SessionRecord& r, const pellmorbus::Paths& paths) {
  // The record's own claim wins over the registry. With no profile on the record, the principal's
  // id takes its place in the messages.
  if (r.SyncBinding) {
    return principalOf{r.SyncBinding->Origin, r.SyncBinding->PrincipalID,
                       r.Profile.empty() ? r.SyncBinding->PrincipalID : r.Profile};
  }
  // With neither claim nor profile there is nothing to look up. A registry that cannot be loaded
  // ends the same way, so the callers then say nothing instead of reporting an error.
  if (r.Profile.empty()) return std::nullopt;
  auto registry = ps::LoadBindingRegistry(paths);
  if (!registry) return std::nullopt;
  for (const auto& b : registry->Bindings) {
    // The first enabled agent binding wins, and the profile is matched without regard to ASCII
    // case. The record's spelling is the one returned.
    if (b.Kind == ps::kPrincipalKindAgent && b.Enabled && base::EqualFoldASCII(b.Profile, r.Profile)) {
      return principalOf{b.Origin, b.PrincipalID, r.Profile};
    }
  }
  return std::nullopt;
}

// "the daemon's agent sync <does> at its next pass, in about 48 s (at …)",
// or what holds it back.
std::string agentSyncWhen(const principalOf& p, std::string_view does, const pellmorbus::Paths& paths) {
  // Timing and clock are read once, so the choice of message and the time it names rest on the
  // same moment.
  const ps::AgentSyncTiming t = ps::agentSyncTimingFor(p.origin, p.id);
  const base::TimePoint now = base::Now();
  // Checked first, because without a running supervisor no next pass can be named. The reader is
  // sent to the doctor command instead.
  if (!t.Running) {
    return "the daemon's agent sync has not reported a pass yet (it runs with the daemon when local sync v2 is "
           "on); `" +
           pellmorbus::PellmorCommandFor(paths, "doctor") + "` shows its health";
  }
  std::optional<base::TimePoint> next = ps::agentSyncNextChance(t, now);
  // A failed pass takes precedence over the two plain answers below, so that its error is shown.
  // If no next chance is known, the retry is described as being now.
  if (t.Backoff) {
    std::string error = t.Backoff->LastError;
    if (error.size() > kLaunchWaitErrorLimit) error = error.substr(0, kLaunchWaitErrorLimit) + "…";
    return "the daemon's agent sync " + std::string(does) + " once it gets through: its last pass for " + p.profile +
           " failed (" + error + ") and it tries again " + ps::describeAgentSyncWhen(next.value_or(now), now);
  }
  // A missing next chance is worded like a pass already under way, which also makes the
  // dereference below valid.
  if (t.PassRunning || !next) return "the daemon's agent sync " + std::string(does) + " in the pass it runs now";
  return "the daemon's agent sync " + std::string(does) + " at its next pass, " + ps::describeAgentSyncWhen(*next, now);
}

}  // namespace

// Returns the first block that applies, in the order cleanup, authority, refresh. A principal with
// both a cleanup and a refresh pending is thus reported as cleanup, and the refresh shows only
// once the cleanup is done. A state that cannot be read is an error and not none.
base::Result<principalDockerController::principalLaunchBlock> principalDockerController::principalLaunchBlocker(
    std::string_view origin, std::string_view principalID) const {
  BASE_ASSIGN_OR_RETURN(ps::agentRuntimeCleanupFlags cleanup, ps::agentRuntimeCleanupState(origin, principalID, paths));
  if (cleanup.pending) return principalLaunchBlock::cleanup;
  BASE_ASSIGN_OR_RETURN(bool authority, ps::AgentGenerationAuthorityPending(origin, principalID, paths));
  if (authority) return principalLaunchBlock::authority;
  BASE_ASSIGN_OR_RETURN(bool refresh,
                        ps::agentRuntimeMarkerExists(origin, principalID, paths, ps::kRuntimeRefreshPendingMarker));
  return refresh ? principalLaunchBlock::refresh : principalLaunchBlock::none;
}

std::string principalDockerController::PrincipalSessionLaunchWait(const pellmorbus::SessionRecord& record) {
  std::optional<principalOf> p = principalForRecord(record, paths);
  if (!p) return {};
  auto block = principalLaunchBlocker(p->origin, p->id);
  // The text only explains a refusal, so a state that cannot be read yields no text and not a
  // second error.
  if (!block) return {};
  // Shared by the cases that wait for documents. The cleanup case ends in a shorter hint without
  // the promise about messages.
  const std::string retry =
      "; run this again then (a message sent meanwhile is handed to the bot once they are published)";
  switch (*block) {
    case principalLaunchBlock::none:
      return {};
    case principalLaunchBlock::cleanup:
      return p->profile + "'s earlier runtime is still being cleaned up; " + agentSyncWhen(*p, "finishes that", paths) +
             "; run this again then";
    case principalLaunchBlock::authority: {
      auto layout = ps::AgentBindingLayout(p->origin, p->id, paths);
      // Tells the first publication from a later one by whether the generation record exists. If
      // the layout cannot be worked out, the documents count as not yet published.
      const bool published = layout && base::Lstat(layout->GenerationPath).has_value();
      if (!published) {
        return p->profile + "'s documents have not been published for its runtime yet; " +
               agentSyncWhen(*p, "publishes them", paths) + retry;
      }
      return "the service's authority over " + p->profile + "'s documents is being confirmed again; " +
             agentSyncWhen(*p, "publishes them anew", paths) + retry;
    }
    case principalLaunchBlock::refresh:
      return p->profile + "'s runtime waits for its new documents to be published; " +
             agentSyncWhen(*p, "publishes them", paths) + retry;
  }
  return {};
}

// Gives the sync timing without asking what blocks the launch, so it answers for a principal that
// nothing holds back as well.
std::string principalDockerController::PrincipalAgentSyncNext(const pellmorbus::SessionRecord& record) {
  std::optional<principalOf> p = principalForRecord(record, paths);
  if (!p) return {};
  return agentSyncWhen(*p, "takes " + p->profile + " up again", paths);
}

}  // namespace pellmor::cmd
