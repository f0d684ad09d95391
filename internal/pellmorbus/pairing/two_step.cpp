// The two-step pairing.
//
// The first step, in order: an unreadable pending record is discarded; one
// that may still be finished for the same origin and --force is printed
// again (another origin is refused); any other is discarded; then a device
// code is started and saved as the pending record, with the account
// selected now.
//
// The second step, in order:
//   1. read the pending record (an unreadable one is discarded); without
//      one, only a pairing completed since the printed start time passes;
//   2. check that the resume command is the one printed for this record and
//      that its origin matches;
//   3. complete for the account selected when the pairing started;
//   4. refuse and discard a record that is unsafe, unreadable or expired;
//   5. read the home's stored pairing for the origin as one stable state;
//      when it changed since the start, or a pairing is already stored,
//      consume the record instead of pairing again (unless --force was
//      given at the start);
//   6. poll the redeem endpoint until approval, store the credential and
//      consume the record.
// The record is deleted only by compare-and-swap on its observation, so a
// newer pending pairing of another process is never removed.
#include "internal/pellmorbus/pairing/two_step.h"

#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/device_code.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/pairing/pending.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmorbus {

namespace {

std::string pendingTime(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Whether a pending record may still be finished in this home.
bool pendingUsable(const busPairPending& p, const Paths& paths) {
  auto origin = NormalizeOrigin(p.BaseURL);
  auto expires = base::ParseRFC3339(base::TrimSpace(p.ExpiresAt));
  if (!origin || origin->empty() || !expires || *expires <= base::Now() || base::TrimSpace(p.AuthObservation).empty()) {
    return false;
  }
  auto same = busPairObservationMatches(p.AuthObservation, paths);
  return same && *same;
}

void resumeSay(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

base::Error resumeCompletedBusPair(std::FILE* out, const std::string& baseURL, const std::string& startedAt,
                                   const Paths& paths) {
  auto started = base::ParseRFC3339(base::TrimSpace(startedAt));
  if (!started) {
    return base::Error::New("the printed resume command has an invalid pairing start time; run `" +
                            PellmorCommandFor(paths, "bus pair --cli") + "` again");
  }
  std::string originText(base::TrimSpace(baseURL));
  if (originText.empty()) originText = paths.Principal.Origin;
  auto origin = NormalizeOrigin(originText);
  if (!origin || origin->empty()) {
    return base::Error::New("no pending CLI pairing found; run `" + PellmorCommandFor(paths, "bus pair --cli") +
                            "` first");
  }
  BASE_ASSIGN_OR_RETURN(busPairAuthState state, loadStableBusPairAuthState(*origin, paths));
  if (state.ReadErr) return base::Errorf("completed pairing credentials are unreadable: %w", state.ReadErr);
  if (state.Found) {
    auto pairedAt = base::ParseRFC3339(base::TrimSpace(state.Auth.PairedAt));
    if (pairedAt && *pairedAt >= *started && sameBusPairBaseURL(state.Auth.BaseURL, *origin) &&
        daemonAuthMatchesSelectedAccountForVerification(paths.Principal.Account, state.Auth)) {
      resumeSay(out, base::Sprintf("pairing already completed as %q (daemon %s); continuing to verification\n",
                                   state.Auth.Label, pairingShown(state.Auth.DaemonID)));
      return {};
    }
  }
  return base::Error::New("no matching completed CLI pairing found; run `" +
                          PellmorCommandFor(paths, "bus pair --cli") + "` again");
}

}  // namespace

// ---- the first step ----

base::Result<std::optional<busPairPending>> beginBusPairCLI(std::FILE* out, const Paths& paths,
                                                            std::string_view label, std::string_view originView,
                                                            bool force) {
  const std::string origin(originView);
  busPairPendingState st = loadBusPairPendingState(paths);
  if (st.err) {
    if (base::Error err = discardBusPairPending(st.observation, st.present, paths)) {
      return std::unexpected(base::Errorf("pending CLI pairing is unreadable and could not be discarded: %w", err));
    }
    st = busPairPendingState{};
  }
  if (st.exists) {
    if (pendingUsable(st.record, paths)) {
      if (sameBusPairBaseURL(st.record.BaseURL, origin)) {
        if (st.record.Force != force) {
          return std::unexpected(base::Error::New(
              "the pending CLI pairing has a different --force setting; finish or let it expire instead of silently "
              "changing its replacement authority"));
        }
        return std::move(st.record);
      }
      return std::unexpected(base::Errorf(
          "a pending CLI pairing for %s already exists in this home; finish it with the printed resume command or use "
          "a separate --home for %s",
          st.record.BaseURL, origin));
    }
    if (base::Error err = discardBusPairPending(st.observation, st.present, paths)) {
      return std::unexpected(base::Errorf("pending CLI pairing could not be safely discarded: %w", err));
    }
  }
  BASE_ASSIGN_OR_RETURN(busPairStarted started, startBusPairSession(out, paths, label, origin, force));
  if (!started.started) return std::nullopt;
  const busPairSession& s = started.session;
  auto now = base::Now();
  busPairPending p;
  p.BaseURL = s.origin;
  p.Label = s.label;
  p.Force = force;
  p.SelectedAccount = std::string(base::TrimSpace(paths.Principal.Account));
  if (!p.SelectedAccount.empty()) p.SelectedName = std::string(base::TrimSpace(paths.Principal.Name));
  p.AuthObservation = s.auth.Observation;
  p.DeviceCode = s.start.DeviceCode;
  p.UserCode = s.start.UserCode;
  p.VerificationURI = s.start.VerificationURI;
  p.VerificationURIComplete = s.start.VerificationURIComplete;
  p.Interval = s.start.Interval;
  p.StartedAt = pendingTime(now);
  p.ExpiresAt = pendingTime(now + std::chrono::seconds(s.start.ExpiresIn));
  p.LifecycleEpoch = s.epoch;
  BASE_RETURN_IF_ERROR(saveBusPairPending(paths, p));
  return p;
}

// ---- the second step ----

base::Error resumeBusPair(std::FILE* out, Paths paths, const busPairResume& resume) {
  const std::string& baseURL = resume.BaseURL;
  const std::string& startedAt = resume.StartedAt;
  // 1. The pending record.
  busPairPendingState st = loadBusPairPendingState(paths);
  if (st.err) {
    if (base::Error err = discardBusPairPending(st.observation, st.present, paths)) {
      return base::Errorf("pending CLI pairing is unreadable and could not be discarded: %w", err);
    }
    return base::Error::New("discarded an unreadable pending CLI pairing; run `" +
                            PellmorCommandFor(paths, "bus pair --cli") + "` again");
  }
  if (!st.exists) {
    if (!startedAt.empty()) return resumeCompletedBusPair(out, baseURL, startedAt, paths);
    return base::Error::New("no pending CLI pairing found; run `" + PellmorCommandFor(paths, "bus pair --cli") +
                            "` first");
  }
  const busPairPending& p = st.record;
  auto discardWith = [&](std::string_view done, std::string_view failed) -> base::Error {
    if (base::Error err = discardBusPairPending(st.observation, st.present, paths)) {
      return base::Errorf("%s: %w", failed, err);
    }
    return base::Error::New(std::string(done));
  };
  // 2. The printed command and the origin.
  if (!startedAt.empty() && !sameBusPairStartedAt(startedAt, p.StartedAt)) {
    return base::Error::New("the resume command does not match the pending CLI pairing; run `" +
                            PellmorCommandFor(paths, "bus pair --cli") +
                            "` again to print the current command");
  }
  if (base::TrimSpace(baseURL).empty()) {
    BASE_ASSIGN_OR_RETURN(paths, resume.PathsForOrigin(paths.Home, p.BaseURL));
  } else if (!sameBusPairBaseURL(baseURL, p.BaseURL)) {
    return base::Error::New("pending CLI pairing origin does not match --base-url");
  }
  // 3. The completion checks the account selected when the pairing started.
  if (!p.SelectedAccount.empty()) {
    paths.Principal.Account = p.SelectedAccount;
    paths.Principal.Name = p.SelectedName;
    paths.Principal.Origin = p.BaseURL;
  }
  // 4. A record that is unsafe, unreadable or expired is discarded.
  if (base::TrimSpace(p.AuthObservation).empty() || !ParseDaemonAuthObservation(p.AuthObservation)) {
    return discardWith(
        "discarded an unsafe pending CLI pairing; run `" + PellmorCommandFor(paths, "bus pair --cli") + "` again",
        "pending CLI pairing is unsafe and could not be discarded");
  }
  auto expires = base::ParseRFC3339(base::TrimSpace(p.ExpiresAt));
  if (!expires) {
    return discardWith(
        "discarded an unreadable pending CLI pairing; run `" + PellmorCommandFor(paths, "bus pair --cli") + "` again",
        "pending CLI pairing is unreadable and could not be discarded");
  }
  if (*expires <= base::Now()) {
    return discardWith("pending CLI pairing expired; run `" + PellmorCommandFor(paths, "bus pair --cli") + "` again",
                       "pending CLI pairing expired but could not be discarded");
  }
  // 5. The home's stored pairing, read as one stable state.
  auto state = loadStableBusPairAuthState(p.BaseURL, paths);
  if (!state) {
    if (base::Is(state.error(), errBusPairStateChanged)) {
      return discardWith("this Pellmor home's pairing state changed while approval was being checked; run `" +
                             PellmorCommandFor(paths, "bus pair --cli") +
                             "` again and obtain any required --force confirmation again",
                         "pairing state changed and the pending request could not be discarded");
    }
    return state.error();
  }
  auto consumeAlreadyPaired = [&]() -> base::Error {
    BASE_RETURN_IF_ERROR(consumeBusPairPending(st.observation, st.present, paths, p));
    printBusPairAlreadyPaired(out, state->Auth);
    return {};
  };
  // The pairing file changed since the start.
  if (state->Observation != p.AuthObservation) {
    if (state->Found && !state->ReadErr && !p.Force &&
        daemonAuthStrictlyMatchesSelectedAccount(p.SelectedAccount, state->Auth)) {
      return consumeAlreadyPaired();
    }
    return discardWith("this Pellmor home's pairing state changed after browser pairing started; run `" +
                           PellmorCommandFor(paths, "bus pair --cli") +
                           "` again and obtain any required --force confirmation again",
                       "pairing state changed and the pending request could not be discarded");
  }
  // A pairing already stored is kept unless --force was given at the start.
  if (state->ReadErr && !p.Force) {
    return base::Errorf(
        "existing daemon credentials are unreadable (%s); replacing them is destructive and requires separate user "
        "confirmation before running `%s`",
        state->ReadErr.Message(), PellmorCommandFor(paths, "bus pair --cli --force"));
  }
  if (state->Found && !p.Force) return consumeAlreadyPaired();
  // 6. Wait for the approval, store the credential, consume the record.
  std::string base = p.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  resumeSay(out, base::Sprintf("Finishing pending Pellmor pairing for %s. If it is not approved yet, open %s and enter "
                               "code %s.\n",
                               base, p.VerificationURIComplete, p.UserCode));
  int64_t lifetime = std::max<int64_t>(1, std::chrono::round<std::chrono::seconds>(*expires - base::Now()).count());
  auto redeemed = busPairPollRedeem(base::Background(), p.BaseURL, p.DeviceCode, p.UserCode, p.VerificationURI,
                                    p.VerificationURIComplete, p.Interval, lifetime, out);
  if (!redeemed) {
    if (isBusPairTerminalError(redeemed.error())) {
      if (base::Error err = consumeBusPairPending(st.observation, st.present, paths, p)) {
        return base::Errorf("%w; also could not consume the terminal pending request: %v", redeemed.error(),
                            err.Message());
      }
    }
    return redeemed.error();
  }
  busPairAuthState snapshot = *state;
  snapshot.Observation = p.AuthObservation;
  base::Error finished = finishBusPair(base::Background(), out, paths,
                                       busPairFinish{.Snapshot = snapshot, .Label = p.Label, .BaseURL = p.BaseURL,
                                                     .Force = p.Force, .Redeemed = *redeemed,
                                                     .ExpectedEpoch = p.LifecycleEpoch});
  base::Error consumed = consumeBusPairPending(st.observation, st.present, paths, p);
  if (finished && consumed) {
    return base::Errorf("%w; the consumed pending request also could not be cleared: %v", finished, consumed.Message());
  }
  if (consumed) return base::Errorf("pairing completed, but the consumed pending request could not be cleared: %w", consumed);
  return finished;
}

}  // namespace pellmorbus
