// `pellmor bus pair`: the interactive device-code pairing, and its two-step
// mode for agents (`--cli` prints an approval link and one command and
// exits; `--resume` finishes the pending pairing after browser approval).
// The behaviour lives in internal/pellmorbus/pairing/ (the two steps in
// pairing/two_step.h); this file holds the flags, the selection of the home
// and account, and the printing.
#include "cmd/pellmor/commands/bus_pair.h"

#include <cstdio>
#include <optional>

#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/device_code.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/pairing/pending.h"
#include "internal/pellmorbus/pairing/two_step.h"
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

// The pairing is stored in a private home that is created below its parent
// folder, which must already exist and be trusted. That is checked before
// the service is asked for a code, so nobody approves a pairing that could
// never be saved.
base::Error checkBusPairHomeParent(const Paths& paths) {
  const std::string home = base::filepath::Clean(paths.Home);
  const std::string parent = base::filepath::Dir(home);
  if (auto st = base::Lstat(parent); !st && base::Is(st.error(), base::ErrNotExist)) {
    return base::Errorf(
        "pellmor home %s cannot be created: the folder %s above it does not exist; create it (`mkdir -p %s`) or "
        "pass another --home, then run `pellmor bus pair` again",
        home, parent, base::ShellQuoteWord(parent));
  }
  if (base::Error err = pellmorbus::detail::validateTrustedSearchPathDir(parent, "pellmor home parent")) {
    return base::Errorf("pellmor home %s cannot hold a pairing: %w; fix the folders above it or pass another "
                        "--home, then run `pellmor bus pair` again",
                        home, err);
  }
  return {};
}

base::Error busPair(std::FILE* out, const std::string& home, const std::string& label, const std::string& baseURL,
                    bool force) {
  auto origin = NormalizeOrigin(baseURL);
  if (!origin || origin->empty()) return base::Error::New("bus pair requires a valid base URL origin");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPathsForOrigin(home, *origin));
  BASE_RETURN_IF_ERROR(checkBusPairHomeParent(paths));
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

base::Error busPairCLI(std::FILE* out, const std::string& home, const std::string& label, const std::string& baseURL,
                       bool force, const std::string& launcher) {
  auto origin = NormalizeOrigin(baseURL);
  if (!origin || origin->empty()) return base::Error::New("bus pair requires a valid base URL origin");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPathsForOrigin(home, *origin));
  BASE_RETURN_IF_ERROR(checkBusPairHomeParent(paths));
  BASE_ASSIGN_OR_RETURN(std::optional<busPairPending> pending, beginBusPairCLI(out, paths, label, *origin, force));
  if (pending) RenderBusPairCLI(out, launcher, paths, *pending);
  return {};
}

// The home and account --resume starts from: the --base-url's origin, else
// the --home, else the current account (the pending record may then name
// the origin).
base::Result<Paths> busPairResumePaths(const std::string& home, const std::string& baseURL) {
  if (!base::TrimSpace(baseURL).empty()) {
    auto origin = NormalizeOrigin(baseURL);
    if (!origin || origin->empty()) {
      return std::unexpected(base::Error::New("bus pair resume requires a valid --base-url origin"));
    }
    return ResolveCLIPathsForOrigin(home, *origin);
  }
  if (!base::TrimSpace(home).empty()) return ResolveCLIPathsForPrincipal(Principal{.Home = home});
  return ResolveCLIPaths("");
}

base::Error busPairResumeCommand(std::FILE* out, const std::string& home, const std::string& baseURL) {
  BASE_ASSIGN_OR_RETURN(Paths paths, busPairResumePaths(home, baseURL));
  return resumeBusPair(out, std::move(paths),
                       busPairResume{.BaseURL = baseURL,
                                     .StartedAt = env("PELLMOR_IO_PAIR_STARTED_AT"),
                                     .PathsForOrigin = [](std::string_view home, std::string_view origin) {
                                       return ResolveCLIPathsForOrigin(home, origin);
                                     }});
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
  if (*resume) return busPairResumeCommand(stdout, *home, *baseURL);
  std::string base(base::TrimSpace(*baseURL));
  if (base.empty()) base = DefaultBaseURL();
  if (*cli) return busPairCLI(stdout, *home, *label, base, *force, BusPairLauncher("pellmor"));
  return busPair(stdout, *home, *label, base, *force);
}

}  // namespace pellmor::cmd
