// The `messages`, `activity` and `sessions` command groups: each subcommand
// parses its flags, resolves the home, builds its authorization and sends one
// socket operation whose whole answer it prints as JSON.
//
// Building a call (Plan*) is kept apart from sending it, so every argument
// and authorization error is reported before anything goes to the daemon.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

// One socket operation a subcommand is about to send.
struct CommandCall {
  std::string Op;
  std::optional<pellmorbus::SocketAuth> Auth;
  std::shared_ptr<const nlohmann::json> Params;  // an object
  std::chrono::milliseconds Timeout{0};
  Paths Layout;  // the home and transport
};

// A call of op with the given parameter object.
CommandCall MakeCommandCall(std::string op, std::optional<pellmorbus::SocketAuth> auth, nlohmann::json params,
                            std::chrono::milliseconds timeout, Paths paths);
// Sets params[key] to value unless value is empty.
void PutIfSet(nlohmann::json& params, const char* key, const std::string& value);

// Sends the call and prints the daemon's whole response; a refusal then fails
// with its code and message. afterPrint as in CallSocketAndPrint.
base::Error SendAndPrint(const CommandCall& call,
                         const std::function<void(const nlohmann::json& result)>& afterPrint = nullptr);

// The flag values of `messages wait` that the rewake loop needs.
struct RewakeOptions {
  std::string Bot;
  std::string Profile;
  std::vector<std::string> Kinds;
  std::string ExpectedFingerprint;
  long long WaitMillis = 0;  // as given; 0 picks the default
};

// `messages wait --rewake`, ready to loop.
struct RewakePlan {
  RewakeOptions Options;
  pellmorbus::SocketAuth Auth;
  Paths Layout;
};

// What `messages <sub> ...` (args begin with the subcommand word; any but
// `repair`) is about to do: one call, or the rewake loop.
struct MessagesPlan {
  std::optional<CommandCall> Call;
  std::optional<RewakePlan> Rewake;
};
base::Result<MessagesPlan> PlanMessagesCommand(const Args& args);
// `activity complete ...`.
base::Result<CommandCall> PlanActivityCommand(const Args& args);
// `sessions <sub> ...`.
base::Result<CommandCall> PlanSessionsCommand(const Args& args);

// Parses a subcommand's flags (interspersed: flags may follow positionals);
// a help request ends the command with status 1 after the usage.
base::Error ParseCommandFlags(base::FlagSet& fs, const Args& args, bool interspersed);

// The message id of --message-id, else the only positional; command names the
// command in the errors ("messages ack", "activity complete").
base::Result<std::string> PickMessageID(const std::string& flagValue, const Args& positionals,
                                        const std::string& command);

// The wait of one pass: the given one when above 0, else 120 s inside a
// listen session (PELLMOR_IO_LISTEN_SESSION set), else 600 s.
long long RewakeWaitMillis(long long given);

// The parameters of one rewake pass, rebuilt from the environment each time:
// the session id, generation and listen-session token are sent only when
// well formed.
nlohmann::json RewakeWaitParams(const RewakeOptions& options, long long waitMillis);

// Whether the listener of a listen session still wants messages for the
// profile: "launch-<pid>" while that process lives, else the session's bind
// file in the home's rewake directory holding exactly the profile.
bool StillWantsToListen(const Paths& paths, std::string_view profile, std::string_view token);

// The rewake loop of `messages wait --rewake`: exit code 2 after printing a
// claimed message, 3 when the daemon is unavailable, none (0) when a listen
// session ended, or the error that stopped it.
base::Error RunMessagesRewake(const RewakePlan& plan);

}  // namespace pellmor::cmd
