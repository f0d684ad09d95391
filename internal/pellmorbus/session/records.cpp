/*
 * Keeps sessions as JSON files named after their ids and ties each to a capability file whose path
 * follows from profile, session id and generation. Listing, verification, setting aside and
 * removal all read through ReadSessionRecord, so the records they work with have passed the file
 * checks, decoding, defaults and validation. The write functions store what they are given without
 * validating it, so a bad record is noticed at its next read. Nothing is held in memory between
 * calls: the files under the home are the shared state, and removal depends on the order in which
 * they go.
 */
#include "internal/pellmorbus/session/records.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/set_aside.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

base::Error invalidRecord() { return base::Errorf("invalid session record"); }
// Shared by the failures after the field check in verification, so an unreadable record, an old
// generation, a wrong state and a wrong token look the same to the caller.
base::Error invalidCapability() { return base::Errorf("invalid session capability"); }

// The id goes into the file name unchecked. ReadSessionRecord tests its pattern first; whoever
// writes a record must bring a valid id.
std::string recordPath(const Paths& paths, std::string_view id) {
  return base::filepath::Join(paths.Sessions, std::string(id) + ".json");
}

bool validScope(std::string_view type, std::string_view id) {
  if (type != "doc" && type != "message" && type != "profile") return false;
  return detail::isSafeScopeID(type, id);
}

// The RFC 3339 parse of the daily-reset times.
base::Error parseRFC3339(std::string_view text) { return base::ErrorOf(base::ParseRFC3339(text)); }

}  // namespace

bool sessionHostedOnDocker(const SessionRecord& record) {
  return effectiveSessionHost(record.Host) == kSessionHostDocker;
}

// State is not compared, so a session that went stale or dead during the wait still matches. Both
// bindings must be present, as two empty optionals would otherwise compare equal.
bool samePrincipalSessionRecord(const SessionRecord& a, const SessionRecord& b) {
  return a.SessionID == b.SessionID && a.Generation == b.Generation && a.SessionName == b.SessionName &&
         sessionHostedOnDocker(a) && a.SyncBinding && b.SyncBinding && *a.SyncBinding == *b.SyncBinding;
}

// A missing retry flag reads differently by state: "stale" without a flag waits for a refresh,
// "starting" without one does not.
bool sessionAwaitsRefresh(const SessionRecord& record) {
  if (record.State == kSessionStateStale) return record.RefreshRetryPending.value_or(true);
  return record.State == kSessionStateStarting && record.RefreshRetryPending.value_or(false);
}

// The zero byte keeps the border between the two parts in the hash: without it, origin "ab" with
// id "c" and origin "a" with id "bc" would give the same key.
std::string PrincipalBindingClaim::stableKey() const {
  std::string input = Origin;
  input.push_back('\0');
  input += PrincipalID;
  return base::HexEncode(base::SHA256(input).substr(0, 12));
}

namespace detail {


// Profile p, session s and generation g give p/s/g.cap below the capabilities folder, so the
// generations of a session share one folder. The parts are not checked here; validateSessionRecord
// matches their patterns before it gets this far.
std::string sessionCapabilityPath(std::string_view profile, std::string_view sessionID,
                                  std::string_view generation, const Paths& paths) {
  return base::filepath::Clean(
      base::filepath::Join(paths.Capabilities, profile, sessionID, std::string(generation) + ".cap"));
}

bool sessionCapabilityPathMatches(std::string_view a, std::string_view b) {
  // Equal paths need no file on disk, so a record whose capability file is already gone can still
  // be read.
  if (base::filepath::Clean(a) == base::filepath::Clean(b)) return true;
  if (!base::filepath::IsAbs(a) || !base::filepath::IsAbs(b)) return false;
  auto sa = base::Lstat(std::string(a));
  auto sb = base::Lstat(std::string(b));
  // Lstat follows links in the folders but not in the last name. A home reached through a linked
  // folder therefore matches by file identity, while a capability file that is itself a link does
  // not.
  if (!sa || !sb || sa->IsSymlink() || sb->IsSymlink()) return false;
  return sa->SameFile(*sb);
}

// Hands back the computed path, not the one in the record, so callers open a path built from the
// ids even when the record spells it differently.
base::Result<std::string> sessionCapabilityPathForRecord(const Paths& paths, const SessionRecord& record) {
  std::string want = sessionCapabilityPath(record.Profile, record.SessionID, record.Generation, paths);
  if (!sessionCapabilityPathMatches(want, record.CapabilityFile)) {
    return std::unexpected(base::Errorf("invalid session capability path"));
  }
  return want;
}

base::Error validateDailyResetRecord(const DailyResetRecord& d) {
  // YYYY-MM-DD, checked as a calendar date.
  if (d.Date.size() != 10 || d.Date[4] != '-' || d.Date[7] != '-' || !base::ParseRFC3339(d.Date + "T00:00:00Z")) {
    return base::Errorf("invalid daily reset date %q", d.Date);
  }
  if (d.State != "completed" && d.State != "replacing" && d.State != "requested") {
    return base::Errorf("invalid daily reset state");
  }
  // The explicit length 3 keeps the zero byte in the search set; built from the bare literal, the
  // view would end before it. The limit of 128 counts bytes.
  if (d.Reason.empty() || d.Reason.size() > 128 ||
      d.Reason.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      containsSecretValue(d.Reason)) {
    return base::Errorf("invalid daily reset reason");
  }
  // The request and deadline times are required, since an empty text does not parse; the prompt
  // and completion times may be empty, whatever the state.
  BASE_RETURN_IF_ERROR(parseRFC3339(d.RequestedAt));
  if (!d.PromptedAt.empty()) BASE_RETURN_IF_ERROR(parseRFC3339(d.PromptedAt));
  BASE_RETURN_IF_ERROR(parseRFC3339(d.DeadlineAt));
  if (!isSafeAbsoluteLocalPath(d.LogPath)) return base::Errorf("invalid daily reset log path");
  if (!d.HostLogPath.empty() && !isSafeAbsoluteLocalPath(d.HostLogPath)) {
    return base::Errorf("invalid daily reset host log path");
  }
  if (!d.CompletedAt.empty()) BASE_RETURN_IF_ERROR(parseRFC3339(d.CompletedAt));
  if (!d.ReplacementSessionID.empty() && !BusPatterns().sessionIDPattern.FullMatch(d.ReplacementSessionID)) {
    return base::Errorf("invalid replacement session id");
  }
  return base::Error();
}

// Takes a record whose defaults are already filled in. The order matters in places: the id
// patterns come before the capability path built from those ids, and the host is known before the
// rules that depend on it.
base::Error validateSessionRecord(const Paths& paths, const SessionRecord& r) {
  const Patterns& p = BusPatterns();
  if (!p.sessionIDPattern.FullMatch(r.SessionID) || !p.profileHandlePattern.FullMatch(r.Profile) ||
      !isBotNameText(r.BotName)) {
    return invalidRecord();
  }
  if ((!r.BotID.empty() && !isSafeRegistryIdentity(r.BotID)) ||
      (!r.BotAgentID.empty() && !isSafeRegistryIdentity(r.BotAgentID))) {
    return invalidRecord();
  }
  if (r.SyncBinding) {
    const auto& b = *r.SyncBinding;
    // A config generation of 0, the value of a field never set, is refused; counting starts at 1.
    if (!p.credentialIDPattern.FullMatch(b.PrincipalID) || !p.credentialIDPattern.FullMatch(b.CredentialID) ||
        !p.credentialIDPattern.FullMatch(b.DaemonID) || b.Origin.empty() || b.ConfigGeneration < 1) {
      return invalidRecord();
    }
  }
  if (!validScope(r.ScopeType, r.ScopeID)) return invalidRecord();
  if (!p.generationIDPattern.FullMatch(r.Generation)) return invalidRecord();
  if (!sessionCapabilityPathForRecord(paths, r)) return invalidRecord();
  std::string_view host = effectiveSessionHost(r.Host);
  if (!knownSessionHost(host)) return invalidRecord();
  if (r.Runtime != kRuntimeClaude && r.Runtime != kRuntimeCodex) return invalidRecord();
  if (!knownSessionState(r.State)) return invalidRecord();
  // Holds in both directions: a Docker record without a binding fails, and so does a record of
  // another host that carries one.
  if ((host == kSessionHostDocker) != r.SyncBinding.has_value()) return invalidRecord();
  if (!r.RuntimeSessionRef.empty() && !isRuntimeSessionRef(r.Runtime, r.RuntimeSessionRef)) return invalidRecord();
  // The model must already be in its normal form. A name that normalising would change is refused
  // here, not corrected.
  auto model = normalizeAgentModel(r.Model);
  if (!model || *model != r.Model) return invalidRecord();
  if (host == kSessionHostZelk && r.Runtime == kRuntimeClaude && r.RuntimeSessionRef.empty()) return invalidRecord();
  if (!r.OutputLogPath.empty() && !isSafeAbsoluteLocalPath(r.OutputLogPath)) return invalidRecord();
  if (host == kSessionHostZelk && r.OutputLogPath.empty()) return invalidRecord();
  if (!r.WorkingDir.empty() && !isSafeAbsoluteLocalPath(r.WorkingDir)) return invalidRecord();
  // The validate functions return an error that tests true on failure, so these conditions read as
  // "if it is refused".
  if (!r.SessionName.empty() && validateSessionNameForHost(host, r.SessionName)) return invalidRecord();
  if (!r.PaneTarget.empty()) {
    if (validatePaneTargetForHost(host, r.PaneTarget)) return invalidRecord();
    if (host == kSessionHostZelk && validateZelkSessionPaneTarget(r.SessionName, r.PaneTarget, paths)) {
      return invalidRecord();
    }
  }
  BASE_RETURN_IF_ERROR(validateRuntimeCommand(r));
  if (r.DailyReset) {
    BASE_RETURN_IF_ERROR(validateDailyResetRecord(*r.DailyReset));
    if (!r.DailyReset->HostLogPath.empty() && host != kSessionHostDocker) return invalidRecord();
  }
  return base::Error();
}

// O_NOFOLLOW makes a link as the last name fail with ELOOP. O_NONBLOCK keeps the open of a FIFO
// from waiting for a writer, so that the type check can refuse it.
base::Result<base::Fd> openTrustedSessionRecordFile(const std::string& path) {
  // Checked on the open descriptor, so the file read is the file judged.
  auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (base::HasErrno(fd.error(), ELOOP)) return std::unexpected(base::Errorf("session file must not be a symlink"));
    return std::unexpected(base::Errorf("could not inspect session"));
  }
  auto st = base::Fstat(fd->get());
  if (!st) return std::unexpected(base::Errorf("could not inspect session"));
  if (!st->IsRegular()) return std::unexpected(base::Errorf("session path is not a regular file"));
  BASE_RETURN_IF_ERROR(validateCurrentUserOwner(*st, "session file"));
  // Any group or other bit refuses the file: 0600 & 077 is 0, while 0640 & 077 leaves 040.
  if ((st->Perm() & 077) != 0) return std::unexpected(base::Errorf("session file must be private"));
  return std::move(*fd);
}

// The session id picks the record; profile, generation and state must then agree with it before
// the token is looked at. A token of an earlier generation fails here, even if its file still
// exists.
base::Result<SessionRecord> verifySessionCapabilityForStates(const Paths& paths, const SocketAuth& auth,
                                                             const std::vector<std::string_view>& states) {
  if (!auth.Profile || auth.Profile->empty() || !auth.SessionID || auth.SessionID->empty() ||
      !auth.SessionGeneration || auth.SessionGeneration->empty()) {
    return std::unexpected(base::Errorf("invalid session auth"));
  }
  auto record = ReadSessionRecord(paths, *auth.SessionID);
  if (!record) return std::unexpected(invalidCapability());
  if (record->SessionID != *auth.SessionID || record->Profile != *auth.Profile ||
      record->Generation != *auth.SessionGeneration ||
      std::find(states.begin(), states.end(), std::string_view(record->State)) == states.end()) {
    return std::unexpected(invalidCapability());
  }
  auto capPath = sessionCapabilityPathForRecord(paths, *record);
  if (!capPath) return std::unexpected(invalidCapability());
  auto stored = ReadPrivateCapability(paths.Home, *capPath, "capability file");
  // The stored text must have the form of a token before it counts, so the content of a damaged
  // file is never compared with what the caller sent.
  if (!stored || !BusPatterns().capabilityTokenPattern.FullMatch(*stored)) return std::unexpected(invalidCapability());
  // Compared in constant time, so that the duration does not tell how much of a guess was right.
  if (!base::ConstantTimeEqual(auth.Capability, *stored)) return std::unexpected(invalidCapability());
  return record;
}

}  // namespace detail

base::Result<SessionRecord> ReadSessionRecord(const Paths& paths, std::string_view sessionID) {
  // Checked before the path is built, because the id becomes a file name.
  if (!BusPatterns().sessionIDPattern.FullMatch(sessionID)) return std::unexpected(base::Errorf("invalid session id"));
  std::string path = recordPath(paths, sessionID);
  BASE_ASSIGN_OR_RETURN(base::Fd fd, detail::openTrustedSessionRecordFile(path));
  auto data = base::ReadAll(fd.get());
  if (!data) return std::unexpected(base::Errorf("could not read session"));
  auto decoded = DecodeSessionRecord(*data);
  if (!decoded) return std::unexpected(base::Errorf("invalid session json"));
  SessionRecord r = std::move(*decoded);
  // Defaults come before validation, which sees the completed record. Any launch mode other than
  // "shell", an empty one included, becomes "path".
  if (r.Host.empty()) r.Host = std::string(kSessionHostTmux);
  if (r.RuntimeLaunchMode != "shell") r.RuntimeLaunchMode = "path";
  // The id inside must equal the file's name, so a record copied to another name does not pass as
  // a second session.
  if (r.SessionID != sessionID) return std::unexpected(invalidRecord());
  BASE_RETURN_IF_ERROR(detail::validateSessionRecord(paths, r));
  r.RuntimeCommand = detail::normalizeManagedSessionRuntimeCommand(r);
  // A missing or unsuitable capability file does not fail the read; it leaves creationOrderAt at
  // zero.
  if (auto st = base::Lstat(r.CapabilityFile);
      st && st->IsRegular() && (st->Perm() & 077) == 0 && st->uid == Geteuid()) {
    r.creationOrderAt = std::chrono::time_point_cast<base::TimePoint::duration>(st->mtime);
  }
  return r;
}

// Stores the record as it stands in memory. After a read and a change, the defaults and the
// normalised runtime command that the read put in are therefore written back too.
base::Error WriteSessionRecord(const Paths& paths, const SessionRecord& record) {
  return WritePrivateFileAtomic(recordPath(paths, record.SessionID), EncodeSessionRecord(record), 0600);
}

base::Error WriteNewSessionRecord(const Paths& paths, const SessionRecord& record) {
  return WritePrivateFileAtomicNoReplace(recordPath(paths, record.SessionID), EncodeSessionRecord(record), 0600);
}

namespace {

base::Result<std::vector<std::string>> sessionRecordIDs(const Paths& paths) {
  auto entries = base::ReadDir(paths.Sessions);
  if (!entries) {
    // A sessions folder that does not exist yet means no sessions, not an error.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return std::unexpected(base::Errorf("could not read sessions"));
  }
  std::vector<std::string> ids;
  for (const auto& e : *entries) {
    // Names are not tested as ids here. An unfit one is refused by the read that follows, so it
    // shows up as an error or as unreadable and is not silently dropped.
    if (e.IsDir() || base::filepath::Ext(e.name) != ".json") continue;
    ids.push_back(e.name.substr(0, e.name.size() - 5));
  }
  return ids;
}

void sortByID(std::vector<SessionRecord>& records) {
  std::sort(records.begin(), records.end(),
            [](const SessionRecord& a, const SessionRecord& b) { return a.SessionID < b.SessionID; });
}

}  // namespace

// One unreadable record fails the whole listing; ListSessionRecordsLenient is the variant that
// carries on and reports the id.
base::Result<std::vector<SessionRecord>> ListSessionRecords(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> ids, sessionRecordIDs(paths));
  std::vector<SessionRecord> out;
  for (const auto& id : ids) {
    BASE_ASSIGN_OR_RETURN(SessionRecord r, ReadSessionRecord(paths, id));
    out.push_back(std::move(r));
  }
  sortByID(out);
  return out;
}

base::Result<LenientSessionRecords> ListSessionRecordsLenient(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> ids, sessionRecordIDs(paths));
  LenientSessionRecords out;
  for (const auto& id : ids) {
    auto r = ReadSessionRecord(paths, id);
    if (r) {
      out.Records.push_back(std::move(*r));
    } else {
      out.Unreadable.push_back(id);
    }
  }
  sortByID(out.Records);
  return out;
}

base::Result<std::vector<SetAsideFile>> SetAsideUnreadableSessionRecords(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> ids, sessionRecordIDs(paths));
  std::vector<SetAsideFile> out;
  for (const auto& id : ids) {
    auto r = ReadSessionRecord(paths, id);
    if (r) continue;
    // The read error's text goes along as the reason. An empty answer adds nothing to the result,
    // but a failure ends the run, with earlier files already moved.
    BASE_ASSIGN_OR_RETURN(std::optional<SetAsideFile> aside, SetFileAside(recordPath(paths, id), r.error().Message()));
    if (aside) out.push_back(std::move(*aside));
  }
  // One sync of the folder covers all the moves, and none is made when nothing moved.
  if (!out.empty()) BASE_RETURN_IF_ERROR(base::FsyncDir(paths.Sessions));
  return out;
}

base::Result<SessionRecord> VerifySessionCapability(const Paths& paths, const SocketAuth& auth) {
  return detail::verifySessionCapabilityForStates(paths, auth, {kSessionStateAlive, kSessionStateStarting});
}

// "stale" is refused here as well; "dead" is the one state added.
base::Result<SessionRecord> VerifySessionCapabilityForResetComplete(const Paths& paths, const SocketAuth& auth) {
  return detail::verifySessionCapabilityForStates(paths, auth,
                                                  {kSessionStateAlive, kSessionStateStarting, kSessionStateDead});
}

// Times are compared as moments, not as text: 12:00:00Z and 14:00:00+02:00 on the same day are
// equal, so the session id decides.
bool SessionRecordCreatedBefore(const SessionRecord& a, const SessionRecord& b) {
  auto ta = base::ParseRFC3339(a.CreatedAt), tb = base::ParseRFC3339(b.CreatedAt);
  const base::TimePoint at = ta ? *ta : base::TimePoint{}, bt = tb ? *tb : base::TimePoint{};
  return at != bt ? at < bt : a.SessionID < b.SessionID;
}

// The record goes first and its folder is synced before the capability is touched. Stopping in
// between leaves a token without a record, which verification refuses.
base::Error RemoveDeadSessionRecord(const Paths& paths, std::string_view sessionID) {
  BASE_ASSIGN_OR_RETURN(SessionRecord r, ReadSessionRecord(paths, sessionID));
  if (r.State != kSessionStateDead) return base::Errorf("session %s has not ended", sessionID);
  auto gone = [](const std::string& path) -> base::Error {
    base::Error err = base::Unlink(path);
    return err && !base::Is(err, base::ErrNotExist) ? err : base::Error();
  };
  BASE_RETURN_IF_ERROR(gone(recordPath(paths, r.SessionID)));
  BASE_RETURN_IF_ERROR(base::FsyncDir(paths.Sessions));
  // What only this session used: the capability (computed from the ids, not
  // taken from the file) and a zelk output log at its own place.
  const std::string cap = detail::sessionCapabilityPath(r.Profile, r.SessionID, r.Generation, paths);
  BASE_RETURN_IF_ERROR(gone(cap));
  if (base::Error err = base::Rmdir(base::filepath::Dir(cap)); err && !base::Is(err, base::ErrNotExist)) {
    // The folder stays when it still holds another generation's file: with g1.cap removed and
    // g2.cap left, Rmdir fails with ENOTEMPTY, or EEXIST on some systems, and that is no error
    // here.
    if (!base::HasErrno(err, ENOTEMPTY) && !base::HasErrno(err, EEXIST)) return err;
  }
  const std::string log = base::filepath::Join(paths.Bus, "runtime-logs", r.SessionID + ".log");
  // The log is deleted just when the recorded path equals the one derived from the session id, so
  // a log kept elsewhere is left alone.
  if (!r.OutputLogPath.empty() && base::filepath::Clean(r.OutputLogPath) == log) BASE_RETURN_IF_ERROR(gone(log));
  return base::Error();
}

base::Error RetireDockerSessionRecordsAfterCleanup(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(LenientSessionRecords listed, ListSessionRecordsLenient(paths));
  // Refuses before anything is written, because an unreadable record might be a Docker one that
  // would be missed.
  if (!listed.Unreadable.empty()) return base::Errorf("could not verify all Docker session records after cleanup");
  for (SessionRecord r : listed.Records) {
    if (!sessionHostedOnDocker(r)) continue;
    r.State = std::string(kSessionStateDead);
    r.RefreshRetryPending = false;
    // A reset that is already completed keeps its completion time and replacement id, so running
    // this again does not alter it.
    if (r.DailyReset && (r.DailyReset->State == "requested" || r.DailyReset->State == "replacing")) {
      r.DailyReset->State = "completed";
      r.DailyReset->CompletedAt = BusTime(StoreNow());
      r.DailyReset->ReplacementSessionID.clear();
    }
    // The loop works on copies, so a change counts once it is written. A failed write stops the
    // loop with earlier records already dead; a repeat can safely go over them.
    BASE_RETURN_IF_ERROR(WriteSessionRecord(paths, r));
  }
  return base::Error();
}

// The marker's presence is the flag; its content is not read here. Clearing a marker that is not
// there still syncs the folder, so a repeat after a failed sync finishes the job.
base::Error SetLocalSyncV2RetirementPending(bool pending, const Paths& paths) {
  std::string path = base::filepath::Join(paths.Bus, kLocalSyncV2RetirementMarker);
  if (pending) {
    BASE_RETURN_IF_ERROR(base::MkdirAll(paths.Bus, 0700));
    return WritePrivateFileAtomic(path, "1\n", 0600);
  }
  if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return base::FsyncDir(paths.Bus);
}

// Lstat does not follow a link, so a link or folder under the marker's name gives an error,
// neither yes nor no.
base::Result<bool> LocalSyncV2RetirementPending(const Paths& paths) {
  auto st = base::Lstat(base::filepath::Join(paths.Bus, kLocalSyncV2RetirementMarker));
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return false;
    return std::unexpected(st.error());
  }
  if (st->IsRegular()) return true;
  return std::unexpected(base::Errorf("local sync v2 retirement marker is unsafe"));
}

}  // namespace pellmorbus
