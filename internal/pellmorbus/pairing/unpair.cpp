#include "internal/pellmorbus/pairing/unpair.h"

#include <algorithm>
#include <vector>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/pairing/revocation.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmorbus {

const base::Error errBusUnpairReplacedConcurrently =
    base::Error::Sentinel("daemon pairing was replaced concurrently; kept the newer local credential");
const base::Error errBusUnpairStateChanged = base::Error::Sentinel(
    "pairing state changed while unpair confirmation was pending; nothing was revoked or deleted — review the current "
    "pairing and retry");

base::Seam<bool(const base::Context&, const Paths&, const closedEnrollment&)> cleanupClosedEnrollment(
    [](const base::Context&, const Paths&, const closedEnrollment&) { return false; });

namespace {

// The lines carry the service's names and answers: shown visibly.
void unpairSay(std::FILE* out, std::string_view text) {
  if (!out) return;
  const std::string shown = base::VisibleLines(text);
  std::fwrite(shown.data(), 1, shown.size(), out);
  std::fflush(out);
}

std::string unpairTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool unpairHasAccountIDPrefix(std::string_view s) { return s.size() >= 3 && base::ToLowerASCII(s.substr(0, 3)) == "ag_"; }

std::string authFilePath(const Paths& paths) { return base::filepath::Join(paths.Bus, std::string(kDaemonAuthFileName)); }

}  // namespace

base::Result<busUnpairSnapshot> busUnpairObserve(const Paths& paths) {
  busUnpairSnapshot s;
  std::string origin = unpairTrimmed(paths.Principal.Origin);
  auto loaded = origin.empty() ? LoadDaemonAuth(paths) : LoadDaemonAuthForOrigin(origin, paths);
  if (!loaded) {
    if (base::As<DaemonAuthAmbiguityError>(loaded.error())) {
      return std::unexpected(base::Error::New(
          "refusing unpair: multiple origins are paired; select an account or pass --base-url <origin>"));
    }
    s.unreadable = true;
    s.loadErr = loaded.error();
  } else {
    s.auth = *loaded;
  }
  auto epoch = readAgentEnrollmentLifecycleEpoch(paths);
  if (!epoch) return std::unexpected(base::Errorf("read pairing lifecycle epoch: %w", epoch.error()));
  s.epoch = *epoch;
  BASE_ASSIGN_OR_RETURN(s.observation, ObserveDaemonAuth(paths));
  return s;
}

base::Result<Principal> busUnpairMutationTarget(const Paths& paths, const DaemonAuth& auth) {
  Principal target = paths.Principal;
  if (!unpairTrimmed(auth.BaseURL).empty()) {
    auto origin = NormalizeOrigin(auth.BaseURL);
    if (!origin || origin->empty()) {
      return std::unexpected(base::Error::New("refusing unpair: stored daemon credential origin is invalid"));
    }
    if (!unpairTrimmed(target.Origin).empty() && !sameBusPairBaseURL(target.Origin, *origin)) {
      return std::unexpected(base::Errorf("refusing unpair: selected account origin %s does not match credential "
                                          "origin %s",
                                          target.Origin, *origin));
    }
    target.Origin = *origin;
  }
  if (!daemonAuthMatchesSavedAccount(target.Account, auth)) {
    return std::unexpected(
        base::Error::New("refusing unpair: selected account does not match the stored daemon credentials"));
  }
  std::string id = unpairTrimmed(auth.AccountID);
  std::string handle = unpairTrimmed(auth.OwnerHandle);
  if (unpairHasAccountIDPrefix(id)) target.AccountID = id;
  if (!handle.empty()) {
    target.Account = handle;
  } else if (!id.empty()) {
    target.Account = id;
  }
  return target;
}

void busUnpairCleanupEnrolledProfilesScoped(std::FILE* out, std::string_view daemonIDText, bool last,
                                            const Paths& paths, const busUnpairReloadProfiles& reload) {
  auto journal = enrollJournalLoad(paths);
  if (!journal) {
    unpairSay(out, base::Sprintf("Warning: could not read the enrollment journal (%s); enrollment-installed agent profiles "
                           "were left in place. Delete stale files under %s manually before re-pairing.\n",
                           journal.error().Message(),
                           base::filepath::Join(paths.Home, std::string(kAgentProfilesDirName))));
    return;
  }
  std::string daemonID = unpairTrimmed(daemonIDText);
  enrollJournal kept;
  std::vector<std::string> retained;
  int removed = 0, restored = 0;
  for (const auto& [id, entry] : *journal) {
    std::string entryDaemon = unpairTrimmed(entry.DaemonID);
    bool inScope = (!daemonID.empty() && entryDaemon == daemonID) || (entryDaemon.empty() && last);
    if (!inScope) {
      kept.emplace(id, entry);
      continue;
    }
    enrollProfileProof proof = enrollJournalProfileSecretMatches(entry);
    if (proof.unreadable) {
      unpairSay(out, base::Sprintf("Warning: could not read %s to attribute it; keeping the journal entry to retry\n",
                             entry.ProfilePath));
      kept.emplace(id, entry);
      retained.push_back(entry.ProfilePath);
      continue;
    }
    bool backup = base::Lstat(entry.ProfilePath + ".enroll-backup").has_value();
    bool done = cleanupClosedEnrollment(base::Background(), paths,
                                        closedEnrollment{.EnrollmentID = entry.EnrollmentID.empty() ? id
                                                                                                    : entry.EnrollmentID,
                                                         .ProfilePath = entry.ProfilePath,
                                                         .FerlinsHandle = entry.FerlinsHandle,
                                                         .FerlinsHome = entry.FerlinsHome});
    if (!done) {
      unpairSay(out, base::Sprintf("Warning: could not finish enrollment cleanup for %s; keeping the journal entry to "
                             "retry\n",
                             entry.Handle));
      kept.emplace(id, entry);
      retained.push_back(entry.ProfilePath);
      continue;
    }
    if (proof.matches || !proof.attributable) ++(backup ? restored : removed);
  }
  if (!kept.empty()) {
    if (base::Error err = enrollJournalSave(paths, kept)) {
      unpairSay(out, base::Sprintf("Warning: could not rewrite the enrollment journal to keep the %d retained %s: %s\n",
                             static_cast<int>(kept.size()), kept.size() == 1 ? "entry" : "entries", err.Message()));
    }
    if (!retained.empty()) {
      std::sort(retained.begin(), retained.end());
      std::string list;
      for (const auto& p : retained) list += (list.empty() ? "" : ", ") + p;
      unpairSay(out, base::Sprintf("Note: %d enrollment profile(s) still need cleanup and were kept in the journal for a "
                             "later retry: %s\n",
                             static_cast<int>(retained.size()), list));
    }
  } else if (base::Error err = base::Unlink(base::filepath::Join(paths.Bus, std::string(kEnrollJournalFileName)));
             err && !base::Is(err, base::ErrNotExist)) {
    unpairSay(out, base::Sprintf("Warning: could not remove the enrollment journal: %s\n", err.Message()));
  }
  int total = removed + restored;
  if (total > 0) {
    std::string problem = reload ? reload(base::Background(), paths) : std::string();
    if (!problem.empty()) {
      unpairSay(out, base::Sprintf("Warning: the daemon did not reload after profile cleanup: %s\n", problem));
    }
    unpairSay(out, base::Sprintf("Cleaned up %d enrollment-installed agent profile(s): %d removed, %d restored to their "
                           "pre-enrollment contents. Re-pairing will mint fresh credentials for agents that still "
                           "auto-install here.\n",
                           total, removed, restored));
  }
}

base::Error busUnpairConfirmed(std::FILE* out, const Paths& paths, const busUnpairSnapshot& snap,
                               const busUnpairReloadProfiles& reload) {
  // 11. The lifecycle lock, held to the end on every path.
  auto lock = acquireAgentEnrollmentLifecycleLock(paths);
  if (!lock) return base::Errorf("could not quiesce agent enrollment before unpair: %w", lock.error());
  // 12, 13. Nothing may have changed since the person confirmed.
  auto epoch = readAgentEnrollmentLifecycleEpoch(paths);
  if (!epoch) return base::Errorf("read pairing lifecycle epoch: %w", epoch.error());
  if (*epoch != snap.epoch) return errBusUnpairStateChanged;
  DaemonAuth auth;
  if (!snap.unreadable) {
    BASE_ASSIGN_OR_RETURN(DaemonAuthObservation obs, ObserveDaemonAuth(paths));
    if (obs.observation != snap.observation.observation) return errBusUnpairStateChanged;
    auto reloaded = LoadDaemonAuthForOrigin(snap.auth->BaseURL, paths);
    base::Error reloadErr = reloaded ? base::Error() : reloaded.error();
    bool found = reloaded && reloaded->has_value();
    DaemonAuth now = found ? **reloaded : DaemonAuth{};
    if (!daemonAuthSnapshotMatches(true, base::Error(), found, reloadErr, *snap.auth, now)) {
      return errBusUnpairStateChanged;
    }
    auth = now;
  }
  // 14. Revoke at the service.
  bool revoked = false;
  if (snap.unreadable) {
    unpairSay(out, "Warning: the credentials file is unreadable, so this daemon cannot be revoked from here. Revoke it in "
             "the web app under Settings -> Paired computers.\n");
  } else if (!unpairTrimmed(auth.Token).empty()) {
    auto status = busUnpairSelfRevoke(base::Background(), auth);
    if (!status) {
      unpairSay(out, base::Sprintf("Warning: could not reach the server to revoke this daemon (%s). Revoke it in the web "
                             "app under Settings -> Paired computers.\n",
                             status.error().Message()));
    } else if (*status == 200) {
      unpairSay(out, "Revoked this daemon on the server.\n");
      revoked = true;
    } else if (*status == 401 || *status == 403) {
      unpairSay(out, "Warning: the server rejected this daemon token, so revocation could NOT be confirmed (the token may "
               "be stale, or the daemon may already be revoked). If this computer still appears under Settings -> "
               "Paired computers, revoke it there to kill its credentials. Enrollment-installed agent profiles were "
               "left in place.\n");
    } else {
      unpairSay(out, base::Sprintf("Warning: server-side revocation failed (HTTP %d). Revoke it in the web app under "
                             "Settings -> Paired computers.\n",
                             *status));
    }
  }
  // 15. Undo what enrollment installed through the revoked daemon.
  if (revoked) {
    auto all = LoadDaemonAuths(paths);
    bool last = !all || all->size() <= 1;
    busUnpairCleanupEnrolledProfilesScoped(out, auth.DaemonID, last, paths, reload);
  }
  std::string path = authFilePath(paths);
  auto bump = [&]() -> base::Error {
    if (auto b = bumpAgentEnrollmentLifecycleEpoch(paths); !b) {
      return base::Errorf("advance pairing lifecycle epoch: %w", b.error());
    }
    return {};
  };
  // 16. An unreadable file goes as a whole, only while unchanged.
  if (snap.unreadable) {
    BASE_ASSIGN_OR_RETURN(bool deleted, DeleteAllDaemonAuthForRecoveryIfUnchanged(
                                            snap.observation.observation, snap.observation.exists, paths));
    if (!deleted) {
      unpairSay(out, "The unreadable credential file changed while unpair was waiting; kept the newer local state.\n");
      return {};
    }
    BASE_RETURN_IF_ERROR(bump());
    unpairSay(out, base::Sprintf("Unpaired: removed unreadable %s\n", path));
    return {};
  }
  // 17. The record goes only while it is the one confirmed.
  BASE_ASSIGN_OR_RETURN(bool deleted, DeleteDaemonAuthForOriginIfCurrent(auth.BaseURL, paths, auth));
  if (!deleted) {
    BASE_ASSIGN_OR_RETURN(deleted, DeleteDaemonAuthForOriginIfSameCredential(auth.BaseURL, paths, auth));
  }
  if (!deleted) {
    unpairSay(out, "Unpaired the selected daemon, but its local pairing changed concurrently; kept the newer local "
             "credential.\n");
    return errBusUnpairReplacedConcurrently;
  }
  BASE_RETURN_IF_ERROR(bump());
  unpairSay(out, base::Sprintf("Unpaired: removed the %s pairing from %s\n", auth.BaseURL, path));
  return {};
}

}  // namespace pellmorbus
