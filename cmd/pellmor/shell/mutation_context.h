// The audit of mutating commands: before a command that changes local or
// remote state runs, a cross-account or cross-origin target is refused and
// one context line is written to standard error.
#pragma once

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

base::Error WriteCommandMutationContext(const Args& args, const Principal& account);

}  // namespace pellmor::cmd
