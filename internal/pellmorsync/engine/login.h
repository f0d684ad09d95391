// Library sync login: a scoped library sync key is checked (its form, the
// account it belongs to, and, when asked, against the service), the sync
// root is claimed, config.json and credentials.json are written and the
// device is activated; a failed activation puts both files back as they
// were. The device-code flow obtains such a key by browser approval.
//
//   auto session = StartDeviceLogin(ctx, options);   // show VerificationURI, UserCode
//   auto key = PollDeviceLogin(ctx, options, *session);
//   options.APIKey = *key;
//   options.VerifyWithServer = true;
//   auto cfg = Login(ctx, options);
//
// The key is never part of an error text or a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmorsync {

// The answer of the device-code start, handed back to the poll.
struct DeviceLoginSession {
  std::string UserCode;         // "userCode"
  std::string DeviceCode;       // "deviceCode"
  std::string VerificationURI;  // "verificationUri"
  std::string ExpiresAt;        // "expiresAt"
  int64_t Interval = 0;         // "interval": seconds between polls
  std::string ScopeLabel;       // "scopeLabel"
  std::string Scope;            // "scope", omitted when empty
  std::string BaseURL;          // "baseUrl"

  bool operator==(const DeviceLoginSession&) const = default;
};
std::string DeviceLoginSessionJSON(const DeviceLoginSession& session);
base::Result<DeviceLoginSession> DecodeDeviceLoginSession(std::string_view text);

// Configures options.Home for library sync with options.APIKey; gives the
// configuration written.
base::Result<Config> Login(const base::Context& ctx, const SyncOptions& options);
// Asks the service for a device code.
base::Result<DeviceLoginSession> StartDeviceLogin(const base::Context& ctx, const SyncOptions& options);
// Polls until the code is approved (gives the key), refused or expired, or
// ctx ends.
base::Result<std::string> PollDeviceLogin(const base::Context& ctx, const SyncOptions& options,
                                          const DeviceLoginSession& session);

namespace detail {

// The stored form of each accepted scope.
struct loginScope {
  std::string Scope;
  std::string Label;
  bool PushEnabled = false;
};
// An empty scope is the read scope; an unknown one gives nullopt.
std::optional<loginScope> lookupLoginScope(std::string_view scope);

struct scopedKeyParts {
  std::string AgentID;
  std::string KeyID;
};
base::Result<scopedKeyParts> parseScopedKey(std::string_view key);

// Binds the key's account to the account the paths were resolved for.
base::Error validateSelectedAccountKey(std::string_view baseURL, std::string_view keyAgentID,
                                       const pellmorbus::Paths& paths);
// A complete, authoritative snapshot with the key (server errors and
// incomplete snapshots retried every 2 s for 60 s).
base::Error validateLibrarySyncAPIKey(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                      std::string_view key);
base::Error activateLibrarySyncAPIKey(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                      std::string_view key);

// config.json and credentials.json as they were (nullopt: absent).
struct loginPersistSnapshot {
  std::optional<std::string> Config;
  std::optional<std::string> Credentials;
};
base::Result<loginPersistSnapshot> snapshotLoginPersistState(const pellmorbus::Paths& paths);
base::Error restoreLoginPersistState(const pellmorbus::Paths& paths, const loginPersistSnapshot& snapshot);

}  // namespace detail
}  // namespace pellmorsync
