// The device-code requests of `ferlins setup`: a code for one bot, polling
// until the owner approves it, and the completion report.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/ferlins_http.h"
#include "cmd/pellmor/ferlins_setup/setup.h"
#include "cmd/pellmor/shell/version.h"
#include "internal/base/json.h"
#include "internal/base/json_record_lenient.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/seams.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

// Counts followed redirects, not requests: a poll may send its first request and then ten more,
// and the eleventh redirect answer ends the poll as a failure.
constexpr int kSetupPollMaxRedirects = 10;

// Removes trailing slashes until none is left, so "base//" becomes "base". The endpoint paths
// appended in this file all begin with a slash, and without the trim a base address ending in one
// would give a double slash.
std::string setupTrimSlash(std::string_view s) {
  std::string out(s);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// The service's answers, each field taken as it comes (one of another kind
// stays empty).
constexpr base::JSONField<FerlinsSetupStartResponse> kSetupStartFields[] = {
    {"userCode", &FerlinsSetupStartResponse::UserCode},
    {"deviceCode", &FerlinsSetupStartResponse::DeviceCode},
    {"verificationUri", &FerlinsSetupStartResponse::VerificationURI},
    {"expiresAt", &FerlinsSetupStartResponse::ExpiresAt},
    {"interval", &FerlinsSetupStartResponse::Interval},
    {"botSlug", &FerlinsSetupStartResponse::BotSlug},
    {"ownerHandle", &FerlinsSetupStartResponse::OwnerHandle},
};

// The keys are matched as written here, and the service mixes two styles: expiresAt, but user_code
// and agent_secret. A field that stays empty is no error at this point; PollFerlinsSetup decides
// which ones an approval can't do without.
constexpr base::JSONField<FerlinsSetupPollResponse> kSetupPollFields[] = {
    {"status", &FerlinsSetupPollResponse::Status},
    {"interval", &FerlinsSetupPollResponse::Interval},
    {"expiresAt", &FerlinsSetupPollResponse::ExpiresAt},
    {"user_code", &FerlinsSetupPollResponse::UserCode},
    {"agent_secret", &FerlinsSetupPollResponse::AgentSecret},
    {"completion_token", &FerlinsSetupPollResponse::CompletionToken},
    {"completion_token_expires_at", &FerlinsSetupPollResponse::CompletionTokenExpiresAt},
    {"owner_agent_id", &FerlinsSetupPollResponse::OwnerAgentID},
    {"bot_id", &FerlinsSetupPollResponse::BotID},
    {"bot_agent_id", &FerlinsSetupPollResponse::BotAgentID},
    {"bot_slug", &FerlinsSetupPollResponse::BotSlug},
    {"bot_handle", &FerlinsSetupPollResponse::BotHandle},
    {"bot_name", &FerlinsSetupPollResponse::BotName},
    {"slug_aliases", &FerlinsSetupPollResponse::SlugAliases},
    {"handle_aliases", &FerlinsSetupPollResponse::HandleAliases},
    {"setup_generation", &FerlinsSetupPollResponse::SetupGeneration},
    {"setup_attempt_id", &FerlinsSetupPollResponse::SetupAttemptID},
    {"model", &FerlinsSetupPollResponse::Model},
    {"schedule_timezone", &FerlinsSetupPollResponse::ScheduleTimezone},
    {"agent_instructions", &FerlinsSetupPollResponse::AgentInstructions},
    {"responds_to_mentions", &FerlinsSetupPollResponse::RespondsToMentions},
};

// scheme://host[:port] with the default port made explicit, lower-cased.
std::string setupOriginOf(const base::URL& u) {
  // PollFerlinsSetup compares these strings to decide whether a redirect stays on the same origin.
  // Both sides must come through this function: https with host Alpha and no port then equals
  // https with host alpha and port 443, while a change of scheme, host or port makes the strings
  // differ.
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + base::ToLowerASCII(u.Hostname()) + ":" + port;
}

// The redirect's target: absolute, or relative to the current address.
base::Result<std::string> setupRedirectTarget(const std::string& current, std::string_view location) {
  BASE_ASSIGN_OR_RETURN(base::URL cur, base::ParseURL(current));
  BASE_ASSIGN_OR_RETURN(base::URL loc, base::ParseURL(location));
  // An absolute target is returned as it is, even when it leads to another host. The origin check
  // is left to the caller, which has to make it before sending anything there.
  if (loc.IsAbs()) return loc.String();
  std::string prefix = cur.scheme + "://" + cur.host;
  if (location.starts_with("/")) return prefix + std::string(location);
  // A target without a leading slash replaces the last segment of the current path. With the
  // current path /a/b/poll and the target "next", the last slash is at index 4, the first five
  // characters "/a/b/" are kept, and the result ends in /a/b/next.
  std::string dir = cur.EscapedPath();
  dir = dir.substr(0, dir.rfind('/') + 1);
  return prefix + dir + std::string(location);
}

FerlinsSetupPollResponse setupDecodePoll(const json& v) {
  FerlinsSetupPollResponse r;
  base::ReadJSONFieldsLenient(v, r, kSetupPollFields);
  return r;
}

}  // namespace

// Returns true when the whole wait has passed and false when the context ended first.
// PollFerlinsSetup stops on false, so a replacement has to keep that meaning.
base::Seam<bool(const base::Context&, std::chrono::seconds)> FerlinsSetupPollWait(
    [](const base::Context& ctx, std::chrono::seconds wait) { return !ctx.Wait(wait); });

// A host named "studio" gives "Ferlins local runtime on studio". When the name can't be read, or
// is blank after trimming, the label stands without the "on" part, so the request carries a usable
// label in either case.
std::string DefaultFerlinsDeviceLabel() {
  auto host = pellmorbus::Hostname();
  std::string name = host ? std::string(base::TrimSpace(*host)) : "";
  return name.empty() ? "Ferlins local runtime" : "Ferlins local runtime on " + name;
}

// Asks the service for a device code and returns the codes the owner and the poll need. Only
// status 201 is accepted; another status comes back as the error of the post. The reply is read
// leniently, so a missing field leaves its member empty rather than failing the call.
base::Result<FerlinsSetupStartResponse> StartFerlinsSetup(const base::Context& ctx, base::HTTPClient& client,
                                                          std::string_view baseURL, std::string_view owner,
                                                          std::string_view slug, std::string_view syncRoot,
                                                          std::string_view setupAttemptID) {
  json body{{"runtime_contract", "scalar_instructions:v1"},
            {"bot_slug", std::string(slug)},
            {"device_label", DefaultFerlinsDeviceLabel()},
            {"sync_root", std::string(syncRoot)}};
  // The owner and the attempt id are sent only when they have a value, so the service sees an
  // absent key instead of an empty string.
  if (!owner.empty()) body["owner_handle"] = std::string(owner);
  std::string attempt(base::TrimSpace(setupAttemptID));
  if (!attempt.empty()) body["setup_attempt_id"] = attempt;
  json reply;
  BASE_RETURN_IF_ERROR(PostFerlinsJSONAccept(ctx, client, setupTrimSlash(baseURL) + "/auth/ferlins/local-setup/device-codes",
                                             body, &reply, {201}));
  FerlinsSetupStartResponse out;
  base::ReadJSONFieldsLenient(reply, out, kSetupStartFields);
  // A missing, zero or negative interval becomes 3 seconds. The value is used for the pause
  // between polls and is also shown with the approval request.
  if (out.Interval < 1) out.Interval = 3;
  return out;
}

// Repeats one request until the service gives a final answer. Status 200 without a complete
// approval, and 429, mean wait and ask again; 410 means the code has expired; any other status
// ends the poll with an error. There is no limit on the number of rounds here, so the context's
// deadline is what bounds the wait.
base::Result<FerlinsSetupPollResponse> PollFerlinsSetup(const base::Context& ctx, base::HTTPClient& client,
                                                        std::string_view baseURL,
                                                        const FerlinsSetupStartResponse& start) {
  // Declared outside the loop because an interval sent by the service replaces it for the
  // following rounds too. The fallback covers a start value that did not pass through
  // StartFerlinsSetup.
  std::chrono::seconds wait(start.Interval > 0 ? start.Interval : 3);
  // The user code is escaped because it becomes one path segment; an unescaped slash in it would
  // change the path. The device code travels in the body instead.
  const std::string first = setupTrimSlash(baseURL) + "/auth/ferlins/local-setup/device-codes/" +
                            base::PathEscape(start.UserCode) + "/poll";
  const std::string body = base::JSONCompact(json{{"device_code", start.DeviceCode}});
  BASE_ASSIGN_OR_RETURN(base::URL firstURL, base::ParseURL(first));
  // Fixed once from the first address and not updated while redirects are followed, so a chain of
  // hops can't drift to another origin step by step.
  const std::string origin = setupOriginOf(firstURL);
  for (;;) {
    // Checked before each round, so that an ended context stops the poll without one more request.
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    // One poll, following same-origin redirects (at most 10).
    base::HTTPRequest req{.Method = "POST", .URL = first};
    req.Body = body;
    base::Result<base::HTTPResponse> resp = std::unexpected(base::Error());
    for (int hop = 0;; ++hop) {
      // Built anew for each hop, because the method may have changed to GET and the content type
      // belongs only to a request with a body.
      req.Headers = {{"X-Pellmor-CLI-Version", VersionText()}};
      if (req.Method == "POST") req.Headers.push_back({"Content-Type", "application/json"});
      resp = client.Do(ctx, req);
      if (!resp) return std::unexpected(resp.error());
      int s = resp->Status;
      bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
      std::string location = resp->Header("Location").value_or("");
      // A redirect status without a Location leaves the loop as well. It is then handled like any
      // other unexpected status, so a bare 302 ends as "HTTP 302".
      if (!redirect || location.empty()) break;
      auto target = setupRedirectTarget(req.URL, location);
      if (!target) return std::unexpected(base::Errorf("Ferlins setup poll failed: HTTP %d", s));
      auto parsed = base::ParseURL(*target);
      // The check comes before the request is changed, so the device code in the body is not sent
      // to another origin. With hop starting at 0, the tenth redirect gives 9 + 1 = 10 and is
      // followed; the eleventh gives 11 and fails.
      if (!parsed || setupOriginOf(*parsed) != origin || hop + 1 > kSetupPollMaxRedirects) {
        return std::unexpected(base::Errorf("Ferlins setup poll failed: HTTP %d", s));
      }
      req.URL = *target;
      // These three go on as a GET without the body, as is usual for HTTP clients. 307 and 308
      // keep the POST and its body, so the device code is sent again.
      if (s == 301 || s == 302 || s == 303) {
        req.Method = "GET";
        req.Body.clear();
      }
    }
    auto decoded = base::ParseJSON(resp->Body);
    // A body that isn't a JSON object becomes an empty reply instead of an error. An HTML page
    // sent with status 500 is therefore reported by its status, not as a parse failure.
    FerlinsSetupPollResponse reply = decoded && decoded->is_object() ? setupDecodePoll(*decoded) : FerlinsSetupPollResponse{};
    int status = resp->Status;
    // The status word alone isn't enough: registration needs the agent secret, and the completion
    // report needs the completion token and the user code. An answer lacking one of them falls
    // through to the waiting branch below.
    if (status == 200 && decoded && reply.Status == "approved" && !reply.AgentSecret.empty() &&
        !reply.CompletionToken.empty() && !reply.UserCode.empty()) {
      return reply;
    }
    if (status == 200 || status == 429) {
      if (decoded && reply.Interval > 0) wait = std::chrono::seconds(reply.Interval);
      // The context's own error is preferred, because FerlinsSetupApprovalWaitError recognises a
      // deadline by it. ErrCanceled stands in when the wait stopped and the context holds no
      // error, so the caller still gets a real one.
      if (!FerlinsSetupPollWait(ctx, wait)) return std::unexpected(ctx.Err() ? ctx.Err() : base::ErrCanceled);
      continue;
    }
    if (status == 410) return std::unexpected(base::Error::New("Ferlins setup code expired"));
    return std::unexpected(base::Errorf("Ferlins setup poll failed: HTTP %d", status));
  }
}

// Reports that the bot is ready on this computer, proving the approval with the token from the
// poll. One time serves as both registry_synced_at and ready_for_runs_at. Status 200 is required.
base::Result<json> CompleteFerlinsSetup(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                        std::string_view syncRootFingerprint, std::string_view completedAt,
                                        std::string_view setupAttemptID, std::string_view runtime,
                                        const FerlinsSetupPollResponse& poll) {
  json body{{"completion_token", poll.CompletionToken},
            {"user_code", poll.UserCode},
            {"owner_agent_id", poll.OwnerAgentID},
            {"bot_agent_id", poll.BotAgentID},
            {"bot_slug", poll.BotSlug},
            {"setup_generation", poll.SetupGeneration},
            {"registry_synced_at", std::string(completedAt)},
            {"sync_root_fingerprint", std::string(syncRootFingerprint)},
            {"ready_for_runs_at", std::string(completedAt)}};
  // The caller's attempt id wins over the one from the poll; with neither, the key is left out.
  std::string attempt = !setupAttemptID.empty() ? std::string(setupAttemptID) : poll.SetupAttemptID;
  if (!attempt.empty()) body["setup_attempt_id"] = attempt;
  if (!poll.BotID.empty()) body["bot_id"] = poll.BotID;
  // Other runtime names are left out of the report without an error.
  if (runtime == "claude" || runtime == "codex") body["local_setup_runtime"] = std::string(runtime);
  json reply = json::object();
  json decoded;
  BASE_RETURN_IF_ERROR(PostFerlinsJSONAccept(ctx, client, setupTrimSlash(baseURL) + "/auth/ferlins/local-setup/complete",
                                             body, &decoded, {200}));
  // An answer of another JSON kind, such as null or a list, is replaced by an empty object, so
  // callers can count on an object.
  if (decoded.is_object()) reply = decoded;
  return reply;
}

base::Error FerlinsSetupApprovalWaitError(const base::Error& err, std::string_view botLabel,
                                          std::string_view approvalURL, std::string_view userCode,
                                          std::string_view runtime, const Paths& paths) {
  // Only a passed deadline gets the long explanation; a cancellation, an expired code or an HTTP
  // failure is returned unchanged. The deadline error is carried along through %w, and the
  // suggested command repeats the same bot and runtime.
  if (!base::Is(err, base::ErrContextDeadlineExceeded)) return err;
  return base::Errorf(
      "Ferlins setup timed out waiting for approval for %s. Rerun `%s` to mint a fresh code, then open the new "
      "approval URL and approve that new code. The previous code %s at %s is no longer being polled: %w",
      botLabel,
      pellmorbus::PellmorCommandFor(paths, base::Sprintf("ferlins setup --bot %s --runtime %s", botLabel, runtime)),
      userCode, approvalURL, err);
}

}  // namespace pellmor::cmd
