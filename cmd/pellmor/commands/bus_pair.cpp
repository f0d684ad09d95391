// `pellmor bus pair`: the interactive device-code pairing, and its two-step
// mode for agents (`--cli` prints an approval link and one command and
// exits; `--resume` finishes the pending pairing after browser approval).
// The behaviour lives in internal/pellmorbus/pairing/; this file holds the
// flags and the printing.
#include "cmd/pellmor/commands/bus_pair.h"

#include <cstdio>

#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/device_code.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/pairing/pending.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmor::cmd {

using namespace pellmorbus;  // NOLINT: the pairing names read as they are

namespace {

void pairSay(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string env(std::string_view name) { return std::string(base::TrimSpace(base::Getenv(name))); }

std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

void RenderPairingPrompt(std::FILE* out, std::string_view baseURL, std::string_view userCode,
                         std::string_view verificationURIComplete) {
  bool color = ColorEnabled(out);
  std::string bar = Bar(color);
  auto bold = [&](std::string_view s) { return Styled(s, color, {kStyleBold}); };
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  pairSay(out, "\n");
  TopRule(out, "PELLMOR · PAIR THIS COMPUTER", color);
  pairSay(out, bar + "\n");
  pairSay(out, base::Sprintf("%s   %s — approve this computer in your browser\n", bar, bold("ACTION REQUIRED")));
  pairSay(out, base::Sprintf("%s   to link it to %s\n", bar, base));
  pairSay(out, bar + "\n");
  pairSay(out, base::Sprintf("%s   Open:  %s\n", bar, verificationURIComplete));
  pairSay(out, base::Sprintf("%s   If the page asks for a code, enter: %s\n", bar, bold(userCode)));
  BottomRule(out, color);
  pairSay(out, "\n");
}

std::string BusPairLauncher(std::string_view invocationName) {
  std::string launcher = env("PELLMOR_IO_CLI_LAUNCHER");
  return launcher.empty() ? std::string(invocationName) : launcher;
}

std::string BusPairInstallURL(std::string_view baseURL) {
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/install.sh";
  std::string funnel = env("PELLMOR_IO_PAIR_INSTALL_FUNNEL");
  if (!funnel.empty()) url += "?" + base::EncodeQuery({{"funnel", funnel}});
  return url;
}

std::string BusPairInstallerRerunCommand(std::string_view installerURL, std::string_view assignments,
                                         std::string_view installerArgs) {
  std::string cmd =
      "(_pellmor_io_installer=$(mktemp) && trap 'rm -f \"$_pellmor_io_installer\"' 0 HUP INT TERM && curl -fsSL -o "
      "\"$_pellmor_io_installer\" " +
      base::ShellQuoteWord(installerURL) + " && env " + std::string(assignments) + " bash \"$_pellmor_io_installer\"";
  if (!installerArgs.empty()) cmd += " -- " + std::string(installerArgs);
  return cmd + ")";
}

std::string BusPairResumeCommand(std::string_view launcher, std::string_view home, std::string_view baseURL,
                                 std::string_view startedAt) {
  std::string program = base::TrimSpace(launcher).empty() ? "pellmor" : base::ShellQuoteWord(launcher);
  std::string container = env("PELLMOR_IO_PAIR_DOCKER_CONTAINER");
  std::string exec;
  if (!container.empty()) {
    program = base::ShellQuoteWord(container) + " pellmor";
    exec = "docker exec ";
  }
  std::string marker = "PELLMOR_IO_PAIR_STARTED_AT=" + base::ShellQuoteWord(startedAt);
  bool regular = env("PELLMOR_IO_PAIR_INSTALL_MODE") == "regular";
  std::string assignments =
      regular ? "PELLMOR_IO_PAIR_AGENT_MODE=1 PELLMOR_IO_PAIR_INSTALL_MODE=regular " + marker : marker;
  std::string success = regular ? "Regular Install is complete and verified." : "Pairing is complete and verified.";
  std::string target = " --home " + base::ShellQuoteWord(home) + " --base-url " + base::ShellQuoteWord(baseURL);
  std::string resume;
  if (container.empty()) {
    resume = "env " + assignments + " ";
  } else {
    resume = "docker exec ";
    for (const auto& a : splitBlanks(assignments)) resume += "-e " + a + " ";
  }
  resume += program + " bus pair --resume" + target;
  std::string verify = exec + program + " bus verify" + target + " >/dev/null";
  std::string installURL = BusPairInstallURL(baseURL);
  if (container.empty() && !regular) {
    return resume + " && " + verify + " && printf '%s\\n' " + base::ShellQuoteWord(success);
  }
  if (container.empty()) {
    std::string envs = "PELLMOR_IO_HOME=" + base::ShellQuoteWord(home) + " PELLMOR_IO_INSTALL_RESUME=1 PELLMOR_IO_PAIR_MODE=cli";
    if (std::string pkg = env("PELLMOR_IO_CLI_PACKAGE"); !pkg.empty()) {
      envs = "PELLMOR_IO_CLI_PACKAGE=" + base::ShellQuoteWord(pkg) + " " + envs;
    }
    return resume + " && " + verify + " && " + BusPairInstallerRerunCommand(installURL, envs, "");
  }
  std::string envs = "PELLMOR_IO_INSTALL_RESUME=1 PELLMOR_IO_PAIR_MODE=cli";
  for (auto [var, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"PELLMOR_IO_PAIR_DOCKER_HOST_AGENTS_DIR", "PELLMOR_AGENTS_DIR"},
           {"PELLMOR_IO_PAIR_DOCKER_HOST_HOME", "PELLMOR_IO_HOME"},
           {"PELLMOR_IO_PAIR_DOCKER_CLI_PACKAGE", "PELLMOR_IO_CLI_PACKAGE"},
           {"PELLMOR_IO_PAIR_DOCKER_IMAGE", "PELLMOR_IO_AGENT_IMAGE"}}) {
    if (std::string v = env(var); !v.empty()) envs = std::string(name) + "=" + base::ShellQuoteWord(v) + " " + envs;
  }
  std::string args = env("PELLMOR_IO_PAIR_DOCKER_WITH_CLI") == "1" ? "--docker --with-cli" : "--docker";
  return resume + " && " + verify + " && " + BusPairInstallerRerunCommand(installURL, envs, args);
}

void RenderBusPairCLI(std::FILE* out, std::string_view launcher, const Paths& paths, const busPairPending& p) {
  pairSay(out, "Pellmor pairing needs browser approval.\n\n");
  pairSay(out, base::Sprintf("Approval URL: %s\nCode: %s\n\n", p.VerificationURIComplete, p.UserCode));
  pairSay(out, "Agents: relay this one action on its own line:\n");
  pairSay(out, base::Sprintf("**You need to:** Open %s, verify code %s, and approve this computer.\n\n",
                         p.VerificationURIComplete, p.UserCode));
  pairSay(out,
      "Then immediately run this command yourself; it waits for browser approval and verifies pairing plus daemon "
      "liveness:\n");
  pairSay(out, "  " + BusPairResumeCommand(launcher, paths.Home, p.BaseURL, p.StartedAt) + "\n");
  pairSay(out, "Do not ask the human to reply \"done\".\n");
}

namespace {

base::Error busPair(std::FILE* out, const std::string& home, const std::string& label, const std::string& baseURL,
                    bool force) {
  auto origin = NormalizeOrigin(baseURL);
  if (!origin || origin->empty()) return base::Error::New("bus pair requires a valid base URL origin");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPathsForOrigin(home, *origin));
  BASE_ASSIGN_OR_RETURN(busPairStarted started, startBusPairSession(out, paths, label, *origin, force));
  if (!started.started) return {};
  const busPairSession& s = started.session;
  RenderPairingPrompt(out, s.origin, s.start.UserCode, s.start.VerificationURIComplete);
  pairSay(out, base::Sprintf("Waiting for you to approve it… (the code expires in %s)\n",
                         busPairDuration(std::chrono::seconds(s.start.ExpiresIn))));
  BASE_ASSIGN_OR_RETURN(busPairRedeemResponse redeemed,
                        busPairPollRedeem(base::Background(), s.origin, s.start.DeviceCode, s.start.UserCode,
                                          s.start.VerificationURI, s.start.VerificationURIComplete, s.start.Interval,
                                          s.start.ExpiresIn, out));
  return finishBusPair(base::Background(), out, s.paths,
                       busPairFinish{.Snapshot = s.auth, .Label = s.label, .BaseURL = s.origin, .Force = force,
                                     .Redeemed = redeemed, .ExpectedEpoch = s.epoch});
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

base::Error busPairCLI(std::FILE* out, const std::string& home, const std::string& label, const std::string& baseURL,
                       bool force, const std::string& launcher) {
  auto origin = NormalizeOrigin(baseURL);
  if (!origin || origin->empty()) return base::Error::New("bus pair requires a valid base URL origin");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPathsForOrigin(home, *origin));
  busPairPendingState st = loadBusPairPendingState(paths);
  if (st.err) {
    if (base::Error err = discardBusPairPending(st.observation, st.present, paths)) {
      return base::Errorf("pending CLI pairing is unreadable and could not be discarded: %w", err);
    }
    st = busPairPendingState{};
  }
  if (st.exists) {
    if (pendingUsable(st.record, paths)) {
      if (sameBusPairBaseURL(st.record.BaseURL, *origin)) {
        if (st.record.Force != force) {
          return base::Error::New(
              "the pending CLI pairing has a different --force setting; finish or let it expire instead of silently "
              "changing its replacement authority");
        }
        RenderBusPairCLI(out, launcher, paths, st.record);
        return {};
      }
      return base::Errorf(
          "a pending CLI pairing for %s already exists in this home; finish it with the printed resume command or use "
          "a separate --home for %s",
          st.record.BaseURL, *origin);
    }
    if (base::Error err = discardBusPairPending(st.observation, st.present, paths)) {
      return base::Errorf("pending CLI pairing could not be safely discarded: %w", err);
    }
  }
  BASE_ASSIGN_OR_RETURN(busPairStarted started, startBusPairSession(out, paths, label, *origin, force));
  if (!started.started) return {};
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
  p.StartedAt = rfc3339(now);
  p.ExpiresAt = rfc3339(now + std::chrono::seconds(s.start.ExpiresIn));
  p.LifecycleEpoch = s.epoch;
  BASE_RETURN_IF_ERROR(saveBusPairPending(paths, p));
  RenderBusPairCLI(out, launcher, paths, p);
  return {};
}

base::Error resumeCompletedBusPair(std::FILE* out, const std::string& baseURL, const std::string& startedAt,
                                   const Paths& paths) {
  auto started = base::ParseRFC3339(base::TrimSpace(startedAt));
  if (!started) {
    return base::Error::New(
        "the printed resume command has an invalid pairing start time; run `pellmor bus pair --cli` again");
  }
  std::string originText(base::TrimSpace(baseURL));
  if (originText.empty()) originText = paths.Principal.Origin;
  auto origin = NormalizeOrigin(originText);
  if (!origin || origin->empty()) {
    return base::Error::New("no pending CLI pairing found; run `pellmor bus pair --cli` first");
  }
  BASE_ASSIGN_OR_RETURN(busPairAuthState state, loadStableBusPairAuthState(*origin, paths));
  if (state.ReadErr) return base::Errorf("completed pairing credentials are unreadable: %w", state.ReadErr);
  if (state.Found) {
    auto pairedAt = base::ParseRFC3339(base::TrimSpace(state.Auth.PairedAt));
    if (pairedAt && *pairedAt >= *started && sameBusPairBaseURL(state.Auth.BaseURL, *origin) &&
        daemonAuthMatchesSelectedAccountForVerification(paths.Principal.Account, state.Auth)) {
      pairSay(out, base::Sprintf("pairing already completed as %q (daemon %s); continuing to verification\n",
                             state.Auth.Label, pairingShown(state.Auth.DaemonID)));
      return {};
    }
  }
  return base::Error::New("no matching completed CLI pairing found; run `pellmor bus pair --cli` again");
}

base::Error busPairResume(std::FILE* out, const std::string& home, const std::string& baseURL) {
  Paths paths;
  if (!base::TrimSpace(baseURL).empty()) {
    auto origin = NormalizeOrigin(baseURL);
    if (!origin || origin->empty()) return base::Error::New("bus pair resume requires a valid --base-url origin");
    BASE_ASSIGN_OR_RETURN(paths, ResolveCLIPathsForOrigin(home, *origin));
  } else if (!base::TrimSpace(home).empty()) {
    BASE_ASSIGN_OR_RETURN(paths, ResolveCLIPathsForPrincipal(Principal{.Home = home}));
  } else {
    BASE_ASSIGN_OR_RETURN(paths, ResolveCLIPaths(""));
  }
  busPairPendingState st = loadBusPairPendingState(paths);
  if (st.err) {
    if (base::Error err = discardBusPairPending(st.observation, st.present, paths)) {
      return base::Errorf("pending CLI pairing is unreadable and could not be discarded: %w", err);
    }
    return base::Error::New("discarded an unreadable pending CLI pairing; run `pellmor bus pair --cli` again");
  }
  std::string startedAt = env("PELLMOR_IO_PAIR_STARTED_AT");
  if (!st.exists) {
    if (!startedAt.empty()) return resumeCompletedBusPair(out, baseURL, startedAt, paths);
    return base::Error::New("no pending CLI pairing found; run `pellmor bus pair --cli` first");
  }
  const busPairPending& p = st.record;
  auto discardWith = [&](std::string_view done, std::string_view failed) -> base::Error {
    if (base::Error err = discardBusPairPending(st.observation, st.present, paths)) {
      return base::Errorf("%s: %w", failed, err);
    }
    return base::Error::New(std::string(done));
  };
  // a.
  if (!startedAt.empty() && !sameBusPairStartedAt(startedAt, p.StartedAt)) {
    return base::Error::New(
        "the resume command does not match the pending CLI pairing; run `pellmor bus pair --cli` again to print the "
        "current command");
  }
  // b.
  if (base::TrimSpace(baseURL).empty()) {
    BASE_ASSIGN_OR_RETURN(paths, ResolveCLIPathsForOrigin(paths.Home, p.BaseURL));
  } else if (!sameBusPairBaseURL(baseURL, p.BaseURL)) {
    return base::Error::New("pending CLI pairing origin does not match --base-url");
  }
  // c. The completion checks the account selected when the pairing started.
  if (!p.SelectedAccount.empty()) {
    paths.Principal.Account = p.SelectedAccount;
    paths.Principal.Name = p.SelectedName;
    paths.Principal.Origin = p.BaseURL;
  }
  // d, e, f.
  if (base::TrimSpace(p.AuthObservation).empty() || !ParseDaemonAuthObservation(p.AuthObservation)) {
    return discardWith("discarded an unsafe pending CLI pairing; run `pellmor bus pair --cli` again",
                       "pending CLI pairing is unsafe and could not be discarded");
  }
  auto expires = base::ParseRFC3339(base::TrimSpace(p.ExpiresAt));
  if (!expires) {
    return discardWith("discarded an unreadable pending CLI pairing; run `pellmor bus pair --cli` again",
                       "pending CLI pairing is unreadable and could not be discarded");
  }
  if (*expires <= base::Now()) {
    return discardWith("pending CLI pairing expired; run `pellmor bus pair --cli` again",
                       "pending CLI pairing expired but could not be discarded");
  }
  // g.
  auto state = loadStableBusPairAuthState(p.BaseURL, paths);
  if (!state) {
    if (base::Is(state.error(), errBusPairStateChanged)) {
      return discardWith(
          "this Pellmor home's pairing state changed while approval was being checked; run `pellmor bus pair --cli` "
          "again and obtain any required --force confirmation again",
          "pairing state changed and the pending request could not be discarded");
    }
    return state.error();
  }
  auto consumeAlreadyPaired = [&]() -> base::Error {
    BASE_RETURN_IF_ERROR(consumeBusPairPending(st.observation, st.present, paths, p));
    printBusPairAlreadyPaired(out, state->Auth);
    return {};
  };
  // i. The pairing file changed since the start.
  if (state->Observation != p.AuthObservation) {
    if (state->Found && !state->ReadErr && !p.Force &&
        daemonAuthStrictlyMatchesSelectedAccount(p.SelectedAccount, state->Auth)) {
      return consumeAlreadyPaired();
    }
    return discardWith(
        "this Pellmor home's pairing state changed after browser pairing started; run `pellmor bus pair --cli` again "
        "and obtain any required --force confirmation again",
        "pairing state changed and the pending request could not be discarded");
  }
  // h.
  if (state->ReadErr && !p.Force) {
    return base::Errorf(
        "existing daemon credentials are unreadable (%s); replacing them is destructive and requires separate user "
        "confirmation before running `pellmor bus pair --cli --force`",
        state->ReadErr.Message());
  }
  if (state->Found && !p.Force) return consumeAlreadyPaired();
  std::string base = p.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  pairSay(out, base::Sprintf("Finishing pending Pellmor pairing for %s. If it is not approved yet, open %s and enter code "
                         "%s.\n",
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

}  // namespace

base::Error RunBusPair(const Args& args) {
  base::FlagSet fs("pellmor bus pair");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* label = fs.String("label", "", "computer name shown in the web app (default: this computer's hostname)");
  std::string* baseURL = fs.String("base-url", "", "Pellmor base URL");
  bool* force = fs.Bool("force", false, "pair again even if this computer already has daemon credentials");
  bool* cli = fs.Bool("cli", false, "print an approval URL/code and exit; finish later with --resume");
  bool* resume = fs.Bool("resume", false, "finish a pending --cli pairing after browser approval");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return base::Error::New("bus pair does not accept positional arguments");
  if (*cli && *resume) return base::Error::New("bus pair cannot use --cli and --resume together");
  if (*resume) return busPairResume(stdout, *home, *baseURL);
  std::string base(base::TrimSpace(*baseURL));
  if (base.empty()) base = DefaultBaseURL();
  if (*cli) return busPairCLI(stdout, *home, *label, base, *force, BusPairLauncher("pellmor"));
  return busPair(stdout, *home, *label, base, *force);
}

}  // namespace pellmor::cmd
