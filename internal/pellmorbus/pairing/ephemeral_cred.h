// The ephemeral identity stores of an account home as the daemon's mint and
// `ephemeral ensure` both write them: their folders, the mint's service
// path and limits, and one credential file's bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellmorbus {

inline constexpr std::string_view kEphemeralStoreDir = "ephemeral";
inline constexpr std::string_view kLegacyEphemeralStoreDir = "ethereal";
inline constexpr std::string_view kEphemeralMintPath = "/daemon/agents/ephemeral";
inline constexpr std::string_view kCLIVersionHeader = "X-Pellmor-CLI-Version";
inline constexpr std::chrono::seconds kEphemeralMintTimeout{60};
// How much of the service's answer is read.
inline constexpr size_t kEphemeralMintMaxBody = 65536;

// One credential file of the ephemeral stores (compact JSON, fields in this
// order, empty optional ones left out).
struct daemonEphemeralCred {
  std::string Handle;
  std::string AgentSecret;
  std::string IdentityClass;  // "ephemeral" or "ethereal"
  std::string DisplayName;
  std::string ExpiresAt;
  std::string BaseURL;
  std::string Owner;
  std::string Session;

  bool operator==(const daemonEphemeralCred&) const = default;
};
std::string encodeDaemonEphemeralCred(const daemonEphemeralCred& c);
// The record of a credential file (or of a mint answer): an object whose
// fields, where present, are strings; null counts as absent and other keys
// are ignored. Nothing for anything else.
std::optional<daemonEphemeralCred> decodeDaemonEphemeralCred(std::string_view data);

}  // namespace pellmorbus
