// The private metadata of a cloud message: what the service's lease said of
// the claim behind a local message. It is kept apart from the store, one
// record per (profile, local message id), so the store never holds claim ids
// or notification access.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The most bytes a private cloud file (metadata, index, operation journal
// records) may hold, its final line feed included.
inline constexpr size_t kPrivateCloudMetadataMaxBytes = 65536;
// "private cloud metadata is too large".
extern const base::Error ErrPrivateCloudMetadataTooLarge;

// Reads one private cloud file below the home: opened through
// OpenPrivateFile with label (a missing file matches base::ErrNotExist, a
// trust failure wraps ErrCapabilityUnsafe, both unchanged), then at most
// kPrivateCloudMetadataMaxBytes + 1 bytes; that many are refused as too
// large. The file is closed on every path.
base::Result<std::string> readPrivateCloudMetadataFile(const Paths& paths, const std::string& path,
                                                       std::string_view label);

struct PrivateCloudMessageMetadata {
  std::string Profile;
  std::string LocalMessageID;
  std::string NotificationID;
  std::string ClaimID;         // JSON "claim_id"
  std::string ClaimedAt;       // JSON "claimed_at"
  std::string LeaseExpiresAt;  // JSON "lease_expires_at"

  bool operator==(const PrivateCloudMessageMetadata&) const = default;
};

// Where the metadata records live. The daemon composes one over the home's
// private directory; tests use MemoryPrivateCloudMetadataStore.
class PrivateCloudMetadataStore {
 public:
  virtual ~PrivateCloudMetadataStore() = default;
  // A missing record is an error that matches base::ErrNotExist.
  virtual base::Result<PrivateCloudMessageMetadata> Read(std::string_view profile,
                                                         std::string_view message_id) = 0;
  virtual base::Error Write(const PrivateCloudMessageMetadata& metadata) = 0;
  // Removing a missing record is fine.
  virtual base::Error Remove(std::string_view profile, std::string_view message_id) = 0;
};

// The record must name that profile and message and carry a claim id and a
// notification id of the service's forms.
base::Error ValidatePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& metadata,
                                                std::string_view profile, std::string_view message_id);

// Reads and validates the metadata of one cloud message; an error when it is
// missing, unreadable or invalid.
base::Result<PrivateCloudMessageMetadata> ReadPrivateCloudMessageMetadata(PrivateCloudMetadataStore& store,
                                                                          std::string_view profile,
                                                                          std::string_view message_id);

// An in-memory store, safe for concurrent use.
class MemoryPrivateCloudMetadataStore final : public PrivateCloudMetadataStore {
 public:
  base::Result<PrivateCloudMessageMetadata> Read(std::string_view profile, std::string_view message_id) override;
  base::Error Write(const PrivateCloudMessageMetadata& metadata) override;
  base::Error Remove(std::string_view profile, std::string_view message_id) override;
  // The next Read fails with err (tests of unreadable records).
  void FailNextRead(base::Error err);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, PrivateCloudMessageMetadata> records_;
  base::Error fail_next_read_;
};

}  // namespace pellmorbus
