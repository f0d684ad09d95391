// What a home holds of the two things that pushing local edits needs: a
// write-scoped sync credential and the push switch. Read without a lock and
// without a request, for `sync write enable` (reuse the stored credential or
// ask for a new write login, and which switches to set again after it) and
// `sync write disable` (is a write credential still stored).
//
//   auto state = ReadWriteCredentialState(home);
//   if (state && state->HasWriteCredential && state->BroadWriteScope) ...
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorsync {

struct WriteCredentialState {
  bool Configured = false;          // config.json exists and was read
  bool HasWriteCredential = false;  // a write scope and a stored key that is not blank
  bool BroadWriteScope = false;     // with HasWriteCredential: the scope is "library-sync:write"
  bool PushEnabled = false;
  bool BackgroundSync = false;
  bool LiveSyncEnabled = false;
  std::string Root;
  std::string BaseURL;

  bool operator==(const WriteCredentialState&) const = default;
};

// home as given on the command line (empty: the invocation's account home).
// Only an unresolvable home and a config.json that exists but cannot be read
// (or was written by a newer binary) are errors; missing, unreadable or
// keyless credentials only mean that no write credential is held.
base::Result<WriteCredentialState> ReadWriteCredentialState(std::string_view home);

}  // namespace pellmorsync
