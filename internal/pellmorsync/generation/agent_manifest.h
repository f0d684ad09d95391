// The agent's sync manifest: every document an agent principal may see, as
// agent generation sync fetches it (all pages merged) with the agent's own
// secret. The fetch is a replaceable function value; until the manifest
// client is built here it answers "agent manifest client is unavailable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmorsync {

struct AgentManifestRow {
  std::string PlacementID;                           // placementId
  std::optional<std::string> ParentID;               // parentId (null at the top)
  std::string DocSlug;                               // docSlug
  std::string Name;                                  // name
  std::string Source;                                // source
  std::string EffectiveRole;                         // effectiveRole
  bool ReadOnly = true;                              // readOnly
  int64_t Revision = 0;                              // revision
  std::string ContentHash;                           // contentHash
  std::string ProjectionURL;                         // projectionUrl
  std::optional<std::string> LastContentModifiedAt;  // lastContentModifiedAt, when set

  bool operator==(const AgentManifestRow&) const = default;
};

struct AgentManifestSection {
  std::string ID;                     // id
  bool Authoritative = false;         // authoritative
  int64_t Count = 0;                  // count
  std::optional<std::string> Reason;  // reason, when set

  bool operator==(const AgentManifestSection&) const = default;
};

struct AgentManifest {
  std::string SnapshotID;
  std::string ETag;
  std::string GeneratedAt;
  std::string ExpiresAt;
  bool SnapshotComplete = false;
  std::vector<AgentManifestRow> Rows;
  std::vector<AgentManifestSection> CoveredSections;

  bool operator==(const AgentManifest&) const = default;
};

// The payload of an agent manifest request the service answered with a
// failing status.
struct AgentManifestHTTPError {
  int Status = 0;
};

// The merged manifest (none when the service had none), or not modified.
struct AgentManifestFetch {
  std::optional<AgentManifest> Manifest;
  bool NotModified = false;
};

extern const base::Error ErrAgentManifestUnavailable;  // "agent manifest client is unavailable"

// Fetches the manifest of an enabled agent binding from its origin with
// secret as bearer token; etag empty for an unconditional fetch.
extern base::Seam<base::Result<AgentManifestFetch>(const base::Context& ctx, base::HTTPClient& client,
                                                   const std::string& secret, const std::string& etag,
                                                   const PrincipalBinding& binding)>
    FetchAgentManifest;

}  // namespace pellmorsync
