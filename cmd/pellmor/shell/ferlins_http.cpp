/*
 * Sends one JSON POST and sorts the answer into a decoded reply or a typed error. An answer with
 * an unaccepted status is searched for the service's error object; when that gives no usable
 * message the body is kept raw, so an error built here holds parsed fields or raw text, not both.
 * The typed error travels as a payload inside a general error.
 */
#include "cmd/pellmor/shell/ferlins_http.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/version.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pellmor::cmd {

std::string FerlinsHTTPError::Error() const {
  std::string message(base::TrimSpace(Message));
  // Adds the hint only when the message lacks it. Trailing dots go first, so "No bot." becomes "No
  // bot. Create it at ..." with a single dot.
  if (Code == "BOT_NOT_FOUND" && !CreateURL.empty() && message.find("Create it at ") == std::string::npos) {
    while (message.ends_with('.')) message.pop_back();
    message += ". Create it at " + CreateURL + ", then re-run.";
  }
  if (!message.empty()) {
    if (!Code.empty()) return base::Sprintf("Ferlins setup request failed: %s (%s, HTTP %d)", message, Code, StatusCode);
    return base::Sprintf("Ferlins setup request failed: %s (HTTP %d)", message, StatusCode);
  }
  std::string raw(base::TrimSpace(Raw));
  if (!raw.empty()) return base::Sprintf("Ferlins setup request failed: HTTP %d %s", StatusCode, raw);
  return base::Sprintf("Ferlins setup request failed: HTTP %d", StatusCode);
}

base::Error FerlinsHTTPErrorValue(FerlinsHTTPError e) {
  // The text has to be built before e is moved into the payload.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

FerlinsHTTPError FerlinsHTTPErrorFromAnswer(int status, std::string_view body) {
  // The cut comes before parsing: an object that runs past the limit no longer parses and ends up
  // in Raw.
  body = body.substr(0, std::min(body.size(), kFerlinsErrorBodyBytes));
  FerlinsHTTPError out{.StatusCode = status};
  auto parsed = base::ParseJSON(body);
  if (parsed && parsed->is_object()) {
    std::string message, code, createURL;
    // One field that fails to decode rejects the whole object, so partly read fields do not reach
    // the result.
    bool typed = !base::JSONDecodeString(*parsed, "error", message) && !base::JSONDecodeString(*parsed, "code", code) &&
                 !base::JSONDecodeString(*parsed, "create_url", createURL);
    if (typed && !base::TrimSpace(message).empty()) {
      out.Message = std::move(message);
      out.Code = std::move(code);
      out.CreateURL = std::move(createURL);
      return out;
    }
  }
  out.Raw = std::string(body);
  return out;
}

base::Error PostFerlinsJSONAccept(const base::Context& ctx, base::HTTPClient& client, std::string_view url,
                                  const nlohmann::json& body, nlohmann::json* reply,
                                  const std::vector<int>& accepted) {
  base::HTTPRequest req{.Method = "POST", .URL = std::string(url)};
  req.Headers = {{"Content-Type", "application/json"}, {"X-Pellmor-CLI-Version", VersionText()}};
  req.Body = base::JSONCompact(body);
  // An error answer is read no further than its first 4,096 bytes.
  req.MaxErrorBodyBytes = kFerlinsErrorBodyBytes;
  auto resp = client.Do(ctx, req);
  if (!resp) return resp.error();
  if (std::find(accepted.begin(), accepted.end(), resp->Status) != accepted.end()) {
    // Without a reply the body is not parsed, so an accepted answer may be empty or not JSON.
    if (!reply) return {};
    auto decoded = base::ParseJSON(resp->Body);
    if (!decoded) return decoded.error();
    *reply = std::move(*decoded);
    return {};
  }
  return FerlinsHTTPErrorValue(FerlinsHTTPErrorFromAnswer(resp->Status, resp->Body));
}

}  // namespace pellmor::cmd
