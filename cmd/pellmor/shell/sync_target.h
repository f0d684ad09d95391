// The account and origin a sync-changing command acts on: the home's saved
// sync configuration names the origin, the pairing of that origin and the
// selected account must agree with it. The shell's mutation check and the
// sync commands both ask here.
#pragma once

#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// Refusals begin "refusing sync change:"; a home without a saved
// configuration gives the selected account itself.
base::Result<Principal> syncStoredMutationTarget(std::string_view home);

}  // namespace pellmor::cmd
