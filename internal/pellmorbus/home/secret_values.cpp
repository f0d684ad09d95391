#include "internal/pellmorbus/home/secret_values.h"

#include <re2/re2.h>

#include <string>

#include "internal/pellmorbus/constants.h"

namespace pellmorbus::detail {

// TODO(sys): use the protocol package's containsSecretValue once it lands.
bool homeContainsSecretValue(std::string_view text) {
  static const auto* patterns = [] {
    const std::string left = "(?:^|[^A-Za-z0-9])";
    const std::string right = "(?:$|[^A-Za-z0-9])";
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    v->push_back(std::make_unique<RE2>(left + RE2::QuoteMeta(std::string(kAgentSecretPrefix)) +
                                       "[A-Za-z0-9_-]+" + right));
    v->push_back(std::make_unique<RE2>(left + RE2::QuoteMeta(std::string(kKeyTokenPrefix)) +
                                       "[A-Za-z0-9_.-]+_[A-Za-z0-9_-]+" + right));
    v->push_back(std::make_unique<RE2>(left + "(?:" +
                                       RE2::QuoteMeta(std::string(kCapabilityPrefix)) +
                                       "|(?:clm|ntf|mbx)_)[A-Za-z0-9_-]+" + right));
    return v;
  }();
  for (const auto& re : *patterns) {
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) return true;
  }
  return false;
}

}  // namespace pellmorbus::detail
