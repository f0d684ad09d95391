// `pellmor ferlins`: the agent-team command group's dispatcher, `session
// reset` (a managed session's daily reset hand-off) and `status`.
#include "cmd/pellmor/commands/ferlins.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/ferlins_logs.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/workers/ferlins_register.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/teams/registry_upsert.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

constexpr size_t kDailyResetMarkdownLimit = 131072;

const char* const kFerlinsUsageLines[] = {
    "Usage:",
    "  pellmor ferlins setup --bot <owner.slug|slug> [--owner <handle>] [--runtime claude|codex] [--home "
    "~/.pellmor-io] [--ferlins-home ~/ferlins] [--base-url URL] [--timeout 10m] [--setup-attempt-id ID] [--json]",
    "  pellmor ferlins register --handle <owner.slug> --bot-slug <slug> --bot-agent-id <id> --owner-agent-id <id> "
    "--agent-instructions <text> [--credential-id <id>] [--bot-id <id>] [--slug-alias <slug[,slug]>] "
    "[--handle-alias <handle[,handle]>] [--display-name <name>] [--timezone <tz>] [--runtime claude|codex] "
    "[--model <model>] [--secret-stdin|--secret <secret>] [--base-url URL] [--home ~/.pellmor-io] [--ferlins-home "
    "~/ferlins] [--json]",
    "  pellmor ferlins team-setup --workspace-id <fw_id> --code <setupCodeId> [--token-stdin|--token <token>] "
    "[--runtime claude|codex] [--base-url URL] [--home ~/.pellmor-io] [--ferlins-home ~/ferlins] [--json]",
    "  pellmor ferlins team-resync [--home ~/.pellmor-io] [--ferlins-home ~/ferlins] [--json]",
    "  pellmor ferlins session reset --log-path <path> [--home ~/.pellmor-io]",
    "  pellmor ferlins logs --bot <name-or-handle> [--run <run-id>|--message <message-id>] [--home ~/.pellmor-io] "
    "[--ferlins-home ~/ferlins] [--claude-home ~/.claude] [--codex-home ~/.codex] [--json] [--no-open]",
    "  pellmor ferlins status [--bot <name-or-handle>] [--home ~/.pellmor-io] [--ferlins-home ~/ferlins] [--json]",
};


}  // namespace

std::string FerlinsUsage() {
  std::string out;
  for (const char* line : kFerlinsUsageLines) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

// The words that later parts of the group fill in.
base::Seam<base::Error(const Args&)> RunFerlinsSetup([](const Args& args) { return RunFerlinsSetupCommand(args); });
base::Seam<base::Error(const Args&)> RunFerlinsTeamSetup([](const Args& args) { return RunFerlinsTeamSetupCommand(args); });
base::Seam<base::Error(const Args&)> RunFerlinsTeamResync([](const Args& args) {
  return RunFerlinsTeamResyncCommand(args);
});
base::Seam<base::Error(const Args&, std::string_view word)> RunFerlinsLogs([](const Args& args, std::string_view) {
  return RunFerlinsLogsCommand(args);
});

base::Error RunFerlins(const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::printf("%s\n", FerlinsUsage().c_str());
    return {};
  }
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  if (word == "setup") return RunFerlinsSetup(rest);
  if (word == "register") return RunFerlinsRegister(rest);
  if (word == "team-setup") return RunFerlinsTeamSetup(rest);
  if (word == "team-resync") return RunFerlinsTeamResync(rest);
  if (word == "session") return RunFerlinsSession(rest);
  if (word == "logs" || word == "log") return RunFerlinsLogs(rest, word);
  if (word == "status") return RunFerlinsStatus(rest);
  return base::Errorf("unknown ferlins command %q\n\n%s", word, FerlinsUsage());
}

base::Error RunFerlinsSession(const Args& args) {
  if (args.empty()) return base::Error::New("ferlins session requires a subcommand");
  if (IsGroupHelpRequest(args)) return PrintHelpText(std::string(kFerlinsUsageLines[0]) + "\n" + kFerlinsUsageLines[5]);
  if (args[0] == "reset") return RunFerlinsSessionReset(Args(args.begin() + 1, args.end()));
  return base::Errorf("unknown ferlins session command %q", args[0]);
}

base::Result<std::string> ReadDailyResetMarkdown(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(path));
  if (st.IsSymlink() || !st.IsRegular()) return std::unexpected(base::Error::New("daily reset log must be a regular file"));
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string data;
  char buf[16384];
  while (data.size() <= kDailyResetMarkdownLimit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kDailyResetMarkdownLimit + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("read daily reset log", errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.empty() || data.size() > kDailyResetMarkdownLimit || data.find('\0') != std::string::npos) {
    return std::unexpected(base::Error::New("daily reset log is empty, too large, or invalid"));
  }
  return data;
}

base::Error RunFerlinsSessionReset(const Args& args) {
  base::FlagSet fs("pellmor ferlins session reset");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* logPath = fs.String("log-path", "", "daily reset log path");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("ferlins session reset does not accept positional arguments");
  if (base::TrimSpace(*logPath).empty()) return base::Error::New("ferlins session reset requires --log-path");
  std::string path = fp::Clean(*logPath);
  if (!path.starts_with("/")) {
    BASE_ASSIGN_OR_RETURN(std::string wd, pellmorbus::Getwd());
    path = fp::Clean(fp::Join(wd, path));
  }
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  SessionEnvAuth session = SessionAuthFromEnv(paths);
  if (session.Err) return session.Err;
  if (!session.InSession || !session.Auth) {
    return base::Error::New("ferlins session reset must be run from a managed Ferlins session");
  }
  json params{{"log_path", path}};
  if (session.Auth->SessionID && !session.Auth->SessionID->empty()) {
    BASE_ASSIGN_OR_RETURN(pellmorbus::SessionRecord record, pellmorbus::ReadSessionRecord(paths, *session.Auth->SessionID));
    if (record.Host == "docker") {
      BASE_ASSIGN_OR_RETURN(std::string markdown, ReadDailyResetMarkdown(path));
      params["log_markdown"] = markdown;
    }
  }
  return CallSocketAndPrint("sessions.reset-complete", session.Auth, params, std::chrono::seconds(30), paths);
}

base::Result<FerlinsStatusBot> SelectFerlinsStatusBot(const pellmorbus::ProfileState& state, std::string_view selector) {
  BASE_ASSIGN_OR_RETURN(FerlinsSelection sel, SelectFerlinsEntryBySelector(state.BotRegistry, selector));
  if (!sel.Found) return FerlinsStatusBot{};
  FerlinsStatusBot out{.Found = true, .Entry = sel.Entry};
  auto it = state.AgentProfiles.find(sel.Entry.Handle);
  if (it != state.AgentProfiles.end()) {
    out.Profile = it->second;
    out.ProfileLoaded = true;
  }
  return out;
}

base::Error RunFerlinsStatus(const Args& args) {
  base::FlagSet fs("pellmor ferlins status");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  auto* bot = fs.String("bot", "", "bot name or handle");
  auto* asJSON = fs.Bool("json", false, "print JSON");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("ferlins status does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(std::string teamHome,
                        pellmorbus::ResolveFerlinsHomeForPaths(PersistedCLIFerlinsHome(*ferlinsHome, paths), paths));
  auto status = pellmorsync::ReadStatus(pellmorsync::SyncOptions{.Home = paths.Home});
  pellmorbus::ProfileStateLoad load =
      pellmorbus::LoadProfileState(base::Background(), paths, teamHome, pellmorbus::DefaultBaseURL());
  FerlinsDaemonHealthAnswer health = FerlinsDaemonHealth(base::Background(), paths);

  // Each error names the file to look at: the bot's credential profile, the
  // agent profile, or the registry.
  std::vector<pellmorbus::BotRegistryEntry> stored;
  if (auto read = pellmorbus::readFerlinsStoredRegistry(
          base::filepath::Join(teamHome, pellmorbus::kFerlinsRegistryFileName))) {
    stored = std::move(read->entries);
  }
  std::vector<std::string> errorFiles;
  json errors = json::array();
  for (const auto& e : load.Errors) {
    errorFiles.push_back(pellmorbus::ferlinsLoadErrorFile(e, teamHome, stored, &paths));
    json record = json::parse(base::JSONCompact(pellmorbus::ToJSON(e)));
    if (!errorFiles.back().empty()) record["file"] = errorFiles.back();
    errors.push_back(std::move(record));
  }
  json report{{"ok", load.Errors.empty() && status.has_value()},
              {"home", paths.Home},
              {"ferlins_home", teamHome},
              {"sync", status ? json::parse(pellmorsync::StatusJSON(*status)) : json(nullptr)},
              {"sync_error", status ? std::string() : status.error().Message()},
              {"daemon_connected", health.Connected},
              {"daemon_health", nullptr},
              {"daemon_error", health.Connected ? std::string() : health.Error},
              {"profile_errors", errors},
              {"bots_loaded", load.State.BotRegistry.size()},
              {"profiles_loaded", load.State.AgentProfiles.size()}};
  if (health.Health) {
    auto parsed = base::ParseJSON(*health.Health);
    if (parsed) report["daemon_health"] = *parsed;
  }
  bool botGiven = !bot->empty();
  bool botFound = false;
  if (botGiven) {
    BASE_ASSIGN_OR_RETURN(FerlinsStatusBot found, SelectFerlinsStatusBot(load.State, *bot));
    botFound = found.Found;
    report["bot_found"] = found.Found;
    if (found.Found) {
      report["bot"] = json{{"name", found.Entry.Name},
                           {"handle", found.Entry.Handle},
                           {"profile_loaded", found.ProfileLoaded},
                           {"credential_profile", found.Entry.CredentialProfile}};
    }
  }
  if (*asJSON) return PrintJSON(report);
  // Bot names, load errors and the daemon's answer may hold outside text.
  std::string text;
  text += base::Sprintf("home: %s\n", paths.Home);
  text += base::Sprintf("ferlins_home: %s\n", teamHome);
  text += base::Sprintf("sync_configured: %s\n", status && status->Configured ? "true" : "false");
  text += base::Sprintf("daemon_connected: %s\n", health.Connected ? "true" : "false");
  text += base::Sprintf("bots_loaded: %d\n", load.State.BotRegistry.size());
  if (botGiven) text += base::Sprintf("bot_found: %s\n", botFound ? "true" : "false");
  if (!status) text += base::Sprintf("sync_error: %s\n", status.error().Message());
  std::string daemonError = health.Connected ? "" : health.Error;
  if (!daemonError.empty()) text += base::Sprintf("daemon_error: %s\n", daemonError);
  for (size_t i = 0; i < load.Errors.size(); ++i) {
    const auto& e = load.Errors[i];
    if (errorFiles[i].empty()) {
      text += base::Sprintf("profile_error: %s %s\n", e.Code, e.Message);
    } else {
      text += base::Sprintf("profile_error: %s %s (%s)\n", e.Code, e.Message, errorFiles[i]);
    }
  }
  WriteVisible(stdout, text);
  return {};
}

}  // namespace pellmor::cmd
