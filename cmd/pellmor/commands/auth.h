// `pellmor auth` and `pellmor login`: saved accounts, sign-in and sign-out.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/context.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/logout.h"

namespace pellmor::cmd {

// The device-code pairing of a sign-in: start, prompt, waiting line, poll.
// Tests replace it.
extern base::Seam<base::Result<pellmorbus::busPairRedeemResponse>(std::FILE* out, std::string_view origin)>
    authLoginPairing;

// The seven-line usage block of `pellmor auth`.
const std::string& AuthUsage();
// An account's label in tables: its name, or "name (handle)".
std::string AuthAccountLabel(const Principal& p);

base::Error RunAuthLogout(const Args& args);

// The saved account `auth logout [<name>]` signs out; refused while
// PELLMOR_IO_HOME is set.
base::Result<Principal> SavedAuthLogoutTarget(std::string_view name);
// The unpair of sign-out (default: the unpair routine for the account's home).
extern base::Seam<base::Error(std::FILE* out, const Principal& target, bool yes, bool audit)> authLogoutUnpair;

}  // namespace pellmor::cmd
