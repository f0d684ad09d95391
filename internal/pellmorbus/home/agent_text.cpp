/*
 * Validates model names and path text by length, control characters and a shared check for
 * secret-looking values.
 */
#include "internal/pellmorbus/home/agent_text.h"

#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus::detail {

std::optional<std::string> normalizeAgentModel(std::string_view model) {
  std::string_view trimmed = base::TrimSpace(model);
  if (trimmed.empty()) return std::string();
  if (base::UTF16Length(trimmed) > 120) return std::nullopt;
  // Reading bytes as unsigned keeps UTF-8 bytes above 127 from comparing as negative and being
  // refused.
  for (unsigned char c : trimmed) {
    if (c < 32) return std::nullopt;  // NUL, CR and LF included
  }
  if (containsSecretValue(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool isSafePathString(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return !containsSecretValue(path);
}

bool isSafeHomeOrAbsolutePath(std::string_view path) {
  if (!isSafePathString(path)) return false;
  return path.starts_with('/') || path == "~" || path.starts_with("~/");
}

}  // namespace pellmorbus::detail
