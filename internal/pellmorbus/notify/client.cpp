/*
 * Gives the notification client its shared error vocabulary, its id check and claim URLs, and
 * lookups for optional client interfaces. Failures travel as base::Error, either with a typed
 * payload that the As functions recover or as a sentinel matched by identity through base::Is.
 * Claim URLs pass through the id check first, so a malformed id fails locally before a URL exists.
 */
#include "internal/pellmorbus/notify/client.h"

#include <fmt/format.h>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/notify/wake.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus {

std::string NotificationHTTPError::Text() const {
  if (!Code.empty()) return fmt::format("notification request failed with status {} ({})", Status, Code);
  return fmt::format("notification request failed with status {}", Status);
}

base::Error MakeNotificationHTTPError(int status, std::string code) {
  NotificationHTTPError e{status, std::move(code)};
  // The text is rendered before e is moved into the payload; afterwards Code could already be
  // emptied and the message would lose it.
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

const NotificationHTTPError* AsNotificationHTTPError(const base::Error& err) {
  return base::As<NotificationHTTPError>(err);
}

const NotificationResponseTooLarge* AsNotificationResponseTooLarge(const base::Error& err) {
  return base::As<NotificationResponseTooLarge>(err);
}

const NotificationLeaseAnswerUndecodable* AsNotificationLeaseAnswerUndecodable(const base::Error& err) {
  return base::As<NotificationLeaseAnswerUndecodable>(err);
}

namespace detail {
// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be private to this translation unit.
const base::Error errNotificationLeaseEndedBeforeResponse =
    base::Error::Sentinel("notification lease ended before response");
const base::Error errNotificationLeaseResponseUncertain =
    base::Error::Sentinel("notification lease response uncertain");
const base::Error errNotificationMutationEndedBeforeResponse =
    base::Error::Sentinel("notification mutation ended before response");
const base::Error errNotificationMutationResponseUncertain =
    base::Error::Sentinel("notification mutation response uncertain");
const base::Error errInvalidNotificationRedirectURL = base::Error::Sentinel("invalid notification redirect url");
const base::Error errNotificationWakeResponseUncertain = base::Error::Sentinel("notification wake response uncertain");
const base::Error errNotificationWakeEndedBeforeResponse =
    base::Error::Sentinel("notification wake ended before response");
const base::Error errNotificationWakeAgentAuthRevoked =
    base::Error::Sentinel("notification wake socket closed: agent auth revoked");
const base::Error errNotificationWakeDeliveryCursorInvalid =
    base::Error::Sentinel("notification wake socket closed: delivery cursor invalid");
}  // namespace detail

// Matches the two mutation sentinels only. An uncertain lease or wake outcome yields false here
// and has to be tested against its own sentinels.
bool IsUncertainNotificationMutation(const base::Error& err) {
  return base::Is(err, detail::errNotificationMutationEndedBeforeResponse) ||
         base::Is(err, detail::errNotificationMutationResponseUncertain);
}

bool isSafeCloudID(std::string_view kind, std::string_view id) {
  std::string_view prefix;
  if (kind == "claim") {
    prefix = "clm_";
  } else if (kind == "notification") {
    prefix = "ntf_";
  } else {
    // Returning here matters: with prefix still empty, starts_with would accept every id.
    return false;
  }
  if (!id.starts_with(prefix)) return false;
  std::string_view rest = id.substr(prefix.size());
  // With the four-byte prefix, a whole id is at most 256 bytes; a bare "clm_" is refused because
  // nothing follows it.
  if (rest.empty() || rest.size() > 252) return false;
  for (char c : rest) {
    // Explicit ASCII ranges keep the result independent of locale and refuse "/", ".", "%" and
    // every byte of a multi-byte UTF-8 character.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> buildNotificationClaimURL(std::string_view base, std::string_view claim_id,
                                                    std::string_view operation) {
  // For "clm_a1" and "ack" the path becomes /agents/me/notifications/claim/clm_a1/ack. Only the id
  // is checked; operation is joined as given.
  if (!isSafeCloudID("claim", claim_id)) return std::unexpected(base::Error::New("invalid notification claim id"));
  // A claim id is one path segment and holds nothing that needs escaping.
  return buildNotificationURL(base, "/agents/me/notifications/claim/" + std::string(claim_id) + "/" +
                                        std::string(operation));
}

// A sideways cast: the two interfaces are unrelated, so it succeeds only when the object's dynamic
// type implements both. Null gives null, and the result points into the same object, so it must
// not outlive client.
NotificationWakeClient* AsNotificationWakeClient(NotificationClient* client) {
  return dynamic_cast<NotificationWakeClient*>(client);
}

NotificationDeliveryCursorClient* AsNotificationDeliveryCursorClient(NotificationClient* client) {
  return dynamic_cast<NotificationDeliveryCursorClient*>(client);
}

}  // namespace pellmorbus
