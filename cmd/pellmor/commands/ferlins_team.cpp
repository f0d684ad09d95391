// `pellmor ferlins team-setup` and `team-resync`: a team runner redeemed
// from a setup code and stored, and its manifest installed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/shell/ferlins_http.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/workers/ferlins_team_runner.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/teams/team_runtime.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

constexpr size_t kTeamTokenLimit = 16384;

base::Error teamPrint(bool asJSON, const char* verb, const std::string& runnerID, const std::vector<std::string>& handles) {
  if (asJSON) return PrintJSON(json{{"agents", handles}, {"ok", true}, {"runner_id", runnerID}});
  std::string joined;
  for (size_t i = 0; i < handles.size(); ++i) joined += (i ? ", " : "") + handles[i];
  // The runner id and the handles are the service's.
  WriteVisible(stdout, base::Sprintf("Team runtime %s (runner %s). Registered %d team agent(s): %s\n", verb, runnerID,
                                     handles.size(), joined));
  return {};
}

}  // namespace

base::Result<std::string> FerlinsTeamSetupBaseURL(std::string_view flag, const Paths& paths) {
  auto origin = pellmorbus::NormalizeOrigin(paths.Principal.Origin);
  if (!origin || origin->empty()) {
    return std::unexpected(base::Error::New(
        "ferlins team-setup requires an exact saved origin/account; select it with root --origin and --account"));
  }
  if (base::TrimSpace(flag).empty()) return *origin;
  auto given = pellmorbus::NormalizeOrigin(base::TrimSpace(flag));
  if (!given) return std::unexpected(base::Errorf("invalid ferlins team-setup --base-url: %w", given.error()));
  if (*given == *origin) return *origin;
  return std::unexpected(base::Errorf("ferlins team-setup --base-url %s conflicts with selected origin %s", *given, *origin));
}

base::Error RunFerlinsTeamSetupCommand(const Args& args) {
  base::FlagSet fs("pellmor ferlins team-setup");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  auto* baseFlag = fs.String("base-url", "", "Pellmor base URL");
  auto* workspaceFlag = fs.String("workspace-id", "", "workspace id (fw_...)");
  auto* codeFlag = fs.String("code", "", "team-runtime setup code id");
  auto* tokenFlag = fs.String("token", "", "team-runtime setup token (prefer --token-stdin)");
  auto* tokenStdin = fs.Bool("token-stdin", false, "read the setup token from stdin");
  auto* runtimeFlag = fs.String("runtime", "claude", "managed runtime (claude or codex)");
  auto* asJSON = fs.Bool("json", false, "print JSON");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("ferlins team-setup does not accept positional arguments");
  std::string workspace(base::TrimSpace(*workspaceFlag)), code(base::TrimSpace(*codeFlag));
  if (workspace.empty() || code.empty()) return base::Error::New("ferlins team-setup requires --workspace-id and --code");
  std::string runtime(base::TrimSpace(*runtimeFlag));
  if (runtime != "claude" && runtime != "codex") return base::Error::New("invalid Ferlins runtime");
  const char* missingToken = "ferlins team-setup requires a setup token (--token-stdin or --token)";
  if (!*tokenStdin && base::TrimSpace(*tokenFlag).empty()) return base::Error::New(missingToken);
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(std::string teamHome,
                        pellmorbus::ResolveFerlinsHomeForPaths(PersistedCLIFerlinsHome(*ferlinsHome, paths), paths));
  BASE_ASSIGN_OR_RETURN(std::string base, FerlinsTeamSetupBaseURL(*baseFlag, paths));
  std::string token;
  if (*tokenStdin) {
    BASE_ASSIGN_OR_RETURN(std::string read, ReadStdinAtMost(kTeamTokenLimit + 1));
    if (read.size() > kTeamTokenLimit) return base::Error::New("team setup token is too large");
    token = std::string(base::TrimSpace(read));
  } else {
    token = std::string(base::TrimSpace(*tokenFlag));
  }
  if (token.empty()) return base::Error::New(missingToken);

  auto limited = base::WithTimeout(base::Background(), std::chrono::seconds(300));
  struct cancelOnExit {
    base::CancelFunc& fn;
    ~cancelOnExit() { fn(); }
  } cancel{limited.cancel};
  const base::Context& ctx = limited.ctx;
  base::HTTPClient client(std::chrono::seconds(60));

  // 9. and 10.
  auto [_, firstErr] = pellmorbus::readFerlinsTeamRuntimeConfig(teamHome);
  bool absent = pellmorbus::ferlinsTeamRuntimeConfigIsAbsent(teamHome, firstErr);
  auto verifier = pellmorbus::machineInstallVerifier(workspace, teamHome);
  if (!verifier) return base::Errorf("could not allocate an installation id: %w", verifier.error());
  pellmorbus::ferlinsTeamRuntimeConfig record;
  BASE_RETURN_IF_ERROR(pellmorbus::withFerlinsTeamRuntimeConfigLock(teamHome, [&]() -> base::Error {
    auto [prev, readErr] = pellmorbus::readFerlinsTeamRuntimeConfig(teamHome);
    base::Error underLock = pellmorbus::ferlinsTeamRuntimeConfigReadErrorUnderLock(teamHome, readErr);
    json reply;
    base::Error err = PostFerlinsJSONAccept(ctx, client, base + "/ferlins/workspaces/" + workspace + "/runners/redeem",
                                            json{{"idempotencyKey", "team-" + *verifier},
                                                 {"installationIdHash", *verifier},
                                                 {"setupCodeId", code},
                                                 {"token", token}},
                                            &reply, {201, 200});
    if (err) return base::Errorf("team runtime redeem failed: %w", err);
    std::string runnerID, runnerSecret;
    (void)base::JSONDecodeString(reply, "runnerId", runnerID);
    (void)base::JSONDecodeString(reply, "runnerSecret", runnerSecret);
    record = pellmorbus::ferlinsTeamRuntimeConfig{.WorkspaceID = workspace,
                                                  .RunnerID = runnerID,
                                                  .RunnerSecret = runnerSecret,
                                                  .BaseURL = base,
                                                  .Runtime = runtime,
                                                  .LastManifestAgents = std::vector<std::string>{},
                                                  .InstallationID = *verifier};
    pellmorbus::mergeRedeemedFerlinsTeamRuntimeEvidence(record, underLock, absent, prev);
    if (base::Error w = pellmorbus::writeFerlinsTeamRuntimeConfigLocked(teamHome, record)) {
      return base::Errorf("could not persist team runtime config: %w", w);
    }
    return {};
  }));

  // 11. to 13.
  BASE_RETURN_IF_ERROR(PreflightFerlinsTeamManifestSync(paths, record));
  FerlinsResyncResult r = ResyncFerlinsTeamManifest(ctx, client, teamHome, runtime, "", paths, record);
  if (r.Err) return r.Err;
  return teamPrint(*asJSON, "installed", record.RunnerID, r.Handles);
}

base::Error RunFerlinsTeamResyncCommand(const Args& args) {
  base::FlagSet fs("pellmor ferlins team-resync");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  auto* asJSON = fs.Bool("json", false, "print JSON");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(std::string teamHome,
                        pellmorbus::ResolveFerlinsHomeForPaths(PersistedCLIFerlinsHome(*ferlinsHome, paths), paths));
  auto [record, err] = pellmorbus::readFerlinsTeamRuntimeConfig(teamHome);
  const std::string setup = pellmorbus::PellmorCommandFor(paths, "ferlins team-setup");
  if (err) return base::Errorf("no team runtime configured (run `%s` first): %w", setup, err);
  if (!record.Complete()) return base::Errorf("team runtime config is incomplete; re-run `%s`", setup);
  std::string runtime = record.Runtime == "codex" || record.Runtime == "claude" ? record.Runtime : "claude";
  BASE_RETURN_IF_ERROR(PreflightFerlinsTeamManifestSync(paths, record));
  auto limited = base::WithTimeout(base::Background(), std::chrono::seconds(300));
  base::HTTPClient client(std::chrono::seconds(60));
  FerlinsResyncResult r = ResyncFerlinsTeamManifest(limited.ctx, client, teamHome, runtime, "", paths, record);
  limited.cancel();
  if (r.Err) return r.Err;
  return teamPrint(*asJSON, "resynced", record.RunnerID, r.Handles);
}

}  // namespace pellmor::cmd
