// `pellmor sync broker`: a managed session's client of the daemon's
// principal sync broker. One word becomes one "sync.*" request on the
// daemon socket with the session's authorization; the daemon's result is
// printed.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/sync.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorsync/live/broker_helpers.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

// Printed as it stands by `help`, and returned as the error when no word is given.
constexpr std::string_view kSyncBrokerUsage = "usage: pellmor sync broker manifest|read|snapshot|archive";
constexpr size_t kSyncBrokerRequestLimit = 1024 * 1024;
constexpr size_t kSyncBrokerBodyLimit = 1024 * 1024;
constexpr std::chrono::seconds kSyncBrokerTimeout{65};

}  // namespace

// The limit is applied to the encoded line, not to the raw parameters, because JSON escaping can
// lengthen a body several times over.
base::Error validateBrokerSocketRequestSize(const SocketAuth& auth, std::string_view op, const json& params) {
  pellmorbus::SocketRequest req;
  // The prefix and the fill make an id of 4 + 116 = 120 bytes, so a request that passes here
  // cannot outgrow the limit through a longer id.
  req.ID = "req_" + std::string(116, 'x');
  req.Op = std::string(op);
  req.Auth = auth;
  req.Params = std::make_shared<const json>(params);
  BASE_ASSIGN_OR_RETURN(std::string line, pellmorbus::EncodeSocketRequest(req));
  // The extra byte is the newline that ends the request: an encoding of 1048575 bytes passes, one
  // of 1048576 is refused.
  if (line.size() + 1 > kSyncBrokerRequestLimit) {
    return base::Error::New("broker request exceeds the daemon 1 MiB request limit");
  }
  return base::Error();
}

base::Error runSyncBroker(const Args& args) {
  // The usage answers come before the home and the session are looked at, so they work outside a
  // managed session too.
  if (args.empty()) return base::Error::New(std::string(kSyncBrokerUsage));
  if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
    std::string text = std::string(kSyncBrokerUsage) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return base::Error();
  }
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(""));
  // The session is settled before the word is read; outside one, even an unknown word gets the
  // session refusal.
  SessionEnvAuth session = SessionAuthFromEnv(paths);
  if (session.Err) return session.Err;
  if (!session.InSession || !session.Auth) {
    return base::Error::New("pellmor sync broker is available only inside a managed session");
  }
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  std::string op;
  json params = json::object();
  if (word == "manifest") {
    if (!rest.empty()) return base::Error::New("pellmor sync broker manifest accepts no arguments");
    op = "sync.manifest";
  } else if (word == "read" || word == "archive") {
    if (rest.size() != 1 || !pellmorsync::validBrokerSlug(rest[0])) {
      return base::Errorf("usage: pellmor sync broker %s <slug>", word);
    }
    op = "sync." + word;
    params["slug"] = rest[0];
  } else if (word == "snapshot") {
    base::FlagSet fs("pellmor sync broker snapshot");
    std::string* revision = fs.String("base-revision", "", "revision from the immediately preceding broker read");
    std::string* hash = fs.String("base-markdown-sha256", "", "content_hash from the immediately preceding broker read");
    BASE_RETURN_IF_ERROR(fs.Parse(rest));
    // All of this is checked before standard input is read, so a mistyped command fails without
    // waiting for a body.
    if (fs.Args().size() != 1 || !pellmorsync::validBrokerSlug(fs.Args()[0]) || revision->empty() ||
        hash->size() != 64) {
      return base::Error::New(
          "usage: pellmor sync broker snapshot --base-revision <n> --base-markdown-sha256 <sha256> <slug> < "
          "intended.md");
    }
    int64_t rev = -1;
    bool digits = !revision->empty();
    for (char c : *revision) digits = digits && c >= '0' && c <= '9';
    // At most 18 digits are converted, which fit an int64_t, so std::stoll cannot throw. A value
    // of 19 digits leaves rev at -1 and gets the same error as "-1", whose minus sign clears
    // digits.
    if (digits && revision->size() <= 18) rev = std::stoll(*revision);
    if (!digits || rev < 0) return base::Error::New("base revision must be a non-negative integer");
    // One byte more than the limit is requested, so that a body of exactly 1048576 bytes can be
    // told from a longer one.
    BASE_ASSIGN_OR_RETURN(std::string body, syncReadStdin(kSyncBrokerBodyLimit + 1));
    if (body.size() > kSyncBrokerBodyLimit) {
      return base::Error::New("snapshot markdown exceeds the daemon request limit");
    }
    op = "sync.snapshot";
    params = json{{"slug", fs.Args()[0]},
                  {"intended_markdown", std::move(body)},
                  {"base_revision", rev},
                  {"base_markdown_sha256", base::ToLowerASCII(*hash)}};
    // A body within its own limit can still be too long once escaped and wrapped in the request.
    BASE_RETURN_IF_ERROR(validateBrokerSocketRequestSize(*session.Auth, op, params));
  } else {
    return base::Errorf("unknown sync broker command %q", word);
  }
  return CallSocketResultAndPrint(op, session.Auth, params, kSyncBrokerTimeout, paths);
}

}  // namespace pellmor::cmd
