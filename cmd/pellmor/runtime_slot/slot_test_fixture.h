// The slot files the runtime-slot tests start from: a binary installed into a
// home's slot, and a pending switch to it.
#pragma once

#include <optional>
#include <string>

#include "cmd/pellmor/runtime_slot/files.h"
#include "internal/base/error.h"
#include "internal/pellmorsupervisor/runtime.h"

namespace pellmor::cmd::testing {

// binary installed as this version of the slot's runtime store at root, and
// the pointer to it, whose package is "@pellmor-io/cli@<version>".
inline base::Result<runtimeSlotPointer> InstallSlotBinary(const std::string& root, const std::string& version,
                                                          const std::string& binary) {
  BASE_ASSIGN_OR_RETURN(std::string bin, pellmorsupervisor::InstallLocalRuntimeAtRoot(root, version, binary));
  BASE_ASSIGN_OR_RETURN(std::string digest, hashRuntimeSlotBinary(bin));
  return runtimeSlotPointerForBinary(bin, version, digest, "@pellmor-io/cli@" + version, nullptr);
}

// A pending switch to target, begun at startedAt, under the attempt key of 32
// times attempt.
inline runtimeSlotJournal PendingSlotJournal(const runtimeSlotPointer& target, char attempt, SlotTime startedAt,
                                             const std::optional<runtimeSlotPointer>& prior = std::nullopt) {
  runtimeSlotJournal j;
  j.AttemptKey = std::string(32, attempt);
  j.Phase = std::string(kRuntimeSlotPhasePending);
  j.Prior = prior;
  j.TargetVersion = target.Version;
  j.TargetSHA256 = target.SHA256;
  j.PackageSpec = target.PackageSpec;
  j.StartedAt = startedAt;
  return j;
}

}  // namespace pellmor::cmd::testing
