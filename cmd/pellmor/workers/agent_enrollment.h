// The daemon's agent enrollments: the records of the service's enrollment
// API, the acknowledgement with its failure codes, the profile backups, and
// the clean-up that undoes exactly the local install of an enrollment the
// service closed (attribution through the enrollment journal first; whatever
// cannot be proven is left alone, whatever cannot be read stays pending).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/workers/daemon_auth_round.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmor::cmd {

inline constexpr std::string_view kAgentEnrollmentComponent = "agent.enrollment";
inline constexpr std::string_view kAgentEnrollmentCapabilities = "ferlins_scalar_instructions:v1";
inline constexpr std::string_view kEnrollBackupSuffix = ".enroll-backup";
inline constexpr size_t kErrorCodeBodyBytes = 65536;
inline constexpr std::chrono::seconds kAgentEnrollmentHTTPTimeout{30};

// One element of the listing's "enrollments" or "cleanups".
struct AgentEnrollmentListItem {
  std::string EnrollmentID;
  std::string State;
  std::string AgentID;
  std::string Handle;
  std::string DisplayName;
  std::string Runtime;
  std::string ExpiresAt;
  std::string CredentialID;
};

struct AgentEnrollmentFerlinsHint {
  std::string Runtime;
  std::string Model;
  std::optional<std::string> AgentInstructions;
  std::string BotID;
  std::string BotAgentID;
  std::string OwnerAgentID;
  std::string ScheduleTimezone;
  bool RespondsToMentions = false;
};

struct AgentEnrollmentRedeemResponse {
  std::string EnrollmentID;
  std::string AgentID, Handle, DisplayName;                // "agent"
  std::string CredentialID, AgentSecret, BaseURL, Runtime;  // "local_credential"
  std::optional<AgentEnrollmentFerlinsHint> Ferlins;
  // The handle, the secret and the credential id are all there.
  bool Complete() const { return !Handle.empty() && !AgentSecret.empty() && !CredentialID.empty(); }
};
base::Result<AgentEnrollmentRedeemResponse> DecodeAgentEnrollmentRedeemResponse(std::string_view body);
base::Result<std::pair<std::vector<AgentEnrollmentListItem>, std::vector<AgentEnrollmentListItem>>>
DecodeAgentEnrollmentList(std::string_view body);

struct AgentEnrollmentAck {
  std::string State;  // "installed" or "failed"
  std::string CredentialID;
  std::string LocalAccountName;
  std::string FailureCode;
  std::string FailureMessage;
  bool Retryable = false;
  bool CleanupDone = false;
};
// A failed install of the credential: code, message and whether the service
// may offer the enrollment again.
AgentEnrollmentAck installFailedAck(const std::string& credentialID, std::string_view code, std::string message,
                                    bool retryable);
// The acknowledgement's body, key by key in alphabetical order.
std::string AgentEnrollmentAckBody(const AgentEnrollmentAck& ack);

// The failure codes the worker and the installs send.
namespace enrollfail {
inline constexpr std::string_view kVerifyUnavailable = "VERIFY_UNAVAILABLE";
inline constexpr std::string_view kVerifyFailed = "VERIFY_FAILED";
inline constexpr std::string_view kProfileInvalid = "PROFILE_INVALID";
inline constexpr std::string_view kProfileWriteFailed = "PROFILE_WRITE_FAILED";
inline constexpr std::string_view kJournalWriteFailed = "JOURNAL_WRITE_FAILED";
inline constexpr std::string_view kBindingWriteFailed = "BINDING_WRITE_FAILED";
inline constexpr std::string_view kReloadFailed = "RELOAD_FAILED";
inline constexpr std::string_view kFerlinsWiringFailed = "FERLINS_WIRING_FAILED";
inline constexpr std::string_view kSyncProvisionFailed = "SYNC_PROVISION_FAILED";
inline constexpr std::string_view kProfileChangedDuringInstall = "PROFILE_CHANGED_DURING_INSTALL";
inline constexpr std::string_view kCleanup = "CLEANUP";
}  // namespace enrollfail
inline constexpr std::string_view kCleanupAckMessage = "daemon reconciled a terminal enrollment's local install";
// ENROLLMENT_CANCELLED, ENROLLMENT_EXPIRED or ENROLLMENT_FAILED.
bool IsClosedEnrollmentCode(std::string_view code);

// The string "code" of the first JSON value within the first 65,536 bytes,
// when that value is an object; "" otherwise.
std::string DecodeErrorCode(std::string_view body);

// ---- profile backups (the profile path + ".enroll-backup") ----
base::Error BackupProfileForEnrollment(const std::string& profilePath);
base::Result<bool> RestoreOrRemoveEnrollProfile(const std::string& profilePath);
bool EnrollProfileMatchesBackup(const std::string& profilePath);
base::Error RestoreEnrollProfilePreservingBackup(const std::string& profilePath);
bool BindingIdentityMatchesEnrollmentProfile(const pellmorsync::PrincipalBinding& b,
                                             const pellmorbus::AgentProfile& p);

// The journal entry's enrolled binding (kind, credential kind, principal,
// profile, daemon, origin, current or earlier credential id).
bool EnrollJournalEntryOwnsBinding(const pellmorbus::enrollJournalEntry& e, const pellmorsync::PrincipalBinding& b);
// The backup's identity: found false without a backup; an incomplete
// identity is returned empty.
struct EnrollmentBackupIdentity {
  bool Found = false;
  pellmorbus::AgentProfile Profile;
};
base::Result<EnrollmentBackupIdentity> EnrollmentBackupProfile(const std::string& profilePath);
// The first registry entry whose trimmed handle equals the handle, ignoring
// case. Takes no lock.
base::Result<std::optional<pellmorbus::BotRegistryEntry>> ReadFerlinsRegistryEntryForHandle(
    std::string_view ferlinsHome, std::string_view handle);

// "enrollment profile is no longer attributable": an outcome, not a failure.
extern const base::Error ErrEnrollmentNoLongerAttributable;

// Under the registry lock and the profile locks of the bot: check, then the
// entries removed (remove) or put back from prev (raw JSON), then cleanup;
// a failing cleanup puts registry.json back byte for byte.
base::Error MutateFerlinsEnrollmentCleanupLocked(std::string_view ferlinsHome, std::string_view handle,
                                                 const std::string& profilePath, std::string_view prev, bool remove,
                                                 const std::function<base::Error()>& check,
                                                 const std::function<base::Error()>& cleanup,
                                                 const pellmorbus::Paths& paths);

// The runtime stop that the binding updates of the enrollments call.
extern base::Seam<base::Error(const base::Context& ctx, bool purge, const pellmorbus::Paths& paths,
                              const pellmorsync::PrincipalBinding& binding)>
    EnrollmentStopPrincipalRuntime;
// Points inside an install where tests step in: "journal_written" (plain
// profile: after the journal entry, before the profile; an error stops the
// install there as a crash would), "fence_read" (team bot: after the fence
// was read), "cleanup_backup_seen" (team-bot clean-up: after the first look
// at the backup, before the registry and profile locks; its result is
// ignored). The default does nothing.
extern base::Seam<base::Error(std::string_view point, const std::string& profilePath)> AgentEnrollmentInstallPoint;
// The clock of the enrollment worker.
extern base::Seam<std::chrono::system_clock::time_point()> AgentEnrollmentNow;

// What an install leaves to undo when the enrollment turns out closed.
struct EnrollmentLocalInstall {
  std::string ProfilePath;
  std::string FerlinsHandle;
  std::string FerlinsHome;
};
struct EnrollmentInstallOutcome {
  EnrollmentLocalInstall Install;
  bool Handled = false;
  bool Failed = false;
};

// The bot slug of a team handle: the part after its last "." (the whole
// trimmed handle without one, or when it ends in ".").
std::string FerlinsBotSlugFromHandle(std::string_view handle);
// The back-off for a count: 4, 8, 16, 32, then 60 s.
std::chrono::seconds AgentEnrollmentBackoff(int count);

class AgentEnrollmentWorker {
 public:
  AgentEnrollmentWorker(pellmorbus::Paths paths, std::string ferlinsHome);

  // One pass; the delay before the next.
  std::chrono::seconds RunOnce(const base::Context& ctx);
  // The acknowledgement of an outcome and the reaction to its answer:
  // accepted only for 200.
  bool AckEnrollment(const base::Context& ctx, const std::string& enrollmentID, const EnrollmentLocalInstall& install,
                     const pellmorbus::DaemonAuth& auth, const AgentEnrollmentAck& ack);
  EnrollmentInstallOutcome InstallGenericEnrollment(const base::Context& ctx, const std::string& credentialBase,
                                                    const pellmorbus::DaemonAuth& snapshot,
                                                    const AgentEnrollmentListItem& item,
                                                    const AgentEnrollmentRedeemResponse& redeemed);
  EnrollmentInstallOutcome InstallFerlinsEnrollment(const base::Context& ctx, const std::string& credentialBase,
                                                    const pellmorbus::DaemonAuth& snapshot,
                                                    const AgentEnrollmentListItem& item,
                                                    const AgentEnrollmentRedeemResponse& redeemed);
  // Sets the retry time of an enrollment, never earlier than a stored one.
  void DeferEnrollmentRetryUntil(const std::string& enrollmentID, std::chrono::system_clock::time_point t);

  // For tests.
  int ConsecutiveFailures() const { return consecutiveFailures_; }
  const std::map<std::string, int>& EnrollmentFailures() const { return enrollmentFailures_; }
  const std::map<std::string, std::chrono::system_clock::time_point>& EnrollmentRetryUntil() const {
    return enrollmentRetryUntil_;
  }

  // POSTs the acknowledgement: the status (0 after a transport error), the
  // error code of a non-200 answer, and the transport error.
  struct AckAnswer {
    int Status = 0;
    std::string Code;
    base::Error Err;
  };
  AckAnswer PostEnrollmentAck(const base::Context& ctx, const std::string& enrollmentID,
                              const pellmorbus::DaemonAuth& auth, const AgentEnrollmentAck& ack);
  // The "CLEANUP" acknowledgement; true only for a closed-enrollment code.
  bool ConfirmEnrollmentCleanup(const base::Context& ctx, const std::string& enrollmentID,
                                const std::string& credentialID, const pellmorbus::DaemonAuth& auth);

  // One listed clean-up; true when it must be tried again.
  bool ProcessCleanup(const base::Context& ctx, const pellmorbus::DaemonAuth& snapshot,
                      const AgentEnrollmentListItem& item);
  // Undoes one enrollment's local install; true when nothing remains to do.
  bool CleanupClosedEnrollment(const base::Context& ctx, const std::string& enrollmentID,
                               const std::string& profilePath, const std::string& ferlinsHandle,
                               const std::string& ferlinsHome);
  base::Error RetireClosedEnrollmentBinding(const base::Context& ctx, const std::string& enrollmentID);
  base::Error RestoreClosedEnrollmentPreviousBinding(const base::Context& ctx, const std::string& enrollmentID,
                                                     const std::string& profilePath);

  const std::string& ListETag() const { return listETag_; }
  void SetListETag(std::string tag) { listETag_ = std::move(tag); }

  void Log(std::string_view level, std::string_view event, const nlohmann::json& data);

 protected:
  struct listed {
    std::vector<AgentEnrollmentListItem> Enrollments, Cleanups;
    int Status = 0;
    base::Error Err;
  };
  listed listEnrollments(const base::Context& ctx, const pellmorbus::DaemonAuth& auth);
  // The home still holds the pairing the listing was made with.
  bool pairingUnchanged(const pellmorbus::DaemonAuth& snapshot);
  bool processEnrollment(const base::Context& ctx, const pellmorbus::DaemonAuth& snapshot,
                         const AgentEnrollmentListItem& item);
  std::optional<AgentEnrollmentRedeemResponse> redeemEnrollment(const base::Context& ctx,
                                                                const pellmorbus::DaemonAuth& auth,
                                                                const AgentEnrollmentListItem& item);
  std::pair<int, base::Error> verifyAgentCredential(const base::Context& ctx, const std::string& credentialBase,
                                                    const std::string& secret);
  void ackFerlinsWiringFailure(const base::Context& ctx, const std::string& handle, const std::string& credentialID,
                               std::string_view stage, const base::Error& err, const pellmorbus::DaemonAuth& snapshot,
                               const AgentEnrollmentListItem& item, const EnrollmentLocalInstall& install);
  bool existingProfileIsEnrollmentOwned(const std::string& enrollmentID, const std::string& profilePath);
  bool enrollmentBindingAlreadyInstalled(const std::string& enrollmentID, const pellmorbus::AgentProfile& profile);
  bool cleanupPlainTransaction(const base::Context& ctx, const std::string& enrollmentID,
                               const std::string& profilePath);
  bool cleanupFerlinsTransaction(const base::Context& ctx, const std::string& enrollmentID,
                                 const std::string& profilePath, const std::string& ferlinsHandle);
  base::HTTPHeaders daemonHeaders(const pellmorbus::DaemonAuth& auth) const;

  pellmorbus::Paths paths_;
  std::string ferlinsHome_;
  std::string listETag_;
  base::HTTPClient client_;
  int consecutiveFailures_ = 0;
  std::map<std::string, int> enrollmentFailures_;
  std::map<std::string, std::chrono::system_clock::time_point> enrollmentRetryUntil_;
  DaemonAuthRound daemonAuth_;
};

// The worker's task: passes until ctx ends (the first at once).
void RunAgentEnrollmentWorker(const base::Context& ctx, const std::string& ferlinsHome,
                              const pellmorbus::Paths& paths);
// Starts that task and returns at once (the daemon composition's worker).
void StartAgentEnrollmentWorkerTask(const base::Context& ctx, const std::string& ferlinsHome,
                                    const pellmorbus::Paths& paths);
// The wait between two passes: true when ctx ended first.
extern base::Seam<bool(const base::Context& ctx, std::chrono::seconds delay)> AgentEnrollmentWait;

// The unpair clean-up's undo: a worker that carries only the home layout.
bool CleanupClosedEnrollmentForUnpair(const base::Context& ctx, const pellmorbus::Paths& paths,
                                      const std::string& enrollmentID, const std::string& profilePath,
                                      const std::string& ferlinsHandle, const std::string& ferlinsHome);
// Fills pairing's unpair clean-up seam with CleanupClosedEnrollmentForUnpair.
void InstallAgentEnrollmentCleanupHooks();

}  // namespace pellmor::cmd
