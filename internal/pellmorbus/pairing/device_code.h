// Device-code pairing: the snapshot of a home's stored pairing that every
// pairing step starts from, the start request and the checks on its answer,
// and the polling of the redeem endpoint until the service hands out the
// daemon credential. The device code is never printed or logged; only the
// approval link and the short user code are shown to the person.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/completion.h"

namespace pellmorbus {

inline constexpr std::string_view kPairStartPath = "/daemon/pair/start";
inline constexpr std::string_view kPairRedeemPath = "/daemon/pair/redeem";

// The start endpoint's answer.
struct busPairStartResponse {
  std::string DeviceCode;  // "device_code" (never shown)
  std::string UserCode;    // "user_code"
  std::string VerificationURI;          // "verification_uri"
  std::string VerificationURIComplete;  // "verification_uri_complete": the approval link
  int64_t Interval = 0;   // seconds; 0 or less means 3
  int64_t ExpiresIn = 0;  // seconds; 0 or less means 600
};

// A started pairing, carried to its end.
struct busPairSession {
  Paths paths;
  busPairAuthState auth;
  std::string origin;
  std::string label;
  busPairStartResponse start;
  uint64_t epoch = 0;  // the lifecycle epoch read before the start request
};

// "daemon pairing changed while its state was being checked"; compare with
// base::Is.
extern const base::Error errBusPairStateChanged;

// A redeem outcome after which the device code is spent or dead; its text is
// the cause's. Find it with isBusPairTerminalError.
struct busPairTerminalError {};
base::Error busPairTerminal(base::Error cause);
bool isBusPairTerminalError(const base::Error& err);
base::Error busPairApprovedExpiredError(std::string_view lastProblemCode);

// The pairing file observed, read without migration, observed again.
base::Result<busPairAuthState> loadStableBusPairAuthState(std::string_view origin, const Paths& paths);

struct busPairStarted {
  bool started = false;
  busPairSession session;
};
// The snapshot, the epoch and the start request; with a record for the
// origin and no force, prints the already-paired lines and starts nothing.
// paths are the home's for the origin.
base::Result<busPairStarted> startBusPairSession(std::FILE* out, const Paths& paths, std::string_view label,
                                                 std::string_view baseURL, bool force);
// The already-paired lines.
void printBusPairAlreadyPaired(std::FILE* out, const DaemonAuth& auth);

base::Result<busPairStartResponse> busPairStart(const base::Context& ctx, std::string_view baseURL,
                                                std::string_view label);
// The start endpoint's 200 or 201 body, checked (readable, complete, safe
// for baseURL) and with the default interval and lifetime filled in.
base::Result<busPairStartResponse> decodeBusPairStartResponse(std::string_view baseURL, std::string_view answer);
// The redeem endpoint's body whatever its status: all empty unless it is an
// object whose fields have their types.
busPairRedeemResponse decodeBusPairRedeemResponse(std::string_view answer);

// The fields the start answer and a stored pending pairing share.
struct busPairPendingCore {
  std::string BaseURL;
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURIComplete;
  std::string SelectedAccount;
  std::string SelectedName;
};
// The device-code shape: the prefix, 36 of [0-9a-f-], "_" and 36 more.
bool DeviceCodeShaped(std::string_view s);

base::Error validateBusPairPending(const busPairPendingCore& p);
base::Error validateBusPairStart(std::string_view baseURL, const busPairStartResponse& start);

struct busPairRedeemed {
  int status = 0;
  busPairRedeemResponse response;
};
base::Result<busPairRedeemed> busPairRedeemOnce(const base::Context& ctx, std::string_view baseURL,
                                                std::string_view deviceCode);
// Polls until the credential is handed out, the code is dead (terminal) or
// polling fails. out may be null (no progress lines).
base::Result<busPairRedeemResponse> busPairPollRedeem(const base::Context& ctx, std::string_view baseURL,
                                                      std::string_view deviceCode, std::string_view userCode,
                                                      std::string_view verificationURI,
                                                      std::string_view verificationURIComplete, int64_t interval,
                                                      int64_t lifetime, std::FILE* out);

// Durations as 10m0s, 45s, 1h0m0s.
std::string busPairDuration(std::chrono::seconds d);

}  // namespace pellmorbus
