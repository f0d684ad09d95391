/*
 * Implements the logs command: it checks its flags, finds the bot in the Ferlins registry and
 * opens the local message store. Without --run or --message it lists recent runs and stops there.
 * With one of them it finds the stored message, closes the store, searches the Claude and Codex
 * folders for the transcript line that belongs to it, and opens that file unless --json or
 * --no-open is given. Both paths build the same log entry type, which is printed as JSON or as
 * text.
 */
#include "cmd/pellmor/commands/ferlins_logs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/teams/run_logs.h"

// Handed to the spawned opener, so it sees the same environment as this process, the desktop
// session's variables included.
extern char** environ;

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;
using pellmorbus::FerlinsRunLogEntry;

namespace {

// Keys with nothing to say are left out, so readers must treat them as optional; message_id and
// command are there for every entry, even when empty.
json logsEntryJSON(const FerlinsRunLogEntry& e) {
  json out = json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  put("run_id", e.RunID);
  out["message_id"] = e.MessageID;
  put("kind", e.Kind);
  put("scheduled_for", e.ScheduledFor);
  put("created_at", e.CreatedAt);
  put("delivery_state", e.DeliveryState);
  put("local_session_id", e.LocalSessionID);
  put("session_generation", e.SessionGeneration);
  out["command"] = e.Command;
  if (e.Transcript) {
    json t{{"runtime", e.Transcript->Runtime}, {"path", e.Transcript->Path}, {"line", e.Transcript->Line}};
    if (!e.Transcript->RuntimeSessionID.empty()) t["runtime_session_id"] = e.Transcript->RuntimeSessionID;
    if (!e.Transcript->Cwd.empty()) t["cwd"] = e.Transcript->Cwd;
    out["transcript"] = t;
  }
  // Written only when true, so a missing key means that nothing was opened.
  if (e.Opened) out["opened"] = true;
  return out;
}

// A folder named by flag goes through ExpandHome; a blank flag falls back to a folder in the
// user's home, for example ".claude". The user's home is looked up only in the second case.
base::Result<std::string> logsOptionalHome(std::string_view flag, std::string_view defaultName) {
  if (!base::TrimSpace(flag).empty()) return home::ExpandHome(flag);
  BASE_ASSIGN_OR_RETURN(std::string user, pellmorbus::UserHomeDir());
  return fp::Join(user, std::string(defaultName));
}

}  // namespace

base::Error OpenDefaultFile(const std::string& path) {
  pid_t pid = 0;
  // The casts only fit the C signature: posix_spawnp takes non-const pointers but does not change
  // the strings. The path is an argument of its own and passes through no shell, so spaces and
  // quotes in it need no escaping.
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return base::Error::FromErrno("start xdg-open", rc);
  // Not awaited, but reaped, so no zombie remains.
  std::thread([pid] {
    // The thread is detached and outlives this call, which is why it holds a copy of pid. A signal
    // can interrupt waitpid, hence the retry. The opener's exit status is not looked at: success
    // of this function means that it was started.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// The command calls the opener through this value, so tests can swap it and no desktop is needed.
base::Seam<base::Error(const std::string&)> FerlinsOpenTranscript(OpenDefaultFile);

base::Error RunFerlinsLogsCommand(const Args& args) {
  base::FlagSet fs("pellmor ferlins logs");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* ferlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  auto* botFlag = fs.String("bot", "", "bot name or handle");
  auto* runFlag = fs.String("run", "", "Ferlins run id");
  auto* messageFlag = fs.String("message", "", "local message id");
  auto* claudeHome = fs.String("claude-home", "", "Claude Code home directory");
  auto* codexHome = fs.String("codex-home", "", "Codex home directory");
  auto* asJSON = fs.Bool("json", false, "print JSON");
  auto* noOpen = fs.Bool("no-open", false, "do not open the matched transcript");
  auto* limitFlag = fs.Int("limit", 20, "recent run count when listing");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("ferlins logs does not accept positional arguments");
  // Trimmed before they are tested, so a blank --run counts as not given and leads to the listing.
  std::string runID(base::TrimSpace(*runFlag)), messageID(base::TrimSpace(*messageFlag));

  // These checks need nothing but the arguments and come before any file is read. Their order
  // decides which message is seen when several things are wrong.
  if (base::TrimSpace(*botFlag).empty()) return base::Error::New("ferlins logs requires --bot");
  if (!runID.empty() && !pellmorbus::IsFerlinsRunID(runID)) return base::Error::New("invalid Ferlins run id");
  if (!messageID.empty() && !pellmorbus::IsLocalMessageID(messageID)) {
    return base::Error::New("invalid local message id");
  }
  if (!runID.empty() && !messageID.empty()) return base::Error::New("pass either --run or --message, not both");
  // Below 1 means the default and above 50 means 50: 0 and -5 give 20, 7 stays 7, 500 gives 50.
  int64_t limit = *limitFlag < 1 ? 20 : std::min<int64_t>(*limitFlag, 50);

  // The account and the bot.
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(std::string teamHome,
                        pellmorbus::ResolveFerlinsHomeForPaths(PersistedCLIFerlinsHome(*ferlinsHome, paths), paths));
  // Load errors come back beside the state, so a broken profile of another bot does not stop the
  // command here.
  pellmorbus::ProfileStateLoad load =
      pellmorbus::LoadProfileState(base::Background(), paths, teamHome, pellmorbus::DefaultBaseURL());
  BASE_ASSIGN_OR_RETURN(FerlinsStatusBot found, SelectFerlinsStatusBot(load.State, base::TrimSpace(*botFlag)));
  if (!found.Found) {
    // A profile that failed to load may be the reason the bot is missing, so the first load error
    // is added to the message.
    if (!load.Errors.empty()) {
      return base::Errorf("Ferlins bot %q was not found; profile load reported: %s", *botFlag, load.Errors[0].Message);
    }
    return base::Errorf("Ferlins bot %q was not found", *botFlag);
  }
  const pellmorbus::BotRegistryEntry& bot = found.Entry;

  const base::Context ctx = base::Background();
  // Takes the whole registry, because stored messages that lack a bot identity get it filled in
  // here, before the queries below look for it.
  BASE_ASSIGN_OR_RETURN(pellmorbus::Store store, pellmorbus::OpenFerlinsRunLogStore(ctx, paths, load.State.BotRegistry));

  // The listing.
  if (runID.empty() && messageID.empty()) {
    BASE_ASSIGN_OR_RETURN(auto entries, pellmorbus::ListFerlinsRunLogEntries(ctx, store, limit, bot));
    if (*asJSON) {
      // Starts as an array, so a bot without runs prints [] and not null.
      json runs = json::array();
      for (const auto& e : entries) runs.push_back(logsEntryJSON(e));
      return PrintJSON(json{{"bot", bot.Name},
                            {"handle", bot.Handle},
                            {"runs", runs},
                            {"message", "pass --run or --message to open a matched Claude/Codex transcript"}});
    }
    std::string out = "bot: " + bot.Name + " (" + bot.Handle + ")\n";
    if (entries.empty()) {
      out += "runs: none found in local message history\n";
    } else {
      out += "runs:\n";
      for (const auto& e : entries) {
        out += "- " + e.SortTime + "  " + e.RunID + "  " + e.MessageID + "  " + e.DeliveryState + "\n";
        out += "  open: " + e.Command + "\n";
      }
    }
    // Bot names, run ids and states came from the service.
    WriteVisible(stdout, out);
    return {};
  }

  // One run: its message, its transcript line, the opener.
  BASE_ASSIGN_OR_RETURN(pellmorbus::MessageEnvelope message,
                        pellmorbus::FindFerlinsRunMessage(ctx, store, bot, runID, messageID));
  (void)store.Close();
  // Only a single run needs these folders; the listing has returned by now.
  BASE_ASSIGN_OR_RETURN(std::string claude, logsOptionalHome(*claudeHome, ".claude"));
  BASE_ASSIGN_OR_RETURN(std::string codex, logsOptionalHome(*codexHome, ".codex"));
  BASE_ASSIGN_OR_RETURN(pellmorbus::FerlinsTranscriptCandidate best,
                        pellmorbus::FindFerlinsRunTranscript(bot, message, claude, codex));
  // The entry is built from the stored message alone, so the matched transcript has to be added by
  // hand.
  FerlinsRunLogEntry entry = pellmorbus::FerlinsRunLogEntryFromMessage(bot, message);
  entry.Transcript = best.Match;
  // Opening comes before any printing: if it fails, the command returns the error and standard
  // output stays empty.
  if (!*asJSON && !*noOpen) {
    if (base::Error err = FerlinsOpenTranscript(best.Match.Path)) return base::Errorf("open transcript: %w", err);
    entry.Opened = true;
  }
  if (*asJSON) {
    // The JSON form never opens the file, so "opened" is a fixed false here and the key is absent
    // inside "run".
    return PrintJSON(json{{"bot", bot.Name},
                          {"handle", bot.Handle},
                          {"run", logsEntryJSON(entry)},
                          {"opened", false},
                          {"run_id", entry.RunID},
                          {"message", "transcript matched the local run notification line"}});
  }
  std::string out = "run: " + entry.RunID + "\nmessage: " + entry.MessageID + "\n";
  // Path and line are joined with a colon, as in s.jsonl:2.
  out += "transcript: " + best.Match.Path + ":" + std::to_string(best.Match.Line) + "\n";
  out += "runtime: " + best.Match.Runtime + "\n";
  if (!best.Match.RuntimeSessionID.empty()) out += "runtime_session_id: " + best.Match.RuntimeSessionID + "\n";
  if (!best.Match.Cwd.empty()) out += "cwd: " + best.Match.Cwd + "\n";
  if (entry.Opened) out += "opened: " + best.Match.Path + "\n";
  // Paths, ids and the working folder came from a transcript another program wrote.
  WriteVisible(stdout, out);
  return {};
}

}  // namespace pellmor::cmd
