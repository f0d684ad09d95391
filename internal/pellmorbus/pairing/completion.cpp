#include "internal/pellmorbus/pairing/completion.h"

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/patterns.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/pairing/pairing_http.h"
#include "internal/pellmorbus/pairing/revocation.h"

namespace pellmorbus {

namespace {

// The lines carry the service's names and answers: shown visibly.
void say(std::FILE* out, std::string_view text) {
  if (!out) return;
  const std::string shown = base::VisibleLines(text);
  std::fwrite(shown.data(), 1, shown.size(), out);
}

bool startsWithAccountIDPrefix(std::string_view s) {
  return base::HasPrefix(base::ToLowerASCII(s), kAccountIDPrefix);
}

bool envSet(std::string_view name) { return !base::Getenv(name).empty(); }

const base::Pattern& daemonTokenPattern() {
  static const base::Pattern p = base::MustCompile("^[a-z]{3}_(" + std::string(kAccountIDPrefix) + "[0-9a-f]{6,64})_" +
                                                   std::string(kDaemonIDPrefix) + "[0-9a-f]{32,64}_[0-9a-f-]{32,128}$");
  return p;
}

}  // namespace

std::string daemonTokenAccountID(std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  if (!base::HasPrefix(t, kDaemonTokenPrefix)) return "";
  auto m = daemonTokenPattern().FindSubmatch(t);
  return m ? (*m)[1] : "";
}

bool validDaemonID(std::string_view id) {
  static const base::Pattern p = base::MustCompile("^" + std::string(kDaemonIDPrefix) + "[0-9a-f]{32,64}$");
  return p.FullMatch(id);
}

base::Error checkRedeemedDaemonID(const busPairRedeemResponse& redeemed) {
  if (validDaemonID(redeemed.DaemonID)) return {};
  return base::Error::New("pairing redeem returned an invalid daemon id (expected \"" + std::string(kDaemonIDPrefix) +
                          "\" and 32 to 64 lower-case hexadecimal digits)");
}

std::string pairingShown(std::string_view text) {
  std::string quoted = base::Quote(text);
  if (quoted.size() == text.size() + 2 && std::string_view(quoted).substr(1, text.size()) == text) {
    return std::string(text);
  }
  return quoted;
}

bool daemonAuthSnapshotMatches(bool foundA, const base::Error& readErrA, bool foundB, const base::Error& readErrB,
                               const DaemonAuth& a, const DaemonAuth& b) {
  if (static_cast<bool>(readErrA) != static_cast<bool>(readErrB) || foundA != foundB) return false;
  if (readErrA) return readErrA.Message() == readErrB.Message();
  if (!foundA) return true;
  return a.DaemonID == b.DaemonID && a.Token == b.Token && a.BaseURL == b.BaseURL;
}

bool daemonAuthStrictlyMatchesSelectedAccount(std::string_view selected, const DaemonAuth& auth) {
  std::string_view sel = base::TrimSpace(selected);
  if (sel.empty()) return true;
  if (startsWithAccountIDPrefix(sel)) return base::EqualFoldASCII(sel, base::TrimSpace(auth.AccountID));
  return base::EqualFoldASCII(sel, base::TrimSpace(auth.OwnerHandle));
}

bool daemonAuthMatchesSelectedAccountForVerification(std::string_view selected, const DaemonAuth& auth) {
  std::string_view stored = base::TrimSpace(auth.AccountID);
  std::string fromToken = daemonTokenAccountID(auth.Token);
  if (!stored.empty() && !fromToken.empty() && !base::EqualFoldASCII(stored, fromToken)) return false;
  std::string_view sel = base::TrimSpace(selected);
  if (sel.empty()) return true;
  if (!startsWithAccountIDPrefix(sel)) return daemonAuthMatchesSavedAccount(sel, auth);
  if (!stored.empty() && !base::EqualFoldASCII(stored, sel)) return false;
  if (!fromToken.empty() && !base::EqualFoldASCII(fromToken, sel)) return false;
  return true;
}

base::Result<int> busPairReplacePreviousDaemon(const base::Context& ctx, std::string_view baseURL,
                                               std::string_view previousDaemonID, std::string_view previousToken,
                                               const DaemonAuth& next) {
  std::string base = pairingTrimBase(baseURL);
  base::HTTPRequest req{.Method = "POST", .URL = base + std::string(kReplacePreviousPath)};
  req.Headers.push_back({"Content-Type", "application/json"});
  req.Headers.push_back({"Authorization", "Bearer " + next.Token});
  req.Body = nlohmann::ordered_json{{"previous_daemon_id", previousDaemonID}, {"previous_daemon_token", previousToken}}
                 .dump();
  auto resp = pairingHTTPDo(ctx, std::move(req));
  if (!resp) {
    if (base::Is(resp.error(), base::ErrHTTPInvalidRequest)) return std::unexpected(resp.error());
    return std::unexpected(base::Errorf("could not reach %s to mark the previous daemon replaced: %w", base, resp.error()));
  }
  return resp->Status;
}

base::Result<DaemonAuth> finishBusPairRecord(const base::Context& ctx, std::FILE* out, const Paths& paths,
                                             const busPairFinish& f) {
  const busPairAuthState& snap = f.Snapshot;
  const busPairRedeemResponse& redeemed = f.Redeemed;
  std::string base = f.BaseURL;
  if (auto norm = NormalizeOrigin(f.BaseURL); norm && !norm->empty()) base = *norm;

  // A daemon id of another shape is never stored (it names files and is
  // shown): the credential is given back.
  if (base::Error bad = checkRedeemedDaemonID(redeemed)) {
    auto revoked = busUnpairSelfRevoke(base::Background(), DaemonAuth{.Token = redeemed.DaemonToken, .BaseURL = base});
    if (revoked && *revoked == 200) {
      return std::unexpected(base::Errorf("%w; the pairing was revoked on the server — run `%s` again", bad,
                                          PellmorCommandFor(paths, "bus pair")));
    }
    return std::unexpected(base::Errorf(
        "%w; it could not be revoked — revoke this computer in the web app under Settings -> Paired computers, then "
        "run `%s` again",
        bad, PellmorCommandFor(paths, "bus pair")));
  }

  // 1. Everything below runs under the home's lifecycle lock.
  auto lock = acquireAgentEnrollmentLifecycleLock(paths);
  if (!lock) {
    return std::unexpected(base::Errorf("could not quiesce agent enrollment before saving pairing: %w", lock.error()));
  }
  // Revoking the new credential: on the background context, so an
  // interrupted command still cleans up.
  auto revokeNew = [&]() {
    return busUnpairSelfRevoke(base::Background(), DaemonAuth{.Token = redeemed.DaemonToken, .BaseURL = base});
  };
  auto revokedOK = [](const base::Result<int>& r) { return r && *r == 200; };

  // 2. The lifecycle moved since the pairing started.
  if (f.ExpectedEpoch) {
    auto epoch = readAgentEnrollmentLifecycleEpoch(paths);
    if (!epoch) return std::unexpected(base::Errorf("read pairing lifecycle epoch: %w", epoch.error()));
    if (*epoch != *f.ExpectedEpoch) {
      if (revokedOK(revokeNew())) {
        return std::unexpected(base::Error::New(
            "pairing lifecycle changed while approval was pending; the superseded approval was revoked — run `" +
            PellmorCommandFor(paths, "bus pair") + "` again"));
      }
      return std::unexpected(base::Error::New(
          "pairing lifecycle changed while approval was pending; this superseded approval could not be revoked — "
          "revoke it in Settings -> Paired computers, then run `" +
          PellmorCommandFor(paths, "bus pair") + "` again"));
    }
  }

  // 3. Sign-in found an earlier record of another origin: it must still be
  // the home's only pairing, unchanged.
  if (snap.Found && !snap.ReadErr && snap.Observation.empty() && !sameBusPairBaseURL(snap.Auth.BaseURL, base)) {
    auto all = LoadDaemonAuths(paths);
    auto storedOrigin = NormalizeOrigin(snap.Auth.BaseURL);
    base::Error readErr = !all ? all.error() : !storedOrigin ? storedOrigin.error() : base::Error();
    bool found = false;
    DaemonAuth now;
    if (!readErr) {
      if (auto it = all->find(*storedOrigin); it != all->end()) {
        found = true;
        now = it->second;
      }
    }
    bool unchanged = all && all->size() == 1 &&
                     daemonAuthSnapshotMatches(snap.Found, snap.ReadErr, found, readErr, snap.Auth, now);
    if (!unchanged) {
      if (revokedOK(revokeNew())) {
        return std::unexpected(base::Error::New(
            "pairing state changed while approval was pending; the superseded approval was revoked — run `pellmor "
            "bus pair` again"));
      }
      return std::unexpected(base::Error::New(
          "pairing state changed while approval was pending; the newer local pairing was preserved, but this "
          "superseded approval could not be revoked — revoke it in Settings -> Paired computers, then run `pellmor "
          "bus pair` again"));
    }
  }

  // 4. The approval must be for the selected account.
  std::string approvedID = daemonTokenAccountID(redeemed.DaemonToken);
  std::string approvedHandle(base::TrimSpace(redeemed.OwnerHandle));
  std::string selected(base::TrimSpace(paths.Principal.Account));
  if (!selected.empty()) {
    DaemonAuth expected;
    (startsWithAccountIDPrefix(selected) ? expected.AccountID : expected.OwnerHandle) = selected;
    if (!daemonAuthMatchesAccount(approvedID, approvedHandle, expected)) {
      std::string name(base::TrimSpace(paths.Principal.Name));
      std::string shown =
          !name.empty() && !base::EqualFoldASCII(name, selected) ? name + " (" + selected + ")" : selected;
      DaemonAuth approved{.AccountID = approvedID, .OwnerHandle = approvedHandle};
      base::Error err = base::Errorf(
          "pairing was approved while signed in as account %s, but selected account is %s; no local pairing was saved",
          pairingShown(daemonAuthDisplayAccount(approved)), pairingShown(shown));
      return std::unexpected(combineUnusedLoginCleanup(err, revokeUnusedLoginPairing(base, redeemed.DaemonToken)));
    }
  }

  // 5. Whether an earlier daemon is replaced, and on this origin.
  const DaemonAuth& previous = snap.Auth;
  bool replaces = f.Force && snap.Found && !snap.ReadErr && previous.DaemonID != redeemed.DaemonID;
  bool replacesSameOrigin = replaces && sameBusPairBaseURL(previous.BaseURL, base);

  // 6. Advance the epoch: every other pairing started before now is void.
  if (auto bumped = bumpAgentEnrollmentLifecycleEpoch(paths); !bumped) {
    return std::unexpected(base::Errorf("advance pairing lifecycle epoch: %w", bumped.error()));
  }

  // 7. The new record.
  DaemonAuth record{
      .DaemonID = redeemed.DaemonID,
      .Token = redeemed.DaemonToken,
      .BaseURL = base,
      .AccountID = approvedID,
      .OwnerHandle = approvedHandle,
      .Label = redeemed.Label.empty() ? f.Label : redeemed.Label,
      .Capabilities = redeemed.Capabilities,
      .PairedAt = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(base::Now())),
  };

  // 8. Store it against the snapshot.
  base::Result<bool> stored = false;
  if (snap.ReadErr && f.Force) {
    auto obs = ParseDaemonAuthObservation(snap.Observation);
    stored = obs ? ReplaceAllDaemonAuthForRecoveryIfUnchanged(obs->observation, obs->exists, paths, record)
                 : base::Result<bool>(std::unexpected(obs.error()));
  } else if (snap.Found) {
    stored = CompareAndSwapDaemonAuthForOrigin(base, paths, previous, record);
  } else {
    stored = InsertDaemonAuthForOriginIfAbsent(paths, record);
  }
  // 9. A store error.
  if (!stored) {
    if (revokedOK(revokeNew())) {
      return std::unexpected(base::Errorf(
          "pairing was approved but the daemon credentials could not be saved (%w); the pairing was revoked on the "
          "server — fix the problem and run `%s` again",
          stored.error(), PellmorCommandFor(paths, "bus pair")));
    }
    return std::unexpected(base::Errorf(
        "pairing was approved but the daemon credentials could not be saved (%w); revoke this computer in the web "
        "app under Settings -> Paired computers, then run `%s` again",
        stored.error(), PellmorCommandFor(paths, "bus pair")));
  }
  // 10. The file changed meanwhile: the newer pairing stays.
  if (!*stored) {
    base::Error err = base::Error::New(
        "pairing changed while approval was in progress; kept the newer local pairing and discarded this completion "
        "— retry if needed");
    return std::unexpected(combineUnusedLoginCleanup(err, revokeUnusedLoginPairing(base, redeemed.DaemonToken)));
  }

  // 11. Profiles installed under the previous daemon refresh through the new one.
  if (replaces) {
    if (base::Error err = enrollJournalStampMissingDaemonID(paths, previous.DaemonID)) {
      say(out, base::Sprintf("Warning: could not mark existing agent profiles for automatic refresh after re-pair "
                             "(%s). Existing profiles were left in place; if you revoke the previous computer, delete "
                             "stale profiles manually before relying on auto-install.\n",
                             err.Message()));
    }
  }
  // 12. Tell the service which daemon was replaced (never revoking it).
  if (replacesSameOrigin) {
    auto status = busPairReplacePreviousDaemon(ctx, base, previous.DaemonID, previous.Token, record);
    if (!status) {
      say(out, base::Sprintf("Warning: replaced the local daemon pairing for %q (daemon %s) without revoking it, but "
                             "could not mark it replaced on the server (%s). Existing agent profiles were left in "
                             "place; Ferlins profiles may not refresh through the new daemon until you revoke the "
                             "previous computer in the web app under Settings -> Paired computers.\n",
                             previous.Label, pairingShown(previous.DaemonID), status.error().Message()));
    } else if (*status == 200) {
      say(out, base::Sprintf("Marked previous daemon %s (%q) as replaced on the server without revoking it. Existing "
                             "agent profiles were left in place so running agents keep their credentials; journaled "
                             "profiles will refresh through the new daemon. Revoke the previous computer in the web "
                             "app under Settings -> Paired computers after those sessions finish.\n",
                             pairingShown(previous.DaemonID), previous.Label));
    } else {
      say(out, base::Sprintf("Warning: replaced the local daemon pairing for %q (daemon %s) without revoking it, but "
                             "the server could not mark it replaced (HTTP %d). Existing agent profiles were left in "
                             "place; Ferlins profiles may not refresh through the new daemon until you revoke the "
                             "previous computer in the web app under Settings -> Paired computers.\n",
                             previous.Label, pairingShown(previous.DaemonID), *status));
    }
  } else if (replaces) {
    std::string prevBase = pairingTrimBase(base::TrimSpace(previous.BaseURL));
    if (prevBase.empty()) prevBase = "an unknown base URL";
    say(out, base::Sprintf("Skipped marking previous daemon %s (%q) as replaced because it was paired with %s, but "
                           "this pairing is for %s. The previous daemon token was not sent to %s; revoke the old "
                           "computer in its original web app after those sessions finish.\n",
                           pairingShown(previous.DaemonID), previous.Label, pairingShown(prevBase), base, base));
  }

  // 13, 14. The result.
  say(out, base::Sprintf("\nPaired this computer as %q (daemon %s).\n", record.Label, pairingShown(record.DaemonID)));
  if (!envSet("PELLMOR_IO_PAIR_AGENT_MODE")) {
    say(out, "Manage or revoke paired computers in the web app under Settings -> Paired computers.\n");
    if (!envSet("PELLMOR_IO_PAIR_NO_WELCOME")) {
      say(out, base::Sprintf("\nNew to Pellmor? Open your welcome doc and meet Wenzo, your guide: %s/welcome\n",
                             pairingTrimBase(base)));
    }
  }
  if (out) std::fflush(out);
  return record;
}

base::Error finishBusPair(const base::Context& ctx, std::FILE* out, const Paths& paths, const busPairFinish& finish) {
  auto record = finishBusPairRecord(ctx, out, paths, finish);
  return record ? base::Error() : record.error();
}

}  // namespace pellmorbus
