// Unpairing: one origin's pairing taken out of one account home. The daemon
// is revoked at the service with its own token, the agent profiles that
// enrollment installed through it are undone, and the credential is deleted
// from the pairing file by compare-and-delete against what the person
// confirmed. Everything after the confirmation runs under the home's
// lifecycle lock, with the epoch and the file's observation checked again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

// "daemon pairing was replaced concurrently; kept the newer local
// credential"; compare with base::Is.
extern const base::Error errBusUnpairReplacedConcurrently;
// "pairing state changed while unpair confirmation was pending; ..."; compare
// with base::Is.
extern const base::Error errBusUnpairStateChanged;

// What the routine saw before it asked the person.
struct busUnpairSnapshot {
  std::optional<DaemonAuth> auth;  // the stored credential, when readable and present
  bool unreadable = false;         // the credential could not be loaded
  base::Error loadErr;
  uint64_t epoch = 0;                      // the lifecycle epoch
  DaemonAuthObservation observation;      // of the pairing file
};

// Steps up to the prompt: the credential, the epoch and the observation. A
// home with several pairings and no selected origin is refused here.
base::Result<busUnpairSnapshot> busUnpairObserve(const Paths& paths);

// The account the audit line names: the home's account with the origin,
// account id and handle of the stored credential; refused when they
// disagree.
base::Result<Principal> busUnpairMutationTarget(const Paths& paths, const DaemonAuth& auth);

// Asks the home's daemon to reload its agent profiles after a clean-up
// changed them: "" when it did, else the problem. The socket client lives
// in the command layer, which passes its owner call in.
using busUnpairReloadProfiles = std::function<std::string(const base::Context& ctx, const Paths& paths)>;

// After the confirmation: under the lifecycle lock, the re-checks, the
// self-revocation, the scoped clean-up, the compare-and-delete and the epoch
// bump. Messages go to out.
base::Error busUnpairConfirmed(std::FILE* out, const Paths& paths, const busUnpairSnapshot& snapshot,
                               const busUnpairReloadProfiles& reload);

// Undoes the profiles the journal's in-scope entries installed (entries of
// daemonID, and entries without a daemon id when last), then has the daemon
// reload when a profile changed. The caller holds the lifecycle lock.
// Reports on out; never fails.
void busUnpairCleanupEnrolledProfilesScoped(std::FILE* out, std::string_view daemonID, bool last, const Paths& paths,
                                            const busUnpairReloadProfiles& reload);

// The enrollment clean-up of one closed enrollment: restores or removes its
// profile and its agent-team registry entry; true when finished. Until agent
// enrollment is linked in, the default finishes nothing, so every entry
// stays in the journal and no file is touched on a guess.
struct closedEnrollment {
  std::string EnrollmentID;
  std::string ProfilePath;
  std::string FerlinsHandle;
  std::string FerlinsHome;
};
extern base::Seam<bool(const base::Context& ctx, const Paths& paths, const closedEnrollment& enrollment)>
    cleanupClosedEnrollment;

}  // namespace pellmorbus
