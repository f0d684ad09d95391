// Encryption of the recoveries and dirty state of agent principals, and the
// recovery quotas. The entry points that the rest of the engine calls live
// here; this build keeps every principal's recoveries in the clear, so each
// body takes the person's own (human) path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync::detail {

class syncState;

// Whether paths belong to an agent principal, with its host home and key.
struct agentRecoveryHostInfo {
  std::string HostHome;
  std::string PrincipalKey;
  bool IsAgent = false;
};
agentRecoveryHostInfo agentRecoveryHost(const pellmorbus::Paths& paths);

// Run when the state database is opened with reconciliation.
base::Error reconcileAgentRecoveryStoreOnOpen(const base::Context& ctx, syncState& state,
                                              const pellmorbus::Paths& paths);

// Admission of a human retired-guard promotion.
base::Error checkHumanRetiredGuardAdmission(int64_t add_bytes, int64_t add_files, const pellmorbus::Paths& paths);

// The agent branch of preserving a recovery.
base::Error preserveEncryptedRecovery(const base::Context& ctx, syncState& state, std::string_view visible_id,
                                      std::string_view slug, std::string_view original_path,
                                      std::string_view reason, std::string_view content, std::string_view prefix,
                                      const pellmorbus::Paths& paths, base::TimePoint created_at);

// Opens an agent envelope sealed for recovery_id.
base::Result<std::string> decryptRecoveryEnvelope(std::string_view recovery_id, std::string_view envelope,
                                                  const pellmorbus::Paths& paths);

// Seals data for record_id and writes the envelope at path.
base::Error writeEncryptedAgentDirtyFile(const std::string& path, std::string_view record_id,
                                         std::string_view data, const pellmorbus::Paths& paths);

}  // namespace pellmorsync::detail
