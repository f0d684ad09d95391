// `pellmor ferlins setup`: the device code, the approval, the registration,
// the completion report, the reconciliation, the second reload and the start
// command.
#include "cmd/pellmor/commands/ferlins_setup.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/commands/run.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/session/ferlins_orientation.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

base::Seam<bool()> FerlinsSetupCanPrompt([] { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; });
base::Seam<base::Error(const Args&)> FerlinsSetupRunDiagnose([](const Args& args) { return RunDiagnose(args); });

namespace {

void setupWriteLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

bool setupManagedSessionRefusal(std::string_view warning) {
  return base::ToLowerASCII(warning).find("owner-only command is not allowed from a managed session") !=
         std::string::npos;
}

base::Error setupReloadFailure(std::string_view phase, std::string_view warning) {
  if (base::TrimSpace(warning).empty()) return {};
  return base::Errorf("Ferlins daemon profile reload failed %s: %s", phase, warning);
}

base::Error setupHandleReloadFailure(const base::Context& ctx, base::HTTPClient& client, std::string_view phase,
                                     std::string_view warning, const FerlinsSetupTelemetry& t) {
  base::Error err = setupReloadFailure(phase, warning);
  if (!err) return {};
  if (!setupManagedSessionRefusal(warning)) return err;
  EmitFerlinsSetupWarningTelemetry(ctx, &client, "daemon_reload_managed_session", err.Message(), t);
  return {};
}

json setupEventData(const FerlinsSetupTelemetry& t) {
  return json{{"cli_version", VersionText()}, {"setup_attempt_id", t.SetupAttemptID}, {"owner_handle", t.OwnerHandle},
              {"bot_slug", t.BotSlug},         {"runtime", t.Runtime}};
}

struct setupSummary {
  std::string Name, Handle, ProfilePath, RegistryPath, ReloadWarning, OrientationError, OrientationWarning,
      Orientation, RunCommand;
  bool Refreshed = false;
};

std::string setupHumanOutput(const setupSummary& s) {
  std::string out = "Ferlins setup finished.\n";
  out += "Connected bot: " + s.Name + " (" + s.Handle + ")\n";
  out += "\nLocal paperwork, now pleasantly filed:\n";
  out += "  credentials: " + s.ProfilePath + "\n";
  out += "  bot registry: " + s.RegistryPath + "\n";
  if (!s.ReloadWarning.empty()) out += "  daemon reload: " + s.ReloadWarning + "\n";
  out += "\nRuntime prep:\n";
  if (s.Refreshed) out += "  background helper: refreshed so future nudges know where to go\n";
  if (!s.OrientationError.empty()) {
    out += "  startup note: could not prepare automatic delivery (" + s.OrientationError + ")\n";
  } else if (!s.OrientationWarning.empty()) {
    out += "  startup note: " + s.OrientationWarning + "\n";
  } else if (!s.Orientation.empty()) {
    out += "  startup note: queued for automatic delivery when the bot starts\n";
  } else {
    out += "  startup note: no extra orientation needed\n";
  }
  out += "\nNext:\n";
  if (!s.RunCommand.empty()) {
    out += "  start: " + s.RunCommand + "\n";
  } else {
    out += "  start: unavailable until setup resolves the exact saved origin/account\n";
  }
  return out;
}

json setupParsedOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = base::ParseJSON(*text);
  return parsed ? *parsed : json(nullptr);
}

// The command after the telemetry record was started; failures go back to
// the caller, which reports them when armed.
base::Error setupRun(const Args& args, FerlinsSetupTelemetry& t) {
  base::FlagSet fs("pellmor ferlins setup");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  auto* botFlag = fs.String("bot", "", "Ferlins bot as owner.slug or slug");
  auto* ownerFlag = fs.String("owner", "", "owner handle when --bot is just a slug");
  auto* runtimeFlag = fs.String("runtime", "claude", "managed runtime to start for this bot (claude or codex)");
  auto* baseFlag = fs.String("base-url", "", "Pellmor base URL");
  auto* timeout = fs.Duration("timeout", std::chrono::minutes(10), "setup approval timeout");
  auto* attemptFlag = fs.String("setup-attempt-id", "", "privacy-safe setup attempt correlation id");
  auto* asJSON = fs.Bool("json", false, "print JSON");
  (void)fs.Bool("yes", false, "run without interactive prompts");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  t.JSON = *asJSON;
  auto firstBase = [&](std::string_view fallback) {
    std::string b = !baseFlag->empty() ? *baseFlag : std::string(fallback);
    if (b.empty()) b = pellmorbus::DefaultBaseURL();
    while (b.ends_with('/')) b.pop_back();
    return b;
  };
  t.BaseURL = firstBase("");
  t.Runtime = std::string(base::TrimSpace(*runtimeFlag));
  t.SetupAttemptID = std::string(base::TrimSpace(*attemptFlag));
  if (!fs.Args().empty()) return base::Error::New("ferlins setup does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(FerlinsBotSelector sel, ParseFerlinsBotSelector(*ownerFlag, *botFlag));
  t.OwnerHandle = sel.Owner;
  t.BotSlug = sel.Slug;
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  t.Paths_ = paths;
  t.PathsResolved = true;
  BASE_ASSIGN_OR_RETURN(std::string teamHome,
                        pellmorbus::ResolveFerlinsHomeForPaths(PersistedCLIFerlinsHome(*ferlinsHome, paths), paths));
  static const RE2 attemptPattern("^fla_[A-Za-z0-9_-]{12,80}$");
  if (!t.SetupAttemptID.empty() && !RE2::FullMatch(t.SetupAttemptID, attemptPattern)) {
    return base::Error::New("invalid setup attempt id");
  }
  if (t.Runtime != "claude" && t.Runtime != "codex") return base::Error::New("invalid Ferlins runtime");
  t.Armed = true;

  // 9. to 12.
  BASE_ASSIGN_OR_RETURN(pellmorsync::Status status, pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = paths.Home}));
  t.BaseURL = firstBase(status.BaseURL);
  {
    base::HTTPClient prereqClient(std::chrono::seconds(5));
    json data = setupEventData(t);
    data["prereq"] = "library_sync";
    data["outcome"] = status.Configured ? "ok" : "failed";
    if (!status.Configured) data["failure_code"] = "not_configured";
    EmitFerlinsSetupTelemetryWithLevel(base::Background(), &prereqClient, t.BaseURL, "info", "ferlins_cli_prereq_checked",
                                       data);
  }
  if (!status.Configured) {
    return base::Errorf(
        "sign in so this computer can read the bot's instructions, then rerun this command. Follow "
        "%s/llms/local-sync.txt for the exact saved-origin/account login path",
        t.BaseURL);
  }

  // 13. to 18.
  auto setup = base::WithTimeout(base::Background(), *timeout);
  struct cancelOnExit {
    base::CancelFunc& fn;
    ~cancelOnExit() { fn(); }
  } cancel{setup.cancel};
  const base::Context& ctx = setup.ctx;
  base::HTTPClient client(std::chrono::seconds(30));
  EmitFerlinsSetupTelemetryWithLevel(ctx, &client, t.BaseURL, "info", "ferlins_cli_setup_started", setupEventData(t));
  BASE_ASSIGN_OR_RETURN(FerlinsSetupStartResponse start,
                        StartFerlinsSetup(ctx, client, t.BaseURL, sel.Owner, sel.Slug, status.Root, t.SetupAttemptID));
  std::string approval = start.VerificationURI.starts_with("/") ? t.BaseURL + start.VerificationURI : start.VerificationURI;
  std::string label = sel.Owner.empty() ? sel.Slug : sel.Owner + "." + sel.Slug;
  if (t.JSON) {
    ojson ev = ojson::object();
    ev["event"] = "approval_required";
    ev["verification_uri"] = approval;
    ev["user_code"] = start.UserCode;
    if (!start.ExpiresAt.empty()) ev["expires_at"] = start.ExpiresAt;
    if (start.Interval != 0) ev["interval"] = start.Interval;
    if (!label.empty()) ev["bot"] = label;
    setupWriteLine(base::JSONCompact(ev));
  } else {
    // The link and the code are the service's.
    WriteVisible(stderr, base::Sprintf("Open this URL to approve connecting this computer to %s:\n%s\n\nCode: %s\nOnly "
                                       "approve if the browser code matches this terminal code.\n",
                                       label, approval, start.UserCode));
  }
  auto polled = PollFerlinsSetup(ctx, client, t.BaseURL, start);
  if (!polled) return FerlinsSetupApprovalWaitError(polled.error(), label, approval, start.UserCode, t.Runtime);
  const FerlinsSetupPollResponse& poll = *polled;

  // 19. to 21.
  std::string attempt = !t.SetupAttemptID.empty() ? t.SetupAttemptID : poll.SetupAttemptID;
  t.SetupAttemptID = attempt;
  t.BotSlug = !poll.BotSlug.empty() ? poll.BotSlug : sel.Slug;
  t.BotHandle = poll.BotHandle;
  FerlinsRegisterInput in;
  in.Paths = paths;
  in.FerlinsHome = teamHome;
  in.BaseURL = t.BaseURL;
  in.BotHandle = poll.BotHandle;
  in.AgentSecret = poll.AgentSecret;
  in.BotSlug = poll.BotSlug;
  in.BotDisplayName = poll.BotName;
  in.BotID = poll.BotID;
  in.SlugAliases = poll.SlugAliases;
  in.HandleAliases = poll.HandleAliases;
  in.OwnerAgentID = poll.OwnerAgentID;
  in.BotAgentID = poll.BotAgentID;
  in.ScheduleTimezone = poll.ScheduleTimezone;
  in.Model = poll.Model;
  in.AgentInstructions = poll.AgentInstructions;
  in.RespondsToMentions = poll.RespondsToMentions;
  in.Runtime = t.Runtime;
  BASE_ASSIGN_OR_RETURN(FerlinsRegisterResult reg,
                        RegisterFerlinsWithCurrentDaemon(ctx, poll.BotAgentID, "primary", "primary_agent_secret",
                                                         RegisterFerlinsBotLocallyDefault, in));
  for (const auto& w : reg.Warnings) WriteVisible(stderr, "pellmor ferlins setup: warning: " + w + "\n");
  BASE_RETURN_IF_ERROR(setupHandleReloadFailure(ctx, client, "after writing local files", reg.ReloadError, t));

  // 22. to 24.
  std::string now = FerlinsLocalRFC3339(std::chrono::system_clock::now());
  auto completed = CompleteFerlinsSetup(ctx, client, t.BaseURL, reg.SyncRootFingerprint, now, attempt, t.Runtime, poll);
  if (!completed) {
    json data = setupEventData(t);
    data["bot_slug"] = poll.BotSlug;
    data["bot_handle"] = poll.BotHandle;
    data["setup_attempt_id"] = attempt;
    data["outcome"] = "failed";
    data["failure_code"] = "complete_failed";
    EmitFerlinsSetupTelemetryWithLevel(ctx, &client, t.BaseURL, "error", "ferlins_local_setup_finished", data);
    return completed.error();
  }
  // Registration without local sync version 2 records no pairing lifecycle:
  // then there is nothing to expect.
  std::optional<FerlinsCompletionLifecycle> expect;
  if (!reg.LifecycleDaemonID.empty()) expect = FerlinsCompletionLifecycle{reg.LifecycleEpoch, reg.LifecycleDaemonID};
  BASE_ASSIGN_OR_RETURN(pellmorbus::BotRegistryEntry entry,
                        ReconcileFerlinsRegistryAfterCompletion(teamHome, t.BaseURL, poll.AgentSecret, *completed, paths,
                                                                reg.Entry, expect));
  t.BotSlug = entry.Name;
  t.BotHandle = entry.Handle;

  // 25. to 28.
  FerlinsProfileReload second = ReloadFerlinsProfiles(ctx, teamHome, paths);
  for (const auto& w : SetAsideOtherBotsReloadErrors(second, entry, teamHome, paths)) {
    if (std::find(reg.Warnings.begin(), reg.Warnings.end(), w) != reg.Warnings.end()) continue;  // said already
    WriteVisible(stderr, "pellmor ferlins setup: warning: " + w + "\n");
  }
  BASE_RETURN_IF_ERROR(setupHandleReloadFailure(ctx, client, "after reconciling local bot identity", second.Warning, t));
  std::string docsRoot = pellmorbus::detail::localSyncOrientationPaths(paths).DocsRoot;
  auto orientation = pellmorbus::BuildFerlinsSetupOrientation(entry.Name, entry.DisplayName, entry.Handle, t.BaseURL,
                                                              docsRoot, entry.AgentInstructions);
  std::string runCommand = FerlinsSetupRunCommand(entry.Name, paths);
  const std::string registryPath = fp::Join(teamHome, pellmorbus::kFerlinsRegistryFileName);
  json done{{"event", "setup_complete"},
            {"ok", true},
            {"bot", entry.Name},
            {"handle", entry.Handle},
            {"profile_path", entry.CredentialProfile},
            {"registry_path", registryPath},
            {"sync_root", reg.SyncRoot},
            {"cloud_setup", *completed},
            {"daemon_reload", setupParsedOrNull(second.Result)},
            {"daemon_reload_error", second.Warning},
            {"daemon_orientation", FerlinsSetupDaemonOrientationJSON(reg.DaemonOrientation)},
            {"setup_orientation", orientation ? *orientation : std::string()},
            {"setup_run_command", runCommand}};
  if (!reg.DaemonOrientation.Warning.empty()) {
    done["setup_orientation_warning"] = reg.DaemonOrientation.Warning;
    EmitFerlinsSetupWarningTelemetry(ctx, &client, "daemon_orientation_warning", reg.DaemonOrientation.Warning, t);
  }
  if (orientation && !orientation->empty() && reg.DaemonOrientation.Supported) {
    done["setup_orientation_delivery"] = "automatic_tmux_startup";
  }
  if (!orientation) {
    done["setup_orientation_error"] = orientation.error().Message();
    EmitFerlinsSetupWarningTelemetry(ctx, &client, "setup_orientation_build_failed", orientation.error().Message(), t);
  }

  // 29. and 30.
  json finished = setupEventData(t);
  finished["bot_slug"] = entry.Name;
  finished["bot_handle"] = entry.Handle;
  finished["outcome"] = "ok";
  EmitFerlinsSetupTelemetryWithLevel(ctx, &client, t.BaseURL, "info", "ferlins_local_setup_finished", finished);
  if (t.JSON) {
    setupWriteLine(base::JSONCompact(done));
    return {};
  }
  std::string human = setupHumanOutput(setupSummary{.Name = entry.Name,
                                                    .Handle = entry.Handle,
                                                    .ProfilePath = entry.CredentialProfile,
                                                    .RegistryPath = registryPath,
                                                    .ReloadWarning = second.Warning,
                                                    .OrientationError = orientation ? "" : orientation.error().Message(),
                                                    .OrientationWarning = reg.DaemonOrientation.Warning,
                                                    .Orientation = orientation ? *orientation : "",
                                                    .RunCommand = runCommand,
                                                    .Refreshed = reg.DaemonOrientation.Refreshed});
  // Names, handles and the orientation (the bot's instructions) are the service's.
  WriteVisible(stdout, human);
  return {};
}

}  // namespace

base::Result<FerlinsBotSelector> ParseFerlinsBotSelector(std::string_view ownerIn, std::string_view botIn) {
  std::string owner(base::TrimSpace(ownerIn));
  if (owner.starts_with("@")) owner.erase(0, 1);
  std::string bot(base::TrimSpace(botIn));
  if (bot.empty()) return std::unexpected(base::Error::New("--bot is required"));
  std::string slug = bot;
  if (bot.find('.') != std::string::npos && owner.empty()) {
    size_t dot = bot.find('.');
    owner = bot.substr(0, dot);
    if (owner.starts_with("@")) owner.erase(0, 1);
    slug = bot.substr(dot + 1);
  }
  slug = std::string(base::TrimSpace(slug));
  if (!owner.empty() && !pellmorbus::BusPatterns().profileHandlePattern.FullMatch(owner + ".placeholder")) {
    return std::unexpected(base::Error::New("invalid owner handle"));
  }
  if (owner.empty()) {
    return std::unexpected(
        base::Error::New("owner handle is required; pass --bot <owner.slug> or --owner <handle>"));
  }
  if (slug.empty() || slug.find_first_of("/\\ \t\r\n") != std::string::npos) {
    return std::unexpected(base::Error::New("invalid bot slug"));
  }
  return FerlinsBotSelector{owner, slug};
}

std::string FerlinsSetupRunCommand(std::string_view botName, const Paths& paths) {
  std::string origin(base::TrimSpace(paths.Principal.Origin)), account(base::TrimSpace(paths.Principal.Name));
  std::string out;
  if (!origin.empty() && !account.empty()) {
    out = "pellmor --origin " + base::ShellQuoteWord(origin) + " --account " + base::ShellQuoteWord(account) + " run";
  } else {
    std::string h(base::TrimSpace(paths.Home));
    if (h.empty()) return "";
    out = "pellmor run --home " + base::ShellQuoteWord(h);
  }
  if (!IsDefaultGuideSlug(botName)) out += " " + base::ShellQuoteWord(botName);
  return out;
}

base::Error RunFerlinsSetupCommand(const Args& args) {
  FerlinsSetupTelemetry t;
  t.BaseURL = pellmorbus::DefaultBaseURL();
  t.Runtime = "claude";
  base::Error err = setupRun(args, t);
  if (!err || !t.Armed) return err;
  EmitFerlinsSetupFailureTelemetry(base::Background(), err, t);
  if (!t.JSON && t.PathsResolved && !base::TrimSpace(t.BaseURL).empty() && FerlinsSetupCanPrompt()) {
    setupWriteLine("\nCreating a Pellmor diagnostic bundle for this setup failure.");
    if (base::Error diag = FerlinsSetupRunDiagnose({"--home", t.Paths_.Home, "--base-url", t.BaseURL})) {
      WriteVisible(stdout, "Could not create diagnostics automatically: " + diag.Message() + "\n");
      std::fflush(stdout);
    }
  }
  return err;
}

}  // namespace pellmor::cmd
