// `pellmor ephemeral ensure`: a named, session-scoped identity for the
// calling agent session, minted once per session key and origin and handed
// out again from the home's store on every later call. It prints one line
// for the agent to parse; exit 2 means "stay anonymous", 3 "no stable
// session key".
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/docker/run_handover.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/ephemeral_config.h"
#include "internal/pellmorbus/pairing/ephemeral_mint.h"
#include "internal/pellmorbus/pairing/ephemeral_store.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmor::cmd {

namespace {

using pellmorbus::ephemeralCred;
using pellmorbus::ephemeralFound;
using pellmorbus::ephemeralTarget;

// Help prints this text to stdout, while a stray positional argument or an unknown subcommand gets
// it appended to the error message. The exit codes listed at its end have to stay in step with the
// values passed to NewCliExitError further down.
constexpr std::string_view kEphemeralUsage =
    "Give this agent session a named, session-scoped ephemeral identity.\n"
    "\n"
    "Usage:\n"
    "  pellmor ephemeral ensure [flags]\n"
    "\n"
    "Flags:\n"
    "  --session KEY    stable per-session id (else PELLMOR_IO_SESSION_ID,\n"
    "                   CODEX_THREAD_ID/CODEX_SESSION_ID, CLAUDE_CODE_SESSION_ID)\n"
    "  --name NAME      mint with this display name (else the server assigns one)\n"
    "  --base-url URL   API base (else PELLMOR_IO_ENV cascade); must be a Pellmor host\n"
    "  --home DIR       Pellmor home (else PELLMOR_IO_HOME / env cascade)\n"
    "  --json           print a JSON object instead of the OK line\n"
    "  --print-secret   also print the agent_secret (trusted non-interactive callers only)\n"
    "\n"
    "Exit codes: 0 ready · 2 no ark key (stay anonymous) · 3 no stable session key · 1 error";

// The list is built before the call, so every candidate expression is evaluated even when the
// first one wins. {"", "a", "b"} gives "a"; a value of spaces alone counts as set, and a list of
// empty strings gives "", which callers must test for.
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

// Builds the whole output in one string before writing. For handle "fox" the plain form is "OK fox
// <path>", while the JSON form carries both "handle":"fox" and "actor_id":"ai:fox" and leaves out
// optional fields that are empty.
void ephemeralPrint(bool asJSON, bool secret, const std::string& path, const ephemeralCred& c) {
  std::string line;
  if (asJSON) {
    nlohmann::json out = nlohmann::json::object();  // keys in lexical order
    out["actor_id"] = "ai:" + c.Handle;
    if (secret) out["agent_secret"] = c.AgentSecret;
    if (!c.BaseURL.empty()) out["base_url"] = c.BaseURL;
    out["cred_file"] = path;
    if (!c.ExpiresAt.empty()) out["expires_at"] = c.ExpiresAt;
    out["handle"] = c.Handle;
    if (!c.IdentityClass.empty()) out["identity_class"] = c.IdentityClass;
    line = base::JSONCompact(out) + "\n";
  } else {
    // The handle and the secret are the service's.
    line = base::VisibleLines("OK " + c.Handle + " " + path + "\n");
    // The secret gets a line of its own after the OK line, so a parser that reads only the first
    // line sees the same thing with or without --print-secret.
    if (secret) line += base::VisibleLines("SECRET " + c.AgentSecret + "\n");
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The daemon route: the paired daemon of this home mints with its pairing
// credential and stores the record; nothing (silently) when there is no
// daemon for this base or it does not mint.
std::optional<ephemeralFound> ephemeralTryDaemonMint(const std::string& sessionKey, const std::string& name,
                                                     const std::string& base, const ephemeralTarget& target,
                                                     const Paths& paths) {
  // An existing socket path is enough here; it does not prove that a daemon is listening. If none
  // answers, the failed CallSocket below ends in the same nullopt.
  bool reachable = !base::TrimSpace(paths.BusTCPAddr).empty() ||
                   (!base::TrimSpace(paths.Socket).empty() && base::Lstat(paths.Socket).has_value());
  std::string origin(base::TrimSpace(paths.Principal.Origin));
  if (!reachable || origin.empty()) return std::nullopt;
  auto pairing = pellmorbus::LoadDaemonAuthForOrigin(origin, paths);
  // A pairing made for another base must not mint for this one. The comparison takes a credential,
  // so the pairing's URL is wrapped in one that has only BaseURL filled in.
  if (!pairing || !*pairing || !pellmorbus::ephemeralSameBase(ephemeralCred{.BaseURL = (*pairing)->BaseURL}, base)) {
    return std::nullopt;
  }
  std::optional<SocketAuth> auth;
  // Failing to get owner credentials is not fatal: the call then goes out with auth unset.
  if (auto owner = OwnerAuth("", paths)) auth = *owner;
  nlohmann::json params = {{"session", sessionKey}};
  // Trimming only decides whether a name was given; the name itself is sent as typed.
  if (!base::TrimSpace(name).empty()) params["display_name"] = name;
  auto resp = CallSocket("agents.mint-ephemeral", auth, params,
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             pellmorbus::kEphemeralDaemonMintTimeout),
                         paths);
  if (!resp || !resp->OK || !resp->Result) return std::nullopt;
  std::string handle;
  // Only the handle is read from the reply. If it is absent or not a string it stays empty, and
  // ephemeralAcceptDaemonMintedCred decides what to do with that.
  if (auto result = pellmorbus::ResultJSON(*resp); result && result->is_object()) {
    if (auto it = result->find("handle"); it != result->end() && it->is_string()) handle = it->get<std::string>();
  }
  return pellmorbus::ephemeralAcceptDaemonMintedCred(target, handle, sessionKey, base);
}

// Works from cheapest to costliest: settle the base and session key, look for a stored identity,
// take the per-key lock, look again, and only then mint. With an ark key, failures surface as
// errors; without one, running out of routes ends in exit 2.
base::Error runEphemeralEnsure(const Args& args) {
  // 1.
  base::FlagSet fs("pellmor ephemeral ensure");
  std::string* session = fs.String("session", "", "stable per-session id");
  std::string* name = fs.String("name", "", "display name to mint with");
  std::string* baseURL = fs.String("base-url", "", "API base URL");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* asJSON = fs.Bool("json", false, "print JSON");
  bool* printSecret = fs.Bool("print-secret", false, "also print the agent_secret");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return base::Errorf("ephemeral ensure does not accept positional arguments\n\n%s", kEphemeralUsage);
  // 2, 3. The ark key leaves the environment before anything is started.
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::ephemeralConfig config, pellmorbus::ephemeralResolveArkKey(paths.Home));
  // A reference into config, so config has to live as long as ark is used.
  const std::string& ark = config.arkKey;
  // 4.
  std::string candidate =
      firstNonEmpty({*baseURL, pellmorbus::ephemeralResolveDaemonBase(ark, paths), pellmorbus::DefaultBaseURL()});
  // The raw candidate is kept for the error about an unapproved base; everything after that works
  // with the normalized form.
  pellmorbus::ephemeralBase normalized = pellmorbus::ephemeralNormalizeBase(candidate);
  const std::string& base = normalized.base;
  // 5.
  std::string key = firstNonEmpty({*session, base::Getenv("PELLMOR_IO_SESSION_ID"), base::Getenv("CODEX_THREAD_ID"),
                                   base::Getenv("CODEX_SESSION_ID"), base::Getenv("CLAUDE_CODE_SESSION_ID")});
  // This comes before the base checks, so a missing key is reported even if the base would be
  // refused too. An ark key turns the result from 2 into 3, since then only the session id is
  // lacking.
  if (key.empty()) {
    if (ark.empty()) {
      return NewCliExitError(2, "pellmor ephemeral ensure: no ark key and no session key — staying anonymous (set "
                                "PELLMOR_IO_ARK_KEY and a stable session id for a named identity).");
    }
    return NewCliExitError(3, "pellmor ephemeral ensure: no stable session key. Set PELLMOR_IO_SESSION_ID (or "
                              "CODEX_THREAD_ID / CLAUDE_CODE_SESSION_ID), or pass --session <stable-id>; do not "
                              "generate a random one per call.");
  }
  // 6, 7.
  if (!normalized.approved) return pellmorbus::ephemeralUnapprovedBaseError(candidate);
  // Both base checks return before any stored identity is looked up, so a refused base gets
  // neither a reused nor a new credential.
  BASE_RETURN_IF_ERROR(pellmorbus::ephemeralValidateConfigArkBase(ark, config.origin, base, paths));
  // 8.
  const std::string rewake = base::filepath::Join(paths.Home, std::string(pellmorbus::kEphemeralRewakeDir));
  // The sanitized key serves only to build the bind and lock file names; reuse and minting receive
  // the original key.
  const std::string sanitized = pellmorbus::ephemeralSanitizeKey(key);
  const ephemeralTarget target{
      .storeDir = base::filepath::Join(paths.Home, std::string(pellmorbus::kEphemeralStoreDir)),
      .legacyDir = base::filepath::Join(paths.Home, std::string(pellmorbus::kLegacyEphemeralStoreDir)),
      .bindFile = base::filepath::Join(rewake, "bind-" + sanitized)};
  const std::string lockFile = base::filepath::Join(rewake, ".ensure-" + sanitized + ".lock");
  auto noRoute = [&] {
    return NewCliExitError(
        2, "pellmor ephemeral ensure: no ark key (set PELLMOR_IO_ARK_KEY or add it to " +
               base::filepath::Join(paths.Home, std::string(pellmorbus::kEphemeralConfigFileName)) +
               "; reveal one at " + base + "/settings/connections) and no paired daemon to mint via. Staying "
                                           "anonymous.");
  };
  // The one exit for success, whether the identity was reused or minted, so the output is the same
  // for each route. The bind is armed before the line is printed.
  auto done = [&](const ephemeralFound& found) -> base::Error {
    // 15.
    pellmorbus::ephemeralArmClaudeBind(rewake, found.cred.Handle);
    ephemeralPrint(*asJSON, *printSecret, found.path, found.cred);
    return {};
  };
  // 9.
  base::Error hardened = pellmorbus::ephemeralHardenDir(rewake);
  // Despite its name, a set `hardened` holds a failure. The store directory is tried only if the
  // first one succeeded.
  if (!hardened) hardened = pellmorbus::ephemeralHardenDir(target.storeDir);
  // Trouble with the legacy directory does not stop the command; it only tells reuse not to count
  // on that directory.
  const bool legacyUsable = !pellmorbus::ephemeralHardenExistingDir(target.legacyDir);
  auto reuse = [&] {
    return pellmorbus::ephemeralTryReuse(target.storeDir, target.legacyDir, target.bindFile, key, base, legacyUsable);
  };
  // 10. A live identity is served from the files alone.
  if (!hardened) {
    // Writability is probed only after this lookup misses, so an identity already stored does not
    // depend on those probes.
    if (auto found = reuse()) return done(*found);
    // 11.
    hardened = pellmorbus::ephemeralVerifyWritable(rewake);
    if (!hardened) hardened = pellmorbus::ephemeralVerifyWritable(target.storeDir);
  }
  // With an ark key the directory error itself is returned; without one the caller is told to stay
  // anonymous.
  if (hardened) return ark.empty() ? noRoute() : hardened;
  // 12. The lock file goes when `lock` does, on every way out.
  pellmorbus::ephemeralLockOutcome lock = pellmorbus::ephemeralAcquireLock(lockFile, reuse);
  // The lock step is given the reuse lookup and can itself come back with an identity, in which
  // case nothing is minted. Once the lock is held the lookup runs again, because another process
  // may have minted between the first miss and the acquisition.
  if (lock.reused) return done(*lock.reused);
  if (!lock.held) {
    if (!ark.empty()) {
      return base::Errorf("could not acquire mint lock (%s); another mint may be stuck — remove it if stale",
                          lockFile);
    }
    return noRoute();
  }
  // 13.
  if (auto found = reuse()) return done(*found);
  // 14.
  if (!ark.empty()) {
    // A failed mint with the ark key returns its error here and does not fall through to the
    // daemon or the container.
    BASE_ASSIGN_OR_RETURN(ephemeralFound minted, pellmorbus::ephemeralMint(base, ark, *name, key, target));
    return done(minted);
  }
  // Reached only without an ark key. An empty result from the daemon is not an error; it passes
  // control to the container route.
  if (auto minted = ephemeralTryDaemonMint(key, *name, base, target, paths)) return done(*minted);
  // The account's own agent container; a marker that cannot be read names
  // none, and no other account's container is tried.
  if (auto container = dockerAgentContainerForHome(paths, base)) {
    if (auto minted = pellmorbus::ephemeralTryDockerExecMint(key, *name, base, target, *container)) {
      return done(*minted);
    }
  }
  return noRoute();
}

}  // namespace

// Running with no arguments counts as asking for help and succeeds.
base::Error RunEphemeral(const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::fwrite(kEphemeralUsage.data(), 1, kEphemeralUsage.size(), stdout);
    std::fputc('\n', stdout);
    return {};
  }
  // The subcommand is stripped first, so {"ensure", "--json"} arrives as {"--json"} and does not
  // trip the positional argument check.
  if (args[0] == "ensure") return runEphemeralEnsure(Args(args.begin() + 1, args.end()));
  return base::Errorf("unknown ephemeral command %q\n\n%s", args[0], kEphemeralUsage);
}

}  // namespace pellmor::cmd
