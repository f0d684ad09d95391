// `sessions start / status / stop / nudge`: the managed sessions of the
// account's bots. The daemon's session manager answers them; until it runs,
// the daemon refuses with UNAVAILABLE and the command passes that on.
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/messages.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/shell/usage.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/manager/launch_backoff.h"

namespace pellmor::cmd {

using json = nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Turns `sessions` arguments into one daemon call, then sends it and prints the answer.
// RunSessions handles group help first, PlanSessionsCommand checks the subcommand name, and
// planSessions parses the flags, settles bot and message id, picks the auth and builds the call
// with its parameters, timeout and paths. Planning sends no sessions request itself; that is left
// to SendAndPrint. A start may take 150 s, the other subcommands 10 s. For status alone, the
// result also goes through printLaunchPauses, which adds notes on stderr.
constexpr milliseconds kStartTimeout{150000};
constexpr milliseconds kDefaultTimeout{10000};

// The bot of --bot, else the only positional.
base::Result<std::string> pickBot(const std::string& flagValue, const Args& positionals, const std::string& sub) {
  std::string bot = flagValue;
  size_t used = 0;
  if (bot.empty() && !positionals.empty()) {
    bot = positionals[0];
    used = 1;
  }
  // With --bot given, `used` stays 0, so even one positional is refused: `--bot beta beta` has 1 >
  // 0. Without it, the first positional is consumed and a second is the error. No bot at all is
  // accepted and comes back as an empty string.
  if (positionals.size() > used) {
    return std::unexpected(base::Errorf("sessions %s accepts at most one positional bot", sub));
  }
  return bot;
}

base::Result<CommandCall> planSessions(const std::string& sub, const Args& args) {
  base::FlagSet fs("pellmor sessions " + sub);
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* botFlag = fs.String("bot", "", "bot name");
  std::string* profile = fs.String("profile", "", "profile handle");
  // These stay null unless the flag is registered for this subcommand, so each later dereference
  // must sit under the same condition on `sub` as its registration.
  std::string* scopeType = nullptr;
  std::string* scopeID = nullptr;
  std::string* sessionID = nullptr;
  std::string* reason = nullptr;
  std::string* messageFlag = nullptr;
  if (sub == "start") {
    scopeType = fs.String("scope-type", "", "session scope type");
    scopeID = fs.String("scope-id", "", "session scope id");
  } else {
    sessionID = fs.String("session-id", "", "session id");
  }
  if (sub == "stop") reason = fs.String("reason", "", "stop reason");
  if (sub == "nudge") messageFlag = fs.String("message-id", "", "local message id");
  BASE_RETURN_IF_ERROR(ParseCommandFlags(fs, args, /*interspersed=*/true));

  std::string bot = *botFlag;
  std::string messageID;
  if (sub == "nudge") {
    Args rest = fs.Args();
    size_t next = 0;
    // The message id pattern tells the two positionals apart. `nudge beta <id>` takes beta as the
    // bot and then the id; in `nudge <id>` the first word matches the pattern, so the bot stays
    // empty and the word is left for the message id. A lone `nudge beta` becomes a bot without an
    // id and is refused below.
    if (bot.empty() && next < rest.size() && !pellmorbus::BusPatterns().messageIDPattern.FullMatch(rest[next])) {
      bot = rest[next++];
    }
    messageID = *messageFlag;
    if (messageID.empty() && next < rest.size()) messageID = rest[next++];
    // Whatever the flags made unnecessary is still counted here: with both --bot and --message-id
    // set, a single positional is already too many.
    if (next < rest.size()) {
      return std::unexpected(base::Error::New("sessions nudge accepts at most bot and message id positionals"));
    }
    if (messageID.empty()) return std::unexpected(base::Error::New("sessions nudge requires a message id"));
  } else {
    BASE_ASSIGN_OR_RETURN(bot, pickBot(bot, fs.Args(), sub));
  }

  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  // Bots are looked up with the agent-team home stored in the bus
  // configuration.
  auto auth = sub == "start" ? OwnerOnlyAuth(*profile, paths)
                             : CommandSocketAuth(base::Background(), *profile, bot, "", /*requireProfile=*/false,
                                                 /*allowSession=*/true, paths);
  if (!auth) return std::unexpected(auth.error());

  json params = json::object();
  PutIfSet(params, "bot", bot);
  PutIfSet(params, "profile", *profile);
  if (sub == "start") {
    PutIfSet(params, "scope_type", *scopeType);
    PutIfSet(params, "scope_id", *scopeID);
    // Start must return before the session_id line, because sessionID is null for it.
    return MakeCommandCall("sessions.start", *auth, std::move(params), kStartTimeout, std::move(paths));
  }
  PutIfSet(params, "session_id", *sessionID);
  if (sub == "stop") PutIfSet(params, "reason", *reason);
  // Set directly, since an empty id was refused during parsing.
  if (sub == "nudge") params["message_id"] = messageID;
  return MakeCommandCall("sessions." + sub, *auth, std::move(params), kDefaultTimeout, std::move(paths));
}

// The lines for people after `sessions status`: a record that ended does
// not say why, so each bot whose last launch failed gets one, with the
// failure and until when its automatic launches pause.
void printLaunchPauses(const json& result, const Paths& paths) {
  auto pauses = result.find("launch_pauses");
  if (pauses == result.end() || !pauses->is_array()) return;
  std::string out;
  for (const json& p : *pauses) {
    if (!p.is_object()) continue;
    const std::string bot = p.value("bot", "");
    const json failure = p.value("last_failure", json::object());
    // A null or other non-object last_failure would make value() throw, so both reads check the
    // type first and fall back to empty text.
    const std::string code = failure.is_object() ? failure.value("code", "") : "";
    const std::string message = failure.is_object() ? failure.value("message", "") : "";
    const int failed = p.value("failed_launches", 0);
    const json until = p.value("paused_until", json());
    // The separator appears only with a code: `beta: the last launch failed (1 in a row):
    // CONFLICT: session is not running`.
    std::string line = base::Sprintf("%s: the last launch failed (%d in a row): %s%s%s\n", bot, failed, code,
                                     code.empty() ? "" : ": ", message);
    // Only a string counts as a running pause; an absent or null paused_until means it has run
    // out.
    if (until.is_string()) {
      line += base::Sprintf("  Its automatic launches pause until %s; `%s` tries now.\n", until.get<std::string>(),
                            pellmorbus::SessionsStartCommand(paths, bot));
    } else {
      line += base::Sprintf("  Its pause ran out: the next message for %s launches it again.\n", bot);
    }
    out += line;
  }
  // Written to stderr so that the JSON result on stdout stays parseable.
  WriteVisible(stderr, out);
}

}  // namespace

base::Result<CommandCall> PlanSessionsCommand(const Args& args) {
  if (args.empty()) return std::unexpected(base::Error::New(CliUsage()));
  const std::string& sub = args[0];
  if (sub == "start" || sub == "status" || sub == "stop" || sub == "nudge") {
    return planSessions(sub, Args(args.begin() + 1, args.end()));
  }
  return std::unexpected(base::Errorf("unknown sessions command %q", sub));
}

base::Error RunSessions(const Args& args) {
  if (base::Error err; PrintedGroupHelp(args, "sessions", &err)) return err;
  BASE_ASSIGN_OR_RETURN(CommandCall call, PlanSessionsCommand(args));
  if (call.Op == "sessions.status") {
    return SendAndPrint(call, [&](const json& result) { printLaunchPauses(result, call.Layout); });
  }
  return SendAndPrint(call);
}

}  // namespace pellmor::cmd
