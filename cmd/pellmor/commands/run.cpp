// `pellmor run`: the command line, the account and the profile it names,
// the call of the start through the daemon (run/start.h) and what it
// prints: a detached runtime's notice, an ended runtime's last output, or
// the attached terminal (run/attach.h). The Docker agent runtime takes the
// whole command first when it is installed (docker/run_handover.h).
#include "cmd/pellmor/commands/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/commands/status.h"
#include "cmd/pellmor/docker/run_handover.h"
#include "cmd/pellmor/doctor/principal_checks.h"
#include "cmd/pellmor/run/attach.h"
#include "cmd/pellmor/run/output_tail.h"
#include "cmd/pellmor/run/start.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/runtime_auth.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/shell/version.h"
#include "internal/base/base_seams.h"
#include "internal/base/http.h"
#include "internal/base/patterns.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/session/runtime_program.h"

namespace pellmor::cmd {

namespace {

bool runIsProfileHandle(std::string_view s) { return pellmorbus::BusPatterns().profileHandlePattern.FullMatch(s); }

bool skipAttach() { return base::Getenv("PELLMOR_IO_SKIP_ATTACH") == "1"; }

// ---- agent-team telemetry (best effort) ----

std::string validSetupAttemptID(const RuntimeRunOptions& o) {
  std::string id(base::TrimSpace(o.SetupAttemptID));
  if (id.empty()) id = std::string(base::TrimSpace(base::Getenv("PELLMOR_FERLINS_SETUP_ATTEMPT_ID")));
  return IsSetupAttemptID(id) ? id : "";
}

void emitRunTelemetry(const RuntimeRunOptions& o, const Paths& paths, const base::Error& failure) {
  if (o.Profile.empty()) return;
  pellmorbus::ProfileStateLoad load = pellmorbus::LoadProfileState(base::Background(), paths,
                                                                   PersistedCLIFerlinsHome("", paths),
                                                                   pellmorbus::DefaultBaseURL());
  auto profile = load.State.AgentProfiles.find(o.Profile);
  if (profile == load.State.AgentProfiles.end() || base::TrimSpace(profile->second.BaseURL).empty()) return;
  std::string attempt = validSetupAttemptID(o);
  std::string slug;
  for (const auto& [_, entry] : load.State.BotRegistry) {
    bool match = failure ? entry.Handle == o.Profile : entry.MatchesProfile(o.Profile);
    if (match) {
      slug = entry.Name;
      break;
    }
  }
  std::vector<std::pair<std::string, std::string>> data = {
      {"setup_attempt_id", attempt}, {"bot_slug", slug}, {"runtime", o.Runtime}, {"cli_version", VersionText()}};
  if (failure) {
    data.emplace_back("reason", failure.Message());
  } else if (attempt.empty()) {
    return;
  }
  base::HTTPClient client(std::chrono::seconds(5));
  EmitFerlinsSetupTelemetry(base::Background(), client, profile->second.BaseURL,
                            failure ? "ferlins_local_runtime_failed" : "ferlins_local_runtime_started", data);
}

// The bot or handle of the command line as a profile and its runtime.
base::Error resolveBot(RuntimeRunOptions& o, const Paths& paths) {
  std::string handle, runtime;
  if (o.Role != "main" && runIsProfileHandle(o.Bot)) {
    BASE_ASSIGN_OR_RETURN(pellmorbus::AgentProfile profile, ResolveAgentProfileRunShortcut(o.Bot, paths));
    handle = profile.Handle;
    runtime = profile.Runtime;
  } else {
    auto bot = ResolveFerlinsRunShortcut(o.Bot, paths);
    if (bot) {
      handle = bot->Handle;
      runtime = bot->ManagedSession.Runtime;
    } else {
      auto profile = ResolveAgentProfileRunShortcut(o.Bot, paths);
      bool notFound = base::Is(bot.error(), ErrFerlinsRunShortcutNotFound());
      bool unavailable = base::Is(bot.error(), ErrFerlinsRunStateUnavailable());
      std::string bare = o.Bot.starts_with('@') ? o.Bot.substr(1) : o.Bot;
      if (profile && (notFound || unavailable)) {
        handle = profile->Handle;
        runtime = profile->Runtime;
      } else if (unavailable && runIsProfileHandle(bare)) {
        return profile.error();
      } else if (!notFound) {
        return bot.error();
      } else {
        return runIsProfileHandle(bare) ? profile.error() : bot.error();
      }
    }
  }
  o.Profile = handle;
  o.Runtime = runtime.empty() ? DetectRunRuntime() : runtime;
  o.Args = {RuntimePermissionFlag(o.Runtime)};
  return {};
}

// A runtime named by its program (not a path) that this PATH does not
// reach: what to install, rather than a sign-in hint for a program that is
// not there. Nullopt when it is found, or named by a path.
std::optional<std::string> runtimeProgramMissing(const std::string& runtime) {
  if (runtime.empty() || runtime.find('/') != std::string::npos) return std::nullopt;
  pellmorbus::RuntimeProgramLookup lookup = pellmorbus::LookUpRuntimeProgram(runtime);
  if (!lookup.found.empty()) return std::nullopt;
  return pellmorbus::RuntimeProgramMissingText(lookup);
}

void warnWhenNotReady(const RuntimeRunOptions& o, const Paths& paths) {
  // A bot whose runtime runs in its Docker container needs no coding CLI
  // on this host (doctor says the same).
  if (DockerHostedBot(paths, o.Profile)) return;
  std::optional<std::string> missing = runtimeProgramMissing(o.Runtime);
  RuntimeAuthState state = RuntimeAuthStateFor(o.Runtime);
  if (state.Ready && !missing) return;
  bool attaching = !o.Detach && !skipAttach() && IsTerminalFile(stderr);
  if (attaching && DrawRunReadinessBox(paths, o.Runtime, ColorEnabled(stderr))) return;
  std::fprintf(stderr, "Heads-up: %s\n", missing ? missing->c_str() : state.Hint.c_str());
  std::fflush(stderr);
}

// The resolved command: the start, then its notice, its last output or the
// attached terminal.
base::Error runResolved(RuntimeRunOptions& o, const Paths& paths) {
  if (!o.Bot.empty()) BASE_RETURN_IF_ERROR(resolveBot(o, paths));
  warnWhenNotReady(o, paths);
  BASE_ASSIGN_OR_RETURN(StartedRun started, StartRunThroughDaemon(o, paths));
  if (started.Ended()) {
    PrintRuntimeExitOutput(started.Runtime.OutputLogPath);
    return {};
  }
  if (!started.Existing) emitRunTelemetry(o, paths, {});
  if (o.Detach || skipAttach()) {
    std::vector<std::string> end;
    if (!started.Managed) end = TransientRuntimeEndCommand(paths, started.Runtime);
    PrintDetachedRuntimeNotice(started.SessionName(), started.RunID(), paths, o, started.Runtime.Host, end);
    return {};
  }
  return AttachStartedRun(started, o.Profile, paths);
}

std::string commandPrefix(const Paths& paths, std::string& homeOption) {
  std::string prefix = "pellmor";
  const auto& p = paths.Principal;
  if (!base::TrimSpace(p.Origin).empty() && !base::TrimSpace(p.Name).empty()) {
    prefix += " --origin " + base::ShellQuoteWord(p.Origin) + " --account " + base::ShellQuoteWord(p.Name);
    homeOption.clear();
  } else if (!base::TrimSpace(paths.Home).empty()) {
    homeOption = " --home " + base::ShellQuoteWord(paths.Home);
  }
  return prefix;
}

}  // namespace

base::Seam<base::Error(const RuntimeRunOptions&)> RunRuntimeCommand(DefaultRunRuntimeCommand);
base::Seam<DockerDelegation(const RuntimeRunOptions&, const Paths&)> MaybeDelegateRuntimeToDocker(
    [](const RuntimeRunOptions& o, const Paths& paths) { return maybeDelegateRuntimeToDocker(base::Background(), paths, o); });
base::Seam<bool(const Paths&, const std::string&, bool)> DrawRunReadinessBox(
    [](const Paths& paths, const std::string& runtime, bool color) {
      return DefaultDrawRunReadinessBox(paths, runtime, color);
    });

std::string RuntimePermissionFlag(std::string_view runtime) {
  return runtime == "codex" ? "--yolo" : "--dangerously-skip-permissions";
}

base::Error DefaultRunRuntimeCommand(const RuntimeRunOptions& options) {
  RuntimeRunOptions o = options;
  // The Docker agent container's own profiles choose the runtime there, so a
  // run without a profile or bot goes to it before that refusal.
  auto paths = ResolveCLIPaths(o.Home);
  if (paths) {
    DockerDelegation docker = MaybeDelegateRuntimeToDocker(o, *paths);
    if (docker.Handled) return docker.Err;
  }
  if (o.Profile.empty() && o.Bot.empty()) return base::Error::New("pellmor run requires --profile");
  if (!paths) return paths.error();
  base::Error err = runResolved(o, *paths);
  if (err) emitRunTelemetry(o, *paths, err);
  return err;
}

std::string DetachedRuntimeNotice(std::string_view sessionName, std::string_view runID, const Paths& paths,
                                  const RuntimeRunOptions& options, std::string_view host,
                                  const std::vector<std::string>& endCommand) {
  std::string profile = options.Profile.empty() ? options.Bot : options.Profile;
  std::string runtime = options.Runtime.empty() ? "runtime" : options.Runtime;
  std::string homeOption;
  std::string prefix = commandPrefix(paths, homeOption);
  std::string origin(base::TrimSpace(paths.Principal.Origin));
  while (origin.ends_with('/')) origin.pop_back();
  std::string address = origin.empty() ? "<selected-origin>/llms/notifications.txt" : origin + "/llms/notifications.txt";
  std::string qRuntime = base::ShellQuoteWord(runtime);
  std::string qProfile = base::ShellQuoteWord(profile);
  std::string out;
  out += base::Sprintf("Started %s runtime for @%s detached (tmux session %q).\n", runtime, profile, sessionName);
  out += "The runtime route is armed, but @mention delivery is not verified yet.\n";
  out += base::Sprintf(
      "Send a fresh @mention and verify this exact runtime receives, reads/responds, and settles it end to end: %s\n",
      address);
  out += base::Sprintf("Attach from a terminal:  %s run%s --runtime %s --profile %s\n", prefix, homeOption, qRuntime,
                       qProfile);
  out += base::Sprintf("Status:                  %s runtime status%s --profile %s\n", prefix, homeOption, qProfile);
  if (!runID.empty()) {
    out += base::Sprintf("Stop:                    %s runtime stop%s --profile %s %s\n", prefix, homeOption, qProfile,
                         base::ShellQuoteWord(runID));
    // The stop's own words for the session it leaves behind.
    out += "A stop ends supervision only. " + RuntimeSessionKeepsRunningLine(host, sessionName, endCommand);
  }
  return out;
}

void PrintDetachedRuntimeNotice(std::string_view sessionName, std::string_view runID, const Paths& paths,
                                const RuntimeRunOptions& options, std::string_view host,
                                const std::vector<std::string>& endCommand) {
  std::string text = DetachedRuntimeNotice(sessionName, runID, paths, options, host, endCommand);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

// A "--help" or "-h" of ours: before "--" and not the value of a flag that
// takes one. Runtime flags that should reach the runtime go after "--".
bool runAsksForHelp(const Args& args) {
  static const std::vector<std::string_view> kValueFlags = {"runtime", "profile", "home", "model",
                                                             "role",    "cwd",     "setup-attempt-id"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
    FlagArg f = FlagArgName(a);
    if (f.IsFlag && !f.HasValue && std::find(kValueFlags.begin(), kValueFlags.end(), f.Name) != kValueFlags.end()) ++i;
  }
  return false;
}

}  // namespace

base::Error RunRuntime(const Args& args) {
  if (runAsksForHelp(args)) return PrintHelpText(FormatHelpTopic(*LookupHelpTopic("run")));
  BASE_ASSIGN_OR_RETURN(RuntimeRunOptions options, ParseRuntimeRunArgs(args));
  return RunRuntimeCommand(options);
}

}  // namespace pellmor::cmd
