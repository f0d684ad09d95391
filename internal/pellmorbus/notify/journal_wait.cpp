/*
 * Keeps a journal of notification waits as JSON files: one pending file per target (profile, bot
 * and kinds) and one done file per operation id. Begin answers a pending operation that fits the
 * request, or else completes it and creates another; recording an attempt rewrites the pending
 * file. Completion writes the done file before removing the pending one, so an interruption leaves
 * both, and later calls recognise the pair by comparing them. The state lives in the files alone,
 * so racing creators are settled by a write that refuses to replace.
 */
#include "internal/pellmorbus/notify/journal_wait.h"
#include "internal/pellmorbus/notify/metadata.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/journal_json.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus {

// Malformed data: a field out of range in a file or in an operation to be written, or a bad name
// or id given by the caller.
const base::Error ErrInvalidCloudNotificationWaitOperation =
    base::Error::Sentinel("invalid notification wait operation");
// Covers content that does not belong to the target or id it was looked up by, and a pending
// operation that is no longer the caller's.
const base::Error ErrCloudNotificationWaitOperationMismatch =
    base::Error::Sentinel("notification wait operation mismatch");
// Answered by the attempt recorder when a matching done record exists: the operation is over and
// its attempt was not counted.
const base::Error ErrCloudNotificationWaitOperationCompleted =
    base::Error::Sentinel("notification wait operation already completed");

namespace {

// The bounds are inclusive: a timeout from 0 to 65 seconds, a lease from one second to one hour.
constexpr int64_t kMaxTimeoutMs = 65000;
constexpr int64_t kMinLeaseTTLMs = 1000;
constexpr int64_t kMaxLeaseTTLMs = 3600000;
constexpr size_t kMaxLeaseHolder = 200;
constexpr auto kRetireAfter = std::chrono::hours(1);

const Patterns& waitPatterns() { return BusPatterns(); }
bool waitIsProfileHandle(std::string_view s) { return waitPatterns().profileHandlePattern.FullMatch(s); }
bool isBotName(std::string_view s) { return waitPatterns().botNamePattern.FullMatch(s); }
bool parses(std::string_view t) { return base::ParseRFC3339(t).has_value(); }

// Wrapped as unexpected so that functions with different Result types can return it directly.
std::unexpected<base::Error> waitInvalid() { return std::unexpected(ErrInvalidCloudNotificationWaitOperation); }
std::unexpected<base::Error> waitMismatch() { return std::unexpected(ErrCloudNotificationWaitOperationMismatch); }

std::string waitDir(const Paths& paths, bool pending) {
  return base::filepath::Join(pending ? paths.OpsPending : paths.OpsDone, kCloudNotificationWaitDir);
}

using Found = std::optional<CloudNotificationWaitOperation>;

// Reads the pending file of a target. A missing file is a success without a value; a file that
// does not decode or validate is an error. The retry flag affects only how the file is read, not
// the checks.
base::Result<Found> readPending(const Paths& paths, std::string_view profile, std::string_view bot_name,
                                const std::vector<std::string>& kinds, bool retry) {
  // Profile and bot name become parts of the file name, so they are checked before the path is
  // built. An empty bot name is allowed and means a target without a bot.
  if (!waitIsProfileHandle(profile) || (!bot_name.empty() && !isBotName(bot_name))) return waitInvalid();
  const auto canonical = canonicalCloudNotificationKinds(kinds);
  const std::string path = pendingCloudNotificationWaitOperationPath(paths, profile, bot_name, canonical);
  BASE_ASSIGN_OR_RETURN(auto bytes, detail::readJournalFile(paths, path, "notification wait operation", retry));
  if (!bytes) return Found();
  BASE_ASSIGN_OR_RETURN(auto decoded, detail::decodeCloudNotificationWaitOperation(*bytes));
  BASE_RETURN_IF_ERROR(validateCloudNotificationWaitOperation(decoded.op));
  // The file name states the target as well, but the content decides: a valid file standing under
  // another target's name is refused instead of being answered for the wrong one.
  if (decoded.op.Profile != profile || decoded.op.BotName != bot_name ||
      !sameCloudNotificationKinds(decoded.op.Kinds, canonical)) {
    return waitMismatch();
  }
  return Found(std::move(decoded.op));
}

// Why the file at path does not read as the pending operation whose target
// names it; no error when it does, or is gone.
base::Error unreadablePendingWait(const Paths& paths, const std::string& path, bool retry) {
  auto bytes = detail::readJournalFile(paths, path, "notification wait operation", retry);
  if (!bytes) return bytes.error();
  // A file that vanished since it was listed is no problem to report, so there is nothing to set
  // aside.
  if (!*bytes) return {};
  auto decoded = detail::decodeCloudNotificationWaitOperation(**bytes);
  if (!decoded) return decoded.error();
  BASE_RETURN_IF_ERROR(validateCloudNotificationWaitOperation(decoded->op));
  const CloudNotificationWaitOperation& op = decoded->op;
  // The caller may know only a file name, so the path is rebuilt from the content and compared as
  // text. Paths passed in must therefore be joined from waitDir, as both callers do.
  if (pendingCloudNotificationWaitOperationPath(paths, op.Profile, op.BotName, op.Kinds) != path) {
    return ErrCloudNotificationWaitOperationMismatch;
  }
  return {};
}

base::Error setAside(const std::string& path, const base::Error& why, std::vector<SetAsideFile>& out) {
  BASE_ASSIGN_OR_RETURN(std::optional<SetAsideFile> aside, SetFileAside(path, SetAsideReason(why)));
  // No value means nothing was set aside; that is not an error, and callers look at out to see
  // whether a file was.
  if (aside) out.push_back(std::move(*aside));
  return {};
}

// What begin and create do with the pending operation of the target: it is
// answered when it is to be reused (it serves the same request and, for
// begin, is not due for retirement); otherwise it is put out of the way
// (removed as a done twin, or completed) and none is answered.
base::Result<Found> pendingToReuse(const Paths& paths, std::string_view profile, std::string_view bot_name,
                                   base::Duration timeout, base::Duration lease_ttl, std::string_view lease_holder,
                                   const std::vector<std::string>& canonical, base::TimePoint now, bool retire) {
  BASE_ASSIGN_OR_RETURN(auto pending, ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
                                          paths, profile, bot_name, canonical));
  if (!pending) return Found();
  // Must come before the reuse test: an operation with a matching done record is finished and must
  // not be answered again, even if it serves the same request.
  BASE_ASSIGN_OR_RETURN(auto done, ReadDoneCloudNotificationWaitOperation(paths, pending->OpID));
  if (done && sameCloudNotificationWaitOperation(*done, *pending)) {
    // The completion was interrupted after its done record.
    BASE_RETURN_IF_ERROR(removePendingCloudNotificationWaitOperation(paths, *pending));
    return Found();
  }
  // With retire set, an operation of 61 minutes is not reused even for an identical request; with
  // retire unset, its age does not matter.
  if ((!retire || !shouldRetireCloudNotificationWaitOperation(now, *pending)) &&
      sameCloudNotificationWaitOperationRequest(profile, bot_name, timeout, lease_ttl, lease_holder, canonical,
                                                *pending)) {
    return pending;
  }
  // Reached by an old operation or one for a different request on the same target, since timeout,
  // lease and holder are not part of the path. Completing it frees the path for a new file.
  BASE_RETURN_IF_ERROR(CompleteCloudNotificationWaitOperation(paths, *pending, now));
  return Found();
}

}  // namespace

bool isCloudNotificationLeaseKind(std::string_view kind) {
  if (kind == "system" || kind == "message" || kind == "doc.mention" || kind == "ferlins.task" ||
      kind == "doc.review_requested" || kind == "reply" || kind == "mention" || kind == "native_codex_v1") {
    return true;
  }
  constexpr std::string_view kCursor = "native_cursor:";
  // The prefix test runs first and short-circuits, as substr throws when the start lies past the
  // end of a shorter kind. Only the text after the prefix has to match the pattern.
  return kind.starts_with(kCursor) && waitPatterns().deliveryCursorPattern.FullMatch(kind.substr(kCursor.size()));
}

bool isSafeNotificationLeaseHolderText(std::string_view holder) {
  return !holder.empty() && detail::safeJournalText(holder, kMaxLeaseHolder);
}

// Sorts, then drops repeats: reply, mention, reply becomes mention, reply. The sort has to come
// first because std::unique removes only neighbouring duplicates. An empty list stays empty.
std::vector<std::string> canonicalCloudNotificationKinds(const std::vector<std::string>& kinds) {
  std::vector<std::string> out = kinds;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Order counts here, so both lists must already be canonical; validation guarantees that for
// stored operations.
bool sameCloudNotificationKinds(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// Turns the kinds into a short key that does not depend on their order or repeats; no kinds give
// an empty key. Changing this scheme would move the paths, so existing pending files would no
// longer be found and would read as mismatched.
std::string cloudNotificationWaitKindsPathKey(const std::vector<std::string>& kinds) {
  const auto canonical = canonicalCloudNotificationKinds(kinds);
  if (canonical.empty()) return "";
  std::string joined;
  for (size_t i = 0; i < canonical.size(); ++i) {
    // The zero byte keeps the boundaries: without it, "ab" with "c" and "a" with "bc" would join
    // to the same text and share a key.
    if (i) joined.push_back('\0');
    joined += canonical[i];
  }
  return base::HexEncode(base::SHA1(joined));
}

// For profile alpha, bot beta and some kinds the name is alpha__beta__k_ plus the hash and .json;
// without bot and kinds it is alpha.json. Nothing is checked here, so names must be validated
// before the path is used.
std::string pendingCloudNotificationWaitOperationPath(const Paths& paths, std::string_view profile,
                                                      std::string_view bot_name,
                                                      const std::vector<std::string>& kinds) {
  std::string name(profile);
  if (!bot_name.empty()) name += "__" + std::string(bot_name);
  if (std::string key = cloudNotificationWaitKindsPathKey(kinds); !key.empty()) name += "__k_" + key;
  return base::filepath::Join(waitDir(paths, true), name + ".json");
}

// The id goes into the name unchecked; callers validate it first.
std::string doneCloudNotificationWaitOperationPath(const Paths& paths, std::string_view op_id) {
  return base::filepath::Join(waitDir(paths, false), std::string(op_id) + ".json");
}

// Run on each operation read and before each write. Kinds must already be canonical, though the
// list may be empty. Attempts and LastAttemptAt go together: 0 attempts demand an empty time, 1 or
// more a time that parses.
base::Error validateCloudNotificationWaitOperation(const CloudNotificationWaitOperation& op) {
  bool ok = waitPatterns().opIDPattern.FullMatch(op.OpID) && op.Kind == kCloudNotificationWaitKind &&
            waitIsProfileHandle(op.Profile) && (op.BotName.empty() || isBotName(op.BotName)) &&
            sameCloudNotificationKinds(op.Kinds, canonicalCloudNotificationKinds(op.Kinds)) &&
            op.TimeoutMs >= 0 && op.TimeoutMs <= kMaxTimeoutMs && op.LeaseTTLMs >= kMinLeaseTTLMs &&
            op.LeaseTTLMs <= kMaxLeaseTTLMs && op.Attempts >= 0 && isSafeNotificationLeaseHolderText(op.LeaseHolder) &&
            parses(op.CreatedAt) && (op.Attempts > 0 ? parses(op.LastAttemptAt) : op.LastAttemptAt.empty());
  for (const auto& k : op.Kinds) ok = ok && isCloudNotificationLeaseKind(k);
  return ok ? base::Error() : ErrInvalidCloudNotificationWaitOperation;
}

// Tells whether a stored operation serves a request. The request's kinds may come in any order,
// and its durations go through the same conversion as at creation, so equal requests compare
// equal. Id, age and attempts are left out.
bool sameCloudNotificationWaitOperationRequest(std::string_view profile, std::string_view bot_name,
                                               base::Duration timeout, base::Duration lease_ttl,
                                               std::string_view lease_holder, const std::vector<std::string>& kinds,
                                               const CloudNotificationWaitOperation& op) {
  return op.Kind == kCloudNotificationWaitKind && op.Profile == profile && op.BotName == bot_name &&
         sameCloudNotificationKinds(op.Kinds, canonicalCloudNotificationKinds(kinds)) &&
         op.TimeoutMs == journalDurationMilliseconds(timeout) &&
         op.LeaseTTLMs == journalDurationMilliseconds(lease_ttl) && op.LeaseHolder == lease_holder;
}

// Used to match a done record with its pending twin. CreatedAt, Attempts and LastAttemptAt are
// left out: completion writes the caller's copy, so a done record with 0 attempts can still belong
// to a pending file that counts 2.
bool sameCloudNotificationWaitOperation(const CloudNotificationWaitOperation& a,
                                        const CloudNotificationWaitOperation& b) {
  return a.OpID == b.OpID && a.Kind == b.Kind && a.Profile == b.Profile && a.BotName == b.BotName &&
         sameCloudNotificationKinds(a.Kinds, b.Kinds) && a.TimeoutMs == b.TimeoutMs && a.LeaseTTLMs == b.LeaseTTLMs &&
         a.LeaseHolder == b.LeaseHolder;
}

// Strictly older than an hour: exactly 60 minutes is still kept. A time that does not parse counts
// as old, while one in the future gives a negative age and is kept.
bool shouldRetireCloudNotificationWaitOperation(base::TimePoint now, const CloudNotificationWaitOperation& op) {
  auto created = base::ParseRFC3339(op.CreatedAt);
  return !created || now - *created > kRetireAfter;
}

base::Result<Found> ReadPendingCloudNotificationWaitOperationForBotAndKinds(const Paths& paths,
                                                                           std::string_view profile,
                                                                           std::string_view bot_name,
                                                                           const std::vector<std::string>& kinds) {
  return readPending(paths, profile, bot_name, kinds, false);
}

base::Result<Found> ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
    const Paths& paths, std::string_view profile, std::string_view bot_name, const std::vector<std::string>& kinds) {
  return readPending(paths, profile, bot_name, kinds, true);
}

// The id is checked before it enters the path. No record is a success without a value, and the
// completion time is checked but not handed back.
base::Result<Found> ReadDoneCloudNotificationWaitOperation(const Paths& paths, std::string_view op_id) {
  if (!waitPatterns().opIDPattern.FullMatch(op_id)) return waitInvalid();
  BASE_ASSIGN_OR_RETURN(auto bytes, detail::readJournalFile(paths, doneCloudNotificationWaitOperationPath(paths, op_id),
                                                            "done notification wait operation", false));
  if (!bytes) return Found();
  BASE_ASSIGN_OR_RETURN(auto decoded, detail::decodeCloudNotificationWaitOperation(*bytes));
  BASE_RETURN_IF_ERROR(validateCloudNotificationWaitOperation(decoded.op));
  // The id inside must equal the one in the file name. A completion time may be absent, but if
  // present it must parse.
  if (decoded.op.OpID != op_id || (!decoded.completed_at.empty() && !parses(decoded.completed_at))) return waitMismatch();
  return Found(std::move(decoded.op));
}

base::Result<std::vector<SetAsideFile>> SetAsideUnreadablePendingCloudNotificationWaitOperations(const Paths& paths) {
  const std::string dir = waitDir(paths, true);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    // Without the directory there are no pending operations, so the answer is an empty list and
    // not an error.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<SetAsideFile>();
    return std::unexpected(entries.error());
  }
  std::vector<SetAsideFile> out;
  for (const base::DirEntry& e : *entries) {
    if (!e.name.ends_with(".json") || e.name.starts_with(".")) continue;
    const std::string path = base::filepath::Join(dir, e.name);
    // An unreadable file does not stop the sweep, but a failure to set one aside does.
    if (base::Error why = unreadablePendingWait(paths, path, false)) BASE_RETURN_IF_ERROR(setAside(path, why, out));
  }
  // One sync after the loop covers the files set aside in it; with none, the directory is left
  // alone.
  if (!out.empty()) BASE_RETURN_IF_ERROR(base::FsyncDir(dir));
  return out;
}

// Does for one target what the sweep does for the directory, and also looks at the done record.
// Names that do not validate give an empty list, since no pending file can be looked up for them.
base::Result<std::vector<SetAsideFile>> SetAsideUnreadableCloudNotificationWaitOperation(
    const Paths& paths, std::string_view profile, std::string_view bot_name, const std::vector<std::string>& kinds) {
  std::vector<SetAsideFile> out;
  if (!waitIsProfileHandle(profile) || (!bot_name.empty() && !isBotName(bot_name))) return out;
  const auto canonical = canonicalCloudNotificationKinds(kinds);
  const std::string path = pendingCloudNotificationWaitOperationPath(paths, profile, bot_name, canonical);
  if (base::Error why = unreadablePendingWait(paths, path, true)) {
    BASE_RETURN_IF_ERROR(setAside(path, why, out));
    BASE_RETURN_IF_ERROR(base::FsyncDir(waitDir(paths, true)));
    return out;
  }
  // The file reads: begin may have stopped at the done record of its
  // operation (which it reads to tell an interrupted completion).
  BASE_ASSIGN_OR_RETURN(auto pending, ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
                                          paths, profile, bot_name, canonical));
  if (!pending) return out;
  // Only a failed read gets here: a missing done record is a success without a value and leaves
  // nothing to set aside.
  if (auto done = ReadDoneCloudNotificationWaitOperation(paths, pending->OpID); !done) {
    BASE_RETURN_IF_ERROR(setAside(doneCloudNotificationWaitOperationPath(paths, pending->OpID), done.error(), out));
    if (!out.empty()) BASE_RETURN_IF_ERROR(base::FsyncDir(waitDir(paths, false)));
  }
  return out;
}

// With replace unset, an existing file makes the write fail with ErrExist, which is how creation
// notices a rival; recording an attempt sets it to overwrite its own file. Validation comes first,
// so a bad operation leaves the file as it was.
base::Error writePendingCloudNotificationWaitOperation(const Paths& paths, const CloudNotificationWaitOperation& op,
                                                       bool replace) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationWaitOperation(op));
  const std::string path = pendingCloudNotificationWaitOperationPath(paths, op.Profile, op.BotName, op.Kinds);
  const std::string data = detail::encodeCloudNotificationWaitOperation(op, std::nullopt);
  return replace ? WritePrivateFileAtomic(path, data, 0600) : WritePrivateFileAtomicNoReplace(path, data, 0600);
}

base::Error removePendingCloudNotificationWaitOperation(const Paths& paths, const CloudNotificationWaitOperation& op) {
  // Reads the file again because the path names a target, not an operation: a newer operation may
  // stand there by now. If the file cannot be read, the error is returned and nothing is removed.
  BASE_ASSIGN_OR_RETURN(auto pending, ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
                                          paths, op.Profile, op.BotName, op.Kinds));
  if (!pending || pending->OpID != op.OpID) return {};  // another operation's file stays
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("wait.remove_pending"));
  return detail::removeJournalFile(waitDir(paths, true),
                                   pendingCloudNotificationWaitOperationPath(paths, op.Profile, op.BotName, op.Kinds));
}

// The done record must be written before the pending file goes. Stopped in between, both exist and
// the next begin or attempt clears the leftover; in the reverse order a stop would lose the
// operation altogether.
base::Error CompleteCloudNotificationWaitOperation(const Paths& paths, const CloudNotificationWaitOperation& op,
                                                   base::TimePoint now) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationWaitOperation(op));
  now = detail::journalNow(now);
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("wait.complete.write_done"));
  BASE_RETURN_IF_ERROR(WritePrivateFileAtomic(doneCloudNotificationWaitOperationPath(paths, op.OpID),
                                              detail::encodeCloudNotificationWaitOperation(op, base::FormatBusTime(now)), 0600));
  return removePendingCloudNotificationWaitOperation(paths, op);
}

base::Result<CloudNotificationWaitOperation> BeginCloudNotificationWaitOperationForBotAndKinds(
    const Paths& paths, std::string_view profile, std::string_view bot_name, base::Duration timeout,
    base::Duration lease_ttl, std::string_view lease_holder, const std::vector<std::string>& kinds,
    base::TimePoint now) {
  now = detail::journalNow(now);
  const auto canonical = canonicalCloudNotificationKinds(kinds);
  // First with retirement of an old operation, then once more without: a
  // creator that raced the first look may have written its own since.
  for (const bool retire : {true, false}) {
    // The first pass may complete an unsuitable operation and find the path free; the second then
    // sees whether another process has filled it, and accepts a matching one whatever its age.
    BASE_ASSIGN_OR_RETURN(auto reused, pendingToReuse(paths, profile, bot_name, timeout, lease_ttl, lease_holder,
                                                      canonical, now, retire));
    if (reused) return *reused;
  }
  // The last look takes any operation found, without comparing the request, so the answer can
  // carry another timeout, lease or holder than asked for.
  BASE_ASSIGN_OR_RETURN(auto again, ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
                                        paths, profile, bot_name, canonical));
  if (again) return *again;

  CloudNotificationWaitOperation op;
  BASE_ASSIGN_OR_RETURN(op.OpID, GenerateLocalID("op", 0));
  op.Kind = std::string(kCloudNotificationWaitKind);
  op.Profile = std::string(profile);
  op.BotName = std::string(bot_name);
  op.Kinds = canonical;
  // Ranges are not checked here but by the write below: a TimeoutMs of 70000 exceeds the limit of
  // 65000 and ends in the invalid error, with no file created.
  op.TimeoutMs = journalDurationMilliseconds(timeout);
  op.LeaseTTLMs = journalDurationMilliseconds(lease_ttl);
  op.LeaseHolder = std::string(lease_holder);
  // Starts the age that retirement measures. LastAttemptAt stays empty, as validation demands of
  // an operation without attempts.
  op.CreatedAt = base::FormatBusTime(now);
  base::Error err = CloudOperationJournalStep("wait.create.write");
  if (!err) err = writePendingCloudNotificationWaitOperation(paths, op, false);
  if (!err) return op;
  // Only a file that already exists leads on to the winner; other errors end the call.
  if (!base::Is(err, base::ErrExist)) return std::unexpected(err);
  // Another creator linked its file first: use whatever it wrote.
  BASE_ASSIGN_OR_RETURN(auto winner, ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
                                         paths, profile, bot_name, canonical));
  // The winner's file is already gone again, so the caller gets the original ErrExist instead of
  // another round.
  if (!winner) return std::unexpected(err);
  return *winner;
}

base::Result<CloudNotificationWaitOperation> RecordCloudNotificationWaitOperationAttempt(
    const Paths& paths, const CloudNotificationWaitOperation& op, base::TimePoint now) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationWaitOperation(op));
  now = detail::journalNow(now);
  // Counts from the stored operation and not from the caller's copy: if op says 0 attempts and the
  // file says 2, the file becomes 3.
  BASE_ASSIGN_OR_RETURN(auto pending, ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
                                          paths, op.Profile, op.BotName, op.Kinds));
  if (!pending || pending->OpID != op.OpID) return waitMismatch();
  BASE_ASSIGN_OR_RETURN(auto done, ReadDoneCloudNotificationWaitOperation(paths, op.OpID));
  // A completion stopped before its removal. Clearing the leftover is a courtesy whose failure is
  // ignored, since the answer is the same and a later begin tries again.
  if (done && sameCloudNotificationWaitOperation(*done, *pending)) {
    (void)removePendingCloudNotificationWaitOperation(paths, *pending);
    return std::unexpected(ErrCloudNotificationWaitOperationCompleted);
  }
  pending->Attempts++;
  // Set together with the count, because validation in the write below refuses attempts without a
  // time.
  pending->LastAttemptAt = base::FormatBusTime(now);
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("wait.attempt.write"));
  BASE_RETURN_IF_ERROR(writePendingCloudNotificationWaitOperation(paths, *pending, true));
  return *pending;
}

}  // namespace pellmorbus
