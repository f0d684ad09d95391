#include "cmd/pellmor/docker/run_handover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/runners.h"
#include "cmd/pellmor/shell/ferlins_select.h"
#include "cmd/pellmor/shell/runtime_auth.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/docker/slug.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;

std::string runDockerTrimURL(std::string_view url) {
  std::string out(base::TrimSpace(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool runDockerIsAgentID(std::string_view s) { return base::ToLowerASCII(s.substr(0, 3)) == "ag_"; }

bool runDockerToleratedLoadError(const pellmorbus::ProfileReloadError& e) {
  return e.Code == "INVALID_AGENT_ALIAS" || e.Code == "INVALID_AGENT_PROFILE" || e.Code == "DUPLICATE_AGENT_PROFILE";
}

std::string runDockerDescribe(const std::vector<pellmorbus::ProfileReloadError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += " ";
    out += "{Code:" + errors[i].Code + " Message:" + errors[i].Message + " Profile:" + errors[i].Profile + "}";
  }
  return out + "]";
}

bool runDockerHandleForm(std::string_view s) { return pellmorbus::BusPatterns().profileHandlePattern.FullMatch(s); }

bool runDockerControlChars(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// ---- the marker, profiles and binding ----

std::string importOwnerScope(std::string_view handle) { return std::string(handle.substr(0, handle.find('.'))); }

base::Result<base::Fd> openDockerRuntimeHostFileUnderRoot(const std::string& root, const std::string& path,
                                                          std::string_view label) {
  if (dockerRuntimeStrictHostFileOpen()) return pellmorbus::OpenPrivateFile(root, path, label);
  std::string r = fp::Clean(root), p = fp::Clean(path);
  auto rel = fp::Rel(r, p);
  if (!rel || *rel == ".." || base::HasPrefix(*rel, "../")) {
    return std::unexpected(base::Errorf("%s must live under selected root", label));
  }
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(p));
  if (st.IsSymlink()) return std::unexpected(base::Errorf("%s must not be a symlink", label));
  if (!st.IsRegular()) return std::unexpected(base::Errorf("%s must be a regular file", label));
  return base::Open(p, O_RDONLY);
}

base::Result<std::string> normalizeDockerProjectedAgentsDir(std::string_view dir) {
  std::string d(base::TrimSpace(dir));
  if (d.empty()) return d;
  if (runDockerControlChars(d)) return std::unexpected(base::Error::New("must not contain control characters"));
  return pellmorbus::detail::expandHome(d);
}

dockerRuntimeTarget dockerRuntimeTargetForBaseURL(std::string_view baseURL) {
  dockerRuntimeTarget t;
  t.BaseURL = runDockerTrimURL(baseURL);
  t.Container = "pellmor-agent-" + pellmorbus::dockerAgentSlug(t.BaseURL);
  return t;
}

dockerRuntimeTarget dockerRuntimeTargetForAccount(std::string_view baseURL, const Principal& account) {
  dockerRuntimeTarget t = dockerRuntimeTargetForBaseURL(baseURL);
  if (auto own = pellmorbus::dockerAgentAccountSlug(t.BaseURL, account)) t.Container = "pellmor-agent-" + *own;
  return t;
}

namespace {

// The account of the home, with the home it has.
Principal runDockerHomeAccount(const Paths& paths) {
  Principal account = paths.Principal;
  account.Home = paths.Home;
  return account;
}

}  // namespace

base::Result<std::string> dockerAgentContainerForHome(const Paths& paths, std::string_view baseURL) {
  BASE_ASSIGN_OR_RETURN(dockerRuntimeMarker marker, readDockerRuntimeInstallMarker(paths));
  if (marker.present && pellmorbus::sameBusPairBaseURL(marker.target.BaseURL, runDockerTrimURL(baseURL))) {
    return marker.target.Container;
  }
  return dockerRuntimeTargetForAccount(baseURL, runDockerHomeAccount(paths)).Container;
}

base::Result<dockerRuntimeMarker> readDockerRuntimeInstallMarker(const Paths& paths) {
  const std::string path = fp::Join(paths.Bus, "docker-agent.json");
  dockerRuntimeMarker m;
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return m;
    return std::unexpected(base::Errorf("could not inspect Docker agent marker %s: %w", path, st.error()));
  }
  auto fd = openDockerRuntimeHostFileUnderRoot(paths.Home, path, "Docker agent marker");
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return m;
    return std::unexpected(base::Errorf("could not open Docker agent marker %s: %w", path, fd.error()));
  }
  auto data = base::ReadAll(fd->get());
  (void)fd->Close();
  if (!data) return std::unexpected(base::Errorf("could not read Docker agent marker %s: %w", path, data.error()));
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) {
    return std::unexpected(base::Errorf("Docker agent marker %s is invalid JSON: %w", path,
                                        base::Error::New("not a JSON object")));
  }
  auto field = [&](const char* k) -> std::string {
    return j.contains(k) && j[k].is_string() ? std::string(base::TrimSpace(j[k].get<std::string>())) : "";
  };
  dockerRuntimeTarget t;
  t.BaseURL = runDockerTrimURL(field("base_url"));
  t.Account = field("account");
  t.Container = field("container");
  t.ProjectedAgentsDir = field("projected_agents_dir");
  if (t.BaseURL.empty()) {
    return std::unexpected(base::Errorf(
        "Docker agent marker %s is missing base_url; rerun the Docker installer or remove this marker", path));
  }
  if (t.Container.empty()) t.Container = "pellmor-agent-" + pellmorbus::dockerAgentSlug(t.BaseURL);
  if (!base::HasPrefix(t.Container, "pellmor-agent-") || runDockerControlChars(t.Container) ||
      t.Container.find('/') != std::string::npos) {
    return std::unexpected(base::Errorf(
        "Docker agent marker %s has invalid container %q; rerun the Docker installer or remove this marker", path,
        t.Container));
  }
  if (!t.ProjectedAgentsDir.empty()) {
    auto dir = normalizeDockerProjectedAgentsDir(t.ProjectedAgentsDir);
    if (!dir) {
      return std::unexpected(base::Errorf("Docker agent marker %s has invalid projected_agents_dir: %w", path,
                                          dir.error()));
    }
    t.ProjectedAgentsDir = *dir;
  }
  t.fromMarker = true;
  m.present = true;
  m.target = t;
  return m;
}

bool dockerRuntimeProjectionOwnsProfile(std::string_view handle, const Paths& paths) {
  if (!runDockerHandleForm(handle)) return false;
  const std::string path = fp::Join(paths.Home, "agents", std::string(kDockerProjectedManifest));
  auto fd = openDockerRuntimeHostFileUnderRoot(paths.Home, path, "projected agent manifest");
  if (!fd) return false;
  auto data = base::ReadAll(fd->get());
  (void)fd->Close();
  if (!data) return false;
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object() || !j.contains("files") || !j["files"].is_array()) return false;
  const std::string want = std::string(handle) + ".json";
  for (const auto& f : j["files"]) {
    if (f.is_string() && f.get<std::string>() == want) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> dockerRuntimeRegistryProfileHandles(std::string_view bot, bool tolerate,
                                                                           const Paths& paths) {
  std::vector<std::string> out;
  if (base::TrimSpace(bot).empty()) return out;
  pellmorbus::ProfileStateLoad load = pellmorbus::LoadProfileState(
      base::Background(), paths, PersistedCLIFerlinsHome("", paths), pellmorbus::DefaultBaseURL());
  for (const auto& e : load.Errors) {
    if (runDockerToleratedLoadError(e)) continue;
    if (tolerate) return out;
    return std::unexpected(
        base::Error::New("could not load local profiles before Docker delegation: " + runDockerDescribe(load.Errors)));
  }
  const auto& registry = load.State.BotRegistry;
  if (base::EqualFoldASCII(base::TrimSpace(bot), "default")) {
    auto d = SelectManagedDefaultFerlinsRunShortcut(registry);
    if (d && d->Found) out.push_back(d->Entry.Handle);
  }
  auto sel = SelectFerlinsEntryBySelector(registry, bot);
  if (sel && sel->Found) out.push_back(sel->Entry.Handle);
  return out;
}

base::Result<dockerRuntimeProfile> dockerRuntimeLocalProfileForOptions(bool markerPresent, const Paths& paths,
                                                                       const RuntimeRunOptions& options) {
  std::vector<std::string> candidates;
  std::string profile(base::TrimSpace(options.Profile));
  if (!profile.empty()) candidates.push_back(profile);
  std::string bot(base::TrimSpace(options.Bot));
  if (!bot.empty()) {
    if (options.Role.empty() || options.Role == "main") {
      BASE_ASSIGN_OR_RETURN(auto handles,
                            dockerRuntimeRegistryProfileHandles(bot, markerPresent || runDockerHandleForm(bot), paths));
      candidates.insert(candidates.end(), handles.begin(), handles.end());
    }
    if (runDockerHandleForm(bot)) candidates.push_back(bot);
  }
  if (candidates.empty()) return dockerRuntimeProfile{};
  pellmorbus::AgentProfilesLoad load =
      pellmorbus::LoadAgentProfilesWithAliases(base::Background(), pellmorbus::DefaultBaseURL(), paths);
  for (const auto& e : load.Errors) {
    if (!runDockerToleratedLoadError(e)) {
      return std::unexpected(
          base::Error::New("could not load local profiles before Docker delegation: " + runDockerDescribe(load.Errors)));
    }
  }
  std::vector<std::string> seen;
  for (const auto& c : candidates) {
    bool dup = false;
    for (const auto& s : seen) dup = dup || base::EqualFoldASCII(s, c);
    if (dup) continue;
    seen.push_back(c);
    auto it = load.Profiles.find(c);
    if (it != load.Profiles.end()) {
      std::string url = runDockerTrimURL(it->second.BaseURL);
      if (url.empty()) continue;
      return dockerRuntimeProfile{c, url, true, dockerRuntimeProjectionOwnsProfile(c, paths)};
    }
    for (const auto& e : load.Errors) {
      if (base::EqualFoldASCII(e.Profile, c)) {
        return std::unexpected(base::Errorf("agent profile %q could not be loaded: %s", c, e.Message));
      }
    }
  }
  return dockerRuntimeProfile{};
}

bool knownAccountMismatch(std::string_view a, std::string_view b) {
  std::string x(base::TrimSpace(a)), y(base::TrimSpace(b));
  if (x.empty() || y.empty()) return false;
  if (runDockerIsAgentID(x) != runDockerIsAgentID(y)) return false;
  return !base::EqualFoldASCII(x, y);
}

base::Result<dockerRuntimeTarget> bindDockerRuntimeTarget(const std::string& profile, bool profileResolved,
                                                          const Paths& paths, dockerRuntimeTarget t) {
  const auto& p = paths.Principal;
  t.selectedAccount = std::string(base::TrimSpace(p.Account));
  bool chosen = !base::TrimSpace(p.Name).empty() || !base::TrimSpace(p.Account).empty();
  if (!t.Account.empty()) {
    if (knownAccountMismatch(t.Account, p.Account)) {
      return std::unexpected(base::Errorf("configured Docker account %s does not match selected account %s", t.Account,
                                          std::string(base::TrimSpace(p.Account))));
    }
  } else {
    t.Account = t.selectedAccount;
  }
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(t.BaseURL, paths);
  if (!auth) return std::unexpected(base::Errorf("cannot verify paired host credentials: %w", auth.error()));
  if (*auth) {
    const pellmorbus::DaemonAuth& a = **auth;
    std::string url = runDockerTrimURL(a.BaseURL);
    if (!url.empty() && !pellmorbus::sameBusPairBaseURL(url, t.BaseURL)) {
      return std::unexpected(
          base::Errorf("paired host credentials target %s, but Docker delegation targets %s", url, t.BaseURL));
    }
    if (!pellmorbus::daemonAuthMatchesSavedAccount(p.Account, a)) {
      return std::unexpected(base::Error::New("selected account does not match paired host credentials"));
    }
    if (!t.Account.empty() && !pellmorbus::daemonAuthMatchesSavedAccount(t.Account, a)) {
      return std::unexpected(base::Error::New("configured Docker account does not match paired host credentials"));
    }
    t.accountID = std::string(base::TrimSpace(a.AccountID));
    t.ownerHandle = std::string(base::TrimSpace(a.OwnerHandle));
    chosen = true;
  }
  if (chosen && !base::TrimSpace(p.Origin).empty() && !pellmorbus::sameBusPairBaseURL(p.Origin, t.BaseURL)) {
    return std::unexpected(base::Errorf("selected account targets %s, but Docker delegation targets %s",
                                        std::string(base::TrimSpace(p.Origin)), t.BaseURL));
  }
  if (profileResolved) {
    std::string owner = importOwnerScope(profile);
    if (!t.ownerHandle.empty() && !owner.empty() && !base::EqualFoldASCII(t.ownerHandle, owner)) {
      return std::unexpected(base::Errorf("profile %q belongs to account %s, but paired host credentials belong to %s",
                                          profile, owner, t.ownerHandle));
    }
    if (!t.Account.empty() && !runDockerIsAgentID(t.Account) && !owner.empty() &&
        !base::EqualFoldASCII(t.Account, owner)) {
      return std::unexpected(
          base::Errorf("profile %q belongs to account %s, but account %s is selected", profile, owner, t.Account));
    }
    if (t.ownerHandle.empty()) t.ownerHandle = owner;
    if (t.Account.empty()) t.Account = owner;
  }
  return t;
}

base::Result<dockerRuntimeResolution> dockerRuntimeTargetForPaths(const Paths& paths,
                                                                  const RuntimeRunOptions& options) {
  BASE_ASSIGN_OR_RETURN(dockerRuntimeMarker marker, readDockerRuntimeInstallMarker(paths));
  BASE_ASSIGN_OR_RETURN(dockerRuntimeProfile profile,
                        dockerRuntimeLocalProfileForOptions(marker.present, paths, options));
  dockerRuntimeTarget t;
  if (!marker.present) {
    if (!profile.resolved || !profile.projected || profile.baseURL.empty()) return dockerRuntimeResolution{};
    t = dockerRuntimeTargetForAccount(profile.baseURL, runDockerHomeAccount(paths));
    t.fromProjection = true;
    t.profile = profile.handle;
  } else if (!profile.resolved) {
    t = marker.target;
  } else if (!profile.projected) {
    return dockerRuntimeResolution{};
  } else if (pellmorbus::sameBusPairBaseURL(profile.baseURL, marker.target.BaseURL)) {
    t = marker.target;
  } else {
    t = dockerRuntimeTargetForAccount(profile.baseURL, runDockerHomeAccount(paths));
    t.fromProjection = true;
    t.profile = profile.handle;
  }
  BASE_ASSIGN_OR_RETURN(dockerRuntimeTarget bound, bindDockerRuntimeTarget(profile.handle, profile.resolved, paths, t));
  return dockerRuntimeResolution{bound, true};
}

// ---- the delegation ----

bool dockerRuntimeHostPathLike(std::string_view text) {
  return base::HasPrefix(text, "/") || text.find('/') != std::string_view::npos ||
         text.find('\\') != std::string_view::npos || base::HasPrefix(text, "~");
}

bool dockerRuntimeInvocationSafe(const RuntimeRunOptions& o) {
  if (!base::TrimSpace(o.Home).empty() || !base::TrimSpace(o.CWD).empty()) return false;
  std::string runtime(base::TrimSpace(o.Runtime));
  if (runtime.empty()) return true;
  return !dockerRuntimeHostPathLike(runtime) && !RequestedManagedRuntimeName(runtime).empty();
}

base::Seam<bool(const base::Context&, const Paths&)> hostDaemonUnavailableForDockerRuntime(
    [](const base::Context& ctx, const Paths& paths) {
      auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
      pellmorbus::SocketRequest req;
      req.ID = pellmorbus::GenerateSocketRequestID().value_or("req_docker-probe");
      req.Op = "health";
      req.Params = std::make_shared<const nlohmann::json>(nlohmann::json::object());
      auto resp = pellmorbus::CallSocket(limited, paths, req, std::chrono::seconds(1));
      cancel();
      if (resp) return false;
      return IsDaemonUnavailableError(resp.error());
    });

base::Result<dockerRuntimeContainerState> inspectDockerRuntimeContainer(const base::Context& ctx,
                                                                        const std::string& docker,
                                                                        const std::string& container) {
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  principalDockerOutput out = dockerRuntimeRun(limited, docker, {"inspect", "-f", "{{.State.Running}}", container});
  cancel();
  if (out.err) {
    std::string lower = base::ToLowerASCII(out.output);
    if (lower.find("no such object") != std::string::npos || lower.find("no such container") != std::string::npos) {
      return dockerRuntimeContainerState{};
    }
    return std::unexpected(out.err);
  }
  return dockerRuntimeContainerState{true, base::TrimSpace(out.output) == "true"};
}

base::Result<pellmorbus::DaemonAuth> dockerRuntimeContainerAuth(const base::Context& ctx, const std::string& docker,
                                                                const std::string& container,
                                                                const std::string& baseURL) {
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  principalDockerOutput out =
      dockerRuntimeRun(limited, docker, {"exec", container, "cat", std::string(kDockerContainerAuthPath)});
  cancel();
  if (out.err) return std::unexpected(out.err);
  BASE_ASSIGN_OR_RETURN(std::optional<pellmorbus::DaemonAuth> auth,
                        pellmorbus::DecodeDaemonAuthForOrigin(out.output, baseURL));
  if (!auth) return std::unexpected(base::Error::New("daemon auth has no credential for requested origin"));
  auth->BaseURL = runDockerTrimURL(auth->BaseURL);
  if (auth->BaseURL.empty()) return std::unexpected(base::Error::New("daemon auth is missing base_url"));
  auth->AccountID = std::string(base::TrimSpace(auth->AccountID));
  auth->OwnerHandle = std::string(base::TrimSpace(auth->OwnerHandle));
  return *auth;
}

base::Error validateDockerRuntimeContainerAccount(const dockerRuntimeTarget& t, const pellmorbus::DaemonAuth& c) {
  if (!t.accountID.empty() && !c.AccountID.empty() && !base::EqualFoldASCII(t.accountID, c.AccountID)) {
    return base::Error::New("paired host and container credentials belong to different accounts");
  }
  if (!t.ownerHandle.empty() && !c.OwnerHandle.empty() && !base::EqualFoldASCII(t.ownerHandle, c.OwnerHandle)) {
    return base::Errorf("host targets account %s, but the container is paired as %s", t.ownerHandle, c.OwnerHandle);
  }
  for (const std::string& raw : {t.selectedAccount, t.Account}) {
    std::string sel(base::TrimSpace(raw));
    if (sel.empty()) continue;
    if (runDockerIsAgentID(sel)) {
      if (!c.AccountID.empty() && !base::EqualFoldASCII(sel, c.AccountID)) {
        return base::Error::New("selected account does not match the container credentials");
      }
    } else if (!c.OwnerHandle.empty() && !base::EqualFoldASCII(sel, c.OwnerHandle)) {
      return base::Errorf("selected account %s does not match container account %s", sel, c.OwnerHandle);
    }
  }
  return {};
}

std::vector<std::string> dockerRuntimeDelegatedArgv(const RuntimeRunOptions& o) {
  std::vector<std::string> out = {"run"};
  auto add = [&](const char* flag, const std::string& v) {
    if (!v.empty()) {
      out.push_back(flag);
      out.push_back(v);
    }
  };
  add("--runtime", o.Runtime);
  add("--profile", o.Profile);
  add("--model", std::string(base::TrimSpace(o.Model)));
  if (!o.Role.empty() && o.Role != "main") add("--role", o.Role);
  add("--setup-attempt-id", std::string(base::TrimSpace(o.SetupAttemptID)));
  if (o.Detach) out.push_back("--detach");
  if (!o.Bot.empty() && (o.Bot != "default" || !o.Runtime.empty() || !o.Profile.empty())) out.push_back(o.Bot);
  if (!o.Args.empty()) {
    out.push_back("--");
    out.insert(out.end(), o.Args.begin(), o.Args.end());
  }
  return out;
}

std::string sanitizedDockerRuntimeEnv(std::string_view name) {
  std::string v(base::TrimSpace(base::Getenv(name)));
  if (runDockerControlChars(v)) return "";
  return v;
}

base::Error execDockerRuntimeCommand(const base::Context& ctx, const std::string& docker, const std::string& container,
                                     bool interactive, const std::vector<std::string>& args,
                                     const RuntimeRunOptions& o) {
  std::vector<std::string> argv = {"exec"};
  if (interactive) argv.push_back("-it");
  argv.insert(argv.end(), {"-e", "PELLMOR_IO_AGENT_SANDBOX=1"});
  std::string model(base::TrimSpace(o.Model));
  if (o.ModelExplicit || !model.empty()) {
    argv.insert(argv.end(),
                {"-e", "PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT=1", "-e", "PELLMOR_IO_RUNTIME_REQUEST_MODEL=" + model});
  }
  if (base::Getenv("PELLMOR_IO_SKIP_ATTACH") == "1") argv.insert(argv.end(), {"-e", "PELLMOR_IO_SKIP_ATTACH=1"});
  std::string term = sanitizedDockerRuntimeEnv("TERM");
  if (!term.empty()) argv.insert(argv.end(), {"-e", "TERM=" + term});
  argv.push_back(container);
  argv.push_back("pellmor");
  argv.insert(argv.end(), args.begin(), args.end());
  return dockerRuntimeExecInteractive(ctx, docker, argv);
}

DockerDelegation maybeDelegateRuntimeToDocker(const base::Context& ctx, const Paths& paths,
                                             const RuntimeRunOptions& o) {
  // 1. to 4. The target is read before the daemon is probed, so a run on
  // a host without any Docker agent sends no extra request; a target error
  // still counts only when no daemon answers.
  if (runningInsideDockerAgentSandbox() || !dockerRuntimeInvocationSafe(o)) return {};
  auto resolved = dockerRuntimeTargetForPaths(paths, o);
  if (resolved && !resolved->configured) return {};
  if (!hostDaemonUnavailableForDockerRuntime(ctx, paths)) return {};
  if (!resolved) return {true, resolved.error()};
  const dockerRuntimeTarget& t = resolved->target;
  // 5. to 8.
  auto docker = dockerRuntimeLookPath("docker");
  if (!docker) {
    return {true, base::Errorf("Docker agent container %q is configured for this Pellmor install, but the docker "
                               "command is not on your PATH; install Docker or rerun the Docker installer after "
                               "Docker is available",
                               t.Container)};
  }
  auto state = inspectDockerRuntimeContainer(ctx, *docker, t.Container);
  if (!state) {
    return {true, base::Errorf("Docker agent container %q could not be inspected; start Docker and try again: %w",
                               t.Container, state.error())};
  }
  if (!state->exists) {
    if (t.fromMarker) {
      return {true, base::Errorf("Docker agent container %q is configured for this Pellmor install but was not found; "
                                 "rerun the Docker installer or remove %s",
                                 t.Container, fp::Join(paths.Bus, "docker-agent.json"))};
    }
    return {true, base::Errorf("Docker agent container %q is expected for projected profile %q but was not found; "
                               "rerun the Docker installer or remove the projected profile manifest",
                               t.Container, t.profile)};
  }
  if (!state->running) {
    return {true, base::Errorf("Docker agent container %q is stopped; run `docker start %s`, then retry `pellmor run`",
                               t.Container, t.Container)};
  }
  // 9. to 11.
  auto auth = dockerRuntimeContainerAuth(ctx, *docker, t.Container, t.BaseURL);
  if (!auth) {
    return {true, base::Errorf("Docker agent container %q is running but not paired yet; pair it with `docker exec -it "
                               "%s pellmor bus pair --base-url %s`",
                               t.Container, t.Container, t.BaseURL)};
  }
  if (!pellmorbus::sameBusPairBaseURL(auth->BaseURL, t.BaseURL)) {
    return {true, base::Errorf("Docker agent container %q is paired to %s, but this host command targets %s; select "
                               "the matching account or reinstall the Docker agent for this origin",
                               t.Container, auth->BaseURL, t.BaseURL)};
  }
  if (base::Error err = validateDockerRuntimeContainerAccount(t, *auth)) {
    return {true, base::Errorf("Docker agent container %q account mismatch: %w", t.Container, err)};
  }
  // 12. and 13.
  bool detached = o.Detach || base::Getenv("PELLMOR_IO_SKIP_ATTACH") == "1";
  if (!detached && !(dockerRuntimeStdinIsTerminal() && dockerRuntimeStdoutIsTerminal())) {
    return {true, base::Error::New(
                      "Docker agent runtime attach needs an interactive terminal; rerun in a terminal or pass --detach")};
  }
  return {true, execDockerRuntimeCommand(ctx, *docker, t.Container, !detached, dockerRuntimeDelegatedArgv(o), o)};
}

}  // namespace pellmor::cmd
