/*
 * Probes how far this computer is set up and draws the result as a boxed checklist with a closing
 * verdict. GatherReadiness does the probing and fills one SetupReadiness; RenderReadinessBox turns
 * that struct into text without probing anything itself. RunStatus sends the box to stdout, while
 * DefaultDrawRunReadinessBox sets the wanted runtime between the two steps and writes to stderr.
 * Inside a Docker agent sandbox a storage and runtime section is added, and AddDockerAgentHealth
 * puts the same data into a JSON record.
 */
#include "cmd/pellmor/commands/status.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/run.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/runtime_auth.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmor::cmd {

// Gives the path of the mount table that GatherDockerAgentReadiness reads. As a seam it can be
// swapped, so another table can be fed in without real mounts.
base::Seam<std::string()> DockerAgentMountInfoPath([] { return std::string(pellmorbus::kProcSelfMountInfo); });

namespace {

// A name other than these two is shown as it came, so a new runtime still gets a readable line.
std::string statusRuntimeName(std::string_view name) {
  if (name == "claude") return "Claude";
  if (name == "codex") return "Codex";
  return std::string(name);
}

// Tells whether the lookup found a program; the path found is dropped, and nothing here runs it.
bool statusOnPath(const char* name) { return static_cast<bool>(base::LookPath(name)); }

std::string statusLine(bool color, std::string_view text) { return Bar(color) + std::string(text) + "\n"; }

std::string statusStep(bool color, const std::string& mark, const std::string& text) {
  return statusLine(color, "   " + mark + "  " + text);
}

// With a wanted runtime, that one alone counts: wanting codex while just claude is logged in gives
// false. Without one, a single logged-in runtime is enough.
bool codingAgentReady(const SetupReadiness& r) {
  if (!r.wantedRuntime.empty()) {
    return std::find(r.loggedInRuntimes.begin(), r.loggedInRuntimes.end(), r.wantedRuntime) != r.loggedInRuntimes.end();
  }
  return !r.loggedInRuntimes.empty();
}

// Outside a sandbox dockerAgent is empty and this is true, so storage cannot hold back the verdict
// there. Inside one, both the state and the home mount must be persistent.
bool dockerStorageReady(const SetupReadiness& r) {
  return !r.dockerAgent || (r.dockerAgent->State.Persistent && r.dockerAgent->Home.Persistent);
}

}  // namespace

// The two marks differ in glyph as well as color, so a finished and a pending step can still be
// told apart with color off.
std::string DoneMark(bool color) { return Styled("✓", color, {kStyleBrightGreen, kStyleBold}); }
std::string PendingMark(bool color) { return Styled("●", color, {kStyleBrightYellow, kStyleBold}); }

// Names the wanted runtime without checking that it is logged in, so RenderReadinessBox calls this
// just after codingAgentReady returned true. With no wanted runtime it lists the logged-in ones,
// and gives an empty string when there are none.
std::string LoggedInSummary(const SetupReadiness& r) {
  std::vector<std::string> names;
  if (!r.wantedRuntime.empty()) {
    names.push_back(statusRuntimeName(r.wantedRuntime));
  } else {
    for (const auto& n : r.loggedInRuntimes) names.push_back(statusRuntimeName(n));
  }
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::string out;
  // Joins all names but the last with commas; the last one follows an ampersand. Claude, Codex and
  // a third name x give "Claude, Codex & x", and two names give "Claude & Codex".
  for (size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + " & " + names.back();
}

// Persistent is tested first and alone earns the done mark. A mount that exists but is not
// persistent stays pending and shows its filesystem type, which helps to see why; the path is left
// out when it is unknown.
std::string RenderDockerAgentMount(std::string_view label, const pellmorbus::dockerAgentMountReadiness& m, bool color) {
  std::string l(label);
  if (m.Persistent) return statusStep(color, DoneMark(color), base::Sprintf("%s has a restart-safe mount at %s", l, m.Path));
  std::string text;
  if (m.Mounted) {
    text = base::Sprintf("%s mounted at %s but not persistent (%s)", l, m.Path,
                         m.FSType.empty() ? std::string("unknown filesystem") : m.FSType);
  } else if (!m.Path.empty()) {
    text = base::Sprintf("%s is not mounted at %s", l, m.Path);
  } else {
    text = l + " is not mounted";
  }
  return statusStep(color, PendingMark(color), text);
}

std::string RenderDockerAgentReadiness(const pellmorbus::dockerAgentReadiness& r, bool color) {
  std::string out = statusLine(color, "   " + Styled("Docker storage", color, {kStyleBold}));
  out += RenderDockerAgentMount("State", r.State, color);
  out += RenderDockerAgentMount("Agent home", r.Home, color);
  // Installed and Authenticated are independent facts, so there are four outcomes. Credentials
  // without a binary get a text of their own, since the cure is to install and not to log in.
  for (const auto& rt : r.Runtimes) {
    std::string name = statusRuntimeName(rt.Name);
    if (rt.Installed && rt.Authenticated) {
      out += statusStep(color, DoneMark(color), name + " installed & logged in");
    } else if (rt.Installed) {
      out += statusStep(color, PendingMark(color), name + " installed, not logged in");
    } else if (rt.Authenticated) {
      out += statusStep(color, PendingMark(color), name + " auth found, binary missing");
    } else {
      out += statusStep(color, PendingMark(color), name + " missing or logged out");
    }
  }
  return out;
}

std::string RenderReadinessBox(const SetupReadiness& r, bool color) {
  std::string out = "\n";
  out += TopRuleText("PELLMOR · SETUP READINESS", color);
  out += statusLine(color, "");
  // The first matching branch supplies the whole pairing step, so the order is a ranking. The
  // specific troubles of a running daemon come before the plain done line, which would otherwise
  // hide them, and an unusable capability hides a service or disk problem found at the same time.
  if (r.paired && r.daemonRunning && r.unusableCapability) {
    out += statusStep(color, PendingMark(color),
                      Styled("Paired and the daemon runs, but no command can reach it — " +
                                 r.unusableCapability->mend,
                             color, {kStyleBold, kStyleBrightYellow}));
    out += statusLine(color, "        " + Styled("↳", color, {kStyleDim}) + " " +
                                 UnusableOwnerCapabilityText(*r.unusableCapability));
  } else if (r.paired && r.daemonRunning && r.serviceNotEnabled) {
    out += statusStep(color, PendingMark(color),
                      Styled("Paired and the daemon runs, but " + serviceNotEnabledCause(*r.serviceNotEnabled) +
                                 " — run: " + r.serviceNotEnabled->install,
                             color, {kStyleBold, kStyleBrightYellow}));
  } else if (r.paired && r.daemonRunning && r.runningDisk) {
    out += statusStep(color, PendingMark(color),
                      Styled("Paired and the daemon runs, but it cannot write: " + homeDiskRefusalText(*r.runningDisk),
                             color, {kStyleBold, kStyleBrightYellow}));
  } else if (r.paired && r.daemonRunning) {
    std::string text = "CLI installed & this computer paired";
    if (!r.machineLabel.empty()) text += Styled(base::Sprintf("  (as %q)", r.machineLabel), color, {kStyleDim});
    out += statusStep(color, DoneMark(color), text);
  } else if (r.paired && r.daemonStart && r.daemonStart->cause.empty()) {
    // An empty cause means there is no error to show, so this branch prints just the command to
    // run. A filled cause falls to the next branch, which adds the cause on a line below.
    out += statusStep(color, PendingMark(color),
                      Styled("Paired, but the daemon has not started since it was installed — run: " +
                                 r.daemonStart->next,
                             color, {kStyleBold, kStyleBrightYellow}));
  } else if (r.paired && r.daemonStart) {
    out += statusStep(color, PendingMark(color),
                      Styled("Paired, but the daemon cannot start — fix the error below, then run: " + r.daemonStart->next,
                             color, {kStyleBold, kStyleBrightYellow}));
    out += statusLine(color, "        " + Styled("↳", color, {kStyleDim}) + " " + daemonStartCauseText(*r.daemonStart));
  } else if (r.paired && r.serviceNotEnabled) {
    // A start would leave it so: the install enables it and starts it.
    out += statusStep(color, PendingMark(color),
                      Styled("Paired, but the daemon isn't running and " +
                                 serviceNotEnabledCause(*r.serviceNotEnabled) + " — run: " +
                                 r.serviceNotEnabled->install,
                             color, {kStyleBold, kStyleBrightYellow}));
  } else if (r.paired) {
    // Reached when the daemon is down and nothing more specific is known. An externally managed
    // daemon ends up here, because GatherReadiness leaves daemonStart and serviceNotEnabled empty
    // for it.
    out += statusStep(color, PendingMark(color),
                      Styled("Paired, but the daemon isn't running — run: " + r.startCommand, color,
                             {kStyleBold, kStyleBrightYellow}));
  } else if (!r.pairingUnreadable.empty()) {
    // GatherReadiness leaves paired false when loading the credentials failed, so this must come
    // before the last branch, or a damaged file would look like a computer that was never paired.
    out += statusStep(color, PendingMark(color),
                      Styled("The pairing credentials cannot be read — run: " + r.pairCommand, color,
                             {kStyleBold, kStyleBrightYellow}));
    out += statusLine(color, "        " + Styled("↳", color, {kStyleDim}) + " " + r.pairingUnreadable);
  } else {
    out += statusStep(color, PendingMark(color),
                      Styled("Pair this computer — run: " + r.pairCommand, color, {kStyleBold, kStyleBrightYellow}));
  }
  // Stands outside the chain above, so held deliveries are reported in addition to the pairing
  // step, even under a done mark.
  if (r.paired && r.codexDeliveriesHeld) {
    out += statusStep(color, PendingMark(color),
                      Styled("Native Codex deliveries are held — run: " + r.codexDeliveriesHeld->install, color,
                             {kStyleBold, kStyleBrightYellow}));
    out += statusLine(color, "        " + Styled("↳", color, {kStyleDim}) + " " +
                                 heldCodexDeliveriesText(*r.codexDeliveriesHeld));
  }
  // Each problem gets its own step and detail line. These lists are filled without regard to
  // pairing, so they can show on an unpaired computer too.
  for (const std::string& problem : r.lifecycleProblems) {
    out += statusStep(color, PendingMark(color),
                      Styled("Pairing changes and agent set-up are blocked — fix the file below", color,
                             {kStyleBold, kStyleBrightYellow}));
    out += statusLine(color, "        " + Styled("↳", color, {kStyleDim}) + " " + problem);
  }
  for (const std::string& problem : r.syncProblems) {
    out += statusStep(color, PendingMark(color),
                      Styled("Library sync cannot use a file — fix it as said below", color,
                             {kStyleBold, kStyleBrightYellow}));
    out += statusLine(color, "        " + Styled("↳", color, {kStyleDim}) + " " + problem);
  }
  const bool agentReady = codingAgentReady(r);
  if (agentReady) {
    out += statusStep(color, DoneMark(color), "Coding agent ready — " + LoggedInSummary(r) + " logged in");
  } else {
    out += statusStep(color, PendingMark(color),
                      Styled("Log in to a coding agent — Claude or Codex", color, {kStyleBold, kStyleBrightYellow}) +
                          "   " +
                          Styled(" ◀ LOG IN NOW ", color, {kStyleReverse, kStyleBold, kStyleBrightYellow}));
    // A missing binary is the first hurdle, so its hint wins over the sandbox one. With claude
    // installed, the sandbox hint names /login and leaves out the setup-token command.
    std::string claudeHint = !r.claudeInstalled  ? "install Claude Code, then run:  claude"
                             : r.dockerAgent     ? "run:  claude        (then  /login)"
                                                 : "run:  claude        (or  claude setup-token)";
    std::string codexHint = r.codexInstalled ? "run:  codex login" : "install Codex, then run:  codex login";
    // A wanted runtime narrows the hints to its own. With none wanted, or with a name that is
    // neither codex nor claude, both hints are shown.
    std::vector<std::string> hints;
    if (r.wantedRuntime == "codex") {
      hints = {codexHint};
    } else if (r.wantedRuntime == "claude") {
      hints = {claudeHint};
    } else {
      hints = {claudeHint, codexHint};
    }
    for (const auto& h : hints) out += statusLine(color, "        " + Styled("↳", color, {kStyleDim}) + " " + h);
  }
  if (r.dockerAgent) {
    out += statusLine(color, "");
    out += RenderDockerAgentReadiness(*r.dockerAgent, color);
  }
  out += statusLine(color, "");
  std::string verdict;
  if (r.paired && r.daemonRunning && !r.serviceNotEnabled && !r.codexDeliveriesHeld && !r.unusableCapability &&
      agentReady && dockerStorageReady(r) && r.syncProblems.empty() && r.lifecycleProblems.empty()) {
    // Trailing slashes are cut so that the joined link has exactly one before "setup". A base that
    // is empty, or made of slashes alone, ends up empty and is replaced by the production origin.
    std::string base = r.baseURL;
    while (base.ends_with('/')) base.pop_back();
    if (base.empty()) base = std::string(pellmorbus::kProductionOrigin);
    verdict =
        Styled("You're ready! Create agents at " + base + "/setup/handle", color, {kStyleBold, kStyleBrightGreen});
  } else if (!dockerStorageReady(r)) {
    // Tested before agentReady, so unready storage decides the wording even when no coding agent
    // is logged in. The last two verdicts differ just by whether an agent is ready.
    verdict = Styled("Almost there — Docker storage mounts are not ready.", color, {kStyleBold, kStyleYellow});
  } else if (agentReady) {
    verdict = Styled("Almost there — finish the glowing step above.", color, {kStyleBold, kStyleYellow});
  } else {
    verdict = Styled("Not ready yet — finish the glowing step above.", color, {kStyleBold, kStyleYellow});
  }
  out += statusLine(color, "   " + verdict);
  out += BottomRuleText(color);
  out += "\n";
  return out;
}

// Looks at PATH and at the auth state separately, so a runtime can come out authenticated yet not
// installed. The hint is kept just for a runtime that is not ready.
std::vector<pellmorbus::dockerAgentRuntimeReadiness> DockerAgentRuntimeStatuses() {
  std::vector<pellmorbus::dockerAgentRuntimeReadiness> out;
  for (const char* name : {"claude", "codex"}) {
    RuntimeAuthState auth = RuntimeFileAuthState(name);
    out.push_back({.Name = name, .Installed = statusOnPath(name), .Authenticated = auth.Ready,
                   .Hint = auth.Ready ? std::string() : auth.Hint});
  }
  return out;
}

pellmorbus::dockerAgentReadiness GatherDockerAgentReadiness(const Paths& paths) {
  // The table is read once and used for both lookups, so State and Home are judged against the
  // same view of the mounts.
  pellmorbus::dockerAgentMountTable table = pellmorbus::dockerAgentMountPoints(DockerAgentMountInfoPath());
  return {.State = pellmorbus::dockerAgentMountStatus(paths.Home, table),
          .Home = pellmorbus::dockerAgentMountStatus(pellmorbus::dockerAgentUserHome(), table),
          .Runtimes = DockerAgentRuntimeStatuses()};
}

// An empty result is how callers learn that this is no sandbox. The storage check, the extra box
// section and the health record all depend on it.
std::optional<pellmorbus::dockerAgentReadiness> DockerAgentReadinessIfSandbox(const Paths& paths) {
  if (!RunningInsideDockerAgentSandbox()) return std::nullopt;
  return GatherDockerAgentReadiness(paths);
}

// Outside a sandbox the record is left untouched: neither key is added, so a reader must treat a
// missing agent_sandbox as false.
void AddDockerAgentHealth(nlohmann::json& record, const Paths& paths) {
  auto readiness = DockerAgentReadinessIfSandbox(paths);
  if (!readiness) return;
  record["agent_sandbox"] = true;
  // The encoded value is dumped to text and parsed again, which turns it into the JSON type of the
  // record.
  record["docker_agent_readiness"] = nlohmann::json::parse(pellmorbus::encodeDockerAgentReadiness(*readiness).dump());
}

// Fills everything but wantedRuntime, which is the caller's to set. Failures to load the
// credentials become fields of the result, so the caller gets a struct to render in every case.
SetupReadiness GatherReadiness(const Paths& paths) {
  SetupReadiness r;
  r.startCommand = pellmorbus::PellmorCommandFor(paths, "bus start");
  r.pairCommand = pellmorbus::PellmorCommandFor(paths, "bus pair");
  // Three outcomes: an error means the credentials could not be read, an empty value means not
  // paired, and a filled value means paired. The error case is handled first and overwrites the
  // default pairCommand.
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(paths.Principal.Origin, paths);
  if (!auth) {
    // A file the trusted opening refuses is one `bus pair --force` cannot
    // replace either: only the user can make it private again.
    r.pairingUnreadable = "the pairing credentials " + base::filepath::Join(paths.Bus, std::string(pellmorbus::kDaemonAuthFileName)) +
                          " are unreadable: " + auth.error().Message();
    r.pairCommand = base::Is(auth.error(), pellmorbus::ErrDaemonAuthUntrusted)
                        ? pellmorbus::UntrustedDaemonAuthNextStep(paths)
                        : pellmorbus::PellmorCommandFor(paths, "bus pair --force");
  }
  // The first test rules out the load error, the second the empty value; dereferencing twice is
  // valid just after both. The daemon, service and delivery probes are skipped for an unpaired
  // computer.
  if (auth && *auth) {
    r.paired = true;
    r.machineLabel = (*auth)->Label;
    r.baseURL = (*auth)->BaseURL;
    r.daemonRunning = DaemonHealthy(paths);
    // The daemon probes follow daemonRunning: capability and disk are asked about when it runs,
    // the start failure when it does not. An externally managed daemon gets neither a start
    // failure nor a service finding, so the box won't suggest an install for it.
    if (r.daemonRunning) r.unusableCapability = UnusableOwnerCapabilityOf(paths);
    if (!r.daemonRunning && !DaemonExternallyManaged(paths)) {
      r.daemonStart = daemonStartFailure(base::Background(), paths);
    }
    if (r.daemonRunning) r.runningDisk = homeDiskRefusal(paths);
    if (!DaemonExternallyManaged(paths)) r.serviceNotEnabled = homeServiceNotEnabled(base::Background(), paths);
    r.codexDeliveriesHeld = heldCodexDeliveries(base::Background(), paths);
  }
  r.syncProblems = pellmorsync::UnusableSyncFiles(base::Background(), paths);
  r.lifecycleProblems = pellmorbus::UnusableAgentEnrollmentLifecycleEpochs(paths);
  r.claudeInstalled = statusOnPath("claude");
  r.codexInstalled = statusOnPath("codex");
  std::string header = RuntimeAuthHeaderValue();
  // Walks a comma-separated list. rest is a view into header, so header must live through the
  // loop, while each name is copied. With "claude, ,codex" and no codex binary, the blank entry
  // and codex are skipped and claude is kept. Without a comma left, the whole remainder is the
  // last name.
  for (std::string_view rest = header; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string name(base::TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (name.empty() || (name == "claude" && !r.claudeInstalled) || (name == "codex" && !r.codexInstalled)) continue;
    r.loggedInRuntimes.push_back(name);
  }
  r.dockerAgent = DockerAgentReadinessIfSandbox(paths);
  // In a sandbox the per-runtime statuses replace what the header gave. Clearing first matters:
  // otherwise names would appear twice, or a runtime listed by the header would count as logged in
  // without being authenticated here.
  if (r.dockerAgent) {
    r.loggedInRuntimes.clear();
    r.claudeInstalled = r.codexInstalled = false;
    for (const auto& rt : r.dockerAgent->Runtimes) {
      if (rt.Name == "claude") r.claudeInstalled = rt.Installed;
      if (rt.Name == "codex") r.codexInstalled = rt.Installed;
      if (rt.Installed && rt.Authenticated) r.loggedInRuntimes.push_back(rt.Name);
    }
  }
  return r;
}

bool DefaultDrawRunReadinessBox(const Paths& paths, const std::string& runtime, bool color) {
  SetupReadiness r = GatherReadiness(paths);
  // Must come after gathering, which returns a fresh struct, and before rendering, which uses it
  // to choose the agent step and the hints.
  r.wantedRuntime = runtime;
  std::string box = RenderReadinessBox(r, color);
  // Goes to stderr, which keeps stdout free of the box. Write failures are ignored and the
  // function returns true regardless.
  std::fwrite(box.data(), 1, box.size(), stderr);
  std::fflush(stderr);
  return true;
}

base::Error RunStatus(const Args& args) {
  base::FlagSet fs("pellmor status");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* noColor = fs.Bool("no-color", false, "Disable ANSI color/formatting");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return base::Error::New("status does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  SetupReadiness r = GatherReadiness(paths);
  // Color needs both the flag left off and a stdout that allows it.
  std::string box = RenderReadinessBox(r, !*noColor && ColorEnabled(stdout));
  (void)std::fwrite(box.data(), 1, box.size(), stdout);  // a write error is ignored
  (void)std::fflush(stdout);
  // An unready setup is still a success: the box carries the finding. Errors come from bad
  // arguments or a home that cannot be resolved.
  return {};
}

}  // namespace pellmor::cmd
