// Pairing completion: a daemon credential the service handed out for an
// approved device code becomes the home's stored pairing for the origin.
//
// Under the home's lifecycle lock the completion checks that nothing changed
// meanwhile (the lifecycle epoch, the stored pairing, the selected account),
// advances the epoch, stores the new record by insert, compare-and-swap or
// the guarded recovery rewrite, tells the service when an older daemon of the
// same origin was replaced, and reports the result. An approval that is not
// stored is revoked at the service with its own token. The daemon token is
// never written to the output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kReplacePreviousPath = "/daemon/replace-previous";

// The redeem endpoint's answer, whatever its status.
struct busPairRedeemResponse {
  std::string DaemonToken;  // "daemon_token" (a secret)
  std::string DaemonID;     // "daemon_id"
  std::string OwnerHandle;  // "owner_handle"
  std::string Label;        // "label"
  std::vector<std::string> Capabilities;
  std::string Error;  // "error"
  std::string Code;   // "code"
  bool Retryable = false;
  int64_t Interval = 0;  // seconds
};

// One consistent snapshot of a home's stored pairing for one origin.
struct busPairAuthState {
  DaemonAuth Auth;     // all empty when none
  bool Found = false;
  base::Error ReadErr;  // the pairing file could not be read (kept, not returned)
  // "missing" or the lower-case hex SHA-256 of the file; empty for sign-in,
  // which completes without an observation.
  std::string Observation;
};

// What a completion stores.
struct busPairFinish {
  busPairAuthState Snapshot;
  std::string Label;    // the label sent to the service
  std::string BaseURL;  // the normalized origin
  bool Force = false;
  busPairRedeemResponse Redeemed;
  std::optional<uint64_t> ExpectedEpoch;  // the lifecycle epoch read before the start
};

// Stores the credential and returns the record written. Messages go to out
// (may be null).
base::Result<DaemonAuth> finishBusPairRecord(const base::Context& ctx, std::FILE* out, const Paths& paths,
                                             const busPairFinish& finish);
// The same, for callers that need only the outcome.
base::Error finishBusPair(const base::Context& ctx, std::FILE* out, const Paths& paths, const busPairFinish& finish);

// The account id ("ag_...") inside a daemon token of the service's shape, or "".
std::string daemonTokenAccountID(std::string_view token);

// Whether a daemon id has the service's shape: "ld_" and 32 to 64 lower-case
// hexadecimal digits, nothing around it.
bool validDaemonID(std::string_view id);
// Fails, naming neither the id nor the token, when the redeemed credential's
// daemon id does not have that shape: nothing of it may be stored.
base::Error checkRedeemedDaemonID(const busPairRedeemResponse& redeemed);
// A text the service gave (a daemon id, a handle, a refusal) as it may be
// shown on a terminal: unchanged when every rune of it is printable, else
// quoted and escaped as a label is (%q), so no control sequence, line break
// or direction override reaches the terminal.
std::string pairingShown(std::string_view text);

// Whether two reads of a home's pairing for one origin describe one state.
bool daemonAuthSnapshotMatches(bool foundA, const base::Error& readErrA, bool foundB, const base::Error& readErrB,
                               const DaemonAuth& a, const DaemonAuth& b);
bool daemonAuthStrictlyMatchesSelectedAccount(std::string_view selected, const DaemonAuth& auth);
bool daemonAuthMatchesSelectedAccountForVerification(std::string_view selected, const DaemonAuth& auth);

// Tells the service that the previous daemon was replaced (new token as
// bearer, the previous id and token in the body, no version header); the
// HTTP status, or a transport error.
base::Result<int> busPairReplacePreviousDaemon(const base::Context& ctx, std::string_view baseURL,
                                               std::string_view previousDaemonID, std::string_view previousToken,
                                               const DaemonAuth& next);

}  // namespace pellmorbus
