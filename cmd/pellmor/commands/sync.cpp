// `pellmor sync` dispatch, and sign-in, one pass and sign-out.
#include "cmd/pellmor/commands/sync.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/local_sync_v2_gate.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/login.h"
#include "internal/pellmorsync/engine/logout.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/live/agent_sync_pass.h"
#include "internal/pellmorsync/live/broker_helpers.h"
#include "internal/pellmorsync/live/daemon_sync_provision.h"
#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

// The byte limit handed to the stdin reader by `sync login --api-key-stdin`.
constexpr size_t kSyncStdinKeyLimit = 16384;
// Ten minutes, shared by the attempt over the pairing and the wait for a person to approve the
// sign-in in the browser.
constexpr std::chrono::seconds kSyncInteractiveKeyDeadline{600};

// Flushes at once, so that text on standard output is not held in the buffer while later messages
// go to standard error.
base::Error syncPrintText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return base::Error();
}

base::Error syncPrintRecord(const std::string& recordJSON) { return syncPrintText(recordJSON + "\n"); }

// A selection's account as the mutation target.
Principal syncAgentTarget(const pellmorsync::AgentSyncSelection& sel) {
  // The account comes from the binding's principal id, and the home from the resolved paths, not
  // from the --home flag as it was typed.
  Principal p;
  p.Name = sel.Binding.Profile;
  p.Origin = sel.Binding.Origin;
  p.Account = sel.Binding.PrincipalID;
  p.Home = sel.Paths.Home;
  return p;
}

// A root whose marker names another sign-in (another account, origin or
// home, or not ours at all) is refused and left as it is; the refusal gets
// the choices a person has.
base::Error withClaimedRootChoices(base::Error err, std::string_view home, std::string_view root) {
  // Every other failure passes through untouched, so the caller can hand over whatever error the
  // sign-in returned.
  if (!pellmorsync::detail::isSyncRootOfAnotherSignIn(err)) return err;
  std::string folder = "the sync root";
  // Looking up the folder serves the message alone: if the home or the root cannot be resolved,
  // the general words stay and the refusal is still reported.
  if (auto paths = ResolveCLIPaths(home)) {
    if (auto resolved = pellmorsync::detail::resolveRootForPaths(root, *paths)) folder = *resolved;
  }
  return base::Errorf(
      "%w; %s holds a mirror that is not this sign-in's, and nothing in it was changed: sign in with --root and "
      "another folder, or move that folder aside, then run `%s` again",
      err, folder, syncCommandFor(home, "sync login"));
}

// The first of config.json, credentials.json and library.sqlite that is
// there and cannot be used, named with its mend; nothing when all can. (The
// root's marker is the sign-in's own to meet: it may name another root.)
base::Error syncLoginDamagedFiles(std::string_view home) {
  // A home that cannot be resolved is not reported here; the result is the same as for undamaged
  // files, and the sign-in goes on to its later steps.
  auto paths = ResolveCLIPaths(home);
  if (!paths) return base::Error();
  std::vector<std::string> problems = pellmorsync::UnusableSyncDirectoryFiles(base::Background(), *paths);
  if (problems.empty()) return base::Error();
  // One problem at a time: with two damaged files the second is named on the next attempt, after
  // the first is mended.
  return base::Error::New(problems.front());
}

std::string syncTrimSlashes(std::string_view s) {
  std::string out(base::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Standard input behind a seam, so that a test can supply a key without a real pipe. The argument
// is the byte limit.
base::Seam<base::Result<std::string>(size_t)> syncReadStdin(
    [](size_t limit) -> base::Result<std::string> { return base::ReadAll(STDIN_FILENO, limit); });

// Serves both the help output and the unknown-command error. It ends without a newline, so RunSync
// adds one when it prints the help. The doubled backslash prints as a single one, which escapes
// the space in the folder name for a shell.
std::string syncUsage() {
  const std::string prod(pellmorbus::kProductionOrigin);
  std::ostringstream u;
  u << "Usage:\n"
    << "  pellmor sync login [--base-url " << prod << "] [--root ~/Pellmor\\ Docs]\n"
    << "  pellmor sync login --api-key-stdin [--base-url " << prod << "] [--root ~/Pellmor\\ Docs]\n"
    << "  PELLMOR_IO_LIBRARY_SYNC_KEY=... pellmor sync login --api-key-env [--base-url " << prod
    << "] [--root ~/Pellmor\\ Docs]\n"
    << "  pellmor sync once [--profile <handle>]\n"
    << "  pellmor sync status [--profile <handle>] [--json]\n"
    << "  pellmor sync doctor [--json]\n"
    << "  pellmor sync conflicts [--profile <handle>] [--json]\n"
    << "  pellmor sync recover <path|recovery-id> [--profile <handle>] [--diff|--copy-next-to-original|--discard] "
       "[--yes]\n"
    << "  pellmor sync enable|start [--no-live]\n"
    << "  pellmor sync disable|stop\n"
    << "  pellmor sync live enable|disable|status [--json]\n"
    << "  pellmor sync write enable|disable\n"
    << "  pellmor sync watch [--once]\n"
    << "  pellmor sync broker manifest|read|snapshot|archive ...  # managed sessions only\n"
    << "  pellmor sync logout [--profile <handle>] [--purge-local|--purge] [--yes]\n"
    << "\n"
    << "Disable takes effect at the next sync pass boundary; an active live run is canceled after its config check "
       "(within 5 seconds).";
  return u.str();
}

// Picks the handler by the first word and passes on the words after it. No words at all means one
// sync pass.
base::Error RunSync(const Args& args) {
  if (args.empty()) return runSyncOnce({});
  const std::string& first = args[0];
  // Must come before the test for a leading dash, or --help and -h would be handed to `sync once`
  // as its flags.
  if (first == "--help" || first == "-h" || first == "help") return syncPrintText(syncUsage() + "\n");
  // Flags without a subcommand belong to `sync once`, so `pellmor sync --profile x` acts like
  // `pellmor sync once --profile x`. The full list is passed, because the first word is itself a
  // flag.
  if (first.starts_with("-")) return runSyncOnce(args);
  Args rest(args.begin() + 1, args.end());
  if (first == "login") return runSyncLogin(rest);
  if (first == "once") return runSyncOnce(rest);
  if (first == "logout") return runSyncLogout(rest);
  if (first == "status") return runSyncStatus(rest);
  if (first == "doctor") return runSyncDoctor(rest);
  if (first == "conflicts") return runSyncConflicts(rest);
  if (first == "recover") return runSyncRecover(rest);
  // Four words share one handler, which gets the word itself so that it can tell turning on from
  // turning off.
  if (first == "enable" || first == "start" || first == "disable" || first == "stop") {
    return runSyncToggle(first, rest);
  }
  if (first == "live") return runSyncLive(rest);
  if (first == "watch") return runSyncWatch(rest);
  if (first == "write") return runSyncWrite(rest);
  if (first == "broker") return runSyncBroker(rest);
  // This word and `repair` do no work, but they get an answer that names the command to use
  // instead of the general unknown-command error.
  if (first == "add") {
    return base::Error::New(
        "pellmor sync add is deprecated for library sync; add or share the document in Pellmor, then run pellmor sync "
        "once");
  }
  if (first == "repair") {
    return base::Error::New(
        "pellmor sync repair is not available for read-only library sync; run pellmor sync once to reconcile "
        "projections");
  }
  return base::Errorf("unknown sync command %q\n\n%s", first, syncUsage());
}

// Asks the service for a sync key using this computer's pairing. An empty string means that this
// way is not open, and runSyncLogin then turns to browser approval; an error means that the
// sign-in must stop.
base::Result<std::string> syncKeyViaPairing(const base::Context& ctx, std::string_view home,
                                            std::string_view baseURL) {
  base::Result<Paths> paths = [&]() -> base::Result<Paths> {
    // Without --home the usual selection decides. With it, the origin goes along as part of the
    // principal, so the home is resolved for the site being signed in to.
    if (base::TrimSpace(home).empty()) return home::ResolvePaths("");
    Principal p;
    p.Home = std::string(home);
    p.Origin = std::string(baseURL);
    return home::ResolvePathsForPrincipal(p);
  }();
  if (!paths) return std::string();
  // Two levels are tested: the load can fail, or succeed without finding a pairing. Both lead to
  // browser approval.
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(baseURL, *paths);
  if (!auth || !*auth) return std::string();
  const std::string pairedURL = syncTrimSlashes((*auth)->BaseURL);
  const std::string wantedURL = syncTrimSlashes(baseURL);
  if (pairedURL.empty() || wantedURL.empty() || base::ToLowerASCII(pairedURL) != base::ToLowerASCII(wantedURL)) {
    return std::string();
  }
  auto key = pellmorsync::fetchDaemonSyncCredential(ctx, pairedURL, (*auth)->Token);
  if (!key) {
    // Sync switched off for this computer is the one failure that is reported. If it came back as
    // an empty string like the others, the caller would go on to ask for approval in the browser.
    if (base::Is(key.error(), pellmorsync::ErrDaemonSyncDisabled)) {
      return std::unexpected(base::Errorf(
          "local sync is turned off for this computer — re-enable it in Settings → Paired computers, then run `%s` "
          "again",
          pellmorbus::PellmorCommandFor(*paths, "sync login")));
    }
    return std::string();
  }
  // A reply of nothing but white space becomes empty here, and so also counts as no key.
  return std::string(base::TrimSpace(*key));
}

// Signs this computer in to library sync in three stages: check the flags and the files on disk,
// obtain a key from one of four sources (stdin, environment, pairing, browser), then let Login
// verify it and store the result. Nothing is asked of the service before the first stage has
// passed.
base::Error runSyncLogin(const Args& args) {
  base::FlagSet fs("pellmor sync login");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  std::string* root = fs.String("root", "", "sync root (default ~/Pellmor Docs)");
  std::string* baseURL = fs.String("base-url", pellmorbus::DefaultBaseURL(), "Pellmor base URL");
  bool* fromStdin = fs.Bool("api-key-stdin", false, "read scoped library sync API key from stdin");
  bool* fromEnv = fs.Bool("api-key-env", false, "read scoped library sync API key from PELLMOR_IO_LIBRARY_SYNC_KEY");
  std::string* fm = fs.String("frontmatter-flavor", "",
                              "sync-root frontmatter flavor: plain (default) or okf; empty preserves the existing root");
  std::string* links = fs.String("links-flavor", "",
                                 "sync-root links flavor: plain (default) or obsidian; empty preserves the existing root");
  BASE_RETURN_IF_ERROR(fs.ParseInterspersed(args));
  // Misspelled flavors are refused here, before a key is read or a person is asked to approve
  // anything.
  BASE_RETURN_IF_ERROR(pellmorsync::ValidateLoginFlavorFlags(*fm, *links));
  if (!fs.Args().empty()) return base::Error::New("sync login does not accept positional arguments");

  // A damaged file of the sync directory is named before the service is
  // asked for anything: the sign-in would write over it, or fail on it.
  BASE_RETURN_IF_ERROR(syncLoginDamagedFiles(*homeFlag));

  std::string key;
  auto [keyCtx, releaseKeyCtx] = base::WithTimeout(base::Background(), kSyncInteractiveKeyDeadline);
  // Cancels the key context on each way out, including the early returns hidden in the macros
  // below, so that its timer is not left running.
  struct release {
    base::CancelFunc f;
    ~release() { f(); }
  } releaseGuard{releaseKeyCtx};
  // The order decides when both flags are given: stdin wins and the variable is not read. With
  // either flag, the pairing and the browser are not tried.
  if (*fromStdin) {
    BASE_ASSIGN_OR_RETURN(std::string raw, syncReadStdin(kSyncStdinKeyLimit));
    key = std::string(base::TrimSpace(raw));
  } else if (*fromEnv) {
    key = std::string(base::TrimSpace(base::Getenv("PELLMOR_IO_LIBRARY_SYNC_KEY")));
  } else {
    BASE_ASSIGN_OR_RETURN(key, syncKeyViaPairing(keyCtx, *homeFlag, *baseURL));
    if (!key.empty()) {
      // Notices and the approval prompt go to standard error, because standard output carries the
      // JSON record that a script may parse.
      std::fputs("This computer is already paired — provisioned local sync over the pairing (no browser approval "
                 "needed).\n",
                 stderr);
    } else {
      pellmorsync::SyncOptions o{.Home = *homeFlag, .Root = *root, .BaseURL = *baseURL};
      // Approval takes two calls with the same options: the first yields the link and the code to
      // show, the second waits until they are approved or the key context runs out. The prompt
      // must be written between them, or nobody could approve.
      BASE_ASSIGN_OR_RETURN(pellmorsync::DeviceLoginSession session, pellmorsync::StartDeviceLogin(keyCtx, o));
      std::string prompt = base::Sprintf("Open this URL to approve local sync:\n%s\n\nCode: %s\n",
                                         session.VerificationURI, session.UserCode);
      // The link and the code are the service's.
      WriteVisible(stderr, prompt);
      BASE_ASSIGN_OR_RETURN(key, pellmorsync::PollDeviceLogin(keyCtx, o, session));
    }
  }
  pellmorsync::SyncOptions o{.Home = *homeFlag,
                             .Root = *root,
                             .BaseURL = *baseURL,
                             .APIKey = key,
                             .VerifyWithServer = true,
                             .FrontmatterFlavor = *fm,
                             .LinksFlavor = *links};
  // Runs on a fresh context and not on keyCtx, so time spent waiting for approval does not shorten
  // the verification and the writing that follow.
  base::Result<pellmorsync::Config> login = pellmorsync::Login(base::Background(), o);
  if (!login) return withClaimedRootChoices(login.error(), *homeFlag, *root);
  const pellmorsync::Config& cfg = *login;
  // The flavors are reported from the stored configuration and not from the flags: an empty flag
  // keeps what the root already has, and that value is what the record should show.
  pellmorsync::detail::syncFlavor flavor = pellmorsync::detail::normalizeFlavor(cfg.FrontmatterFlavor, cfg.LinksFlavor);
  return PrintJSON(json{{"ok", true},
                        {"configured", true},
                        {"root", cfg.Root},
                        {"base_url", cfg.BaseURL},
                        {"scope", cfg.Scope},
                        {"scope_label", cfg.ScopeLabel},
                        {"frontmatter_flavor", flavor.Frontmatter},
                        {"links_flavor", flavor.Links},
                        {"backgroundSync", cfg.BackgroundSync},
                        {"manualOnly", cfg.ManualOnly}});
}

// Runs one sync pass, for the registered agent named with --profile or otherwise for the home's
// own sign-in. A blank profile counts as none given.
base::Error runSyncOnce(const Args& args) {
  base::FlagSet fs("pellmor sync once");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "registered agent profile handle");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("sync once does not accept positional arguments");
  if (!base::TrimSpace(*profile).empty()) {
    BASE_ASSIGN_OR_RETURN(pellmorsync::AgentSyncSelection sel,
                          pellmorsync::resolveAgentSyncBinding(*homeFlag, *profile, true));
    // The gate is judged by the origin in the agent's own binding, so it can be tested only after
    // the binding is resolved, and before the pass touches anything.
    if (!localSyncV2EnabledForOrigin(sel.Binding.Origin)) {
      return base::Error::New(
          "registered-agent sync is disabled; set PELLMOR_IO_LOCAL_SYNC_V2=true and re-enroll the agent first");
    }
    BASE_ASSIGN_OR_RETURN(pellmorsync::OnceResult r,
                          pellmorsync::runAgentSyncOnceWithCredentialRetirement(base::Background(), nullptr, sel));
    // The unchanged path too: its record has an empty snapshot id and no counts.
    return syncPrintRecord(pellmorsync::OnceResultJSON(r));
  }
  auto r = pellmorsync::Once(base::Background(), pellmorsync::SyncOptions{.Home = *homeFlag});
  // Only this path gets the sign-in hint; with --profile, errors are returned as they come.
  if (!r) return syncUnconfiguredNextStep(r.error(), *homeFlag);
  return syncPrintRecord(pellmorsync::OnceResultJSON(*r));
}

// Turns a bare "does not exist" into the command that helps, in two cases: no configuration at
// all, or a configuration without its credentials. In any doubt the original error is returned
// unchanged.
base::Error syncUnconfiguredNextStep(base::Error err, const std::string& home) {
  if (!base::Is(err, base::ErrNotExist)) return err;
  // Only the missing configuration itself: another missing file of a
  // configured home is reported as it is.
  auto root = pellmorsync::ReadConfiguredRoot(pellmorsync::SyncOptions{.Home = home});
  // If the configuration cannot be read, nothing is known about which file is missing, so the
  // first error stays.
  if (!root) return err;
  if (!root->Configured) {
    return base::Errorf("library sync is not configured; run %s first", syncCommandFor(home, "sync login"));
  }
  // A configuration without its credentials: a sign-out that stopped
  // between its two deletions, or a credentials file removed by hand.
  auto paths = pellmorbus::ResolvePaths(home);
  if (!paths) return err;
  const std::string credentials = pellmorsync::detail::credentialsPath(*paths);
  // Lstat does not follow links, so a dangling link counts as present. Advice to sign in again is
  // given only when the name itself is absent; a denied lookup, for example, keeps the original
  // error.
  auto st = base::Lstat(credentials);
  if (st || !base::Is(st.error(), base::ErrNotExist)) return err;
  return base::Errorf(
      "library sync is signed out: its credentials %s are missing; run %s to sign in again, or %s to finish signing "
      "out",
      credentials, pellmorbus::PellmorCommandFor(*paths, "sync login"),
      pellmorbus::PellmorCommandFor(*paths, "sync logout"));
}

// Builds the command to show a person, fitted to the home it concerns. If the home cannot be
// resolved, the plain form is used, so a message can be completed in either case.
std::string syncCommandFor(std::string_view home, std::string_view words) {
  auto paths = ResolveCLIPaths(home);
  if (!paths) return "pellmor " + std::string(words);
  return pellmorbus::PellmorCommandFor(*paths, words);
}

// Ends library sync for a registered agent or for the home's own sign-in. The account is settled
// first, then confirmed, and only then is anything removed, so that the question names the account
// that will be affected.
base::Error runSyncLogout(const Args& args) {
  base::FlagSet fs("pellmor sync logout");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "registered agent profile handle");
  bool* purgeLocal = fs.Bool("purge-local", false, "remove verified clean local projections and sync placement state");
  bool* yes = fs.Bool("yes", false, "skip the production confirmation");
  bool* purge = fs.Bool("purge", false, "destructively remove the selected binding, projections, state, and recoveries");
  BASE_RETURN_IF_ERROR(fs.ParseInterspersed(args));
  if (!fs.Args().empty()) return base::Error::New("sync logout does not accept positional arguments");
  const bool agent = !base::TrimSpace(*profile).empty();
  // Refused before any file is read or any question asked.
  if (*purge && !agent) {
    return base::Error::New(
        "sync logout --purge currently requires --profile; use --purge-local for the legacy human binding");
  }
  Principal target;
  // Set only for an agent; further down its presence selects the agent's sign-out over the home's
  // own.
  std::optional<pellmorsync::AgentSyncSelection> sel;
  if (agent) {
    BASE_ASSIGN_OR_RETURN(sel, pellmorsync::resolveAgentSyncBinding(*homeFlag, *profile, false));
    target = syncAgentTarget(*sel);
  } else {
    auto stored = SyncStoredMutationTarget(*homeFlag);
    // Only a damaged sync file is let through. Without this exception a broken configuration would
    // block the sign-out; other errors still stop it in the branch below.
    if (!stored && pellmorsync::detail::damagedSyncFileOf(stored.error())) {
      // A damaged config names no origin to hold the account to: the
      // selected account's sync is ended, and the file left as it is.
      BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*homeFlag));
      target = paths.Principal;
    } else {
      BASE_ASSIGN_OR_RETURN(target, std::move(stored));
    }
  }
  BASE_ASSIGN_OR_RETURN(bool proceed, ConfirmProductionMutation(stdout, target, *yes, "Log out local sync"));
  // Declining is not a failure: the command ends with success, prints no JSON record and has
  // changed nothing.
  if (!proceed) return base::Error();
  WriteMutationContext(target);

  pellmorsync::LogoutResult result;
  if (sel) {
    // The paths are copied and then captured by value, so the stop function does not depend on sel
    // staying in place.
    const Paths host = sel->Paths;
    // The agent's sign-out is handed this function to stop the running sync. It gets the context,
    // purge flag and binding at the time of the call, and just the host paths are fixed in
    // advance.
    pellmorsync::AgentRuntimeStopFunc stop = [host](const base::Context& ctx, bool purgeFlag,
                                                    const pellmorsync::PrincipalBinding& b) {
      return pellmorsync::stopPrincipalRuntimeWithOptions(ctx, purgeFlag, false, host, b);
    };
    BASE_ASSIGN_OR_RETURN(result, pellmorsync::logoutAgentBindingWithLifecycle(base::Background(), *purgeLocal, *purge,
                                                                               false, stop, host, sel->Binding));
  } else {
    pellmorsync::SyncOptions o{.Home = *homeFlag, .PurgeLocal = *purgeLocal};
    // Logout fills the result through its last argument. When it returns an error, the function
    // leaves here and no record is printed.
    BASE_RETURN_IF_ERROR(pellmorsync::Logout(base::Background(), o, result));
  }
  json out{{"ok", true},
           {"removed", result.Removed},
           {"serverRevoked", result.ServerRevoked},
           {"purgedLocal", result.PurgedLocal},
           {"projectionsRemoved", result.ProjectionsRemoved},
           {"recoveriesPreserved", result.RecoveriesPreserved}};
  // The "kept" field appears only when some file was left in place. Each such file is reported
  // twice: in the record for scripts, and on standard error for a person, with its mend.
  if (!result.Kept.empty()) {
    json kept = json::array();
    for (const auto& f : result.Kept) {
      kept.push_back({{"path", f.path}, {"error", f.cause}, {"mend", f.mend}});
      WriteVisible(stderr, "pellmor: kept " + f.path + ", which cannot be used (" + f.cause + "); " + f.mend + "\n");
    }
    out["kept"] = std::move(kept);
  }
  return PrintJSON(out);
}

}  // namespace pellmor::cmd
