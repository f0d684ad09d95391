// Session records and session capability files. Every managed agent session
// of a home is one record, bus/sessions/<session id>.json, and one
// capability file, bus/capabilities/<profile>/<session id>/<generation>.cap,
// holding the token with which the runtime inside the session authenticates
// on the daemon's socket. This file holds the record format, reading,
// writing, listing and validating records, and the verification of a
// session-mode request against its record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/set_aside.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

inline constexpr std::string_view kSessionStateStarting = "starting";
inline constexpr std::string_view kSessionStateAlive = "alive";
inline constexpr std::string_view kSessionStateStale = "stale";
inline constexpr std::string_view kSessionStateDead = "dead";

// Whether a session in this state runs or is on its way: "alive" or "starting".
inline bool sessionStateLive(std::string_view state) {
  return state == kSessionStateAlive || state == kSessionStateStarting;
}
// Whether a record may hold this state: one of the four above.
inline bool knownSessionState(std::string_view state) {
  return sessionStateLive(state) || state == kSessionStateStale || state == kSessionStateDead;
}

inline constexpr std::string_view kLocalSyncV2RetirementMarker = "local-sync-v2-retirement-pending";

// The registered-agent binding of a Docker-hosted session.
struct PrincipalBindingClaim {
  std::string PrincipalID;   // principal_id
  std::string Origin;        // origin
  std::string CredentialID;  // credential_id
  std::string DaemonID;      // daemon_id
  int64_t ConfigGeneration = 0;  // config_generation

  // 24 lower-case hex digits: the first 12 bytes of SHA-256 over the origin,
  // one zero byte and the principal id.
  std::string stableKey() const;
  bool operator==(const PrincipalBindingClaim&) const = default;
};

// The last nudge typed into a session (also embedded in spool entries).
struct LastNudgeRecord {
  std::optional<std::string> MessageID;    // message_id (null when unset)
  std::optional<std::string> PaneTarget;   // pane_target (null when unset)
  std::optional<std::string> AttemptedAt;  // attempted_at (null when unset)
  std::optional<std::string> SucceededAt;  // succeeded_at (null when unset)
  std::optional<std::string> ClaimGeneration;  // claim_generation, omitted when absent
  int64_t AttemptCount = 0;                    // attempt_count, omitted when zero
  std::optional<std::string> NextEligibleAt;   // next_eligible_at, omitted when absent
  std::string FailureReason;                   // failure_reason, omitted when empty
  bool Stuck = false;                          // stuck, omitted when false
  bool operator==(const LastNudgeRecord&) const = default;
};

struct DailyResetRecord {
  std::string Date;         // YYYY-MM-DD
  std::string State;        // "requested", "replacing" or "completed"
  std::string Reason;
  std::string RequestedAt;
  std::string PromptedAt;   // omitted when empty
  std::string DeadlineAt;
  std::string LogPath;
  std::string HostLogPath;  // omitted when empty; docker only
  std::string CompletedAt;  // omitted when empty
  std::string ReplacementSessionID;  // omitted when empty
  bool operator==(const DailyResetRecord&) const = default;
};

// One managed agent session. Fields in the order of the record file.
struct SessionRecord {
  std::string SessionID;
  std::string Host;  // empty reads as "tmux"
  std::string Profile;
  std::optional<PrincipalBindingClaim> SyncBinding;  // docker only
  std::string BotName;
  std::string BotID;
  std::string BotAgentID;
  std::string ScopeType;
  std::string ScopeID;
  std::string FerlinsHome;
  std::string SessionName;
  std::string PaneTarget;
  std::string Generation;
  std::string CapabilityFile;
  std::string Runtime;
  std::string Model;
  std::string AgentInstructionsFingerprint;
  std::string RuntimePath;
  std::string RuntimeSessionRef;
  std::string RuntimeCommandPath;
  std::vector<std::string> RuntimeCommand;
  std::string RuntimeLaunchMode;  // "shell" or "path"
  std::string WorkingDir;
  std::string OutputLogPath;
  std::string CreatedAt;
  uint64_t CreationSequence = 0;
  std::string StartupStartedAt;
  LastNudgeRecord LastNudge;
  std::map<std::string, LastNudgeRecord> AutomaticNudges;
  std::optional<DailyResetRecord> DailyReset;
  std::string State;
  std::optional<bool> RefreshRetryPending;

  // Not stored: the capability file's modification time, read with the
  // record (zero when the file is not a private regular file of the user).
  base::TimePoint creationOrderAt{};

  bool operator==(const SessionRecord&) const = default;
};

// Whether the session's effective host is "docker".
bool sessionHostedOnDocker(const SessionRecord& record);
// Whether a and b are the same principal session (as read again after a
// wait): the same id, generation and session name, a hosted on Docker, and
// both with equal bindings.
bool samePrincipalSessionRecord(const SessionRecord& a, const SessionRecord& b);
// Whether the session waits for a refresh of its runtime to bring it back:
// "stale" unless its retry was turned off, or "starting" with a retry
// pending.
bool sessionAwaitsRefresh(const SessionRecord& record);

// The values of a new record (RegisterSession). Empty ids are generated.
struct SessionRegistration {
  std::string SessionID;
  std::string Generation;
  std::string Host;  // empty means "tmux"
  std::string Profile;
  std::optional<PrincipalBindingClaim> SyncBinding;  // exactly for "docker"
  std::string BotName;
  std::string BotID;
  std::string BotAgentID;
  std::string ScopeType;
  std::string ScopeID;
  std::string FerlinsHome;
  std::string SessionName;
  std::string PaneTarget;
  std::string Runtime;  // empty means "claude"
  std::string Model;
  std::string AgentInstructionsFingerprint;
  std::string RuntimeSessionRef;
  std::string RuntimeSessionMode;  // "resume" or "fresh"
  std::string State;               // empty means "alive"
  std::chrono::system_clock::time_point CreatedAt{};  // zero means now
  uint64_t CreationSequence = 0;
};

// "session already exists": a registration whose capability or record file
// is there already (callers test with base::Is).
extern const base::Error ErrSessionAlreadyExists;

// Creates a session: its capability file (a fresh token) and its record,
// both without replacing an existing file; a failed record write removes
// the capability file again. Refusals wrap ErrInvalidSession ("invalid
// session") and touch no file.
base::Result<SessionRecord> RegisterSession(const Paths& paths, const SessionRegistration& registration);

// Reads, defaults, validates and normalises the record of a session id.
base::Result<SessionRecord> ReadSessionRecord(const Paths& paths, std::string_view sessionID);
// Writes the record atomically (0600), replacing an existing file.
base::Error WriteSessionRecord(const Paths& paths, const SessionRecord& record);
// The same, failing with base::ErrExist when the record file exists.
base::Error WriteNewSessionRecord(const Paths& paths, const SessionRecord& record);

// Every record sorted by session id, or the first read error.
base::Result<std::vector<SessionRecord>> ListSessionRecords(const Paths& paths);
struct LenientSessionRecords {
  std::vector<SessionRecord> Records;    // sorted by session id
  std::vector<std::string> Unreadable;   // ids, in file-name order
};
base::Result<LenientSessionRecords> ListSessionRecordsLenient(const Paths& paths);

// Moves every record file that does not read as a trusted record (cut
// short, not JSON, not a private regular file of the user, a link, a FIFO)
// aside (SetFileAside), which listings skip; its session's claims are left
// to start-up repair. Nothing is opened for a blocking read. For the
// daemon's start, under its singleton lock.
base::Result<std::vector<SetAsideFile>> SetAsideUnreadableSessionRecords(const Paths& paths);

// The caller's record when auth proves a session in state "alive" or
// "starting" (also "dead" for the reset-complete variant). Every failure is
// "invalid session auth" (fields missing) or "invalid session capability".
base::Result<SessionRecord> VerifySessionCapability(const Paths& paths, const SocketAuth& auth);
base::Result<SessionRecord> VerifySessionCapabilityForResetComplete(const Paths& paths, const SocketAuth& auth);

// Whether a was created before b (by created_at; an unreadable time counts
// as the earliest, and records of the same time go by session id).
bool SessionRecordCreatedBefore(const SessionRecord& a, const SessionRecord& b);

// Removes the record of a session that has ended ("dead" as stored), then
// its capability file and folder and, for a zelk session, its output log in
// the home's runtime-logs; an already missing file counts as removed. A
// record in another state is refused and nothing is removed.
base::Error RemoveDeadSessionRecord(const Paths& paths, std::string_view sessionID);

// Marks every Docker-host record dead after a clean-up (settling an open
// daily reset as completed).
base::Error RetireDockerSessionRecordsAfterCleanup(const Paths& paths);
base::Error SetLocalSyncV2RetirementPending(bool pending, const Paths& paths);
base::Result<bool> LocalSyncV2RetirementPending(const Paths& paths);

// The record file's JSON: two-space indentation, keys in field order, no
// trailing newline.
std::string EncodeSessionRecord(const SessionRecord& record);
// The compact JSON object of a last nudge, as the record file has it.
std::string EncodeLastNudgeRecord(const LastNudgeRecord& nudge);
// Decodes a record file (unknown keys are ignored); no validation.
base::Result<SessionRecord> DecodeSessionRecord(std::string_view data);
// The claim of a session as an answer of the daemon carries it, under
// "sync_binding", each of its fields taken as it comes (one of another kind
// stays empty); nothing when the answer has no such object.
std::optional<PrincipalBindingClaim> SyncBindingOfAnswer(const nlohmann::json& session);

namespace detail {

base::Result<SessionRecord> verifySessionCapabilityForStates(const Paths& paths, const SocketAuth& auth,
                                                             const std::vector<std::string_view>& states);
std::string sessionCapabilityPath(std::string_view profile, std::string_view sessionID,
                                  std::string_view generation, const Paths& paths);
base::Result<std::string> sessionCapabilityPathForRecord(const Paths& paths, const SessionRecord& record);
bool sessionCapabilityPathMatches(std::string_view a, std::string_view b);
base::Error validateSessionRecord(const Paths& paths, const SessionRecord& record);
base::Error validateDailyResetRecord(const DailyResetRecord& reset);
// The record file, opened without following a link and checked: a private
// regular file of the current user.
base::Result<base::Fd> openTrustedSessionRecordFile(const std::string& path);

}  // namespace detail
}  // namespace pellmorbus
