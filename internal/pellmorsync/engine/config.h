// The sync configuration of one sync state directory ("config.json" in a
// home's "sync" directory, or in a registered agent's "state/sync"). The
// library sync engine writes it; the root checks of the file primitives read
// BaseURL and HumanID from it.
#pragma once

#include <string>

namespace pellmorsync {

struct Config {
  std::string BaseURL;   // "base_url": the service origin of the sync
  std::string HumanID;   // "human_id": the human account of the sync key (omitted when empty)
  std::string Root;      // "root": the absolute local sync root
  std::string KeyID;     // "key_id": the sync key's id (may be absent)
  std::string Scope;     // "scope": "library-sync:write", "library-sync:read:team-wiki", ...
  bool PushEnabled = false;     // "push_enabled": local edits may be pushed
  std::string LinksFlavor;      // "links_flavor": "plain", "okf" or "obsidian" (empty: plain)
  bool BackgroundSync = false;  // "background_sync"
  bool LiveSyncEnabled = false; // "live_sync_enabled"
};

}  // namespace pellmorsync
