// `activity complete`: ends the handling of a message without a visible
// reply. It runs inside a managed session, or as the owner for the profile of
// a runtime that `pellmor run` launched.
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/messages.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/usage.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

// Builds the call without sending it. The order matters: flags are parsed before their pointers
// are read, and the credential is settled before the fingerprint check, which compares against the
// profile in it. An early return leaves nothing to undo.
base::Result<CommandCall> planComplete(const Args& args) {
  base::FlagSet fs("pellmor activity complete");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "profile handle");
  std::string* fingerprint = fs.String("expected-credential-fingerprint", "",
                                       "require the daemon's loaded profile credential fingerprint");
  std::string* messageID = fs.String("message-id", "", "local message id");
  std::string* opID = fs.String("op-id", "", "operation idempotency id");
  BASE_RETURN_IF_ERROR(ParseCommandFlags(fs, args, /*interspersed=*/true));

  BASE_ASSIGN_OR_RETURN(std::string id, PickMessageID(*messageID, fs.Args(), "activity complete"));
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  // An incomplete session environment is never passed over here.
  SessionEnvAuth session = SessionAuthFromEnv(paths);
  if (session.Err) return std::unexpected(session.Err);

  json params = {{"message_id", id}};
  pellmorbus::SocketAuth auth;
  if (session.InSession) {
    // Relies on InSession without Err meaning that Auth is set.
    auth = *session.Auth;
  } else {
    std::string owned = *profile;
    // An explicit --profile wins. PELLMOR_IO_PROFILE counts only while PELLMOR_IO_RUNTIME_RUN is
    // non-empty, so with PELLMOR_IO_PROFILE=acme.alpha alone and no flag, owned stays empty and
    // the command is refused.
    if (owned.empty() && !Getenv("PELLMOR_IO_RUNTIME_RUN").empty()) owned = Getenv("PELLMOR_IO_PROFILE");
    if (owned.empty()) {
      return std::unexpected(
          base::Error::New("activity complete requires a managed pellmor run session or runtime profile"));
    }
    BASE_ASSIGN_OR_RETURN(auth, OwnerAuth(owned, paths));
    params["profile"] = owned;
  }
  // An empty op id is left out of the request, not sent as an empty string.
  if (!opID->empty()) params["op_id"] = *opID;
  if (!fingerprint->empty()) {
    std::string exact = *profile;
    // A credential that names a profile decides which one the fingerprint is for. With acme.alpha
    // in the credential, no flag gives acme.alpha, while --profile acme.beta is refused.
    if (auth.Profile && !auth.Profile->empty()) {
      if (!exact.empty() && exact != *auth.Profile) {
        return std::unexpected(
            base::Error::New("activity complete profile does not match the managed session profile"));
      }
      exact = *auth.Profile;
    }
    if (exact.empty()) {
      return std::unexpected(
          base::Error::New("activity complete expected credential fingerprint requires an exact profile"));
    }
    // For a session this is the only place that sets the profile parameter; on the owner path it
    // overwrites the value set above.
    params["profile"] = exact;
    params["expected_credential_fingerprint"] = *fingerprint;
  }
  CommandCall call;
  call.Op = "activity.complete";
  call.Auth = auth;
  // params is moved from here, so later additions to it would not reach the call.
  call.Params = std::make_shared<const json>(std::move(params));
  call.Timeout = std::chrono::milliseconds(10000);
  call.Layout = std::move(paths);
  return call;
}

}  // namespace

// Subcommand names match exactly, letter case included.
base::Result<CommandCall> PlanActivityCommand(const Args& args) {
  if (args.empty()) return std::unexpected(base::Error::New(CliUsage()));
  const std::string& sub = args[0];
  if (sub == "complete") return planComplete(Args(args.begin() + 1, args.end()));
  return std::unexpected(base::Errorf("unknown activity command %q", sub));
}

base::Error RunActivity(const Args& args) {
  // A help request ends here with the outcome left in err, before anything is planned or sent.
  if (base::Error err; PrintedGroupHelp(args, "activity", &err)) return err;
  BASE_ASSIGN_OR_RETURN(CommandCall call, PlanActivityCommand(args));
  return SendAndPrint(call);
}

}  // namespace pellmor::cmd
