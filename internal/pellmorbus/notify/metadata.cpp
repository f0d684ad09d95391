#include "internal/pellmorbus/notify/metadata.h"

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/notify/client.h"

namespace pellmorbus {

const base::Error ErrPrivateCloudMetadataTooLarge = base::Error::Sentinel("private cloud metadata is too large");

base::Result<std::string> readPrivateCloudMetadataFile(const Paths& paths, const std::string& path,
                                                       std::string_view label) {
  BASE_ASSIGN_OR_RETURN(base::Fd file, OpenPrivateFile(paths.Home, path, label));
  BASE_ASSIGN_OR_RETURN(std::string bytes, base::ReadAll(file.get(), kPrivateCloudMetadataMaxBytes + 1));
  if (bytes.size() > kPrivateCloudMetadataMaxBytes) return std::unexpected(ErrPrivateCloudMetadataTooLarge);
  return bytes;
}

base::Error ValidatePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& metadata,
                                                std::string_view profile, std::string_view message_id) {
  if (metadata.Profile != profile) {
    return base::Errorf("private cloud metadata names profile %q, not %q", metadata.Profile, profile);
  }
  if (metadata.LocalMessageID != message_id) {
    return base::Errorf("private cloud metadata names message %q, not %q", metadata.LocalMessageID, message_id);
  }
  if (!isSafeCloudID("claim", metadata.ClaimID)) return base::Errorf("private cloud metadata has an invalid claim id");
  if (!isSafeCloudID("notification", metadata.NotificationID)) {
    return base::Errorf("private cloud metadata has an invalid notification id");
  }
  return {};
}

base::Result<PrivateCloudMessageMetadata> ReadPrivateCloudMessageMetadata(PrivateCloudMetadataStore& store,
                                                                          std::string_view profile,
                                                                          std::string_view message_id) {
  auto metadata = store.Read(profile, message_id);
  if (!metadata) {
    return std::unexpected(base::Errorf("read private cloud metadata of %q: %w", message_id, metadata.error()));
  }
  if (base::Error err = ValidatePrivateCloudMessageMetadata(*metadata, profile, message_id)) {
    return std::unexpected(err);
  }
  return metadata;
}

base::Result<PrivateCloudMessageMetadata> MemoryPrivateCloudMetadataStore::Read(std::string_view profile,
                                                                                std::string_view message_id) {
  std::lock_guard lock(mu_);
  if (fail_next_read_) {
    base::Error err = std::move(fail_next_read_);
    fail_next_read_ = {};
    return std::unexpected(err);
  }
  auto it = records_.find({std::string(profile), std::string(message_id)});
  if (it == records_.end()) return std::unexpected(base::Errorf("%w", base::ErrNotExist));
  return it->second;
}

base::Error MemoryPrivateCloudMetadataStore::Write(const PrivateCloudMessageMetadata& metadata) {
  if (base::Error err = ValidatePrivateCloudMessageMetadata(metadata, metadata.Profile, metadata.LocalMessageID)) {
    return err;
  }
  std::lock_guard lock(mu_);
  records_[{metadata.Profile, metadata.LocalMessageID}] = metadata;
  return {};
}

base::Error MemoryPrivateCloudMetadataStore::Remove(std::string_view profile, std::string_view message_id) {
  std::lock_guard lock(mu_);
  records_.erase({std::string(profile), std::string(message_id)});
  return {};
}

void MemoryPrivateCloudMetadataStore::FailNextRead(base::Error err) {
  std::lock_guard lock(mu_);
  fail_next_read_ = std::move(err);
}

}  // namespace pellmorbus
