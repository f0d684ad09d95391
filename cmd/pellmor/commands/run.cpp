// `pellmor run`: decides where the runtime runs (the bot's managed session,
// the profile's main runtime, or a new transient runtime), asks the daemon
// to start it and attaches the terminal or prints how to reach it.
#include "cmd/pellmor/commands/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/commands/runtime.h"
#include "cmd/pellmor/commands/status.h"
#include "cmd/pellmor/docker/run_handover.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/runtime_auth.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/shell/version.h"
#include "internal/base/base_seams.h"
#include "internal/base/json_record_lenient.h"
#include "internal/base/path.h"
#include "internal/base/patterns.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/transient_runtimes.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kManagedStartTimeout{150000};
constexpr std::chrono::milliseconds kRuntimeStatusTimeout{10000};
constexpr std::chrono::milliseconds kRuntimeStartTimeout{15000};
constexpr std::string_view kDaemonNotRunning =
    "pellmor bus daemon is not running; run `pellmor bus install` or `pellmor bus start` first";
constexpr std::string_view kLegacyModelRetry =
    "pellmor bus daemon is too old for managed-session model preferences; run `pellmor bus install` or restart the "
    "daemon, then try again";

bool runIsProfileHandle(std::string_view s) { return pellmorbus::BusPatterns().profileHandlePattern.FullMatch(s); }

bool skipAttach() { return base::Getenv("PELLMOR_IO_SKIP_ATTACH") == "1"; }

// The session and the runtime of the daemon's answers, each field taken as
// it comes (one of another kind stays empty).
constexpr base::JSONField<pellmorbus::SessionRecord> kRunSessionFields[] = {
    {"session_id", &pellmorbus::SessionRecord::SessionID},
    {"host", &pellmorbus::SessionRecord::Host},
    {"profile", &pellmorbus::SessionRecord::Profile},
    {"bot_name", &pellmorbus::SessionRecord::BotName},
    {"session_name", &pellmorbus::SessionRecord::SessionName},
    {"pane_target", &pellmorbus::SessionRecord::PaneTarget},
    {"runtime", &pellmorbus::SessionRecord::Runtime},
    {"model", &pellmorbus::SessionRecord::Model},
    {"output_log_path", &pellmorbus::SessionRecord::OutputLogPath},
    {"state", &pellmorbus::SessionRecord::State},
};

constexpr base::JSONField<pellmorbus::TransientRuntimeRecord> kRunRuntimeFields[] = {
    {"run_id", &pellmorbus::TransientRuntimeRecord::RunID},
    {"host", &pellmorbus::TransientRuntimeRecord::Host},
    {"zelk_binary", &pellmorbus::TransientRuntimeRecord::ZelkBinary},
    {"profile", &pellmorbus::TransientRuntimeRecord::Profile},
    {"role", &pellmorbus::TransientRuntimeRecord::Role},
    {"session_name", &pellmorbus::TransientRuntimeRecord::SessionName},
    {"pane_target", &pellmorbus::TransientRuntimeRecord::PaneTarget},
    {"runtime", &pellmorbus::TransientRuntimeRecord::Runtime},
    {"output_log_path", &pellmorbus::TransientRuntimeRecord::OutputLogPath},
    {"state", &pellmorbus::TransientRuntimeRecord::State},
};

pellmorbus::SessionRecord sessionOf(const json& j) {
  pellmorbus::SessionRecord r;
  base::ReadJSONFieldsLenient(j, r, kRunSessionFields);
  return r;
}

pellmorbus::TransientRuntimeRecord runtimeOf(const json& j) {
  pellmorbus::TransientRuntimeRecord r;
  base::ReadJSONFieldsLenient(j, r, kRunRuntimeFields);
  return r;
}

// The daemon's refusal: the code and the lower-cased message.
struct Refusal {
  std::string Code;
  std::string Lower;
};
Refusal refusalOf(const pellmorbus::SocketResponse& resp) {
  if (!resp.Error) return {};
  return {resp.Error->Code, base::ToLowerASCII(resp.Error->Message)};
}

bool runContains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool shouldRetryManagedStartWithoutExpectedRuntime(const pellmorbus::SocketResponse& resp) {
  Refusal r = refusalOf(resp);
  return !resp.OK && r.Code == "VALIDATION_ERROR" && runContains(r.Lower, "unexpected param");
}

bool shouldFallbackToTransientRuntime(const pellmorbus::SocketResponse& resp) {
  Refusal r = refusalOf(resp);
  return (r.Code == "CONFLICT" && runContains(r.Lower, "not configured for managed sessions")) ||
         (r.Code == "NOT_FOUND" && runContains(r.Lower, "bot profile is not loaded")) ||
         (r.Code == "VALIDATION_ERROR" && runContains(r.Lower, "operation"));
}

bool isRuntimeStatusUnsupportedError(const base::Error& err) {
  const auto* se = base::As<CliSocketError>(err);
  return se && se->Code == "VALIDATION_ERROR" && runContains(base::ToLowerASCII(se->Message), "operation");
}

base::Error daemonCallError(const base::Error& err) {
  if (IsDaemonUnavailableError(err)) return base::Error::New(std::string(kDaemonNotRunning));
  return err;
}

struct ManagedStart {
  pellmorbus::SessionRecord Session;
  bool Started = false;
};

base::Result<ManagedStart> startManagedSessionViaDaemon(const std::string& profile, const std::string& expectedRuntime,
                                                        const std::string& model, bool modelExplicit,
                                                        bool allowRetry, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, OwnerOnlyAuth(profile, paths));
  json params = {{"profile", profile}};
  if (!expectedRuntime.empty()) params["expected_runtime"] = expectedRuntime;
  if (modelExplicit) {
    params["requested_model"] = model;
    params["requested_model_set"] = true;
  } else if (!model.empty()) {
    params["expected_model"] = model;
  }
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp,
                        CallSocket("sessions.start", auth, params, kManagedStartTimeout, paths));
  bool sentExpectations = !expectedRuntime.empty() || !model.empty() || modelExplicit;
  if (sentExpectations && shouldRetryManagedStartWithoutExpectedRuntime(resp)) {
    if (!model.empty() || modelExplicit) return std::unexpected(base::Error::New(std::string(kLegacyModelRetry)));
    if (!allowRetry) return ManagedStart{};
    BASE_ASSIGN_OR_RETURN(resp, CallSocket("sessions.start", auth, json{{"profile", profile}}, kManagedStartTimeout,
                                           paths));
  }
  if (resp.OK) {
    BASE_ASSIGN_OR_RETURN(json result, pellmorbus::ResultJSON(resp));
    pellmorbus::SessionRecord session = sessionOf(result.is_object() ? result.value("session", json()) : json());
    if (session.SessionID.empty() || session.SessionName.empty()) {
      return std::unexpected(base::Error::New("managed session start response was incomplete"));
    }
    return ManagedStart{std::move(session), true};
  }
  if (shouldFallbackToTransientRuntime(resp)) return ManagedStart{};
  return std::unexpected(SocketRefusalError(resp));
}

struct RuntimeStart {
  pellmorbus::TransientRuntimeRecord Runtime;
  bool Existing = false;
};

base::Result<RuntimeStart> decodeRuntimeStart(const pellmorbus::SocketResponse& resp) {
  BASE_ASSIGN_OR_RETURN(json result, pellmorbus::ResultJSON(resp));
  RuntimeStart out;
  if (result.is_object()) {
    out.Runtime = runtimeOf(result.value("runtime", json()));
    auto existing = result.find("existing");
    out.Existing = existing != result.end() && existing->is_boolean() && existing->get<bool>();
  }
  if (out.Runtime.RunID.empty() || out.Runtime.SessionName.empty()) {
    return std::unexpected(base::Error::New("runtime start response was incomplete"));
  }
  return out;
}

base::Result<RuntimeStart> startRuntimeViaDaemon(const std::string& cwd, const RuntimeRunOptions& o,
                                                 const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, OwnerOnlyAuth(o.Profile, paths));
  json command = json::array({o.Runtime});
  if (!o.Model.empty()) {
    command.push_back("--model");
    command.push_back(o.Model);
  }
  for (const auto& a : o.Args) command.push_back(a);
  json params = {{"profile", o.Profile}, {"cwd", cwd}, {"runtime_command", command}};
  if (!o.RuntimePath.empty()) params["runtime_command_path"] = o.RuntimePath;
  if (o.Role != "main") params["role"] = o.Role;
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp,
                        CallSocket("runtime.start", auth, params, kRuntimeStartTimeout, paths));
  if (!resp.OK && !o.RuntimePath.empty() && resp.Error && resp.Error->Code == "VALIDATION_ERROR" &&
      runContains(resp.Error->Message, "unexpected param")) {
    // A daemon that predates runtime_command_path gets the path in front.
    command[0] = o.RuntimePath;
    params["runtime_command"] = command;
    params.erase("runtime_command_path");
    BASE_ASSIGN_OR_RETURN(resp, CallSocket("runtime.start", auth, params, kRuntimeStartTimeout, paths));
  }
  if (!resp.OK) return std::unexpected(SocketRefusalError(resp));
  return decodeRuntimeStart(resp);
}

base::Result<std::optional<pellmorbus::TransientRuntimeRecord>> existingMainRuntimeViaDaemon(
    const std::string& profile, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, OwnerOnlyAuth(profile, paths));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp,
                        CallSocket("runtime.status", auth, json{{"profile", profile}}, kRuntimeStatusTimeout, paths));
  if (!resp.OK) return std::unexpected(SocketRefusalError(resp));
  BASE_ASSIGN_OR_RETURN(json result, pellmorbus::ResultJSON(resp));
  if (!result.is_object()) return std::optional<pellmorbus::TransientRuntimeRecord>();
  pellmorbus::TransientRuntimeRecord r = runtimeOf(result.value("runtime", json()));
  if (r.RunID.empty()) return std::optional<pellmorbus::TransientRuntimeRecord>();
  return std::optional<pellmorbus::TransientRuntimeRecord>(std::move(r));
}

// The managed-session runtime and model of the profile's enabled registry
// entry, and whether the entry's runtime agrees with the profile file's.
struct ConfiguredManaged {
  std::string Runtime;
  std::string Model;
  bool Found = false;
  bool Agrees = false;
};

ConfiguredManaged configuredManagedSessionRuntime(const std::string& profile, const Paths& paths) {
  pellmorbus::ProfileStateLoad load = pellmorbus::LoadProfileState(base::Background(), paths,
                                                                   PersistedCLIFerlinsHome("", paths),
                                                                   pellmorbus::DefaultBaseURL());
  for (const auto& [_, entry] : load.State.BotRegistry) {
    if (!entry.MatchesProfile(profile) || !entry.ManagedSession.Enabled) continue;
    ConfiguredManaged out{entry.ManagedSession.Runtime, entry.ManagedSession.Model, true, true};
    auto it = load.State.AgentProfiles.find(entry.Handle);
    if (it != load.State.AgentProfiles.end() && !it->second.Runtime.empty()) {
      std::string registry = entry.RegistryRuntime;
      if (registry != "claude" && registry != "codex") registry = "claude";
      out.Agrees = it->second.Runtime == registry;
    }
    return out;
  }
  return {};
}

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

void warnWhenSignedOut(const RuntimeRunOptions& o, const Paths& paths) {
  RuntimeAuthState state = RuntimeAuthStateFor(o.Runtime);
  if (state.Ready) return;
  bool attaching = !o.Detach && !skipAttach() && IsTerminalFile(stderr);
  if (attaching && DrawRunReadinessBox(paths, o.Runtime, ColorEnabled(stderr))) return;
  std::fprintf(stderr, "Heads-up: %s\n", state.Hint.c_str());
  std::fflush(stderr);
}

// Prints, detaches or attaches a transient runtime the daemon answered with.
base::Error handleRuntime(const RuntimeStart& start, RuntimeRunOptions& o, const Paths& paths) {
  const auto& rt = start.Runtime;
  if (rt.State == "exited") {
    PrintRuntimeExitOutput(rt.OutputLogPath);
    return {};
  }
  if (!start.Existing) emitRunTelemetry(o, paths, {});
  if (o.Detach || skipAttach()) {
    PrintDetachedRuntimeNotice(rt.SessionName, rt.RunID, paths, o);
    return {};
  }
  base::Error attached = AttachTransientRuntimeSession(paths, rt);
  bool exited = TransientRuntimeSessionExited(paths, rt);
  if (exited) PrintRuntimeExitOutput(rt.OutputLogPath);
  if (!attached || exited) return {};
  if (!start.Existing) {
    (void)StopRuntimeViaDaemon(base::Background(), rt.Profile.empty() ? o.Profile : rt.Profile, rt.RunID, paths);
  }
  return attached;
}

base::Error runResolved(RuntimeRunOptions& o, const Paths& paths) {
  if (!o.Bot.empty()) BASE_RETURN_IF_ERROR(resolveBot(o, paths));
  warnWhenSignedOut(o, paths);

  if (o.Role.empty() || o.Role == "main") {
    std::string requested = RequestedManagedRuntimeName(o.Runtime);
    ConfiguredManaged configured = configuredManagedSessionRuntime(o.Profile, paths);
    std::string sendRuntime = requested;
    std::string model = o.Model;
    bool allowRetry = false;
    if (configured.Found) {
      BASE_ASSIGN_OR_RETURN(sendRuntime, ValidateRequestedManagedRuntime(o.Profile, configured.Runtime, o.Runtime));
      if (!o.ModelExplicit && model.empty()) model = configured.Model;
      allowRetry = configured.Agrees;
    }
    auto managed = startManagedSessionViaDaemon(o.Profile, sendRuntime, model, o.ModelExplicit, allowRetry, paths);
    if (!managed) return daemonCallError(managed.error());
    if (managed->Started) {
      const auto& session = managed->Session;
      if (auto ok = ValidateRequestedManagedRuntime(session.Profile, session.Runtime, o.Runtime); !ok) return ok.error();
      emitRunTelemetry(o, paths, {});
      if (o.Detach || skipAttach()) {
        PrintDetachedRuntimeNotice(session.SessionName, "", paths, o);
        return {};
      }
      base::Error attached = AttachManagedRuntimeSession(paths, session);
      if (!attached || ManagedSessionExited(paths, session)) return {};
      return attached;
    }
    auto existing = existingMainRuntimeViaDaemon(o.Profile, paths);
    if (!existing && !isRuntimeStatusUnsupportedError(existing.error())) return daemonCallError(existing.error());
    if (existing && *existing) return handleRuntime(RuntimeStart{**existing, true}, o, paths);
  }

  BASE_ASSIGN_OR_RETURN(o.RuntimePath, ResolveRuntimeCommandPath(o.Runtime));
  BASE_ASSIGN_OR_RETURN(std::string cwd, ResolveRuntimeRunCWD(o.CWD));
  auto started = startRuntimeViaDaemon(cwd, o, paths);
  if (!started) return daemonCallError(started.error());
  return handleRuntime(*started, o, paths);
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

base::Result<std::string> ValidateRequestedManagedRuntime(std::string_view profile, std::string_view configured,
                                                          std::string_view requested) {
  std::string name = RequestedManagedRuntimeName(requested);
  if (!name.empty() && (configured.empty() || configured == name)) return name;
  return std::unexpected(base::Errorf("managed session for %s uses runtime %q; cannot attach with --runtime %s",
                                      profile, configured, requested));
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
