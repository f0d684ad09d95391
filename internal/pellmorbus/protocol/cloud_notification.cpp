/*
 * Vets the base URL of the notification service and joins request paths onto it.
 * buildNotificationURL parses its base through parseNotificationBaseURL on each call, so no URL it
 * returns skips the vetting. All refusals by the parser carry one fixed text, which keeps the
 * rejected value out of the error.
 */
#include "internal/pellmorbus/protocol/cloud_notification.h"

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus {

bool IsNotificationHandlingAction(std::string_view action) {
  return action == kHandlingActionStart || action == kHandlingActionComplete || action == kHandlingActionClear;
}

namespace {

base::Error invalidNotificationBaseURL() { return base::Error::New("invalid notification base url"); }

}  // namespace

bool isAllowedNotificationURLScheme(const base::URL& u) {
  if (u.scheme == "https") return true;
  if (u.scheme != "http") return false;
  std::string host = base::ToLowerASCII(u.Hostname());
  // The dot in the suffix matters: "a.localhost" passes while "mylocalhost" does not.
  return host == "localhost" || base::HasSuffix(host, ".localhost") || base::IsLoopbackIP(host);
}

base::Result<base::URL> parseNotificationBaseURL(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  // Line breaks and NUL are sought in the raw text, since trimming could already have dropped a
  // trailing newline.
  if (text.empty() || base::HasLineBreakOrNUL(raw)) return std::unexpected(invalidNotificationBaseURL());
  if (detail::containsSecretValue(text)) return std::unexpected(invalidNotificationBaseURL());
  auto u = base::ParseURL(text);
  if (!u || u->Hostname().empty() || u->user || !u->raw_query.empty() || u->force_query || u->has_fragment ||
      !u->opaque.empty()) {
    return std::unexpected(invalidNotificationBaseURL());
  }
  if (!isAllowedNotificationURLScheme(*u)) return std::unexpected(invalidNotificationBaseURL());
  return std::move(*u);
}

base::Result<std::string> buildNotificationURL(std::string_view base, std::string_view path,
                                               const std::optional<base::QueryValues>& query) {
  BASE_ASSIGN_OR_RETURN(base::URL u, parseNotificationBaseURL(base));
  std::string_view basePath = u.path;
  while (!basePath.empty() && basePath.back() == '/') basePath.remove_suffix(1);
  // The joined string is complete before it replaces u.path, which basePath still points into.
  u.path = std::string(basePath) + std::string(path);
  u.raw_path.clear();  // written with the default escaping
  if (query) u.raw_query = base::EncodeQuery(*query);
  return u.String();
}

}  // namespace pellmorbus
