// The team runner record: team-runtime.json in the agent-team home, the
// computer's installation of one agent team (a workspace of team bots), with
// its runner secret and the manifest state of the last full resync. Every
// change happens under the .team-runtime.lock beside it; readers see whole
// files only. Also the installation verifier that identifies this computer
// to the service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmorbus {

inline constexpr std::string_view kFerlinsTeamRuntimeFileName = "team-runtime.json";
inline constexpr std::string_view kFerlinsTeamRuntimeLockFileName = ".team-runtime.lock";

struct ferlinsTeamRuntimeConfig {
  std::string WorkspaceID;
  std::string RunnerID;
  std::string RunnerSecret;  // never printed or logged
  std::string BaseURL;
  std::string Runtime;
  std::string LastManifestFingerprint;
  std::optional<std::vector<std::string>> LastManifestAgents;  // null and [] differ
  std::string InstallationID;

  bool Complete() const { return !WorkspaceID.empty() && !RunnerID.empty() && !RunnerSecret.empty() && !BaseURL.empty(); }
  bool operator==(const ferlinsTeamRuntimeConfig&) const = default;
};

// The file's bytes: keys in field order, two-space indentation, no final
// newline.
std::string encodeFerlinsTeamRuntimeConfig(const ferlinsTeamRuntimeConfig& c);

// The record (what could be decoded, on an error).
std::pair<ferlinsTeamRuntimeConfig, base::Error> readFerlinsTeamRuntimeConfig(std::string_view ferlinsHome);
// A not-found read of a path that an lstat does not find either.
bool ferlinsTeamRuntimeConfigIsAbsent(std::string_view ferlinsHome, const base::Error& readErr);
// The read error as seen under the lock: a not-found error of a path that is
// not absent becomes "team runtime config path exists despite missing read".
base::Error ferlinsTeamRuntimeConfigReadErrorUnderLock(std::string_view ferlinsHome, const base::Error& readErr);
base::Error writeFerlinsTeamRuntimeConfigLocked(std::string_view ferlinsHome, const ferlinsTeamRuntimeConfig& c);
// Creates the home (0700), takes the lock, runs action, releases the lock.
base::Error withFerlinsTeamRuntimeConfigLock(std::string_view ferlinsHome, const std::function<base::Error()>& action);
// The manifest state a newly redeemed record n keeps from prev.
void mergeRedeemedFerlinsTeamRuntimeEvidence(ferlinsTeamRuntimeConfig& n, const base::Error& readErrUnderLock,
                                             bool absentBefore, const ferlinsTeamRuntimeConfig& prev);
std::vector<std::string> ferlinsTeamRuntimeConfigMissingFields(const ferlinsTeamRuntimeConfig& c);
base::Error persistFerlinsTeamManifestFingerprint(std::string_view ferlinsHome, std::string_view fingerprint,
                                                  const std::vector<std::string>& handles,
                                                  const ferlinsTeamRuntimeConfig& worked);

// ---- the installation verifier ----

// The machine id files, in order, and the ioreg runner (its output), so
// tests can stand in a computer with or without a machine id.
extern base::Seam<std::vector<std::string>()> FerlinsMachineIDFiles;
extern base::Seam<base::Result<std::string>()> FerlinsIORegOutput;
std::string readMachineID();
base::Result<std::string> ensureFerlinsInstallationID(std::string_view ferlinsHome);
// Computed before the record lock is taken, never under it.
base::Result<std::string> machineInstallVerifier(std::string_view workspaceID, std::string_view ferlinsHome);

}  // namespace pellmorbus
