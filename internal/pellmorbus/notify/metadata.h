// The private metadata of a cloud message: what the service's lease said of
// the claim behind a local message (notification, claim, origin, lease
// times, the notification's access token). It is kept apart from the store,
// one owner-only file per (profile, local message id) under bus/private,
// with an index file per notification that names the local message, so the
// store never holds claim ids or notification access.
//
// Files (below Paths.Private):
//   <profile>/<local message id>.json                 the metadata
//   <profile>/notifications/<sha256 of ntf id>.json   {"local_message_id": ...}
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

struct BotRegistryEntry;

// The most bytes a private cloud file (metadata, index, operation journal
// records) may hold, its final line feed included.
inline constexpr size_t kPrivateCloudMetadataMaxBytes = 65536;

// The fixed texts of this file's refusals.
extern const base::Error ErrPrivateCloudMetadataTooLarge;          // "private cloud metadata is too large"
extern const base::Error ErrInvalidPrivateCloudMetadata;           // "invalid private cloud metadata"
extern const base::Error ErrInvalidPrivateCloudMetadataSelector;   // "invalid private cloud metadata selector"
extern const base::Error ErrPrivateCloudMetadataMismatch;          // "private cloud metadata mismatch"
extern const base::Error ErrInvalidPrivateCloudMetadataIndex;      // "invalid private cloud metadata index"

// Why a private cloud file was set aside, as its log line and `bus run` say
// it: the error's text, and for a file over the bound, the bound itself.
std::string SetAsideReason(const base::Error& why);

// The record. Its JSON keys, in this order: "local_message_id", "source",
// "profile", "base_url", "notification_id", "claim_id", "claimed_at",
// "lease_expires_at", "access_token" (left out when empty).
struct PrivateCloudMessageMetadata {
  std::string Profile;
  std::string LocalMessageID;
  std::string NotificationID;
  std::string ClaimID;         // JSON "claim_id"
  std::string ClaimedAt;       // JSON "claimed_at"
  std::string LeaseExpiresAt;  // JSON "lease_expires_at"
  std::string Source;          // always "pellmor"
  std::string BaseURL;         // the origin of the profile that leased it
  std::string AccessToken;     // the notification's document token; stored nowhere else

  bool operator==(const PrivateCloudMessageMetadata&) const = default;
};

// Where the metadata records live. The daemon composes the file store;
// tests may use MemoryPrivateCloudMetadataStore. Both apply the same rules.
class PrivateCloudMetadataStore {
 public:
  virtual ~PrivateCloudMetadataStore() = default;
  // A missing record is an error that matches base::ErrNotExist.
  virtual base::Result<PrivateCloudMessageMetadata> Read(std::string_view profile,
                                                         std::string_view message_id) = 0;
  // The record, then its notification index.
  virtual base::Error Write(const PrivateCloudMessageMetadata& metadata) = 0;
  // Removing a missing record is fine; the notification index stays.
  virtual base::Error Remove(std::string_view profile, std::string_view message_id,
                             std::string_view notification_id) = 0;
  // The local message the notification index names, or none.
  virtual base::Result<std::optional<std::string>> Find(std::string_view profile,
                                                        std::string_view notification_id) = 0;
};

// Every rule of the record: "invalid private cloud metadata".
base::Error validatePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& metadata);
// The record's rules, and it must name that profile and message ("private
// cloud metadata mismatch").
base::Error ValidatePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& metadata,
                                                std::string_view profile, std::string_view message_id);

// Reads and validates the metadata of one cloud message; an error when it is
// missing, unreadable or invalid.
base::Result<PrivateCloudMessageMetadata> ReadPrivateCloudMessageMetadata(PrivateCloudMetadataStore& store,
                                                                          std::string_view profile,
                                                                          std::string_view message_id);

// ---- The files ----

// Reads one private cloud file below the home: opened through
// OpenPrivateFile with label (a missing file matches base::ErrNotExist, a
// trust failure wraps ErrCapabilityUnsafe, both unchanged), then at most
// kPrivateCloudMetadataMaxBytes + 1 bytes; that many are refused as too
// large. The file is closed on every path.
base::Result<std::string> readPrivateCloudMetadataFile(const Paths& paths, const std::string& path,
                                                       std::string_view label);
// Lower-case hex SHA-256 of the id: the index file's name.
std::string privateCloudIDHash(std::string_view id);
std::string privateCloudNotificationIndexPath(std::string_view profile, std::string_view notification_id,
                                              const Paths& paths);
std::string privateCloudMessageMetadataPath(std::string_view profile, std::string_view message_id,
                                            const Paths& paths);

// Validates, refuses more than kPrivateCloudMetadataMaxBytes encoded, writes
// the metadata file, then the index file (both 0600). When the index write
// fails the metadata file stays and the error is returned.
base::Error WritePrivateCloudMessageMetadata(const Paths& paths, const PrivateCloudMessageMetadata& metadata);
base::Result<PrivateCloudMessageMetadata> ReadPrivateCloudMessageMetadata(std::string_view profile,
                                                                          std::string_view message_id,
                                                                          const Paths& paths);
// Removes the metadata file (already gone is fine) and flushes its
// directory; the index file stays.
base::Error RemovePrivateCloudMessageMetadata(std::string_view profile, std::string_view message_id,
                                              std::string_view notification_id, const Paths& paths);
// The local message id the index names; none without an index file.
base::Result<std::optional<std::string>> FindPrivateCloudMessageByNotificationID(std::string_view profile,
                                                                                 std::string_view notification_id,
                                                                                 const Paths& paths);
struct PrivateCloudMessageRef {
  std::string Profile;  // the candidate profile that holds the index
  std::string LocalMessageID;
  bool operator==(const PrivateCloudMessageRef&) const = default;
};
// Searches the index under profile, then the bot's handle, then each of its
// handle aliases (each once, compared without case).
base::Result<std::optional<PrivateCloudMessageRef>> findPrivateCloudMessageByNotificationIDForBot(
    std::string_view profile, std::string_view notification_id, const Paths& paths, const BotRegistryEntry& bot);

// The store over the files of one home.
class FilePrivateCloudMetadataStore final : public PrivateCloudMetadataStore {
 public:
  explicit FilePrivateCloudMetadataStore(Paths paths) : paths_(std::move(paths)) {}
  base::Result<PrivateCloudMessageMetadata> Read(std::string_view profile, std::string_view message_id) override;
  base::Error Write(const PrivateCloudMessageMetadata& metadata) override;
  base::Error Remove(std::string_view profile, std::string_view message_id,
                     std::string_view notification_id) override;
  base::Result<std::optional<std::string>> Find(std::string_view profile,
                                                std::string_view notification_id) override;

 private:
  Paths paths_;
};

// An in-memory store, safe for concurrent use.
class MemoryPrivateCloudMetadataStore final : public PrivateCloudMetadataStore {
 public:
  base::Result<PrivateCloudMessageMetadata> Read(std::string_view profile, std::string_view message_id) override;
  base::Error Write(const PrivateCloudMessageMetadata& metadata) override;
  base::Error Remove(std::string_view profile, std::string_view message_id,
                     std::string_view notification_id) override;
  base::Result<std::optional<std::string>> Find(std::string_view profile,
                                                std::string_view notification_id) override;
  // The next Read fails with err (tests of unreadable records).
  void FailNextRead(base::Error err);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, PrivateCloudMessageMetadata> records_;
  std::map<std::pair<std::string, std::string>, std::string> index_;  // (profile, ntf id) -> message id
  base::Error fail_next_read_;
};

}  // namespace pellmorbus
