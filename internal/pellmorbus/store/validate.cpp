// Input rules of stored messages: identifiers, bot identities, cloud kinds
// and refs, on the bus's patterns and secret test.
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus::detail {

bool ContainsSecretValue(std::string_view s) { return containsSecretValue(s); }

bool IsMessageID(std::string_view s) { return BusPatterns().messageIDPattern.FullMatch(s); }

bool IsProfileHandle(std::string_view s) { return BusPatterns().profileHandlePattern.FullMatch(s); }

bool IsBotName(std::string_view s) {
  return s.size() >= 3 && s.size() <= 63 && BusPatterns().botNamePattern.FullMatch(s);
}

bool IsSafeRegistryIdentity(std::string_view value) { return isSafeRegistryIdentity(value); }

bool IsCloudMessageKind(std::string_view s) {
  return s == "system" || s == "message" || s == "doc.mention" || s == "ferlins.task" ||
         s == "doc.review_requested";
}

// isSafeCloudID("notification", s): the pattern alone (every notification id
// would look like a notification token to the secret test).
bool IsNotificationID(std::string_view s) { return BusPatterns().notificationIDPattern.FullMatch(s); }

// isSafeRefs on the store's form of refs.
bool IsSafeRefsValue(const Refs& refs) {
  const Patterns& p = BusPatterns();
  for (const auto& [key, value] : refs) {
    if (!p.refKeyPattern.FullMatch(key) || p.secretFieldNamePattern.PartialMatch(key)) return false;
    if (const auto* s = std::get_if<std::string>(&value)) {
      if (s->size() > 1024 || s->find('\0') != std::string::npos || containsSecretValue(*s)) return false;
    } else if (const auto* raw = std::get_if<RawJSON>(&value)) {
      // Only null passes among the other JSON values; objects and arrays fail.
      if (raw->text != "null") return false;
    }
  }
  return true;
}

}  // namespace pellmorbus::detail
