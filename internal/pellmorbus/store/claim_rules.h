// The delivery state machine of one recipient row, as data. Every operation
// that changes a row's delivery state looks its situation up here (first
// matching rule wins); a situation without a rule is refused with
// ErrMessageConflict and changes nothing. The redelivery guard of a cloud
// lease refresh is the one state change that is not listed: it depends on the
// number of earlier requeues (see Store::RefreshCloudNotificationLease).
#pragma once

#include <span>
#include <string_view>

namespace pellmorbus {

enum class ClaimOperation {
  kClaim,                // Store::ClaimMessage
  kRenew,                // Store::RenewMessage
  kRenewCloud,           // Store::RenewCloudMessage
  kAck,                  // Store::FinishClaimedMessage, target "acked"
  kRelease,              // Store::FinishClaimedMessage, target "unclaimed"
  kAckCloud,             // Store::FinishCloudClaimedMessage, target "acked"
  kReleaseCloud,         // Store::FinishCloudClaimedMessage, target "released"
  kReleaseForHolder,     // Store::ReleaseClaimsForHolder (per row)
  kRequeueCloudLocally,  // Store::RequeueCloudMessageLocally
  kRequeueClaimed,       // Store::RequeueClaimedMessage
  kQuarantine,           // Store::QuarantineCloudMessage
  kAckQuarantined,       // Store::AckQuarantinedCloudMessage
};

// Which messages a rule covers: any source, local ones (any source but
// "pellmor") or cloud ones ("pellmor").
enum class SourceMatch { kAny, kLocal, kCloud };
// How the caller's holder text relates to the row's claim holder: any, the
// same text, or a caller whose holder begins with "owner:".
enum class HolderMatch { kAny, kSame, kOwnerCaller };
// The row's lease at the operation's time (live: present, parsable and later
// than now).
enum class LeaseMatch { kAny, kLive, kExpired };
enum class ClaimEffect {
  kWrite,     // the row moves to `to` and the event is appended
  kUnchanged  // success without a write or an event
};

struct ClaimTransition {
  ClaimOperation operation;
  SourceMatch source;
  std::string_view from;
  HolderMatch holder;
  LeaseMatch lease;
  ClaimEffect effect;
  std::string_view to;
  std::string_view event;  // empty for kUnchanged
  // A claim with a session id is also refused while the same holder holds a
  // live claim on another message of the same bot.
  bool session_rule = false;
};

// Every rule, grouped by operation, in lookup order.
std::span<const ClaimTransition> ClaimTransitions();

std::string_view ClaimOperationName(ClaimOperation op);

// The facts of one row as an operation sees them.
struct ClaimSituation {
  std::string_view source;
  std::string_view state;
  bool same_holder = false;   // the row's claim holder equals the caller's
  bool owner_caller = false;  // the caller's holder begins with "owner:"
  bool lease_live = false;
};

// The first rule of the operation that matches, or nullptr (a conflict).
const ClaimTransition* FindClaimTransition(ClaimOperation op, const ClaimSituation& situation);

}  // namespace pellmorbus
