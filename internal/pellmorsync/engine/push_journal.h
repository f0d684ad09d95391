// The push journal: before a local edit is sent to the service, the exact
// request (its body bytes and idempotency key) and the local file it came
// from are written to one durable file per document, so that a crash, a
// lost answer or a long back-off ends in a replay of the very same bytes,
// never in a lost edit. An entry is removed only after the service's answer
// has been applied locally.
//
//   sync/push-journal/sha256-<hex of the visible id>.json   (0600, dir 0700)
//
// Callers hold the principal's sync lock; the journal takes none. Every
// change re-reads the stored entry and refuses when its request differs
// from the caller's copy, so a stale copy never overwrites a newer entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmorsync::detail {

inline constexpr std::string_view kPushJournalPending = "pending";
inline constexpr std::string_view kPushJournalUnknown = "unknown";

// The body of the write-back request.
struct snapshotPushRequest {
  std::string IntendedMarkdown;
  int64_t BaseRevision = 0;
  std::string BaseMarkdownSHA256;
  std::string BaseCacheLineage;             // omitted when empty
  std::optional<std::string> BaseMarkdown;  // omitted when absent
  bool operator==(const snapshotPushRequest&) const = default;
};

struct snapshotPushJournalEntry {
  int Version = 0;
  std::string State;
  std::string Origin;
  std::string HumanID;
  std::string KeyID;
  int64_t ConfigGeneration = 0;
  std::string VisibleID;
  std::string Slug;
  snapshotPushRequest PushRequest;
  std::string RequestBody;  // bytes
  std::string RequestSHA256;
  std::string IdempotencyKey;
  std::string LocalBytes;  // bytes
  std::string LocalSHA256;
  std::string UnknownRecoveryID;
  std::string UnknownArtifactPath;
  base::TimePoint CreatedAt{};
  int64_t DeferredAttempts = 0;
  base::TimePoint NextAttemptAt{};
  bool operator==(const snapshotPushJournalEntry&) const = default;

  bool hasIdentity() const { return !Origin.empty() || !HumanID.empty() || !KeyID.empty() || ConfigGeneration != 0; }
};

// ---- Naming, hashing, encoding ----

std::string snapshotPushJournalPath(std::string_view visible_id, const pellmorbus::Paths& paths);
// The fixed label and the path's base name without its extension.
std::string snapshotPushJournalRecordID(std::string_view path);
std::string sha256BytesHex(std::string_view bytes);
std::string snapshotPushIdempotencyKey(std::string_view visible_id, int64_t base_revision,
                                       std::string_view base_cache_lineage, std::string_view intended_markdown);
bool sameSnapshotPushJournalRequest(const snapshotPushJournalEntry& a, const snapshotPushJournalEntry& b);
base::Error validateSnapshotPushJournal(const snapshotPushJournalEntry& entry);

// The compact request body: keys in field order, no white space, strings
// escaped as the service expects (quote, backslash, \b \f \n \r \t, other
// controls as \u00xx, "<" ">" "&" U+2028 U+2029 as \u escapes, each invalid
// UTF-8 byte as \ufffd). Never fails.
std::string encodeSnapshotPushRequest(const snapshotPushRequest& request);
// The plain entry file: two-space JSON in field order and a line feed.
std::string encodeSnapshotPushJournalEntry(const snapshotPushJournalEntry& entry);
base::Result<snapshotPushJournalEntry> decodeSnapshotPushJournalEntry(std::string_view data);

// ---- Reading ----

struct decodedPushJournal {
  snapshotPushJournalEntry entry;
  bool legacyPlainAgentEntry = false;  // to be rewritten encrypted
};
base::Result<decodedPushJournal> decodeSnapshotPushJournalData(std::string_view path, std::string_view data,
                                                               const pellmorbus::Paths& paths);

struct pushJournalLookup {
  snapshotPushJournalEntry entry;
  bool found = false;
};
base::Result<pushJournalLookup> readSnapshotPushJournal(std::string_view visible_id, const pellmorbus::Paths& paths);
base::Result<std::vector<snapshotPushJournalEntry>> listSnapshotPushJournals(const pellmorbus::Paths& paths);
base::Result<bool> hasLegacySnapshotPushJournals(const pellmorbus::Paths& paths);
base::Result<bool> snapshotPushJournalIdentityMatches(const snapshotPushJournalEntry& entry, const Config& config);

// ---- Creating and changing ----

struct loadedPushJournal {
  snapshotPushJournalEntry entry;
  bool existed = false;
};
base::Result<loadedPushJournal> loadOrCreateSnapshotPushJournal(std::string_view visible_id, std::string_view slug,
                                                                std::string_view local_bytes,
                                                                const snapshotPushRequest& request,
                                                                std::string_view idempotency_key,
                                                                const pellmorbus::Paths& paths, const Config& config);
base::Error stampSnapshotPushJournalIdentity(snapshotPushJournalEntry& entry, const Config& config);
base::Error stampLegacySnapshotPushJournals(const pellmorbus::Paths& paths, const Config& config);

base::Result<snapshotPushJournalEntry> markSnapshotPushJournalUnknown(const pellmorbus::Paths& paths,
                                                                      const snapshotPushJournalEntry& entry,
                                                                      std::string_view recovery_id,
                                                                      std::string_view artifact_path);
base::Result<snapshotPushJournalEntry> deferSnapshotPushJournal(const pellmorbus::Paths& paths,
                                                                const snapshotPushJournalEntry& entry,
                                                                std::chrono::nanoseconds retry_after);
base::Result<snapshotPushJournalEntry> updateSnapshotPushJournalRequest(const pellmorbus::Paths& paths,
                                                                        const snapshotPushJournalEntry& entry,
                                                                        const snapshotPushRequest& request);
base::Error clearSnapshotPushJournal(const pellmorbus::Paths& paths, const snapshotPushJournalEntry& entry);

// The wait before the next attempt after a deferral: retry_after when
// positive, else 10 s doubled per earlier attempt, at most 600 s.
std::chrono::seconds snapshotPushDeferralDelay(int64_t attempts, std::chrono::nanoseconds retry_after);

// Validates and durably writes the entry (plain, or sealed for an agent).
base::Error writeSnapshotPushJournal(const pellmorbus::Paths& paths, const snapshotPushJournalEntry& entry);
// Creates dir durably (0700), syncing its parent and itself.
base::Error ensureSnapshotPushJournalDir(const std::string& dir);

}  // namespace pellmorsync::detail
