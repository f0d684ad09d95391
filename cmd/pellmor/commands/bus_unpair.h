// `pellmor bus unpair`: the flags, the confirmation and the audit line
// around the unpairing routine of internal/pellmorbus/pairing/unpair.h.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

base::Error RunBusUnpair(const Args& args);

// Unpairs one origin of a home. principal, when given, selects the account
// (its home and origin replaced by non-empty home and baseURL); audit writes
// the mutation context line before anything changes. A concurrent
// replacement is returned as pellmorbus::errBusUnpairReplacedConcurrently.
base::Error BusUnpairWithSelectedPrincipal(std::FILE* out, std::string_view home,
                                           const std::optional<Principal>& principal, std::string_view baseURL,
                                           bool yes, bool audit);

// Reads one answer line from fd (at most 64 KiB; end of input is an empty
// answer) and says whether it is "y" or "yes" in any case.
bool ReadConfirmation(int fd);

}  // namespace pellmor::cmd
