// `pellmor run`'s start through the daemon. The plan, in order:
//   1. for the main role, the bot's managed session (sessions.start), with
//      the runtime and model its registry entry configures;
//   2. when the profile has no managed session, its main runtime if one is
//      already running (runtime.status);
//   3. else a new transient runtime (runtime.start) in the directory asked.
// An older daemon that refuses a newer parameter gets the request it knows.
#include "cmd/pellmor/run/start.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "internal/base/base_seams.h"
#include "internal/base/json_record_lenient.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/seams.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kManagedStartTimeout{150000};
constexpr std::chrono::milliseconds kRuntimeStatusTimeout{10000};
constexpr std::chrono::milliseconds kRuntimeStartTimeout{15000};
constexpr std::chrono::milliseconds kRuntimeStopTimeout{10000};
// The refusal of a daemon too old for model preferences, with the install
// that replaces it, as it acts on this home.
base::Error legacyModelRetryError(const Paths& paths) {
  return base::Errorf(
      "pellmor bus daemon is too old for managed-session model preferences; run `%s` or restart the daemon, then try "
      "again",
      pellmorbus::PellmorCommandFor(paths, "bus install"));
}

// The steps, in the order the start takes them; each answers nothing when
// the next one is to be taken.
base::Result<std::optional<StartedRun>> startManagedSession(const RuntimeRunOptions& o, const Paths& paths);
base::Result<std::optional<StartedRun>> findRunningMainRuntime(const RuntimeRunOptions& o, const Paths& paths);
base::Result<StartedRun> startTransientRuntime(RuntimeRunOptions o, const Paths& paths);

}  // namespace

base::Result<StartedRun> StartRunThroughDaemon(const RuntimeRunOptions& options, const Paths& paths) {
  if (options.Role.empty() || options.Role == "main") {
    BASE_ASSIGN_OR_RETURN(std::optional<StartedRun> managed, startManagedSession(options, paths));
    if (managed) return std::move(*managed);
    BASE_ASSIGN_OR_RETURN(std::optional<StartedRun> running, findRunningMainRuntime(options, paths));
    if (running) return std::move(*running);
  }
  return startTransientRuntime(options, paths);
}

namespace {

// ---- the daemon's answers ----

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
  // A Docker session's claim names its principal's container.
  r.SyncBinding = pellmorbus::SyncBindingOfAnswer(j);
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

base::Error daemonCallError(const base::Error& err, const Paths& paths) {
  if (IsDaemonUnavailableError(err)) return base::Error::New(DaemonNotRunningText(paths));
  return err;
}

// ---- 1. the managed session ----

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

// sessions.start; nothing when the profile has no managed session (or an
// old daemon takes no expectations the entry does not agree with).
base::Result<std::optional<pellmorbus::SessionRecord>> callManagedStart(const std::string& profile,
                                                                        const std::string& expectedRuntime,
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
    if (!model.empty() || modelExplicit) return std::unexpected(legacyModelRetryError(paths));
    if (!allowRetry) return std::nullopt;
    BASE_ASSIGN_OR_RETURN(resp, CallSocket("sessions.start", auth, json{{"profile", profile}}, kManagedStartTimeout,
                                           paths));
  }
  if (resp.OK) {
    BASE_ASSIGN_OR_RETURN(json result, pellmorbus::ResultJSON(resp));
    pellmorbus::SessionRecord session = sessionOf(result.is_object() ? result.value("session", json()) : json());
    if (session.SessionID.empty() || session.SessionName.empty()) {
      return std::unexpected(base::Error::New("managed session start response was incomplete"));
    }
    return session;
  }
  if (shouldFallbackToTransientRuntime(resp)) return std::nullopt;
  return std::unexpected(SocketRefusalError(resp));
}

base::Result<std::optional<StartedRun>> startManagedSession(const RuntimeRunOptions& o, const Paths& paths) {
  std::string sendRuntime = RequestedManagedRuntimeName(o.Runtime);
  std::string model = o.Model;
  bool allowRetry = false;
  ConfiguredManaged configured = configuredManagedSessionRuntime(o.Profile, paths);
  if (configured.Found) {
    BASE_ASSIGN_OR_RETURN(sendRuntime, ValidateRequestedManagedRuntime(o.Profile, configured.Runtime, o.Runtime));
    if (!o.ModelExplicit && model.empty()) model = configured.Model;
    allowRetry = configured.Agrees;
  }
  auto managed = callManagedStart(o.Profile, sendRuntime, model, o.ModelExplicit, allowRetry, paths);
  if (!managed) return std::unexpected(daemonCallError(managed.error(), paths));
  if (!*managed) return std::nullopt;
  const pellmorbus::SessionRecord& session = **managed;
  if (auto ok = ValidateRequestedManagedRuntime(session.Profile, session.Runtime, o.Runtime); !ok) {
    return std::unexpected(ok.error());
  }
  return StartedRun{.Managed = true, .Session = std::move(**managed)};
}

// ---- 2. the main runtime already running ----

base::Result<std::optional<StartedRun>> findRunningMainRuntime(const RuntimeRunOptions& o, const Paths& paths) {
  auto status = [&]() -> base::Result<std::optional<pellmorbus::TransientRuntimeRecord>> {
    BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, OwnerOnlyAuth(o.Profile, paths));
    BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp, CallSocket("runtime.status", auth,
                                                                      json{{"profile", o.Profile}},
                                                                      kRuntimeStatusTimeout, paths));
    if (!resp.OK) return std::unexpected(SocketRefusalError(resp));
    BASE_ASSIGN_OR_RETURN(json result, pellmorbus::ResultJSON(resp));
    if (!result.is_object()) return std::nullopt;
    pellmorbus::TransientRuntimeRecord r = runtimeOf(result.value("runtime", json()));
    if (r.RunID.empty()) return std::nullopt;
    return r;
  }();
  if (!status) {
    // A daemon without runtime.status goes on to a new runtime.
    if (isRuntimeStatusUnsupportedError(status.error())) return std::nullopt;
    return std::unexpected(daemonCallError(status.error(), paths));
  }
  if (!*status) return std::nullopt;
  return StartedRun{.Runtime = std::move(**status), .Existing = true};
}

// ---- 3. a new transient runtime ----

base::Result<StartedRun> decodeRuntimeStart(const pellmorbus::SocketResponse& resp) {
  BASE_ASSIGN_OR_RETURN(json result, pellmorbus::ResultJSON(resp));
  StartedRun out;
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

base::Result<StartedRun> callRuntimeStart(const std::string& cwd, const RuntimeRunOptions& o, const Paths& paths) {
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

base::Result<StartedRun> startTransientRuntime(RuntimeRunOptions o, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(o.RuntimePath, ResolveRuntimeCommandPath(o.Runtime));
  BASE_ASSIGN_OR_RETURN(std::string cwd, ResolveRuntimeRunCWD(o.CWD));
  auto started = callRuntimeStart(cwd, o, paths);
  if (!started) return std::unexpected(daemonCallError(started.error(), paths));
  return started;
}

// ---- the runtime's command and directory ----

base::Result<std::string> runCurrentDir() { return pellmorbus::Getwd(); }

base::Result<std::string> expandRuntimeRunPath(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  BASE_ASSIGN_OR_RETURN(std::string home, base::UserHomeDir());
  if (path == "~") return home;
  return base::filepath::Join(home, path.substr(2));
}

}  // namespace

base::Error StopRuntimeViaDaemon(const base::Context& ctx, std::string_view profile, std::string_view runID,
                                 const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, OwnerOnlyAuth(profile, paths));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp,
                        CallSocket("runtime.stop", auth, json{{"run_id", runID}}, kRuntimeStopTimeout, paths));
  if (!resp.OK) return SocketRefusalError(resp);
  return {};
}

base::Result<std::string> ValidateRequestedManagedRuntime(std::string_view profile, std::string_view configured,
                                                          std::string_view requested) {
  std::string name = RequestedManagedRuntimeName(requested);
  if (!name.empty() && (configured.empty() || configured == name)) return name;
  return std::unexpected(base::Errorf("managed session for %s uses runtime %q; cannot attach with --runtime %s",
                                      profile, configured, requested));
}

base::Result<std::string> ResolveRuntimeCommandPath(std::string_view runtimeText) {
  std::string runtime(runtimeText);
  if (runtime.empty()) return std::unexpected(base::Error::New("pellmor run requires --runtime"));
  if (runtime.starts_with('~')) {
    auto expanded = home::ExpandHome(runtime);
    if (!expanded) return std::unexpected(base::Errorf("pellmor run: cannot resolve %q: %w", runtimeText, expanded.error()));
    runtime = *expanded;
  }
  if (runtime.starts_with('/')) return base::filepath::Clean(runtime);
  if (runtime.find('/') == std::string::npos) {
    auto found = base::LookPath(runtime);
    if (!found) {
      return std::unexpected(base::Errorf(
          "pellmor run: cannot find %q on PATH; install it or pass an absolute --runtime path", runtimeText));
    }
    if (base::filepath::IsAbs(*found)) return base::filepath::Clean(*found);
    auto cwd = runCurrentDir();
    if (!cwd) return std::unexpected(base::Errorf("pellmor run: cannot resolve %q: %w", runtimeText, cwd.error()));
    return base::filepath::Join(*cwd, *found);
  }
  auto cwd = runCurrentDir();
  if (!cwd) return std::unexpected(base::Errorf("pellmor run: cannot resolve %q: %w", runtimeText, cwd.error()));
  return base::filepath::Join(*cwd, runtime);
}

base::Result<std::string> ResolveRuntimeRunCWD(std::string_view dir) {
  if (dir.empty()) return runCurrentDir();
  BASE_ASSIGN_OR_RETURN(std::string expanded, expandRuntimeRunPath(dir));
  if (!base::filepath::IsAbs(expanded)) {
    auto cwd = runCurrentDir();
    if (!cwd) return std::unexpected(base::Errorf("invalid cwd: %w", cwd.error()));
    expanded = base::filepath::Join(*cwd, expanded);
  }
  std::string cleaned = base::filepath::Clean(expanded);
  auto st = base::StatPath(cleaned);
  if (!st) return std::unexpected(base::Errorf("invalid cwd: %w", st.error()));
  if (!st->IsDir()) return std::unexpected(base::Error::New("invalid cwd: not a directory"));
  return cleaned;
}

}  // namespace pellmor::cmd
