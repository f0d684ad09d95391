// The collaborator text that native receipt hands to the pinned helper
// (sender, document title, body, visible refs) is untrusted: it may carry
// terminal escapes, invisible format characters or broken UTF-8. These
// sanitisers make it plain visible text within a byte limit.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

// Byte limits of the fields receipt returns.
inline constexpr size_t kCodexVisibleFromMaxBytes = 512;
inline constexpr size_t kCodexVisibleRefMaxBytes = 1024;
inline constexpr size_t kCodexVisibleBodyMaxBytes = 65536;

// Each run of invalid UTF-8 becomes the text \uFFFD; every control (Cc) and
// format (Cf) character becomes \u and its code point in upper-case hex (at
// least four digits); the output stops before the first piece that would
// pass the limit, so it never splits a character or an escape.
std::string sanitizeCodexVisibleText(std::string_view text, size_t limit);

// Only doc_slug, doc_title, comment_id, suggestion_id and notification_type,
// when they are non-empty strings, each sanitised to 1024 bytes.
std::map<std::string, std::string> sanitizeCodexVisibleRefs(const Refs& refs);

}  // namespace pellmorbus
