// `messages wait --rewake`: the loop that agent stop hooks run. It waits until
// the daemon has claimed a message for the caller, prints it and exits 2; it
// exits 3 when the daemon is not there, and 0 when the listen session it
// serves has ended.
#include <fcntl.h>

#include <charconv>
#include <climits>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/messages.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmor::cmd {

using json = nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr long long kListenSessionWaitMillis = 120000;
constexpr long long kDefaultRewakeWaitMillis = 600000;
constexpr long long kRewakeWaitSlackMillis = 10000;
constexpr milliseconds kRetryPause{1000};
constexpr milliseconds kShortCallTimeout{10000};
constexpr std::string_view kLaunchPrefix = "launch-";
// The bind files are small: a profile handle.
constexpr size_t kMaxBindFileBytes = 4096;

const base::Error kStopListening = base::Error::Sentinel("stop listening");

bool isTrue(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Re-claims the listen handle after the daemon said the claim moved: a
// refused claim, or a listener that has gone, means stop.
base::Error reclaimAfterClaimLost(const RewakePlan& plan, const std::string& token) {
  if (!StillWantsToListen(plan.Layout, plan.Options.Profile, token)) return kStopListening;
  json params = {{"profile", plan.Options.Profile}, {"session", token}};
  auto resp = CallSocket("listen.claim", plan.Auth, params, kShortCallTimeout, plan.Layout);
  if (!resp) return resp.error();
  if (!resp->OK) return kStopListening;
  return {};
}

// Gives back a message that the daemon claimed for a listener that has gone.
// Best effort: the answer is not looked at.
void releaseForDetachedListener(const RewakePlan& plan, const std::string& messageID) {
  json params = json::object();
  if (!plan.Options.Bot.empty()) params["bot"] = plan.Options.Bot;
  if (!plan.Options.Profile.empty()) params["profile"] = plan.Options.Profile;
  params["message_id"] = messageID;
  params["reason"] = "listener_detached";
  if (!plan.Options.ExpectedFingerprint.empty()) {
    params["expected_credential_fingerprint"] = plan.Options.ExpectedFingerprint;
  }
  (void)CallSocket("messages.release", plan.Auth, params, kShortCallTimeout, plan.Layout);
}

}  // namespace

long long RewakeWaitMillis(long long given) {
  if (given > 0) return given;
  return Getenv("PELLMOR_IO_LISTEN_SESSION").empty() ? kDefaultRewakeWaitMillis : kListenSessionWaitMillis;
}

json RewakeWaitParams(const RewakeOptions& options, long long waitMillis) {
  const auto& patterns = pellmorbus::BusPatterns();
  json params = json::object();
  if (!options.Bot.empty()) params["bot"] = options.Bot;
  if (!options.Profile.empty()) params["profile"] = options.Profile;
  params["rewake"] = true;
  params["timeout_ms"] = waitMillis;
  if (!options.Kinds.empty()) params["kinds"] = options.Kinds;
  if (!options.ExpectedFingerprint.empty()) params["expected_credential_fingerprint"] = options.ExpectedFingerprint;
  std::string sessionID = Getenv("PELLMOR_IO_SESSION_ID");
  if (patterns.sessionIDPattern.FullMatch(sessionID)) params["session_id"] = sessionID;
  std::string generation = Getenv("PELLMOR_IO_SESSION_GENERATION");
  if (patterns.generationIDPattern.FullMatch(generation)) params["session_generation"] = generation;
  std::string listen = Getenv("PELLMOR_IO_LISTEN_SESSION");
  if (patterns.listenSessionTokenPattern.FullMatch(listen)) params["listen_session"] = listen;
  return params;
}

bool StillWantsToListen(const Paths& paths, std::string_view profile, std::string_view token) {
  if (token.empty()) return false;
  if (token.size() >= kLaunchPrefix.size() && token.starts_with(kLaunchPrefix)) {
    std::string_view digits = token.substr(kLaunchPrefix.size());
    long long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (pid <= 0 || pid > static_cast<long long>(INT32_MAX)) return false;
    return RewakeProcessAlive(static_cast<pid_t>(pid));
  }
  // The token names a file in the rewake directory: one that could climb out
  // of it (a separator, a dot-only name) is never read.
  if (!pellmorbus::BusPatterns().listenSessionTokenPattern.FullMatch(token)) return false;
  std::string path = base::filepath::Join(paths.Home, "rewake", "bind-" + std::string(token));
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (!fd) return false;
  auto data = base::ReadAll(fd->get(), kMaxBindFileBytes);
  if (!data) return false;
  return base::TrimSpace(*data) == profile;
}

base::Error RunMessagesRewake(const RewakePlan& plan) {
  const long long wait = RewakeWaitMillis(plan.Options.WaitMillis);
  const milliseconds timeout(wait + kRewakeWaitSlackMillis);
  const std::string token = Getenv("PELLMOR_IO_LISTEN_SESSION");
  for (;;) {
    json params = RewakeWaitParams(plan.Options, wait);
    auto resp = CallSocket("messages.wait", plan.Auth, params, timeout, plan.Layout);
    if (!resp) {
      if (IsDaemonUnavailableError(resp.error())) return NewCliExitError(3, "");
      if (IsConnectionDroppedError(resp.error())) {
        RewakeSleep(kRetryPause);
        continue;
      }
      return resp.error();
    }
    if (!resp->OK) {
      if (resp->Error && resp->Error->Retryable) {
        RewakeSleep(kRetryPause);
        continue;
      }
      if (!resp->Error) return NewCliSocketError("", "socket operation failed");
      return NewCliSocketError(resp->Error->Code, resp->Error->Message);
    }
    // An answer that holds no message and is no timeout came back at once:
    // asking again straight away would spin against a daemon that keeps
    // answering so, so it pauses as after a dropped connection.
    auto result = pellmorbus::ResultJSON(*resp);
    if (!result || !result->is_object()) {
      RewakeSleep(kRetryPause);
      continue;
    }
    if (isTrue(*result, "claim_lost")) {
      if (token.empty()) return {};
      base::Error err = reclaimAfterClaimLost(plan, token);
      if (!err) continue;
      if (base::Is(err, kStopListening)) return {};
      RewakeSleep(kRetryPause);
      continue;
    }
    if (isTrue(*result, "timeout") || isTrue(*result, "replay_skipped")) continue;
    // A message that is null (or not a record) is no message either.
    auto message = result->find("message");
    if (message == result->end() || !message->is_object()) {
      RewakeSleep(kRetryPause);
      continue;
    }
    if (!token.empty() && !StillWantsToListen(plan.Layout, plan.Options.Profile, token)) {
      auto id = message->find("id");
      if (id != message->end() && id->is_string() && !id->get<std::string>().empty()) {
        releaseForDetachedListener(plan, id->get<std::string>());
      }
      return {};
    }
    BASE_RETURN_IF_ERROR(PrintJSON(*result));
    return NewCliExitError(2, "");
  }
}

}  // namespace pellmor::cmd
