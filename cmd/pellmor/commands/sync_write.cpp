// `pellmor sync write enable|disable`: the user's explicit consent for
// pushing local edits, through a browser device-code approval when no
// suitable write-scoped key is stored yet.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/local_sync_v2_gate.h"
#include "cmd/pellmor/commands/sync.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/login.h"
#include "internal/pellmorsync/live/write_consent.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

// Ten minutes for the whole exchange: starting the login, waiting for the approval and storing the
// key share this one deadline, so a slow approval leaves less time for the rest.
constexpr std::chrono::seconds kSyncWriteConsentDeadline{600};

// Shared by the help output and the error for an unknown subcommand, so the two can't drift apart.
std::string syncWriteUsage() {
  return "Usage:\n  pellmor sync write enable [--base-url " + std::string(pellmorbus::kProductionOrigin) +
         "] [--root ~/Pellmor\\ Docs]\n  pellmor sync write disable\n\nenable runs an explicit browser write consent "
         "(device-code flow) when no\nwrite-scoped key is stored yet, then turns local push on. disable turns\npush "
         "off and keeps the key, so a later enable is a local flag flip.";
}

// Removes outer spaces and then every trailing slash: " host// " becomes "host". A value of
// slashes alone becomes empty, which the caller takes as not given.
std::string syncWriteTrimURL(std::string_view s) {
  std::string out(base::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Turns push on in one of two ways. If the stored key suits the origin, only the local flag is
// set. Otherwise it starts a device login, shows the link and code, waits for the approval, stores
// the new key through Login and then puts back the background and live switches that were on
// before.
base::Error runSyncWriteEnable(const Args& args) {
  base::FlagSet fs("pellmor sync write enable");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  std::string* rootFlag = fs.String("root", "", "sync root (default: the configured root, else ~/Pellmor Docs)");
  std::string* baseFlag = fs.String("base-url", "", "Pellmor base URL (default: the configured origin)");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("sync write enable does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(pellmorsync::WriteCredentialState state, pellmorsync::ReadWriteCredentialState(*homeFlag));
  // The flag wins over the stored origin, and that over the default. This has to be settled before
  // the next step, because the v2 gate is decided per origin.
  std::string baseURL = syncWriteTrimURL(*baseFlag);
  if (baseURL.empty()) baseURL = syncWriteTrimURL(state.BaseURL);
  if (baseURL.empty()) baseURL = pellmorbus::DefaultBaseURL();
  const bool v2 = localSyncV2EnabledForOrigin(baseURL);
  const pellmorsync::SyncOptions home{.Home = *homeFlag};
  // The stored key must match the mode exactly. With v2 on it needs the broad write scope; with v2
  // off it must be a write key without it. A narrow key under v2 fails both halves and leads to a
  // new approval, and so does a broad key with v2 off.
  if ((v2 && state.BroadWriteScope) || (!v2 && state.HasWriteCredential && !state.BroadWriteScope)) {
    BASE_RETURN_IF_ERROR(pellmorsync::SetPushEnabled(base::Background(), true, home));
    return PrintJSON(
        json{{"ok", true}, {"push_enabled", true}, {"write_scope", true}, {"reused_existing_consent", true}});
  }
  // An empty flag falls back to the stored root. If that is empty too, the root is passed on
  // empty.
  std::string root(base::TrimSpace(*rootFlag));
  if (root.empty()) root = state.Root;
  auto [ctx, release] = base::WithTimeout(base::Background(), kSyncWriteConsentDeadline);
  // The function has many exits from here on, several of them inside the macros. The destructor
  // releases the timeout on each of them.
  struct releaseOnReturn {
    base::CancelFunc f;
    ~releaseOnReturn() { f(); }
  } guard{release};
  pellmorsync::SyncOptions o{.Home = *homeFlag, .Root = root, .BaseURL = baseURL, .WriteConsent = true};
  BASE_ASSIGN_OR_RETURN(pellmorsync::DeviceLoginSession session, pellmorsync::StartDeviceLogin(ctx, o));
  // Chosen from the scope of the session, so the prompt names what is being approved. A scope
  // other than the narrow one gets the wide wording, which would rather overstate the access than
  // understate it.
  const std::string what = session.Scope == pellmorsync::kScopeWriteMyFiles
                               ? "My Files only"
                               : "My Files, shared, team, and Ferlins documents where you have editor access";
  std::string prompt = base::Sprintf(
      "Open this URL to approve WRITE access for local sync (local file edits can update %s):\n%s\n\nCode: %s\n", what,
      session.VerificationURI, session.UserCode);
  // The link and the code are the service's.
  WriteVisible(stderr, prompt);
  // Waits for the approval within the deadline. The prompt has to be out by now, since the user
  // needs its link and code to approve.
  BASE_ASSIGN_OR_RETURN(std::string key, pellmorsync::PollDeviceLogin(ctx, o, session));
  // Built anew for storing the key: it carries the key just issued and the scope the session
  // reported, and asks for a check with the server.
  pellmorsync::SyncOptions login{.Home = *homeFlag,
                                 .Root = root,
                                 .BaseURL = baseURL,
                                 .APIKey = key,
                                 .VerifyWithServer = true,
                                 .Scope = session.Scope};
  auto cfg = pellmorsync::Login(ctx, login);
  if (!cfg) {
    // The user has already approved at this point, so the message says which half failed. The
    // cause stays wrapped for callers that test it.
    return base::Errorf("write consent was approved but the credential could not be stored — push stays disabled: %w",
                        cfg.error());
  }
  // Both values were read before the login, so a switch that was on then is on afterwards whatever
  // the login saved. One that was off is not touched.
  if (state.BackgroundSync) BASE_RETURN_IF_ERROR(pellmorsync::SetBackgroundSync(base::Background(), true, home));
  if (state.LiveSyncEnabled) BASE_RETURN_IF_ERROR(pellmorsync::SetLiveSync(base::Background(), true, home));
  // Enabled and eligible are separate: push can be switched on while this root's link style keeps
  // it inactive. That is still a success, so it is told on stderr and in push_eligible.
  const bool eligible = pellmorsync::ConfigPushEligible(*cfg);
  if (!eligible) {
    std::fputs("note: write sync is enabled but inactive for this root — Obsidian-link projections stay read-only "
               "until the root uses plain links.\n",
               stderr);
  }
  return PrintJSON(json{{"ok", true},
                        {"configured", true},
                        {"root", cfg->Root},
                        {"base_url", cfg->BaseURL},
                        {"scope", cfg->Scope},
                        {"scope_label", cfg->ScopeLabel},
                        {"write_scope", true},
                        {"push_enabled", cfg->PushEnabled},
                        {"push_eligible", eligible}});
}

base::Error runSyncWriteDisable(const Args& args) {
  base::FlagSet fs("pellmor sync write disable");
  std::string* homeFlag = fs.String("home", "", "Pellmor home directory");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("sync write disable does not accept positional arguments");
  if (base::Error err = pellmorsync::SetPushEnabled(base::Background(), false, pellmorsync::SyncOptions{.Home = *homeFlag})) {
    // A missing config means that sync was never set up, so the bare error is replaced by the
    // command to run first. Other failures are returned unchanged.
    if (base::Is(err, base::ErrNotExist)) {
      return base::Errorf("library sync is not configured; run %s first", syncCommandFor(*homeFlag, "sync login"));
    }
    return err;
  }
  // Read after the switch, so an error here comes back although push is already off. Both key
  // fields below tell whether a write key is stored: they are false when there was none to keep.
  BASE_ASSIGN_OR_RETURN(pellmorsync::WriteCredentialState state, pellmorsync::ReadWriteCredentialState(*homeFlag));
  return PrintJSON(json{{"ok", true},
                        {"push_enabled", false},
                        {"write_scope", state.HasWriteCredential},
                        {"key_kept", state.HasWriteCredential}});
}

}  // namespace

base::Error runSyncWrite(const Args& args) {
  // A call without arguments counts as a request for help and succeeds. Help is looked for only in
  // first place; after a subcommand it is left to that command's flag parsing.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::string text = syncWriteUsage() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return base::Error();
  }
  // The check above guarantees a first element, so begin() + 1 is valid; with the subcommand alone
  // the rest is empty.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "enable") return runSyncWriteEnable(rest);
  if (args[0] == "disable") return runSyncWriteDisable(rest);
  return base::Errorf("unknown sync write command %q\n\n%s", args[0], syncWriteUsage());
}

}  // namespace pellmor::cmd
