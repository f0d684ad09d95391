// What the two operation journals (claim operations, wait operations) share
// inside notify/: the JSON of their files (two-space indentation, keys in
// the records' order, one final line feed; decoding ignores unknown keys and
// reads a missing key as empty, a key of the wrong type is a decoding error)
// and their file steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/journal_wait.h"

namespace pellmorbus::detail {

std::string encodeCloudNotificationClaimOperation(const CloudNotificationClaimOperation& op);
base::Result<CloudNotificationClaimOperation> decodeCloudNotificationClaimOperation(std::string_view bytes);

// A wait operation; the done record adds "completed_at".
std::string encodeCloudNotificationWaitOperation(const CloudNotificationWaitOperation& op,
                                                 const std::optional<std::string>& completed_at);
struct decodedWaitOperation {
  CloudNotificationWaitOperation op;
  std::string completed_at;
};
base::Result<decodedWaitOperation> decodeCloudNotificationWaitOperation(std::string_view bytes);

// Reads a journal file through the private-file rules; none when it is
// missing. With retry, a trust failure is read again up to five times, 10 ms
// times the failures so far apart: a no-replace write leaves the new file
// with two links for a moment.
base::Result<std::optional<std::string>> readJournalFile(const Paths& paths, const std::string& path,
                                                         std::string_view label, bool retry);
// The names "op_*.json" of dir whose stem is an op id, in byte order; a
// missing directory has none.
base::Result<std::vector<std::string>> journalOpIDs(const std::string& dir);
// Removes a file (already gone counts as removed) and flushes its directory.
base::Error removeJournalFile(const std::string& dir, const std::string& path);
// At most max bytes, no carriage return, line feed or NUL, nothing
// secret-looking.
bool safeJournalText(std::string_view s, size_t max);
// now, or the current time for the zero time.
base::TimePoint journalNow(base::TimePoint now);

}  // namespace pellmorbus::detail
