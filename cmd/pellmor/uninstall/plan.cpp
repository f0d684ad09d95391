/*
 * Works out what an uninstall would do and refuses layouts in which it would destroy something it
 * must keep. newUninstallResult comes first: it resolves the homes, runs the refusal checks and
 * fills the result with the paths and sync roots. addUninstallPlanActions then reads those fields
 * and appends one action after another, each with a status of planned, skipped, warning or error,
 * so it depends on a result that is already filled. Problems met while planning become actions in
 * the result, whereas problems met while building the result are returned as errors. The removal
 * itself is reached through the performUninstall seam.
 */
#include "cmd/pellmor/uninstall/uninstall.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/uninstall/docker.h"
#include "cmd/pellmor/uninstall/plugins.h"
#include "cmd/pellmor/uninstall/steps.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/dir.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/codex/home_inventory.h"
#include "internal/pellmorbus/health/doctor_checks.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/ferlins_home.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorbus/uninstall/removal.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/uninstall_retention.h"

namespace pellmor::cmd {

namespace {

namespace fp = base::filepath;
namespace pb = pellmorbus;
namespace ps = pellmorsync;
using pb::uninstallAction;
using pb::uninstallOptions;
using pb::uninstallResult;

uninstallAction uninstallPlanAction(std::string_view name, std::string_view status, std::string_view path = "",
                                    std::string message = "") {
  return pb::makeUninstallAction(name, status, path, std::move(message));
}

std::string uninstallJoinNames(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

std::vector<std::string> uninstallPrincipalNames(const std::vector<pb::Principal>& accounts) {
  std::vector<std::string> names;
  for (const auto& p : accounts) names.push_back(p.Name);
  return names;
}

// The saved accounts at or under dir; a read error only counts when the
// layout names a saved account.
base::Result<pb::SavedPrincipals> uninstallSavedAccountsUnder(std::string_view dir, const Paths& paths) {
  auto saved = pb::SavedPrincipalsForRemovedHome(dir);
  if (saved) return saved;
  // Without an account name in the paths, an unreadable registry is treated as holding no
  // accounts, so callers see an empty list and carry on.
  if (!base::TrimSpace(paths.Principal.Name).empty()) return std::unexpected(saved.error());
  return pb::SavedPrincipals{};
}


// Records that cannot be listed count as none. With 5 records, 2 of them on Docker, and SkipDocker
// set, the message says 3 would be stopped and 2 preserved, while the detail gives records 5 and
// preserved_docker 2.
void planUninstallSessions(uninstallResult& result, const uninstallOptions& options, const Paths& paths) {
  std::vector<pb::SessionRecord> records;
  if (auto listed = pb::ListSessionRecords(paths)) records = std::move(*listed);
  int64_t preserved = 0;
  // Without SkipDocker the preserved count stays 0, so Docker sessions are included in the number
  // to stop.
  if (options.SkipDocker) {
    for (const auto& r : records) {
      if (r.Host == "docker") ++preserved;
    }
  }
  const int64_t total = static_cast<int64_t>(records.size());
  std::string message = base::Sprintf("would stop %d managed session(s)", total - preserved);
  if (preserved > 0) message += base::Sprintf(" and preserve %d Docker session(s) because --skip-docker is set", preserved);
  uninstallAction a = uninstallPlanAction("stop_managed_sessions", pb::kUninstallPlanned, "", std::move(message));
  a.Detail = base::JSONCompact(nlohmann::ordered_json{{"records", total}, {"preserved_docker", preserved}});
  pb::appendUninstallAction(result, std::move(a));
}

// Has three outcomes: unreadable credentials, an unpaired computer, or a list of origins to
// revoke. The credentials are read with the variant that does not migrate them, in keeping with a
// plan that leaves the home as it is.
void planUninstallPairing(uninstallResult& result, const Paths& paths) {
  auto auths = pb::ReadDaemonAuthsWithoutMigration(paths);
  if (!auths) {
    uninstallAction a = uninstallPlanAction(
        "unpair_daemon", pb::kUninstallPlanned, fp::Join(paths.Bus, "daemon-auth.json"),
        "daemon credentials are unreadable; uninstall will retain the credentials and Pellmor home for recovery "
        "because it cannot confirm server-side revocation — revoke this computer under Settings -> Paired computers "
        "or repair the file and retry");
    // The status stays planned although Error is set: the step will still be reached, and the
    // message tells the user that credentials and home will be kept.
    a.Error = auths.error().Message();
    pb::appendUninstallAction(result, std::move(a));
    return;
  }
  if (auths->empty()) {
    pb::appendUninstallAction(result,
                              uninstallPlanAction("unpair_daemon", pb::kUninstallSkipped, "", "this computer is not paired"));
    return;
  }
  std::vector<std::string> origins;
  // The URL inside the credentials is preferred, with the map key standing in when it is empty.
  // Because the two can differ, the list is sorted afterwards to give a stable order.
  for (const auto& [origin, auth] : *auths) origins.push_back(auth.BaseURL.empty() ? origin : auth.BaseURL);
  std::sort(origins.begin(), origins.end());
  uninstallAction a = uninstallPlanAction("unpair_daemon", pb::kUninstallPlanned);
  a.Detail = base::JSONCompact(nlohmann::ordered_json{{"origins", origins}});
  pb::appendUninstallAction(result, std::move(a));
}

// The recovery archive comes first, then the library root, then the agents' roots. The three are
// decided separately, so a failure to locate the archive becomes an error action and the other two
// are still planned.
void planUninstallSyncRoots(uninstallResult& result, const uninstallOptions& options) {
  if (auto archive = ps::UninstallRecoveryArchiveRoot(result.Home)) {
    pb::appendUninstallAction(
        result, uninstallPlanAction("retain_recovery_stores", pb::kUninstallPlanned, *archive,
                                    "would preserve recovery data outside every account home before deactivating "
                                    "configuration or removing generated sync files"));
  } else {
    uninstallAction a = uninstallPlanAction("retain_recovery_stores", pb::kUninstallError);
    a.Error = archive.error().Message();
    pb::appendUninstallAction(result, std::move(a));
  }
  // Tested ahead of the purge option on purpose: with a damaged configuration the root is unknown,
  // so even an explicit purge plans no removal of it.
  if (std::string damaged = uninstallDamagedSyncConfig(result.Home); !damaged.empty()) {
    uninstallAction a = uninstallPlanAction("purge_sync_root", pb::kUninstallWarning, "",
                                            "retained data: the local library sync root is not known, so nothing of "
                                            "it will be removed");
    a.Error = damaged;
    pb::appendUninstallAction(result, std::move(a));
  } else if (!options.PurgeSyncRoot) {
    pb::appendUninstallAction(result, uninstallPlanAction("purge_sync_root", pb::kUninstallSkipped, result.SyncRoot,
                                                          "retained data: local library sync root is retained by "
                                                          "default; its active configuration will be deactivated with "
                                                          "the account home"));
  } else if (!result.SyncRoot.empty()) {
    // Reached when a purge was asked for and a root is configured. A purge with no configured root
    // adds no purge_sync_root action at all.
    pb::appendUninstallAction(result,
                              uninstallPlanAction("purge_sync_root", pb::kUninstallPlanned, result.SyncRoot,
                                                  "would purge generated sync files; recovery data remains retained"));
  }
  // Agent roots come from the binding registry, not from the library sync configuration, so a
  // damaged library configuration does not hold back their purge.
  if (options.PurgeSyncRoot && !result.AgentSyncRoots.empty()) {
    uninstallAction a = uninstallPlanAction(
        "purge_agent_sync_roots", pb::kUninstallPlanned, "",
        base::Sprintf("would purge %d registered-agent sync root(s) while retaining recovery data",
                      static_cast<int64_t>(result.AgentSyncRoots.size())));
    a.Paths = result.AgentSyncRoots;
    pb::appendUninstallAction(result, std::move(a));
  } else if (options.PurgeSyncRoot) {
    pb::appendUninstallAction(result, uninstallPlanAction("purge_agent_sync_roots", pb::kUninstallSkipped, "",
                                                          "no registered-agent sync roots are configured"));
  } else {
    uninstallAction a = uninstallPlanAction("purge_agent_sync_roots", pb::kUninstallSkipped, "",
                                            "retained data: registered-agent document roots and recovery stores are "
                                            "retained by default; active bindings will be deactivated");
    // The retained roots are listed as well, so the user can see which folders will be left
    // behind.
    a.Paths = result.AgentSyncRoots;
    pb::appendUninstallAction(result, std::move(a));
  }
}

// `inspectionFailed` tells an unknown set of homes from an empty one. The planner keeps the Codex
// skills in place when it is set, which an empty `homes` alone would not bring about.
struct uninstallCodexHomesPlan {
  std::vector<std::string> homes;
  bool inspectionFailed = false;
};

// Joins two sources, the homes found through generation snapshots and the machine's inventory, and
// needs both. An inventory failure yields two warnings, its own and the snapshot one; a snapshot
// failure alone yields just the second.
uninstallCodexHomesPlan planUninstallCodexHomes(uninstallResult& result, const Paths& paths) {
  uninstallCodexHomesPlan out;
  auto snapshots = pb::CodexExecutableGenerationSnapshotHomesForUninstall(base::Background(), paths);
  auto inventory = pb::CodexHomeInventoryForUninstall();
  if (!inventory) {
    uninstallAction a = uninstallPlanAction("inspect_codex_home_inventory", pb::kUninstallWarning, result.Home,
                                            "could not inspect machine Codex-home inventory without mutation");
    a.Error = inventory.error().Message();
    pb::appendUninstallAction(result, std::move(a));
  } else {
    // A failed snapshot read stands in as an empty list here; the combined list is then thrown
    // away by the check that follows.
    out.homes = unionUninstallPaths({snapshots ? *snapshots : std::vector<std::string>{}, *inventory});
  }
  if (!snapshots || !inventory) {
    out.inspectionFailed = true;
    // A list from one source could be incomplete, so it is emptied rather than handed on as if it
    // were the full set.
    out.homes.clear();
    uninstallAction a =
        uninstallPlanAction("remove_codex_generation_snapshots", pb::kUninstallWarning, result.Home,
                            "could not inspect Pellmor-owned Codex executable generation snapshots without mutation");
    // When both reads failed, the snapshot error is shown here, since the inventory error already
    // has its own warning.
    a.Error = !snapshots ? snapshots.error().Message() : inventory.error().Message();
    pb::appendUninstallAction(result, std::move(a));
  } else if (!out.homes.empty()) {
    uninstallAction a = uninstallPlanAction("remove_codex_generation_snapshots", pb::kUninstallPlanned, result.Home);
    a.Detail = base::JSONCompact(nlohmann::ordered_json{{"codex_homes", out.homes}});
    pb::appendUninstallAction(result, std::move(a));
  } else {
    pb::appendUninstallAction(result,
                              uninstallPlanAction("remove_codex_generation_snapshots", pb::kUninstallSkipped, result.Home,
                                                  "no bound Codex homes contain Pellmor-owned generation snapshots"));
  }
  return out;
}

// Plans the account home, its registry entry and the Ferlins home together, because keeping the
// account home also means keeping its registration. Two early returns cover the cases where Docker
// state must outlive the run; the rest is the ordinary removal.
void planUninstallHomes(uninstallResult& result, const uninstallOptions& options, const Paths& paths,
                        bool preserveMarker, const std::string& markerPath) {
  // Both trees are planned with the marker path held back. Since part of the account home stays,
  // its saved account is skipped as well.
  if (preserveMarker) {
    pb::appendUninstallAction(result,
                              pb::planRemoveTreePreservingDockerMarker("remove_pellmor_home", result.Home, markerPath));
    pb::appendUninstallAction(
        result, pb::planRemoveTreePreservingDockerMarker("remove_ferlins_home", result.FerlinsHome, markerPath));
    pb::appendUninstallAction(result, uninstallPlanAction("remove_saved_account", pb::kUninstallSkipped, result.Home,
                                                          "Pellmor home will be preserved for Docker runtime state"));
    return;
  }
  // SkipDocker leaves the agents' runtimes alone, and the ledgers that say who owns their volumes
  // are in the home. Removing it would lose them, so all three actions are skipped with the same
  // reason.
  if (options.SkipDocker && !result.AgentSyncRoots.empty()) {
    const std::string message =
        "preserving Pellmor home because --skip-docker retained registered-agent runtime volume ownership ledgers";
    uninstallAction home = uninstallPlanAction("remove_pellmor_home", pb::kUninstallSkipped, result.Home, message);
    home.Detail = base::JSONCompact(nlohmann::ordered_json{{"agent_sync_roots", result.AgentSyncRoots}});
    pb::appendUninstallAction(result, std::move(home));
    pb::appendUninstallAction(
        result, uninstallPlanAction("remove_ferlins_home", pb::kUninstallSkipped, result.FerlinsHome, message));
    pb::appendUninstallAction(result,
                              uninstallPlanAction("remove_saved_account", pb::kUninstallSkipped, result.Home, message));
    return;
  }
  pb::appendUninstallAction(result, uninstallPlanAction("remove_pellmor_home", pb::kUninstallPlanned, result.Home));

  // Starts out as the skipped, unregistered case and is rewritten below when the registry cannot
  // be read or names an account here. The default message is cleared in those cases because it
  // would no longer be true.
  uninstallAction account = uninstallPlanAction("remove_saved_account", pb::kUninstallSkipped, result.Home,
                                                "home is not registered to a saved account");
  auto saved = uninstallSavedAccountsUnder(result.Home, paths);
  if (!saved) {
    account.Status = std::string(pb::kUninstallError);
    account.Message.clear();
    account.Error = saved.error().Message();
  } else if (saved->registry_exists && !saved->principals.empty()) {
    account.Message.clear();
    account.Detail = base::JSONCompact(nlohmann::ordered_json{{"accounts", uninstallPrincipalNames(saved->principals)}});
    // Repeats, on a fresh read of the registry, the nesting check that newUninstallResult makes
    // before planning. Here it ends as an error action instead of a refusal.
    if (!pb::savedPrincipalDescendantNames(saved->principals, result.Home).empty()) {
      account.Status = std::string(pb::kUninstallError);
      account.Error = "Pellmor home contains other saved account homes; uninstall those accounts first";
    } else {
      account.Status = std::string(pb::kUninstallPlanned);
    }
  }
  pb::appendUninstallAction(result, std::move(account));

  // When the Ferlins home lies within the account home, as /h/.pellmor-io/ferlins does within
  // /h/.pellmor-io, removing the outer folder covers it. Otherwise it is treated as shared, and
  // goes only with AllAccounts.
  if (pb::uninstallPathContains(result.Home, result.FerlinsHome)) {
    pb::appendUninstallAction(result, uninstallPlanAction("remove_ferlins_home", pb::kUninstallSkipped,
                                                          result.FerlinsHome, "covered by Pellmor home removal"));
  } else if (options.AllAccounts) {
    pb::appendUninstallAction(result,
                              uninstallPlanAction("remove_ferlins_home", pb::kUninstallPlanned, result.FerlinsHome));
  } else {
    pb::appendUninstallAction(
        result, uninstallPlanAction("remove_ferlins_home", pb::kUninstallSkipped, result.FerlinsHome,
                                    "shared Ferlins home retained because explicit --all-accounts intent was not "
                                    "provided"));
  }
}

}  // namespace

// The command that removes the shared surfaces once this is the last account.
std::vector<std::string> uninstallAllAccountsCommand(const uninstallResult& result, const uninstallOptions& options) {
  // The resolved Ferlins home is spelled out because the follow-up command may run after the
  // account home, and the bus config that could name it, has been removed.
  std::vector<std::string> args = {"pellmor",           "uninstall", "--home", result.Home, "--ferlins-home",
                                   result.FerlinsHome, "--all-accounts"};
  // Carries this run's sync-root choice over to the follow-up command. Purge wins if both options
  // are set, and with neither set no flag is added.
  if (options.PurgeSyncRoot) {
    args.push_back("--purge-sync-root");
  } else if (options.KeepSyncRoot) {
    args.push_back("--keep-sync-root");
  }
  args.push_back("--yes");
  return args;
}

// The default always returns an empty Error, since the run is handed the result by reference to
// record what happened. A failure returned from here can come only from a replacement.
base::Seam<base::Error(const base::Context&, uninstallResult&, const uninstallOptions&)> performUninstall(
    [](const base::Context& ctx, uninstallResult& result, const uninstallOptions& options) {
      performUninstallRun(ctx, result, options);
      return base::Error();
    });

// Lists the library root first and then the agents' roots, without blanks or repeats. Paths are
// compared in cleaned form but returned as written apart from trimming: "/a/b" followed by " /a/b/
// " gives just "/a/b".
std::vector<std::string> uninstallSyncRoots(const uninstallResult& result) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::vector<std::string> all = {result.SyncRoot};
  all.insert(all.end(), result.AgentSyncRoots.begin(), result.AgentSyncRoots.end());
  for (const std::string& root : all) {
    std::string trimmed(base::TrimSpace(root));
    if (trimmed.empty()) continue;
    if (!seen.insert(fp::Clean(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// An explicit value wins, then the one saved in the bus config, then the default. An unreadable
// config is an error rather than a reason to use the default, because the default could be a
// different folder from the one this home uses, and the answer may be removed.
base::Result<std::string> resolveUninstallFerlinsHome(std::string_view value, const Paths& paths) {
  if (!value.empty()) return pb::ResolveFerlinsHomeForPaths(value, paths);
  auto config = pb::ReadBusConfig(paths);
  if (!config) return std::unexpected(base::Errorf("read ferlins home from bus config: %w", config.error()));
  if (config->Exists && !config->Config.FerlinsHome.empty()) return config->Config.FerlinsHome;
  return pb::ResolveFerlinsHomeForPaths("", paths);
}

// The recovery archive has to outlive the uninstall, so it must not lie in a folder that is about
// to be removed. The Ferlins home counts only when AllAccounts would remove it and it is not
// already part of the account home.
base::Error validateUninstallRecoveryArchiveRemovalTrees(const uninstallResult& result,
                                                         const uninstallOptions& options) {
  BASE_ASSIGN_OR_RETURN(std::string archive, ps::UninstallRecoveryArchiveRoot(result.Home));
  std::vector<pb::removalTree> trees = {{"Pellmor home", result.Home}};
  if (options.AllAccounts && !pb::uninstallPathContains(result.Home, result.FerlinsHome)) {
    trees.push_back({"Ferlins home", result.FerlinsHome});
  }
  for (const auto& tree : trees) {
    if (pb::uninstallPathContains(tree.path, archive)) {
      return base::Errorf(
          "uninstall recovery archive %s is inside %s scheduled for removal %s; choose a different account or Ferlins "
          "home layout that keeps $HOME/.pellmor-io-retained outside every removal tree",
          archive, tree.label, tree.path);
    }
  }
  return base::Error();
}

// Removing a home also removes account homes stored below it, including those of signed-out
// accounts that the registry no longer lists. Returns an empty Error when there are none;
// otherwise it names the homes and gives one uninstall command for each.
base::Error signedOutAccountHomesRefusal(std::string_view home, const std::vector<Principal>& saved) {
  std::vector<std::string> homes, commands;
  for (const std::string& child : pb::accountHomesInPrincipalsDir(home)) {
    // A child also counts as named when a saved home lies deeper inside it, because the test asks
    // whether the child contains the saved home.
    const bool named = std::any_of(saved.begin(), saved.end(), [&](const Principal& p) {
      return pb::uninstallPathContains(child, p.Home);
    });
    if (named) continue;
    homes.push_back(child);
    commands.push_back(RenderCommand({"pellmor", "uninstall", "--home", child, "--yes"}));
  }
  if (homes.empty()) return base::Error();
  return base::Errorf(
      "Pellmor home %s contains %s %s, which no saved account names any more (signed out with `pellmor auth "
      "logout`); each keeps that account's files, its library sync credentials and recoveries among them. Remove "
      "%s on purpose first with: %s",
      home, homes.size() == 1 ? "the account home" : "the account homes", uninstallJoinNames(homes),
      homes.size() == 1 ? "it" : "each", fmt::format("{}", fmt::join(commands, " ; ")));
}

namespace {

// Why home is not a folder uninstall may tear down, or empty when it is one.
// A home is marked by the bus directory that every command which sets one
// up creates (`bus init`, pairing, login), or by a saved account that names
// it. A home that is not there at all is accepted: nothing in it can be
// removed, and the command that removes the shared surfaces after the last
// account names the home that is already gone. A detached home that a
// resumed run names carries the name only our own detach gives, also when
// an interrupted removal already took its bus directory.
std::string uninstallNotAHomeReason(const Paths& paths, const uninstallOptions& options) {
  // The protected-folder check comes before anything is looked up on disk, so such a folder is
  // refused even if it is missing or holds a bus directory.
  const std::string home = fp::Clean(paths.Home);
  if (std::string reason = pb::uninstallProtectedFolderReason(home); !reason.empty()) return reason;
  // Lstat looks at the entry itself and does not follow links, so a symbolic link is refused as
  // not being a directory even when it points to a real home.
  auto st = base::Lstat(home);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return "";
    return "it cannot be inspected: " + st.error().Message();
  }
  if (!st->IsDir()) return "it is not a directory";
  if (auto bus = base::Lstat(paths.Bus); bus && bus->IsDir()) return "";
  if (options.ResumeDetached && pb::isDetachedUninstallHome(home)) return "";
  // Needs an exact match after cleaning: an account whose home lies somewhere below this folder
  // does not make the folder itself a home. An unreadable registry vouches for nothing and leads
  // to the refusal.
  if (auto saved = pb::SavedPrincipalsForRemovedHome(home)) {
    for (const auto& p : saved->principals) {
      if (fp::Clean(p.Home) == home) return "";
    }
  }
  return "it holds no Pellmor bus directory and no saved account names it";
}

}  // namespace

// Runs the checks that must hold before anything is planned and returns a result only if all of
// them pass. Resolving the paths and confirming that the folder is a home come first, so no
// configuration is read from a folder that is not one. Later checks use fields set by earlier
// ones, such as Home, FerlinsHome and the sync roots, so their order matters.
base::Result<uninstallResult> newUninstallResult(const uninstallOptions& options) {
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(options.Home));
  if (std::string reason = uninstallNotAHomeReason(paths, options); !reason.empty()) {
    return std::unexpected(base::Errorf(
        "%s is not a Pellmor home: %s; nothing was planned or removed. Name the account home with --home (or "
        "PELLMOR_IO_HOME)",
        paths.Home, reason));
  }
  BASE_ASSIGN_OR_RETURN(std::string ferlinsHome, resolveUninstallFerlinsHome(options.FerlinsHome, paths));
  uninstallResult result;
  result.OK = true;
  result.Home = paths.Home;
  result.FerlinsHome = ferlinsHome;
  // A Ferlins home around the account home is refused, while one inside it is allowed and goes
  // with it. The second condition lets both settings name the same folder.
  if (pb::uninstallPathContains(result.FerlinsHome, result.Home) &&
      fp::Clean(result.FerlinsHome) != fp::Clean(result.Home)) {
    return std::unexpected(
        base::Errorf("Ferlins home %s cannot contain Pellmor home %s", result.FerlinsHome, result.Home));
  }
  BASE_ASSIGN_OR_RETURN(std::string registryPath, pb::detail::principalRegistryPath());
  const std::string registryDir = fp::Dir(registryPath);
  // The account registry serves the other saved accounts too, so it must not lie in a folder that
  // this uninstall removes.
  if (pb::uninstallPathContains(result.Home, registryDir)) {
    return std::unexpected(
        base::Errorf("Pellmor home %s cannot contain account registry directory %s", result.Home, registryDir));
  }
  // Applied whether or not AllAccounts is set, so the layout is refused even in a run that would
  // keep the Ferlins home.
  if (pb::uninstallPathContains(result.FerlinsHome, registryDir)) {
    return std::unexpected(
        base::Errorf("Ferlins home %s cannot contain account registry directory %s", result.FerlinsHome, registryDir));
  }
  BASE_ASSIGN_OR_RETURN(pb::SavedPrincipals inHome, uninstallSavedAccountsUnder(result.Home, paths));
  result.registryPresent = inHome.registry_exists;
  if (auto nested = pb::savedPrincipalDescendantNames(inHome.principals, result.Home); !nested.empty()) {
    return std::unexpected(
        base::Errorf("Pellmor home %s contains other saved account homes (%s); uninstall those accounts first",
                     result.Home, uninstallJoinNames(nested)));
  }
  // Comes after the check for nested saved accounts, and is given the saved list so that homes
  // still in the registry are not reported as signed out.
  BASE_RETURN_IF_ERROR(signedOutAccountHomesRefusal(result.Home, inHome.principals));
  // A Ferlins home inside the account home was already covered by the registry lookup above; a
  // separate one needs a lookup of its own.
  if (!pb::uninstallPathContains(result.Home, result.FerlinsHome)) {
    BASE_ASSIGN_OR_RETURN(pb::SavedPrincipals inFerlins, uninstallSavedAccountsUnder(result.FerlinsHome, paths));
    if (!inFerlins.principals.empty()) {
      return std::unexpected(base::Errorf("Ferlins home %s contains saved account homes (%s)", result.FerlinsHome,
                                          uninstallJoinNames(uninstallPrincipalNames(inFerlins.principals))));
    }
  }
  // A damaged sync config names no root: nothing of one is touched, and
  // the file stays as it is (planUninstallSyncRoots names it).
  auto configured = ps::ReadConfiguredRoot(ps::SyncOptions{.Home = paths.Home});
  if (!configured && !ps::detail::damagedSyncFileOf(configured.error())) {
    return std::unexpected(base::Errorf("read library sync status: %w", configured.error()));
  }
  // With a damaged configuration SyncRoot stays empty, so the retention checks below look at the
  // agents' roots alone.
  if (configured && configured->Configured) result.SyncRoot = configured->Root;
  auto registry = ps::LoadBindingRegistry(paths);
  if (!registry) return std::unexpected(base::Errorf("read principal sync bindings: %w", registry.error()));
  for (const auto& b : registry->Bindings) {
    // Only agent bindings that have a root are collected. The root is stored as the registry
    // spells it; uninstallSyncRoots does the trimming when the paths are compared.
    if (b.Kind != ps::kPrincipalKindAgent || base::TrimSpace(b.Root).empty()) continue;
    result.AgentSyncRoots.push_back(b.Root);
  }
  // Keeping a root and removing the folder around it contradict each other. For example, a root of
  // /h/.pellmor-io/library under the home /h/.pellmor-io is refused unless a purge is requested.
  // The Ferlins home matters only with AllAccounts, since otherwise it is retained.
  if (!options.PurgeSyncRoot) {
    const bool ferlinsSeparate = !pb::uninstallPathContains(result.Home, result.FerlinsHome);
    for (const std::string& root : uninstallSyncRoots(result)) {
      if (pb::uninstallPathContains(result.Home, root)) {
        return std::unexpected(base::Errorf(
            "cannot retain sync root %s because it is inside Pellmor home %s; move it outside the account home or "
            "explicitly use --purge-sync-root",
            root, result.Home));
      }
      if (options.AllAccounts && ferlinsSeparate && pb::uninstallPathContains(result.FerlinsHome, root)) {
        return std::unexpected(base::Errorf(
            "cannot retain sync root %s because it is inside Ferlins home %s; move it outside the Ferlins home or "
            "explicitly use --purge-sync-root",
            root, result.FerlinsHome));
      }
    }
  }
  // Runs for purges too, because recovery data is kept even when the sync roots are not.
  BASE_RETURN_IF_ERROR(validateUninstallRecoveryArchiveRemovalTrees(result, options));
  return result;
}

// Finds what an interrupted uninstall left behind after moving the home aside. It looks only when
// the home itself is gone, and not in a run that is already resuming a detached home. Any problem
// with the search ends it quietly, so the plan simply gains no action.
void addDetachedHomeLeftoverActions(uninstallResult& result, const uninstallOptions& options) {
  if (options.ResumeDetached) return;
  const std::string home = base::filepath::Clean(result.Home);
  auto here = base::Lstat(home);
  if (here || !base::Is(here.error(), base::ErrNotExist)) return;
  const std::string parent = base::filepath::Dir(home);
  auto entries = base::ReadDir(parent);
  if (!entries) return;
  // For the home /h/.pellmor-io this gives "..pellmor-io.uninstall-", with one dot from the prefix
  // and one from the name, and it is matched against the entries of /h.
  const std::string prefix = "." + base::filepath::Base(home) + ".uninstall-";
  for (const base::DirEntry& e : *entries) {
    const std::string detached = base::filepath::Join(parent, e.name);
    // The prefix ties the folder to this particular home, and the second test checks that the name
    // is one the detach step gives.
    if (!e.name.starts_with(prefix) || !pb::isDetachedUninstallHome(detached)) continue;
    auto st = base::Lstat(detached);
    // A link, a plain file or another user's folder can carry a matching name, so those are passed
    // over. validateOwnerIsCurrentUser returns an error, and a set error here means the owner
    // differs.
    if (!st || !st->IsDir() || pb::validateOwnerIsCurrentUser(*st)) continue;
    uninstallAction a;
    a.Name = "finish_detached_home";
    a.Status = std::string(pb::kUninstallWarning);
    a.Path = detached;
    // The command is kept as separate arguments as well as rendered into the message, so a caller
    // need not parse the text.
    a.Args = pb::detachedUninstallRetryCommand(detached, options);
    a.Message = "an earlier uninstall of this home stopped after it had moved the home here and before it removed "
                "it; its files are still there. Finish it with: " +
                RenderCommand(a.Args);
    pb::appendUninstallAction(result, std::move(a));
  }
}

// Appends the plan to a result that newUninstallResult has filled. If the paths cannot be
// resolved, the plan is a single error action. The Docker and Codex answers are kept in locals
// because later decisions, about the homes and about the skills, depend on them.
void addUninstallPlanActions(uninstallResult& result, const uninstallOptions& options) {
  auto resolved = home::ResolvePaths(result.Home);
  if (!resolved) {
    uninstallAction a = uninstallPlanAction("resolve_paths", pb::kUninstallError);
    a.Error = resolved.error().Message();
    pb::appendUninstallAction(result, std::move(a));
    return;
  }
  const Paths& paths = *resolved;
  planUninstallSessions(result, options, paths);
  planUninstallPairing(result, paths);

  selectedDockerRuntimeMarker marker = selectedDockerRuntimeMarkerForUninstall(paths);
  // Stays false when Docker is skipped, so later tests treat a skipped Docker step like one that
  // could not be planned.
  bool dockerOK = false;
  if (options.SkipDocker) {
    pb::appendUninstallAction(result,
                              uninstallPlanAction("remove_docker_containers", pb::kUninstallSkipped, "", "--skip-docker set"));
  } else {
    dockerOK = addDockerPlanActions(result, options);
  }

  planUninstallSyncRoots(result, options);
  pb::appendUninstallAction(result, uninstallPlanAction("uninstall_daemon", pb::kUninstallPlanned, result.Home));
  pb::appendUninstallAction(result, uninstallPlanAction("reclaim_daemon_socket", pb::kUninstallPlanned, paths.Socket));
  for (uninstallAction& a : planTransientRuntimesForUninstall(base::Background(), paths)) {
    pb::appendUninstallAction(result, std::move(a));
  }

  uninstallCodexHomesPlan codex = planUninstallCodexHomes(result, paths);

  if (options.SkipDocker) {
    pb::appendUninstallAction(result, uninstallPlanAction("remove_docker_runtime_markers", pb::kUninstallSkipped, "",
                                                          "--skip-docker set; Docker runtime markers left in place"));
  } else {
    dockerUninstallTarget target = dockerUninstallTargetForHome(result.Home);
    dockerRuntimeMarkerScan scan = dockerRuntimeMarkersForUninstall(result.Home, target.target);
    std::vector<std::string> warnings = scan.warnings;
    warnings.insert(warnings.end(), target.warnings.begin(), target.warnings.end());
    // The projected profiles are planned only when the Docker step could be planned. The marker
    // action is added either way and carries the warnings from both the scan and the target
    // lookup.
    if (dockerOK) {
      pb::appendUninstallAction(result, planDockerProjectedProfilesForUninstall(scan.markers, target.target));
    }
    pb::appendUninstallAction(result, planDockerRuntimeMarkersFromScan(scan.markers, warnings));
  }

  // The marker is kept when it exists and the containers will not be dealt with in this run,
  // because Docker was skipped or its planning failed. In that case the homes are planned around
  // it instead of being removed whole.
  const bool preserveMarker = marker.present && (options.SkipDocker || !dockerOK);
  planUninstallHomes(result, options, paths, preserveMarker, marker.path);

  pb::uninstallSharedInstall shared = pb::preserveSharedInstallForUninstall(result.Home);
  bool preserveShared = shared.preserve;
  std::string sharedReason = shared.reason;
  // Without AllAccounts the shared parts are always kept. If the shared install has a reason of
  // its own to stay, that reason stands and no follow-up command is offered; otherwise the plan
  // shows the command that would remove them. With AllAccounts, the shared install's own answer
  // decides.
  if (!options.AllAccounts) {
    if (!shared.preserve) {
      uninstallAction a = uninstallPlanAction("remove_shared_surfaces", pb::kUninstallSkipped);
      a.Args = uninstallAllAccountsCommand(result, options);
      a.Message = "shared machine-wide surfaces are retained; remove them explicitly with: " + RenderCommand(a.Args);
      pb::appendUninstallAction(result, std::move(a));
      sharedReason = "explicit --all-accounts intent was not provided";
    }
    preserveShared = true;
  }
  // A failed look at the Codex homes keeps the skills even when the other shared parts go, since
  // the list of homes is then empty and says nothing about where skills are. Its reason also takes
  // precedence over the shared one.
  const bool preserveCodexSkills = preserveShared || codex.inspectionFailed;
  const std::string codexSkillReason =
      codex.inspectionFailed ? "historical Codex homes could not be inspected safely" : sharedReason;
  addPluginPlanActions(result, codex.homes, preserveShared, sharedReason, preserveCodexSkills, codexSkillReason,
                       options);
  pb::addCLIPlanAction(result, preserveShared, sharedReason, options);
}

}  // namespace pellmor::cmd
