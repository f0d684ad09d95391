// The audit of mutating commands: before a command that changes local or
// remote state runs, a cross-account or cross-origin target is refused and
// one context line is written to standard error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {

// Refuses a mutation aimed at another account or origin and writes the
// context line of a mutating invocation; does nothing for commands that read.
base::Error WriteCommandMutationContext(const Args& args, const Principal& account);

// Whether the invocation changes state, decided from the arguments alone.
bool CommandMutates(const Args& args);
bool SyncCommandMutates(const Args& args);

// The account and origin the command acts on.
base::Result<Principal> MutationTarget(const Args& args, const Principal& account);
bool CommandAllowsForeignOrigin(const Args& args);
// The account a profile, handle, owner or bot value names.
std::string CommandAccountHint(std::string_view value);
std::string MutationAccountLabel(const Principal& target);

// The context line "account=... origin=... channel=... account_id=...
// account_name=..." (with its newline).
std::string MutationContextLine(const Principal& target);
// Whether line is such a context line (which every start of the daemon
// writes first, so it tells nothing of why one ended).
bool IsMutationContextLine(std::string_view line);
void WriteMutationContext(const Principal& target);

// Asks on a terminal before a destructive action on the production origin.
// Returns whether to proceed; refuses without a terminal and without --yes.
base::Result<bool> ConfirmProductionMutation(std::FILE* out, const Principal& target, bool yes,
                                             std::string_view action);

// The account and origin a sync-changing command acts on, from the home's
// saved sync configuration (empty home: the current account's); the default
// is syncStoredMutationTarget (sync_target.h).
extern base::Seam<base::Result<Principal>(std::string_view home)> SyncStoredMutationTarget;

}  // namespace pellmor::cmd
