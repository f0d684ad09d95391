/*
 * Load sorts the stored pairing into a verdict for the round, and Revoke marks the token Load last
 * left in auth_, so it belongs after a usable Load.
 */
#include "cmd/pellmor/workers/daemon_auth_round.h"

#include "internal/base/text.h"

namespace pellmor::cmd {

DaemonAuthRound::Found DaemonAuthRound::Load(const pellmorbus::Paths& paths, const Warn& warn) {
  auto loaded = pellmorbus::LoadDaemonAuthForOrigin(paths.Principal.Origin, paths);
  if (!loaded) {
    // Both kinds of problem share one flag, so going from one to the other gives no second
    // warning.
    if (!problemWarned_) warn("daemon_auth_unreadable", "error", loaded.error().Message());
    problemWarned_ = true;
    return Found::kProblem;
  }
  if (!*loaded) {
    problemWarned_ = false;
    revokedToken_.clear();
    revokedWarned_ = false;
    return Found::kNone;
  }
  auth_ = **loaded;
  if (base::TrimSpace(auth_.BaseURL).empty()) {
    if (!problemWarned_) warn("daemon_auth_missing_base_url", "daemon_id", auth_.DaemonID);
    problemWarned_ = true;
    return Found::kProblem;
  }
  problemWarned_ = false;
  // The empty check keeps "nothing refused" from matching an empty token.
  if (!revokedToken_.empty() && revokedToken_ == auth_.Token) return Found::kRevoked;
  revokedToken_.clear();
  revokedWarned_ = false;
  return Found::kUsable;
}

bool DaemonAuthRound::Revoke() {
  revokedToken_ = auth_.Token;
  const bool first = !revokedWarned_;
  revokedWarned_ = true;
  return first;
}

}  // namespace pellmor::cmd
