// `messages send / wait / receive / renew / ack / release / list / sent`.
// `messages repair` is the same repair as `bus repair`; `messages wait
// --rewake` runs the loop of messages_rewake.cpp.
#include "cmd/pellmor/commands/messages.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/repair.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/usage.h"
#include "internal/base/flags.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

using json = nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kDefaultCallTimeout{10000};
constexpr milliseconds kSendTimeoutPerRecipient{180000};
// A listing page may carry up to 200 bodies of a megabyte each; the daemon
// answers it in about a second, and this leaves room on a loaded machine.
constexpr milliseconds kListCallTimeout{60000};
constexpr long long kWaitSlackMillis = 10000;

// Flags shared by the messages subcommands.
struct Selection {
  std::string* Home = nullptr;
  std::string* FerlinsHome = nullptr;
  std::string* Bot = nullptr;
  std::string* Profile = nullptr;
};

Selection defineSelection(base::FlagSet& fs, const char* botHelp, const char* profileHelp) {
  Selection s;
  s.Home = fs.String("home", "", "Pellmor home directory");
  s.FerlinsHome = fs.String("ferlins-home", "", "Ferlins home directory");
  s.Bot = fs.String("bot", "", botHelp);
  s.Profile = fs.String("profile", "", profileHelp);
  return s;
}

// The daemon reads a request line of at most maxSocketRequestLine bytes, and
// JSON writes some characters in more than one byte, so a body within its own
// bound can still make a line the daemon refuses ("request too large", naming
// nothing). Such a send is refused here, with what to do about it.
base::Error checkSendFitsOneRequest(const pellmorbus::SocketAuth& auth, const json& params, size_t bodyBytes) {
  pellmorbus::SocketRequest req;
  req.ID = std::string(32, 'x');  // as long as a generated request id
  req.Op = "messages.send";
  req.Auth = auth;
  req.Params = std::make_shared<const json>(params);
  BASE_ASSIGN_OR_RETURN(std::string line, pellmorbus::EncodeSocketRequest(req));
  const size_t lineBytes = line.size() + 1;  // and its line feed
  if (lineBytes <= pellmorbus::detail::maxSocketRequestLine) return {};
  return base::Error::New(fmt::format(
      "message body is too large to send: its {} bytes make a {}-byte request once written as JSON (line breaks, "
      "quotes, backslashes, control characters, <, > and & take two to six bytes each), over the daemon's limit of "
      "{} bytes; shorten the body or send it as several messages",
      bodyBytes, lineBytes, pellmorbus::detail::maxSocketRequestLine));
}

base::Result<CommandCall> planSend(const Args& args) {
  base::FlagSet fs("pellmor messages send");
  Selection sel = defineSelection(fs, "sender bot name", "sender profile handle");
  std::string* fromBot = fs.String("from-bot", "", "sender bot name");
  std::string* body = fs.String("body", "", "markdown message body");
  std::string* bodyFile = fs.String("body-file", "", "read markdown body from file, or - for stdin");
  std::string* threadID = fs.String("thread-id", "", "message thread id");
  std::string* idempotencyKey = fs.String("idempotency-key", "", "operation idempotency key");
  std::vector<std::string> to, refs;
  StringListFlag(fs, &to, "to", "recipient bot name or profile; repeatable");
  StringListFlag(fs, &refs, "ref", "safe message ref as key=value; repeatable");
  BASE_RETURN_IF_ERROR(ParseCommandFlags(fs, args, /*interspersed=*/false));

  std::string senderBot = !fromBot->empty() ? *fromBot : *sel.Bot;
  BASE_ASSIGN_OR_RETURN(std::string content, ReadMessageBody(*body, *bodyFile, fs.Args()));
  if (to.empty()) return std::unexpected(base::Error::New("messages send requires at least one --to recipient"));
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*sel.Home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth,
                        CommandSocketAuth(base::Background(), *sel.Profile, senderBot, *sel.FerlinsHome,
                                          /*requireProfile=*/false, /*allowSession=*/true, paths));
  json params = {{"to", to}, {"body", {{"format", "markdown"}, {"content", content}}}};
  PutIfSet(params, "from_bot", senderBot);
  if (!refs.empty()) {
    BASE_ASSIGN_OR_RETURN(auto parsed, ParseRefs(refs));
    params["refs"] = parsed;
  }
  PutIfSet(params, "thread_id", *threadID);
  PutIfSet(params, "idempotency_key", *idempotencyKey);
  BASE_RETURN_IF_ERROR(checkSendFitsOneRequest(auth, params, content.size()));
  milliseconds timeout = kSendTimeoutPerRecipient * static_cast<long long>(to.size());
  return MakeCommandCall("messages.send", auth, std::move(params), timeout, std::move(paths));
}

// `messages wait`, with and without --rewake.
base::Result<MessagesPlan> planWait(const Args& args) {
  base::FlagSet fs("pellmor messages wait");
  Selection sel = defineSelection(fs, "recipient bot name", "recipient profile handle");
  std::string* timeoutText = fs.String("timeout", "", "wait timeout, such as 30m or 10s");
  int64_t* timeoutMs = fs.Int("timeout-ms", 0, "wait timeout in milliseconds");
  bool* rewake = fs.Bool("rewake", false,
                         "loop until a message arrives, claim it, print it, and exit 2 (for asyncRewake Stop hooks)");
  std::vector<std::string> kinds;
  StringListFlag(fs, &kinds, "kind", "message kind filter; repeatable");
  std::string* fingerprint = fs.String("expected-credential-fingerprint", "",
                                       "require the daemon's loaded profile credential fingerprint");
  BASE_RETURN_IF_ERROR(ParseCommandFlags(fs, args, /*interspersed=*/false));

  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*sel.Home));
  auto auth = CommandSocketAuth(base::Background(), *sel.Profile, *sel.Bot, *sel.FerlinsHome,
                                /*requireProfile=*/false, /*allowSession=*/true, paths);
  if (!auth) {
    // A stop hook outside any session, where no authorization can be built,
    // ends quietly.
    if (*rewake && Getenv("PELLMOR_IO_SESSION_ID").empty()) return std::unexpected(NewCliExitError(3, ""));
    return std::unexpected(auth.error());
  }
  BASE_ASSIGN_OR_RETURN(long long wait, TimeoutMillis(*timeoutText, static_cast<long long>(*timeoutMs)));

  MessagesPlan plan;
  if (*rewake) {
    plan.Rewake = RewakePlan{RewakeOptions{*sel.Bot, *sel.Profile, kinds, *fingerprint, wait}, *auth, paths};
    return plan;
  }
  json params = json::object();
  PutIfSet(params, "bot", *sel.Bot);
  PutIfSet(params, "profile", *sel.Profile);
  if (wait > 0) params["timeout_ms"] = wait;
  if (!kinds.empty()) params["kinds"] = kinds;
  PutIfSet(params, "expected_credential_fingerprint", *fingerprint);
  milliseconds timeout = wait > 0 ? milliseconds(wait + kWaitSlackMillis) : kDefaultCallTimeout;
  plan.Call = MakeCommandCall("messages.wait", *auth, std::move(params), timeout, std::move(paths));
  return plan;
}

// ack, receive, renew and release.
base::Result<CommandCall> planMutation(const std::string& sub, const Args& args) {
  base::FlagSet fs("pellmor messages " + sub);
  Selection sel = defineSelection(fs, "recipient bot name", "recipient profile handle");
  std::string* fingerprint = fs.String("expected-credential-fingerprint", "",
                                       "require the daemon's loaded profile credential fingerprint");
  std::string* messageID = fs.String("message-id", "", "local message id");
  std::string* lease = fs.String("lease", "", "lease TTL, such as 10m");
  int64_t* leaseMs = fs.Int("lease-ttl-ms", 0, "lease TTL in milliseconds");
  std::string* opID = fs.String("op-id", "", "operation idempotency id");
  std::string* reason = fs.String("reason", "", "release reason");
  BASE_RETURN_IF_ERROR(ParseCommandFlags(fs, args, /*interspersed=*/true));

  BASE_ASSIGN_OR_RETURN(std::string id, PickMessageID(*messageID, fs.Args(), "messages " + sub));
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*sel.Home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth,
                        CommandSocketAuth(base::Background(), *sel.Profile, *sel.Bot, *sel.FerlinsHome,
                                          /*requireProfile=*/true, /*allowSession=*/true, paths));
  json params = {{"message_id", id}};
  PutIfSet(params, "bot", *sel.Bot);
  PutIfSet(params, "profile", *sel.Profile);
  PutIfSet(params, "expected_credential_fingerprint", *fingerprint);
  if (sub == "renew") {
    BASE_ASSIGN_OR_RETURN(long long ttl, TimeoutMillis(*lease, static_cast<long long>(*leaseMs)));
    if (ttl > 0) params["lease_ttl_ms"] = ttl;
  }
  if (sub == "release") PutIfSet(params, "reason", *reason);
  PutIfSet(params, "op_id", *opID);
  return MakeCommandCall("messages." + sub, auth, std::move(params), kDefaultCallTimeout, std::move(paths));
}

// list and sent.
base::Result<CommandCall> planList(const std::string& sub, const Args& args) {
  base::FlagSet fs("pellmor messages " + sub);
  Selection sel = defineSelection(fs, "bot name", "profile handle");
  std::string* state = fs.String("state", "", "delivery state");
  int64_t* limit = fs.Int("limit", 0, "maximum messages to return");
  std::string* cursor = fs.String("cursor", "", "pagination cursor");
  BASE_RETURN_IF_ERROR(ParseCommandFlags(fs, args, /*interspersed=*/false));

  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*sel.Home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth,
                        CommandSocketAuth(base::Background(), *sel.Profile, *sel.Bot, *sel.FerlinsHome,
                                          /*requireProfile=*/false, /*allowSession=*/true, paths));
  json params = json::object();
  PutIfSet(params, "bot", *sel.Bot);
  PutIfSet(params, "profile", *sel.Profile);
  if (sub == "list") PutIfSet(params, "state", *state);
  if (*limit > 0) params["limit"] = *limit;
  PutIfSet(params, "cursor", *cursor);
  return MakeCommandCall("messages." + sub, auth, std::move(params), kListCallTimeout, std::move(paths));
}

// The error of a call the daemon took and did not answer, naming what may
// have happened to it and the next step; other errors unchanged.
base::Error daemonCallError(const CommandCall& call, const base::Error& err) {
  if (IsDaemonUnavailableError(err) || !IsConnectionDroppedError(err)) return err;
  // The daemon had the request and may have carried it out before it went
  // away; what is safe to do next depends on the operation.
  const std::string health = pellmorbus::PellmorCommandFor(call.Layout, "daemon health");
  std::string next;
  if (call.Op != "messages.send") {
    next = "it may have been carried out; once `" + health + "` answers, run this command again";
  } else if (call.Params->contains("idempotency_key")) {
    next = "the message may have been stored; once `" + health +
           "` answers, send it again with the same --idempotency-key, which stores it once";
  } else {
    next = "the message may have been stored; once `" + health + "` answers, look for it in `" +
           pellmorbus::PellmorCommandFor(call.Layout, "messages sent") + "` before you send it again";
  }
  return base::Error::Wrapping(
      fmt::format("pellmor bus daemon closed the connection before it answered {} ({}); {}", call.Op, err.Message(), next),
      {err});
}

MessagesPlan callPlan(CommandCall call) {
  MessagesPlan plan;
  plan.Call = std::move(call);
  return plan;
}

}  // namespace

CommandCall MakeCommandCall(std::string op, std::optional<pellmorbus::SocketAuth> auth, json params,
                            milliseconds timeout, Paths paths) {
  CommandCall call;
  call.Op = std::move(op);
  call.Auth = std::move(auth);
  call.Params = std::make_shared<const json>(std::move(params));
  call.Timeout = timeout;
  call.Layout = std::move(paths);
  return call;
}

void PutIfSet(json& params, const char* key, const std::string& value) {
  if (!value.empty()) params[key] = value;
}

base::Error ParseCommandFlags(base::FlagSet& fs, const Args& args, bool interspersed) {
  base::Error err = interspersed ? ParseInterspersedFlags(fs, args) : fs.Parse(args);
  if (err && base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  return err;
}

base::Result<std::string> PickMessageID(const std::string& flagValue, const Args& positionals,
                                        const std::string& command) {
  std::string id = flagValue;
  size_t used = 0;
  if (id.empty() && !positionals.empty()) {
    id = positionals[0];
    used = 1;
  }
  if (positionals.size() > used) {
    return std::unexpected(base::Errorf("%s accepts at most one positional message id", command));
  }
  if (id.empty()) return std::unexpected(base::Errorf("%s requires a message id", command));
  return id;
}

base::Error SendAndPrint(const CommandCall& call, const std::function<void(const json& result)>& afterPrint) {
  base::Error err = CallSocketAndPrint(call.Op, call.Auth, *call.Params, call.Timeout, call.Layout, afterPrint);
  // A refusal was printed and carries the daemon's own words.
  if (!err || base::As<CliSocketError>(err) != nullptr) return err;
  return daemonCallError(call, err);
}

base::Result<MessagesPlan> PlanMessagesCommand(const Args& args) {
  if (args.empty()) return std::unexpected(base::Error::New(CliUsage()));
  const std::string& sub = args[0];
  Args words(args.begin() + 1, args.end());
  if (sub == "wait") return planWait(words);
  base::Result<CommandCall> call = std::unexpected(base::Errorf("unknown messages command %q", sub));
  if (sub == "send") {
    call = planSend(words);
  } else if (sub == "sent" || sub == "list") {
    call = planList(sub, words);
  } else if (sub == "ack" || sub == "receive" || sub == "renew" || sub == "release") {
    call = planMutation(sub, words);
  }
  if (!call) return std::unexpected(call.error());
  return callPlan(std::move(*call));
}

base::Error RunMessages(const Args& args) {
  if (!args.empty() && args[0] == "repair") return RunRepair(Args(args.begin() + 1, args.end()));
  if (base::Error err; PrintedGroupHelp(args, "messages", &err)) return err;
  BASE_ASSIGN_OR_RETURN(MessagesPlan plan, PlanMessagesCommand(args));
  if (plan.Rewake) return RunMessagesRewake(*plan.Rewake);
  return SendAndPrint(*plan.Call);
}

}  // namespace pellmor::cmd
