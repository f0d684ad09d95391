// Retired generations of an agent binding: the bundle a publication swapped
// out stays beside the live one for 30 days, indexed under the binding's
// layout directory, and files the agent's runtime still wrote into it are
// captured as encrypted recoveries before it goes.
//
//   BASE_RETURN_IF_ERROR(recordRetiredAgentGeneration(snapshot, retiredPath, host, binding));
//   ... later, under the principal's sync lock ...
//   BASE_RETURN_IF_ERROR(reconcileRetiredAgentGenerations(ctx, state, false, host, binding, agent));
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmorsync {

namespace detail {
class syncState;
}

// Records a retired bundle once; a second record of the same path keeps the
// first.
base::Error recordRetiredAgentGeneration(const std::string& snapshotID, const std::string& retiredPath,
                                         const pellmorbus::Paths& host, const PrincipalBinding& binding);

}  // namespace pellmorsync

namespace pellmorsync::detail {

inline constexpr std::chrono::seconds kRetiredAgentGenerationRetention{2592000};  // 30 days
inline constexpr int kRetiredAgentGenerationIndexBound = 10000;
// Retired generations kept beyond the retention's own end: at most this
// many, and together within one generation's bounds (512 MiB and the files
// a generation may hold, `agentGenerationMaxFiles`); the newest is always
// kept.
inline constexpr size_t kRetiredAgentGenerationsKept = 3;
inline constexpr int64_t kRetiredCompareFileMaxBytes = 256LL * 1024 * 1024;
inline constexpr int64_t kRetiredCompareTotalMaxBytes = 1LL * 1024 * 1024 * 1024;
inline constexpr std::string_view kRetiredLateWriteReason = "retired_generation_late_write";
inline constexpr std::string_view kRetiredUntrackedLateWriteReason = "retired_generation_untracked_late_write";

// One index entry. Times absent are the zero time, written out as such.
struct retiredAgentGenerationRecord {
  int Version = 1;
  std::string SnapshotID;
  std::string Path;
  std::optional<base::TimePoint> RetiredAt;
  std::optional<base::TimePoint> DeleteAfter;
  std::optional<base::TimePoint> LastScannedAt;
  std::map<std::string, std::string> CapturedHashes;  // retired file path -> SHA-256 hex

  bool valid() const { return Version == 1 && !Path.empty() && DeleteAfter.has_value(); }
  bool operator==(const retiredAgentGenerationRecord&) const = default;
};

std::string encodeRetiredAgentGenerationRecord(const retiredAgentGenerationRecord& r);
base::Result<retiredAgentGenerationRecord> decodeRetiredAgentGenerationRecord(std::string_view data);

// <binding layout>/retired-generations.
base::Result<std::string> retiredAgentGenerationDir(const pellmorbus::Paths& host, const PrincipalBinding& binding);
// <index>/<sha256 of the path>.json.
base::Result<std::string> retiredAgentGenerationEntryPath(const pellmorbus::Paths& host,
                                                          const PrincipalBinding& binding,
                                                          const std::string& retiredPath);
// The path must sit directly in the agent's bundle directory and be named
// ".retired-*" or ".generation-*".
base::Error validateRetiredAgentGenerationPath(const std::string& path, const PrincipalBinding& binding);

// Captures late writes of one retired bundle into recoveries of the agent
// (its own paths), rewriting the entry file after each one preserved.
base::Error captureRetiredAgentDirtyFiles(const base::Context& ctx, syncState& state, const std::string& entryPath,
                                          retiredAgentGenerationRecord& record, const pellmorbus::Paths& agent,
                                          const PrincipalBinding& binding);

// The visible id of an untracked retired file's recovery.
std::string retiredUntrackedVisibleID(const std::string& retiredBundle, const std::string& rel);

}  // namespace pellmorsync::detail
