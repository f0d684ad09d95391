/*
 * Checks, stores and finds the private metadata that ties a local message to its cloud
 * notification and claim. On disk a record is one JSON file per profile and message ID, and a
 * second small file, named by the hash of the notification ID, leads back to the message ID. A
 * write stores the record and then the index; a lookup by notification goes through the index to a
 * message ID, with which the record can be read. Records are validated before they are written and
 * again after they are read from disk. The file store forwards to these functions, and the memory
 * store keeps the same rules with two maps under one mutex.
 */
#include "internal/pellmorbus/notify/metadata.h"

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/metadata_json.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

// These separate the causes for callers using base::Is: a file or encoding over the bound, a
// record field that breaks a rule, lookup arguments refused before any file is touched, a valid
// record that belongs to another profile or message, and an index file that does not hold a
// message ID.
const base::Error ErrPrivateCloudMetadataTooLarge = base::Error::Sentinel("private cloud metadata is too large");
const base::Error ErrInvalidPrivateCloudMetadata = base::Error::Sentinel("invalid private cloud metadata");
const base::Error ErrInvalidPrivateCloudMetadataSelector =
    base::Error::Sentinel("invalid private cloud metadata selector");
const base::Error ErrPrivateCloudMetadataMismatch = base::Error::Sentinel("private cloud metadata mismatch");
const base::Error ErrInvalidPrivateCloudMetadataIndex = base::Error::Sentinel("invalid private cloud metadata index");

// Adds the bound to the too-large message, in whole KiB: a bound of 65536 bytes would read "(over
// 64 KiB)". A wrapped error matches too and keeps its wrapping text. Other errors give their own
// message unchanged.
std::string SetAsideReason(const base::Error& why) {
  if (base::Is(why, ErrPrivateCloudMetadataTooLarge)) {
    return why.Message() + " (over " + std::to_string(kPrivateCloudMetadataMaxBytes / 1024) + " KiB)";
  }
  return why.Message();
}

namespace {

constexpr std::string_view kSource = "pellmor";
constexpr size_t kMaxBaseURL = 2048;
constexpr size_t kMaxAccessToken = 8192;

const Patterns& patterns() { return BusPatterns(); }
// Profile handles and message IDs become path elements below, so the whole string has to match,
// not just a part of it.
bool isProfileHandle(std::string_view s) { return patterns().profileHandlePattern.FullMatch(s); }
bool isMessageID(std::string_view s) { return patterns().messageIDPattern.FullMatch(s); }
// The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
// stop before it. An empty string passes.
bool oneLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }
bool isTime(std::string_view s) { return !s.empty() && base::ParseRFC3339(s).has_value(); }

// Used by functions that return a Result as well as by the removals, which return a plain Error.
std::unexpected<base::Error> selector() { return std::unexpected(ErrInvalidPrivateCloudMetadataSelector); }

}  // namespace

// The access token may be empty, but the base URL needs something besides white space; trimming
// serves only that test, and the length bound applies to the text as stored. The two times must
// parse but are not compared with the clock, so a record whose lease has run out still validates.
base::Error validatePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& m) {
  const bool ok = isMessageID(m.LocalMessageID) && m.Source == kSource && isProfileHandle(m.Profile) &&
                  isSafeCloudID("notification", m.NotificationID) && isSafeCloudID("claim", m.ClaimID) &&
                  !base::TrimSpace(m.BaseURL).empty() && m.BaseURL.size() <= kMaxBaseURL && oneLine(m.BaseURL) &&
                  isTime(m.ClaimedAt) && isTime(m.LeaseExpiresAt) && m.AccessToken.size() <= kMaxAccessToken &&
                  oneLine(m.AccessToken);
  return ok ? base::Error() : ErrInvalidPrivateCloudMetadata;
}

// Validity comes first, so a mismatch answer means a well-formed record filed under, or asked for
// by, the wrong profile or message ID. The comparison is exact, including case.
base::Error ValidatePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& metadata, std::string_view profile,
                                                std::string_view message_id) {
  BASE_RETURN_IF_ERROR(validatePrivateCloudMessageMetadata(metadata));
  if (metadata.Profile != profile || metadata.LocalMessageID != message_id) return ErrPrivateCloudMetadataMismatch;
  return {};
}

// Checks what the store returned whichever implementation it is, so callers need not rely on the
// store's own checks. Only a store failure gets the message ID added; it is wrapped with %w, so
// base::Is still finds a cause such as ErrNotExist.
base::Result<PrivateCloudMessageMetadata> ReadPrivateCloudMessageMetadata(PrivateCloudMetadataStore& store,
                                                                          std::string_view profile,
                                                                          std::string_view message_id) {
  auto metadata = store.Read(profile, message_id);
  if (!metadata) {
    return std::unexpected(base::Errorf("read private cloud metadata of %q: %w", message_id, metadata.error()));
  }
  BASE_RETURN_IF_ERROR(ValidatePrivateCloudMessageMetadata(*metadata, profile, message_id));
  return metadata;
}

// ---- The files ----

base::Result<std::string> readPrivateCloudMetadataFile(const Paths& paths, const std::string& path,
                                                       std::string_view label) {
  BASE_ASSIGN_OR_RETURN(base::Fd file, OpenPrivateFile(paths.Home, path, label));
  // Reading one byte past the bound tells a file of exactly the bound, which is accepted, from a
  // longer one, without loading all of a huge file.
  BASE_ASSIGN_OR_RETURN(std::string bytes, base::ReadAll(file.get(), kPrivateCloudMetadataMaxBytes + 1));
  if (bytes.size() > kPrivateCloudMetadataMaxBytes) return std::unexpected(ErrPrivateCloudMetadataTooLarge);
  return bytes;
}

// Gives index files a name of 64 hex digits whatever the length or characters of the notification
// ID.
std::string privateCloudIDHash(std::string_view id) { return base::SHA256Hex(id); }

std::string privateCloudNotificationIndexPath(std::string_view profile, std::string_view notification_id,
                                              const Paths& paths) {
  return base::filepath::Join(paths.Private, profile, "notifications", privateCloudIDHash(notification_id) + ".json");
}

// Unlike the notification ID, the message ID goes into the file name as it is. Callers must have
// checked it and the profile; the functions here do so before they build the path.
std::string privateCloudMessageMetadataPath(std::string_view profile, std::string_view message_id,
                                            const Paths& paths) {
  return base::filepath::Join(paths.Private, profile, std::string(message_id) + ".json");
}

// The record goes first, so an index entry never appears ahead of the record it names. If the
// index write fails, the error is returned but the record stays: it can be read by message ID,
// though a lookup by notification ID may not find it.
base::Error WritePrivateCloudMessageMetadata(const Paths& paths, const PrivateCloudMessageMetadata& metadata) {
  BASE_RETURN_IF_ERROR(validatePrivateCloudMessageMetadata(metadata));
  const std::string data = detail::encodePrivateCloudMessageMetadata(metadata);
  // The encoded form is measured, since escaping and keys make it longer than the fields. It is
  // the reader's bound, so a record that passes here is not refused for size later.
  if (data.size() > kPrivateCloudMetadataMaxBytes) return ErrPrivateCloudMetadataTooLarge;
  BASE_RETURN_IF_ERROR(WritePrivateFileAtomic(
      privateCloudMessageMetadataPath(metadata.Profile, metadata.LocalMessageID, paths), data, 0600));
  return WritePrivateFileAtomic(privateCloudNotificationIndexPath(metadata.Profile, metadata.NotificationID, paths),
                                detail::encodePrivateNotificationIndex(metadata.LocalMessageID), 0600);
}

// The path is built from the arguments, but the record must also name the same profile and
// message, so a file moved to another name is reported as a mismatch. A missing file is an error
// here, while the lookup by notification ID answers an empty optional.
base::Result<PrivateCloudMessageMetadata> ReadPrivateCloudMessageMetadata(std::string_view profile,
                                                                          std::string_view message_id,
                                                                          const Paths& paths) {
  if (!isProfileHandle(profile) || !isMessageID(message_id)) return selector();
  BASE_ASSIGN_OR_RETURN(auto bytes, readPrivateCloudMetadataFile(
                                        paths, privateCloudMessageMetadataPath(profile, message_id, paths),
                                        "cloud message metadata"));
  BASE_ASSIGN_OR_RETURN(auto metadata, detail::decodePrivateCloudMessageMetadata(bytes));
  BASE_RETURN_IF_ERROR(ValidatePrivateCloudMessageMetadata(metadata, profile, message_id));
  return metadata;
}

// Deletes the record only. The notification ID is checked but its index file stays, so a later
// lookup can still answer a message ID whose record is gone. Removing twice succeeds.
base::Error RemovePrivateCloudMessageMetadata(std::string_view profile, std::string_view message_id,
                                              std::string_view notification_id, const Paths& paths) {
  if (!isProfileHandle(profile) || !isMessageID(message_id) || !isSafeCloudID("notification", notification_id)) {
    return selector();
  }
  const std::string path = privateCloudMessageMetadataPath(profile, message_id, paths);
  if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) return err;
  // Runs even when the file was already gone, so repeating a removal whose flush had failed still
  // flushes the directory.
  base::Error err = detail::syncDir(base::filepath::Dir(path));
  // A profile directory that never existed has nothing to flush.
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

// An empty optional means there is no index file; a file that cannot be opened, read or decoded is
// an error. A found ID does not prove that the record still exists.
base::Result<std::optional<std::string>> FindPrivateCloudMessageByNotificationID(std::string_view profile,
                                                                                 std::string_view notification_id,
                                                                                 const Paths& paths) {
  if (!isProfileHandle(profile) || !isSafeCloudID("notification", notification_id)) return selector();
  auto bytes = readPrivateCloudMetadataFile(paths, privateCloudNotificationIndexPath(profile, notification_id, paths),
                                            "cloud notification index");
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist)) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  BASE_ASSIGN_OR_RETURN(auto id, detail::decodePrivateNotificationIndex(*bytes));
  // The ID will be used to build a path, so text from the file gets the same check as a caller's
  // argument.
  if (!isMessageID(id)) return std::unexpected(ErrInvalidPrivateCloudMetadataIndex);
  return std::optional(std::move(id));
}

// Looks under each name the bot may have been filed by: the given profile, then its handle, then
// its aliases. The first hit wins. An error on one candidate, including a name that is not a valid
// profile handle, ends the search instead of moving on to the next.
base::Result<std::optional<PrivateCloudMessageRef>> findPrivateCloudMessageByNotificationIDForBot(
    std::string_view profile, std::string_view notification_id, const Paths& paths, const BotRegistryEntry& bot) {
  std::vector<std::string> candidates;
  // Skips empty names and repeats that differ only in ASCII case, keeping the first spelling. With
  // profile "scout", handle "Scout" and alias "helper" the candidates are "scout" and "helper".
  auto add = [&](std::string_view c) {
    if (c.empty()) return;
    const std::string lower = base::ToLowerASCII(c);
    for (const auto& seen : candidates) {
      if (base::ToLowerASCII(seen) == lower) return;
    }
    candidates.emplace_back(c);
  };
  add(profile);
  add(bot.Handle);
  for (const auto& alias : bot.HandleAliases) add(alias);
  for (const auto& candidate : candidates) {
    BASE_ASSIGN_OR_RETURN(auto id, FindPrivateCloudMessageByNotificationID(candidate, notification_id, paths));
    // Answers the candidate as well as the ID, because the record lies under that name and not
    // necessarily under the profile asked for.
    if (id) return std::optional(PrivateCloudMessageRef{candidate, std::move(*id)});
  }
  return std::optional<PrivateCloudMessageRef>();
}

base::Result<PrivateCloudMessageMetadata> FilePrivateCloudMetadataStore::Read(std::string_view profile,
                                                                              std::string_view message_id) {
  // This picks the overload that takes the paths last and reads the file. The one that takes a
  // store first would call back into this method.
  return ReadPrivateCloudMessageMetadata(profile, message_id, paths_);
}

base::Error FilePrivateCloudMetadataStore::Write(const PrivateCloudMessageMetadata& metadata) {
  return WritePrivateCloudMessageMetadata(paths_, metadata);
}

base::Error FilePrivateCloudMetadataStore::Remove(std::string_view profile, std::string_view message_id,
                                                  std::string_view notification_id) {
  return RemovePrivateCloudMessageMetadata(profile, message_id, notification_id, paths_);
}

base::Result<std::optional<std::string>> FilePrivateCloudMetadataStore::Find(std::string_view profile,
                                                                             std::string_view notification_id) {
  return FindPrivateCloudMessageByNotificationID(profile, notification_id, paths_);
}

// ---- Memory ----

base::Result<PrivateCloudMessageMetadata> MemoryPrivateCloudMetadataStore::Read(std::string_view profile,
                                                                                std::string_view message_id) {
  if (!isProfileHandle(profile) || !isMessageID(message_id)) return selector();
  std::lock_guard lock(mu_);
  // The planted error serves one read and is then cleared explicitly, rather than relying on the
  // state a move leaves behind. A call with a malformed selector returns earlier and does not use
  // it up.
  if (fail_next_read_) {
    base::Error err = std::move(fail_next_read_);
    fail_next_read_ = {};
    return std::unexpected(err);
  }
  auto it = records_.find({std::string(profile), std::string(message_id)});
  // Wrapped, yet base::Is still matches ErrNotExist, as callers of the file store expect for a
  // missing record.
  if (it == records_.end()) return std::unexpected(base::Errorf("%w", base::ErrNotExist));
  return it->second;
}

base::Error MemoryPrivateCloudMetadataStore::Write(const PrivateCloudMessageMetadata& metadata) {
  BASE_RETURN_IF_ERROR(validatePrivateCloudMessageMetadata(metadata));
  // Encodes only to measure, so the memory store refuses the same oversized records as the files
  // do. This happens before the lock, which then covers just the two map updates; readers see both
  // or neither.
  if (detail::encodePrivateCloudMessageMetadata(metadata).size() > kPrivateCloudMetadataMaxBytes) {
    return ErrPrivateCloudMetadataTooLarge;
  }
  std::lock_guard lock(mu_);
  records_[{metadata.Profile, metadata.LocalMessageID}] = metadata;
  index_[{metadata.Profile, metadata.NotificationID}] = metadata.LocalMessageID;
  return {};
}

base::Error MemoryPrivateCloudMetadataStore::Remove(std::string_view profile, std::string_view message_id,
                                                    std::string_view notification_id) {
  if (!isProfileHandle(profile) || !isMessageID(message_id) || !isSafeCloudID("notification", notification_id)) {
    return selector();
  }
  std::lock_guard lock(mu_);
  // Erasing an absent key is no error, and index_ is left alone, both matching the file version.
  records_.erase({std::string(profile), std::string(message_id)});
  return {};
}

// Consults only index_, so it can answer for a removed record, and a planted read error does not
// affect it.
base::Result<std::optional<std::string>> MemoryPrivateCloudMetadataStore::Find(std::string_view profile,
                                                                               std::string_view notification_id) {
  if (!isProfileHandle(profile) || !isSafeCloudID("notification", notification_id)) return selector();
  std::lock_guard lock(mu_);
  auto it = index_.find({std::string(profile), std::string(notification_id)});
  if (it == index_.end()) return std::optional<std::string>();
  return std::optional(it->second);
}

// Holds one error at a time: a second call before the next read replaces the first, and an empty
// error cancels it.
void MemoryPrivateCloudMetadataStore::FailNextRead(base::Error err) {
  std::lock_guard lock(mu_);
  fail_next_read_ = std::move(err);
}

}  // namespace pellmorbus
