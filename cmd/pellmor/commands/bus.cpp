// The `bus` and `daemon` command groups: their tables, `bus init`,
// `bus health` (a local report) and `daemon health` (the daemon's answer).
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/bus_pair.h"
#include "cmd/pellmor/commands/bus_run.h"
#include "cmd/pellmor/commands/bus_unpair.h"
#include "cmd/pellmor/commands/bus_verify.h"
#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/repair.h"
#include "cmd/pellmor/commands/status.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/usage.h"
#include "cmd/pellmor/shell/version.h"
#include "internal/base/flags.h"
#include "internal/pellmorbus/daemon/tmux_timing.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/uninstall.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

// A help request after a subcommand ends with status 1; the flag set has
// printed its usage already.
base::Error parseFlags(base::FlagSet& fs, const Args& args) {
  base::Error err = fs.Parse(args);
  if (err && base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  return err;
}

// Needs at least one word, since begin() + 1 on an empty list is undefined. Both group entry
// points return on empty arguments before they call it.
Args rest(const Args& args) { return Args(args.begin() + 1, args.end()); }

// Opens the store, ensures the owner capability, reads the schema version, and closes the store
// before printing, so the success report appears only when each of those steps worked.
base::Error initBus(const std::string& home) {
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  base::Context bg = base::Background();
  BASE_ASSIGN_OR_RETURN(pellmorbus::Store store, pellmorbus::OpenStore(bg, paths));
  // When this fails the store is still closed, but the result of that close is dropped so that the
  // caller sees the capability error, which came first.
  auto cap = pellmorbus::EnsureOwnerCapability(paths);
  if (!cap) {
    (void)store.Close();
    return cap.error();
  }
  // The schema result is kept unchecked until the store is closed, so a failed read cannot leave
  // it open. If both the read and the close fail, the read error is the one returned.
  auto schema = store.SchemaVersion(bg);
  base::Error closeErr = store.Close();
  if (!schema) return schema.error();
  BASE_RETURN_IF_ERROR(closeErr);
  return PrintJSON(json{{"history_path", paths.History},
                        {"home", paths.Home},
                        {"ok", true},
                        {"owner_capability_new", cap->Written},
                        {"owner_capability_path", cap->Path},
                        {"schema_version", *schema},
                        {"socket_path", paths.Socket}});
}

// Builds its report from the home's own files and never calls the daemon's socket, so it can
// answer with no daemon running. The "ok" field means the report could be made, not that a daemon
// is up or paired.
base::Error health(const std::string& home) {
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  bool paired = false;
  json daemonID = nullptr;
  // Two checks in order: the load succeeded, and it found something. If either fails, the report
  // says unpaired with a null daemon_id rather than ending in an error.
  if (auto auth = pellmorbus::LoadDaemonAuthForOrigin(paths.Principal.Origin, paths); auth && *auth) {
    paired = true;
    daemonID = (*auth)->DaemonID;
  }
  std::string version = VersionText();
  json record = {{"auto_update", pellmorbus::AutoUpdateHealth(paths, version)},
                 {"daemon_id", daemonID},
                 {"daemon_paired", paired},
                 {"features", {{"agent_enrollment", 1}, {"daemon_pairing", 1}}},
                 {"home", paths.Home},
                 {"ok", true},
                 {"protocol_version", 1},
                 {"socket_path", paths.Socket},
                 {"version", version}};
  AddDockerAgentHealth(record, paths);
  base::Context bg = base::Background();
  // Unlike `bus init`, this opens only a store that already exists, so asking for health does not
  // set one up.
  auto store = pellmorbus::OpenExistingStore(bg, paths);
  if (!store) {
    // A store that was never initialized is a normal answer: initialized is false, schema_version
    // is null, and the history path comes from the resolved paths because there is no store to
    // ask. Any other open error ends the command with no report printed.
    if (!base::Is(store.error(), pellmorbus::ErrStoreNotInitialized)) return store.error();
    record["initialized"] = false;
    record["schema_version"] = nullptr;
    record["history_path"] = paths.History;
    return PrintJSON(record);
  }
  auto schema = store->SchemaVersion(bg);
  if (!schema) {
    (void)store->Close();
    return schema.error();
  }
  // These three keys are filled in on both routes, so a reader of the JSON finds the same fields
  // whether or not the store exists.
  record["initialized"] = true;
  record["schema_version"] = *schema;
  record["history_path"] = store->Path();
  (void)store->Close();
  return PrintJSON(record);
}

// The counterpart of the local report: the answer comes from the daemon over its socket, with five
// seconds passed as the time limit.
base::Error daemonSocketHealth(const std::string& home) {
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(home));
  return CallSocketResultAndPrint("health", std::nullopt, json::object(), std::chrono::seconds(5), paths);
}

// Shared by `bus run` and `daemon run`. Both pass "pellmor bus run" as the name, so the flag set
// carries the bus form in either case.
base::Error runBusRun(const std::string& name, const Args& args) {
  base::FlagSet fs(name);
  DaemonRunFlags flags;
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  // The default is worked out when the flag is defined, before parsing, so a value given on the
  // command line replaces it.
  auto* poll = fs.Duration("tmux-poll-interval", pellmorbus::DefaultTmuxPollInterval(),
                           "runtime liveness poll interval (legacy env PELLMOR_IO_TMUX_POLL_INTERVAL)");
  auto* delay = fs.Duration("tmux-submit-delay", pellmorbus::DefaultTmuxSubmitDelay(),
                            "delay between runtime text injection and Enter submission (legacy env "
                            "PELLMOR_IO_TMUX_SUBMIT_DELAY)");
  std::string* tmuxBin = fs.String("tmux-bin", "",
                                   "pin the tmux binary to an explicit path (or PELLMOR_IO_TMUX_BIN); default scans "
                                   "trusted dirs, never $PATH");
  std::string* zelkBin = fs.String("zelk-bin", "",
                                   "opt into the zelk host and pin its binary to an explicit path (or "
                                   "PELLMOR_IO_ZELK_BIN); default host is tmux");
  BASE_RETURN_IF_ERROR(parseFlags(fs, args));
  // The flag pointers hold their defaults until parsing has succeeded, so the values are copied
  // only after that point.
  flags.Home = *home;
  flags.FerlinsHome = *ferlinsHome;
  flags.TmuxPollInterval = *poll;
  flags.TmuxSubmitDelay = *delay;
  flags.TmuxBinary = *tmuxBin;
  flags.ZelkBinary = *zelkBin;
  return RunDaemon(flags);
}

// Runs a subcommand whose only flag is --home. The work is passed as a plain function pointer,
// which initBus and health both fit; a lambda with captures would not.
base::Error runHomeOnly(const std::string& name, const Args& args, base::Error (*fn)(const std::string&)) {
  base::FlagSet fs(name);
  std::string* home = fs.String("home", "", "Pellmor home directory");
  BASE_RETURN_IF_ERROR(parseFlags(fs, args));
  return fn(*home);
}

// bus reload-profiles: the daemon reloads the home's agent profiles and
// agent-team registry and answers what it added, removed and loaded.
base::Error reloadProfiles(const Args& args) {
  base::FlagSet fs("pellmor bus reload-profiles");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  BASE_RETURN_IF_ERROR(parseFlags(fs, args));
  // The order matters: the paths come from --home, the owner credentials are looked up for those
  // paths, and the call uses both. A failure at any step returns before the daemon is asked to
  // reload.
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, OwnerOnlyAuth("", paths));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp, CallReloadProfiles(auth, *ferlinsHome, paths));
  return PrintSocketResponse(resp);
}

}  // namespace

// Both groups send `install` through this seam, so replacing it changes `bus install` and `daemon
// install` together. Until it is replaced, it answers that the command is not available yet.
base::Seam<base::Error(const Args&)> RunBusInstallCommand([](const Args&) { return NotAvailableYet("bus install"); });

// Picks the handler from the first word and passes on the remainder. For `bus health --home /x`,
// args is {"health", "--home", "/x"}, so sub is "health" and the handler gets {"--home", "/x"}. An
// empty list returns the usage text as an error.
base::Error RunBus(const Args& args) {
  if (args.empty()) return base::Error::New(CliUsage());
  // Once group help has been handled the command ends here, and err carries its outcome, which may
  // be no error at all. Without this return the help word would go on to the subcommand checks.
  if (base::Error err; PrintedGroupHelp(args, "bus", &err)) return err;
  const std::string& sub = args[0];
  Args words = rest(args);
  if (sub == "run") return runBusRun("pellmor bus run", words);
  if (sub == "init") return runHomeOnly("pellmor bus init", words, initBus);
  if (sub == "health") return runHomeOnly("pellmor bus health", words, health);
  if (sub == "repair") return RunRepair(words);
  if (sub == "reload-profiles") return reloadProfiles(words);
  if (sub == "pair") return RunBusPair(words);
  if (sub == "verify") return RunBusPairVerify(words);
  if (sub == "unpair") return RunBusUnpair(words);
  if (sub == "start") return runBusStart(words);
  if (sub == "stop") return runBusStop(words);
  if (sub == "status") return runBusStatus(words);
  if (sub == "uninstall") return runBusUninstall(words);
  if (sub == "install") return RunBusInstallCommand(words);
  return base::Errorf("unknown bus command %q", sub);
}

// Accepts a smaller set than the bus group: init, repair, reload-profiles, pair, verify and unpair
// end in the unknown-command error. The shared words call the same handlers with the same
// arguments, except for health.
base::Error RunDaemonCompat(const Args& args) {
  if (args.empty()) return base::Error::New(CliUsage());
  if (base::Error err; PrintedGroupHelp(args, "daemon", &err)) return err;
  const std::string& sub = args[0];
  Args words = rest(args);
  if (sub == "run") return runBusRun("pellmor bus run", words);
  // The one word that means something different in the two groups: here the daemon itself must
  // answer, while `bus health` reads the home locally.
  if (sub == "health") {
    base::FlagSet fs("pellmor daemon health");
    std::string* home = fs.String("home", "", "Pellmor home directory");
    BASE_RETURN_IF_ERROR(parseFlags(fs, words));
    // A stray word, as in `daemon health x`, is refused before the socket is contacted.
    if (fs.NArg() > 0) return base::Errorf("daemon health does not accept positional arguments");
    return daemonSocketHealth(*home);
  }
  if (sub == "start") return runBusStart(words);
  if (sub == "stop") return runBusStop(words);
  if (sub == "status") return runBusStatus(words);
  if (sub == "uninstall") return runBusUninstall(words);
  if (sub == "install") return RunBusInstallCommand(words);
  return base::Errorf("unknown daemon command %q", sub);
}

}  // namespace pellmor::cmd
