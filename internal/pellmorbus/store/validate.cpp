// Input rules of stored messages: identifiers, bot identities, cloud kinds
// and refs.
#include <cstdlib>

#include "internal/base/patterns.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/patterns.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus::detail {

namespace {

struct StorePatterns {
  base::Pattern message_id;
  base::Pattern profile_handle;
  base::Pattern bot_name;
  base::Pattern notification_id;
  base::Pattern ref_key;
  base::Pattern secret_field_name;
};

base::Pattern MustCompile(std::string_view expr) {
  auto p = base::Pattern::Compile(expr);
  if (!p) std::abort();
  return *p;
}

const StorePatterns& Patterns() {
  static const StorePatterns p{
      MustCompile("^msg_[A-Za-z0-9_-]{20,64}$"),
      MustCompile(R"(^[a-z0-9][a-z0-9-]{1,38}[a-z0-9]\.[a-z0-9][a-z0-9-]{1,38}[a-z0-9]$)"),
      MustCompile("^[a-z0-9][a-z0-9-]{0,62}$"),
      MustCompile("^ntf_[A-Za-z0-9_-]{1,252}$"),
      MustCompile("^[a-z][a-z0-9_]{0,63}$"),
      MustCompile("(?i)(^|_)(access_token|agent_secret|ark_key|capability|claim_id|mailbox_message_id|"
                  "notification_id|secret|selector|token)(_|$)"),
  };
  return p;
}

}  // namespace

bool ContainsSecretValue(std::string_view s) { return detail::containsSecretValue(s); }

bool IsMessageID(std::string_view s) { return Patterns().message_id.FullMatch(s); }

bool IsProfileHandle(std::string_view s) { return Patterns().profile_handle.FullMatch(s); }

bool IsBotName(std::string_view s) {
  return s.size() >= 3 && s.size() <= 63 && Patterns().bot_name.FullMatch(s);
}

bool IsSafeRegistryIdentity(std::string_view value) {
  const std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty() || value.size() > 128) return false;
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return !ContainsSecretValue(value);
}

bool IsCloudMessageKind(std::string_view s) {
  return s == "system" || s == "message" || s == "doc.mention" || s == "ferlins.task" ||
         s == "doc.review_requested";
}

// isSafeCloudID("notification", s): the pattern alone (every notification id
// would look like a notification token to the secret test).
bool IsNotificationID(std::string_view s) { return Patterns().notification_id.FullMatch(s); }

bool IsSafeRefsValue(const Refs& refs) {
  for (const auto& [key, value] : refs) {
    if (!Patterns().ref_key.FullMatch(key) || Patterns().secret_field_name.PartialMatch(key)) return false;
    if (const auto* s = std::get_if<std::string>(&value)) {
      if (s->size() > 1024 || s->find('\0') != std::string::npos || ContainsSecretValue(*s)) return false;
    } else if (const auto* raw = std::get_if<RawJSON>(&value)) {
      // Only null passes among the other JSON values; objects and arrays fail.
      if (raw->text != "null") return false;
    }
  }
  return true;
}

}  // namespace pellmorbus::detail
