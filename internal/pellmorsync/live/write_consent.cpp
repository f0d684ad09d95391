/*
 * Builds one snapshot of a home's sync switches and write credential from the configuration and,
 * only where the scope allows writing, the stored credentials.
 */
#include "internal/pellmorsync/live/write_consent.h"

#include "internal/base/text.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmorsync {

base::Result<WriteCredentialState> ReadWriteCredentialState(std::string_view home) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(home));
  auto config = detail::readConfig(paths);
  if (!config) {
    // A home without a configuration is an ordinary answer: every field keeps its default and
    // Configured stays false.
    if (base::Is(config.error(), base::ErrNotExist)) return WriteCredentialState{};
    return std::unexpected(config.error());
  }
  WriteCredentialState state{.Configured = true,
                             .PushEnabled = config->PushEnabled,
                             .BackgroundSync = config->BackgroundSync,
                             .LiveSyncEnabled = config->LiveSyncEnabled,
                             .Root = config->Root,
                             .BaseURL = config->BaseURL};
  // The credentials are read only for a write scope.
  if (!detail::isWriteScope(config->Scope)) return state;
  auto credentials = detail::readCredentials(paths);
  // A failed read falls through with both credential flags false, while the switches taken from
  // the configuration are kept.
  if (credentials && !base::TrimSpace(credentials->APIKey).empty()) {
    state.HasWriteCredential = true;
    // A scope narrowed to one library, such as "library-sync:write:my-files", leaves this false
    // although the key counts.
    state.BroadWriteScope = config->Scope == kScopeWrite;
  }
  return state;
}

}  // namespace pellmorsync
