// The background and live switches of library sync, the foreground scan,
// and the account a sync-changing command acts on.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/sync.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/files/safe_io.h"

namespace pellmor::cmd {

using json = nlohmann::json;
namespace fp = base::filepath;

// True only when the daemon is neither externally managed nor healthy. Either one is reason enough
// to hold back the install hint, and a managed daemon is not probed for health at all.
base::Seam<bool(const Paths&)> syncBackgroundExecutionClearlyAbsent(
    [](const Paths& paths) { return !DaemonExternallyManaged(paths) && !DaemonHealthy(paths); });

// Serves four words: enable and start turn background sync on and choose live or polling, disable
// and stop turn both off. The live flags are accepted with each word but matter only when turning
// on.
base::Error runSyncToggle(std::string_view word, const Args& args) {
  base::FlagSet fs("pellmor sync " + std::string(word));
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  bool* live = fs.Bool("live", true, "use the live WebSocket path (default; pass --no-live for periodic polling)");
  bool* noLive = fs.Bool("no-live", false, "disable the live WebSocket path and use periodic polling as the backup");
  bool* poll = fs.Bool("poll", false, "alias for --no-live: use periodic polling instead of the live WebSocket");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Errorf("sync %s does not accept positional arguments", word);
  // --live is on by default, so either of the other two has to win over it: `--live --poll` gives
  // polling, and so does `--live=false`.
  const bool useLive = *live && !*noLive && !*poll;
  const pellmorsync::SyncOptions o{.Home = *homeFlag};
  if (word == "enable" || word == "start") {
    // The background switch goes first, and its error is the one turned into advice for a home
    // that isn't set up. If the live switch then fails, background sync stays on.
    BASE_RETURN_IF_ERROR(
        syncUnconfiguredNextStep(pellmorsync::SetBackgroundSync(base::Background(), true, o), *homeFlag));
    BASE_RETURN_IF_ERROR(pellmorsync::SetLiveSync(base::Background(), useLive, o));
    // The hint is advice only: when the paths can't be resolved it is skipped and the command
    // still succeeds, since both switches are already saved.
    if (auto paths = ResolveCLIPaths(*homeFlag); paths && syncBackgroundExecutionClearlyAbsent(*paths)) {
      std::string hint = base::Sprintf(
          "Library sync is enabled, but no background daemon is installed for this account. Run: pellmor bus install "
          "--home %s\n",
          base::ShellQuote(paths->Home));
      std::fputs(hint.c_str(), stderr);
    }
    return base::Error();
  }
  if (word == "disable" || word == "stop") {
    // The reverse order of enabling: live goes off first, so a failure between the two steps can't
    // leave live on with background sync off.
    BASE_RETURN_IF_ERROR(syncUnconfiguredNextStep(pellmorsync::SetLiveSync(base::Background(), false, o), *homeFlag));
    return pellmorsync::SetBackgroundSync(base::Background(), false, o);
  }
  return base::Errorf("unknown sync toggle %q", word);
}

base::Error runSyncLive(const Args& args) {
  std::string word = "status";
  Args rest = args;
  // Without a word, or with a flag in its place, the command is status: `sync live --json` prints
  // the status as JSON. A word is removed before parsing, as it would otherwise count as a
  // positional argument.
  if (!args.empty() && !args[0].starts_with("-")) {
    word = args[0];
    rest.erase(rest.begin());
  }
  base::FlagSet fs("pellmor sync live " + word);
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  bool* asJSON = fs.Bool("json", false, "print JSON");
  BASE_RETURN_IF_ERROR(fs.Parse(rest));
  if (!fs.Args().empty()) return base::Errorf("sync live %s does not accept positional arguments", word);
  const pellmorsync::SyncOptions o{.Home = *homeFlag};
  // Touches the live switch only. Background sync stays as it was, unlike with `sync disable`.
  if (word == "stop" || word == "disable") {
    return syncUnconfiguredNextStep(pellmorsync::SetLiveSync(base::Background(), false, o), *homeFlag);
  }
  if (word == "start" || word == "enable") {
    // Starting live sync turns background sync on as well, even if the user had switched it off
    // before.
    BASE_RETURN_IF_ERROR(
        syncUnconfiguredNextStep(pellmorsync::SetBackgroundSync(base::Background(), true, o), *homeFlag));
    return pellmorsync::SetLiveSync(base::Background(), true, o);
  }
  if (word == "status") {
    BASE_ASSIGN_OR_RETURN(pellmorsync::Status st, pellmorsync::ReadStatus(o));
    if (*asJSON) {
      return PrintJSON(json{{"configured", st.Configured},
                            {"backgroundSync", st.BackgroundSync},
                            {"liveSyncEnabled", st.LiveSyncEnabled}});
    }
    std::puts(st.LiveSyncEnabled ? "live sync enabled" : "live sync disabled");
    return base::Error();
  }
  return base::Errorf("unknown sync live command %q", word);
}

// Runs one recovery scan and returns, with or without --once. The flag only silences the note that
// says so.
base::Error runSyncWatch(const Args& args) {
  base::FlagSet fs("pellmor sync watch");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  bool* once = fs.Bool("once", false, "run one foreground iteration");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("sync watch does not accept positional arguments");
  if (!*once) {
    // Goes to stderr so that stdout holds nothing but the JSON result.
    std::fputs("foreground watch currently runs one local recovery scan per invocation; persistent polling is owned by "
               "the daemon\n",
               stderr);
  }
  auto r = pellmorsync::RecoverDirtyProjections(base::Background(), pellmorsync::SyncOptions{.Home = *homeFlag});
  if (!r) return syncUnconfiguredNextStep(r.error(), *homeFlag);
  // Parsed into the ordered type so the keys keep the order the scan result gave them.
  BASE_ASSIGN_OR_RETURN(nlohmann::ordered_json out, base::ParseOrderedJSON(pellmorsync::RecoveryScanResultJSON(*r)));
  return PrintJSON(out);
}

}  // namespace pellmor::cmd
