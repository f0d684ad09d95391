// `pellmor ferlins register`: a team bot whose secret the caller already
// holds, registered on this computer.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/workers/ferlins_register.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// 16 KiB (16 * 1024). Longer input is cut to this length, and whitespace is trimmed only after the
// cut, so a leading blank or a trailing newline counts toward it.
constexpr size_t kRegisterSecretStdinBytes = 16384;

std::string registerTrimSlashes(std::string_view s) {
  std::string out(base::TrimSpace(s));
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// An empty list becomes JSON null, not [], so a reader of the --json output must accept both null
// and an array for the alias fields.
json registerNullableList(const std::vector<std::string>& list) {
  if (list.empty()) return json(nullptr);
  return json(list);
}

}  // namespace

// Checks the flags before it resolves any path, so a bad invocation ends before registration
// starts. The work itself happens in RegisterFerlinsWithCurrentDaemon; this function prepares its
// input and prints its result. Warnings and a failed daemon reload are reported but do not make
// the command fail.
base::Error RunFerlinsRegister(const Args& args) {
  base::FlagSet fs("pellmor ferlins register");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  auto* baseURL = fs.String("base-url", "", "Pellmor base URL");
  auto* handle = fs.String("handle", "", "bot handle as owner.slug");
  auto* botSlug = fs.String("bot-slug", "", "bot slug (used as the local bot name)");
  auto* botID = fs.String("bot-id", "", "stable bot id");
  auto* slugAlias = fs.String("slug-alias", "", "comma-separated old bot slug aliases");
  auto* handleAlias = fs.String("handle-alias", "", "comma-separated old bot handle aliases");
  auto* botAgentID = fs.String("bot-agent-id", "", "bot agent id");
  auto* ownerAgentID = fs.String("owner-agent-id", "", "owner agent id");
  auto* instructions = fs.String("agent-instructions", "", "scalar Ferlin Agent instructions");
  auto* displayName = fs.String("display-name", "", "bot display name");
  auto* timezone = fs.String("timezone", "", "schedule timezone");
  auto* mentions = fs.Bool("responds-to-mentions", false, "auto-launch the bot's runtime on a doc @mention");
  auto* runtime = fs.String("runtime", "claude", "managed runtime (claude or codex)");
  auto* model = fs.String("model", "", "managed runtime model");
  auto* credentialID = fs.String("credential-id", "primary", "stable credential id for principal binding");
  auto* secretFlag = fs.String("secret", "", "agent secret (prefer --secret-stdin)");
  auto* secretStdin = fs.Bool("secret-stdin", false, "read the agent secret from stdin");
  auto* asJSON = fs.Bool("json", false, "print JSON");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("ferlins register does not accept positional arguments");

  // Required values are tested after trimming, so a flag holding only blanks counts as missing.
  std::string h(base::TrimSpace(*handle));
  if (h.empty()) return base::Error::New("ferlins register requires --handle");
  std::string slug(base::TrimSpace(*botSlug));
  if (slug.empty()) return base::Error::New("ferlins register requires --bot-slug");
  std::string rt(base::TrimSpace(*runtime));
  // The match is exact and case-sensitive: " codex " passes because it was trimmed, "Codex" does
  // not.
  if (rt != "claude" && rt != "codex") return base::Error::New("invalid Ferlins runtime");
  std::string botAgent(base::TrimSpace(*botAgentID));
  if (botAgent.empty()) return base::Errorf("ferlins register requires %s", "--bot-agent-id");
  std::string owner(base::TrimSpace(*ownerAgentID));
  if (owner.empty()) return base::Errorf("ferlins register requires %s", "--owner-agent-id");
  std::string secret;
  // With both flags given, standard input wins and --secret is not looked at, even when the input
  // turns out to be empty.
  if (*secretStdin) {
    BASE_ASSIGN_OR_RETURN(std::string read, ReadStdinAtMost(kRegisterSecretStdinBytes));
    secret = std::string(base::TrimSpace(read));
  } else {
    secret = std::string(base::TrimSpace(*secretFlag));
  }
  if (secret.empty()) return base::Error::New("ferlins register requires an agent secret (--secret-stdin or --secret)");
  // A secret the service never issues would be written, and its profile
  // would never load.
  if (!secret.starts_with(pellmorbus::kAgentSecretPrefix)) {
    return base::Errorf("ferlins register requires an agent secret that begins with %q (--secret-stdin or --secret)",
                        pellmorbus::kAgentSecretPrefix);
  }

  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  std::string teamHome = PersistedCLIFerlinsHome(*ferlinsHome, paths);
  // The same resolved directory goes into the registration and into registry_path in the JSON
  // output, so the two agree.
  BASE_ASSIGN_OR_RETURN(std::string resolvedTeamHome, pellmorbus::ResolveFerlinsHomeForPaths(teamHome, paths));

  // The base URL is the first non-empty one of the flag, the URL in the saved sync status, and the
  // default. Failing to read the status is not an error, it only moves on to the default. A flag
  // of "/" trims to nothing and falls through as well.
  std::string base = registerTrimSlashes(*baseURL);
  if (base.empty()) {
    auto status = pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = paths.Home});
    if (status) base = registerTrimSlashes(status->BaseURL);
  }
  if (base.empty()) base = pellmorbus::DefaultBaseURL();

  // The five minutes cover the registration call alone. The context is cancelled before the result
  // is examined, so success and failure both release it.
  auto deadline = base::WithTimeout(base::Background(), std::chrono::seconds(300));
  std::string credential(base::TrimSpace(*credentialID));
  // The kind follows from the id's prefix: "flc_1" gives ferlins_local_credential, while the
  // flag's default "primary" gives primary_agent_secret.
  std::string kind = credential.starts_with("flc_") ? "ferlins_local_credential" : "primary_agent_secret";

  FerlinsRegisterInput in;
  in.Paths = paths;
  in.FerlinsHome = resolvedTeamHome;
  in.BaseURL = base;
  in.BotHandle = h;
  in.AgentSecret = secret;
  in.BotSlug = slug;
  in.BotDisplayName = std::string(base::TrimSpace(*displayName));
  in.BotID = std::string(base::TrimSpace(*botID));
  in.SlugAliases = SplitFerlinsAliasList(*slugAlias);
  in.HandleAliases = SplitFerlinsAliasList(*handleAlias);
  in.OwnerAgentID = owner;
  in.BotAgentID = botAgent;
  in.ScheduleTimezone = std::string(base::TrimSpace(*timezone));
  in.Runtime = rt;
  in.Model = std::string(base::TrimSpace(*model));
  // Passed on exactly as given, unlike the trimmed text fields around it, so leading and trailing
  // whitespace in the instructions survives.
  in.AgentInstructions = *instructions;
  in.RespondsToMentions = *mentions;
  auto result = RegisterFerlinsWithCurrentDaemon(deadline.ctx, botAgent, credential, kind,
                                                 RegisterFerlinsBotLocallyDefault, in);
  deadline.cancel();
  if (!result) return result.error();

  const auto& e = result->Entry;
  // Pushes out buffered standard output before anything goes to stderr, so the two streams keep
  // their order on a shared terminal.
  std::fflush(stdout);
  // Warnings go to stderr in both output modes, which leaves standard output parseable under
  // --json.
  for (const auto& w : result->Warnings) WriteVisible(stderr, "pellmor ferlins register: warning: " + w + "\n");
  if (*asJSON) {
    // daemon_reload is present in every JSON answer and stays null unless a reload result parses;
    // daemon_reload_error appears only when there is an error to report.
    json out{{"ok", true},
             {"bot", e.Name},
             {"bot_id", e.BotID},
             {"handle", e.Handle},
             {"slug_aliases", registerNullableList(e.SlugAliases)},
             {"handle_aliases", registerNullableList(e.HandleAliases)},
             {"profile_path", result->ProfilePath},
             {"registry_path", fp::Join(resolvedTeamHome, pellmorbus::kFerlinsRegistryFileName)},
             {"daemon_reload", nullptr}};
    if (result->ReloadResult) {
      auto parsed = base::ParseJSON(*result->ReloadResult);
      // A reload answer that is not valid JSON leaves the null in place, since the registration
      // itself has already succeeded.
      if (parsed) out["daemon_reload"] = *parsed;
    }
    if (!result->ReloadError.empty()) out["daemon_reload_error"] = result->ReloadError;
    return PrintJSON(out);
  }
  WriteVisible(stdout, base::Sprintf("Registered %s (%s).\n", e.Name, e.Handle));
  if (!result->ReloadError.empty()) {
    // Without this flush the warning could overtake the "Registered" line, which may still sit in
    // the buffer.
    std::fflush(stdout);
    WriteVisible(stderr, "pellmor ferlins register: daemon reload warning: " + result->ReloadError + "\n");
  }
  return {};
}

}  // namespace pellmor::cmd
