// The pieces the principal sync broker is made of: the selection of an
// agent's enabled binding from its profile handle, the checks of the
// broker's parameters, the in-memory cache of the bases that a session read,
// and the reading of the service's answers into socket errors.
//
//   auto sel = resolveAgentSyncSelection(host, "@Acme.Alpha");   // binding + profile
//   principalSyncBaseCache cache;
//   auto key = principalSyncBaseKeyFor(slug, revision, hash, record, sel->Binding);
//   BASE_RETURN_IF_ERROR(cache.store(markdown, lineage, key));
//   if (auto base = cache.lookup(key)) ...
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/live/agent_sync_hooks.h"

namespace pellmorsync {

// Bounds of the base cache and of an upstream answer.
inline constexpr size_t kPrincipalSyncBaseMaxBytes = 8 * 1024 * 1024;
inline constexpr size_t kPrincipalSyncBaseCacheMaxEntries = 64;
inline constexpr size_t kPrincipalSyncBaseCacheMaxBytes = 32 * 1024 * 1024;
inline constexpr size_t kPrincipalSyncUpstreamMaxBytes = 64 * 1024 * 1024;

// An agent's binding, found from its profile handle in the registry of host
// (Paths of the selection): the handle is trimmed, stripped of one leading
// "@" and lower-cased; the profile is found ignoring case; the first agent
// binding of its agent id and origin matches. With requireEnabled false a
// disabled match is taken too, and without a profile a lone disabled agent
// binding of that profile name (with an empty profile).
base::Result<AgentSyncSelection> resolveAgentSyncBinding(const pellmorbus::Paths& host, std::string_view handle,
                                                         bool requireEnabled);
// The same for a home directory (empty: the current account's home).
base::Result<AgentSyncSelection> resolveAgentSyncBinding(const std::string& home, std::string_view handle,
                                                         bool requireEnabled);
// resolveAgentSyncBinding with requireEnabled true.
base::Result<AgentSyncSelection> resolveAgentSyncSelection(const pellmorbus::Paths& host, std::string_view handle);

// The canonical binding origin of a base URL, or (when it has none) the
// text trimmed, lower-cased and without trailing "/".
std::string canonicalAgentSyncOrigin(std::string_view baseURL);

// 1 to 128 characters from A-Z, a-z, 0-9, "-" and "_".
bool validBrokerSlug(std::string_view slug);

// A non-negative whole number (an integer, or a float without a fraction).
std::optional<int64_t> principalSyncBaseRevision(const nlohmann::json& value);

// A text that is, trimmed and lower-cased, 64 hex digits: that form.
std::optional<std::string> normalizedPrincipalSyncContentHash(const nlohmann::json& value);

// One cached base: the binding's identity, the session's, and the document
// revision that was read.
struct principalSyncBaseKey {
  std::string PrincipalID;
  std::string Origin;
  std::string CredentialID;
  int64_t ConfigGeneration = 0;
  std::string SessionID;
  std::string SessionGeneration;
  std::string Slug;
  int64_t Revision = 0;
  std::string ContentHash;

  auto operator<=>(const principalSyncBaseKey&) const = default;
};

principalSyncBaseKey principalSyncBaseKeyFor(std::string_view slug, int64_t revision, std::string_view contentHash,
                                             const pellmorbus::SessionRecord& record,
                                             const PrincipalBinding& binding);

struct principalSyncBase {
  std::string Markdown;
  std::string CacheLineage;

  bool operator==(const principalSyncBase&) const = default;
};

// The bases that sessions read, newest last. Each call holds the mutex for
// its own lookup or store only.
class principalSyncBaseCache {
 public:
  // Leaves the order alone.
  std::optional<principalSyncBase> lookup(const principalSyncBaseKey& key) const;
  // Refuses a markdown above 8 MiB; replaces an entry of the same key (it
  // becomes the newest); then drops the oldest while more than 64 entries
  // or more than 32 MiB of markdown are held.
  base::Error store(std::string markdown, std::string cacheLineage, const principalSyncBaseKey& key);

  size_t size() const;
  size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::map<principalSyncBaseKey, principalSyncBase> entries_;
  std::deque<principalSyncBaseKey> order_;
  size_t bytes_ = 0;
};

// Sends req (its body bound set to 64 MiB) and reads the answer: a 2xx
// answer's JSON ({"ok": true} for an empty body), else an UPSTREAM_ERROR
// that is retryable for 429 and 5xx.
std::expected<nlohmann::json, pellmorbus::SocketError> principalSyncBrokerJSON(const base::Context& ctx,
                                                                              base::HTTPClient& client,
                                                                              base::HTTPRequest req);

// UPSTREAM_ERROR "principal sync broker request failed"; not retryable
// only for an agent manifest HTTP error other than 429 and 5xx.
pellmorbus::SocketError principalSyncBrokerError(const base::Error& err);

// The sync.manifest answer, keys in their documented order.
nlohmann::ordered_json principalSyncBrokerManifestResult(std::string_view principalID, const AgentManifest& manifest);

}  // namespace pellmorsync
