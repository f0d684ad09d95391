// The pending two-step pairing: `bus pair --cli` saves the started device
// code in the home's private bus file "daemon-pair-pending.json" and a later
// `bus pair --resume` finishes it. The file is replaced and deleted only by
// compare-and-swap on its observation, so a newer pending pairing written by
// another process is never removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kBusPairPendingFileName = "daemon-pair-pending.json";
inline constexpr int64_t kBusPairPendingVersion = 2;

struct busPairPending {
  int64_t Version = kBusPairPendingVersion;
  std::string BaseURL;
  std::string Label;
  bool Force = false;
  std::string SelectedAccount;  // left out when empty
  std::string SelectedName;     // left out when empty
  std::string AuthObservation;  // left out when empty
  std::string DeviceCode;       // a secret of the pairing: never printed
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t Interval = 0;
  std::string StartedAt;  // RFC 3339, UTC, whole seconds
  std::string ExpiresAt;
  uint64_t LifecycleEpoch = 0;
  bool operator==(const busPairPending&) const = default;
};

std::string encodeBusPairPending(const busPairPending& p);
// Decodes and validates a stored record; base_url normalized, interval 3
// when not positive.
base::Result<busPairPending> decodeBusPairPending(std::string_view data);

// The file as read: its observation and presence always; the record when it
// is valid (exists); err for a read failure or an invalid record.
struct busPairPendingState {
  std::string observation = "missing";
  bool present = false;
  bool exists = false;
  busPairPending record;
  base::Error err;
};
busPairPendingState loadBusPairPendingState(const Paths& paths);

base::Error saveBusPairPending(const Paths& paths, busPairPending record);
// Deletes a record where nothing was redeemed.
base::Error discardBusPairPending(std::string_view observation, bool present, const Paths& paths);
// Removes a record whose code was redeemed or is dead; rewrites it as expired
// when it cannot be deleted.
base::Error consumeBusPairPending(std::string_view observation, bool present, const Paths& paths,
                                  const busPairPending& record);
// Whether the pairing file still has the observation.
base::Result<bool> busPairObservationMatches(std::string_view observation, const Paths& paths);
bool sameBusPairStartedAt(std::string_view a, std::string_view b);

}  // namespace pellmorbus
