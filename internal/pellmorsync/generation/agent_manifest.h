// The agent's sync manifest: every document an agent principal may see, as
// the service lists it for the agent's own secret, fetched page by page from
// <origin>/bundles/me?mode=sync-manifest&version=2, every page checked, the
// pages merged into one manifest.
//
//   auto fetched = FetchAgentManifest(ctx, client, secret, etag, binding);
//   if (!fetched) ... base::As<AgentManifestHTTPError>(fetched.error()) ...
//   if (fetched->NotModified) ... the published generation still stands ...
//   for (const auto& row : fetched->Manifest->Rows) ...
//
// Limits of one fetch: 100 requests, 8 MiB a page, 16 MiB in all, 10,000
// rows, continuation cursors of at most 4,096 bytes, each used once. The
// fetch is a replaceable function value, so the callers can be tested
// without a service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmorsync {

inline constexpr int kAgentManifestMaxRequests = 100;
inline constexpr size_t kAgentManifestMaxPageBytes = 8 * 1024 * 1024;
inline constexpr size_t kAgentManifestMaxTotalBytes = 16 * 1024 * 1024;
inline constexpr size_t kAgentManifestMaxRows = 10000;
inline constexpr size_t kAgentManifestMaxCursorBytes = 4096;
inline constexpr size_t kAgentManifestMaxErrorBodyBytes = 4096;
inline constexpr size_t kAgentManifestMaxProjectionURLBytes = 512;
inline constexpr size_t kAgentManifestMaxNameUnits = 500;  // UTF-16 code units

// The two sections every manifest covers.
inline constexpr std::string_view kAgentManifestSectionDirectDocs = "direct-docs";
inline constexpr std::string_view kAgentManifestSectionLibraryGrants = "library-grants";

struct AgentManifestRow {
  std::string PlacementID;                           // placementId
  std::string ParentID;                              // parentId
  std::string DocSlug;                               // docSlug
  std::string Name;                                  // name
  std::string Source;                                // source: direct-acl, direct-share, container-grant
  std::string EffectiveRole;                         // effectiveRole: owner, editor, commenter, viewer
  bool ReadOnly = true;                              // readOnly (required, never null)
  std::optional<int64_t> Revision;                   // revision, null when unknown
  std::optional<std::string> ContentHash;            // contentHash, null when unknown
  std::string ProjectionURL;                         // projectionUrl
  std::optional<std::string> LastContentModifiedAt;  // lastContentModifiedAt, when set

  bool operator==(const AgentManifestRow&) const = default;
};

// The section a row belongs to: "direct-docs" for a "direct-acl" row, else
// "library-grants".
std::string_view agentManifestRowSection(const AgentManifestRow& row);

struct AgentManifestSection {
  std::string ID;                     // id
  bool Authoritative = false;         // authoritative
  int64_t Count = 0;                  // count
  std::optional<std::string> Reason;  // reason, when set

  bool operator==(const AgentManifestSection&) const = default;
};

// One page as the service sent it.
struct AgentManifestPage {
  int64_t Version = 0;
  std::string PrincipalID;
  std::string PrincipalKind;
  std::string SnapshotID;
  std::string GeneratedAt;
  std::string ExpiresAt;
  std::string ETag;
  bool SnapshotComplete = false;
  std::vector<AgentManifestSection> CoveredSections;
  std::vector<AgentManifestRow> Rows;
  std::string NextCursor;
  bool Partial = false;
};

struct AgentManifest {
  std::string SnapshotID;
  std::string ETag;
  base::TimePoint GeneratedAt;
  base::TimePoint ExpiresAt;
  // The two times as the last page wrote them (their own offset kept).
  std::string GeneratedAtText;
  std::string ExpiresAtText;
  bool SnapshotComplete = false;
  std::vector<AgentManifestRow> Rows;                  // in page order, then row order
  std::vector<AgentManifestSection> CoveredSections;   // as on the last page

  bool operator==(const AgentManifest&) const = default;
};

// The payload of a manifest request that the service answered with a status
// other than 200 (a 304 to a later page included). Body holds the service's
// error code only when it is safe to show, else "".
struct AgentManifestHTTPError {
  int StatusCode = 0;
  std::chrono::nanoseconds RetryAfter{0};
  std::string Body;

  // "agent sync manifest failed: HTTP 429 (LOCAL_SYNC_V2_DISABLED)", or
  // without a code "agent sync manifest failed: HTTP 429".
  std::string Message() const;
};

// The error carrying an AgentManifestHTTPError, found by base::As through
// wrapping and joining.
base::Error agentManifestHTTPError(AgentManifestHTTPError payload);

// The merged manifest, or not modified (no manifest) for a conditional
// fetch the service answered 304.
struct AgentManifestFetch {
  std::optional<AgentManifest> Manifest;
  bool NotModified = false;
};

// Shared with the agent sync pass, which returns them too.
extern const base::Error errAgentSyncManifestIncomplete;  // "agent sync manifest is incomplete"
extern const base::Error errAgentSyncManifestChanged;     // "agent sync manifest changed during pagination"

// Fetches the manifest of an agent binding from its origin with secret as
// bearer token; etag empty for an unconditional fetch (sent as
// If-None-Match on the first request only). No request is retried.
extern base::Seam<base::Result<AgentManifestFetch>(const base::Context& ctx, base::HTTPClient& client,
                                                   const std::string& secret, const std::string& etag,
                                                   const PrincipalBinding& binding)>
    FetchAgentManifest;

// The checks of one page, in order, stopping at the first failure; the
// expiry is judged against the clock seam.
base::Error validateAgentManifestPage(const AgentManifestPage& page, const PrincipalBinding& binding);

// Decodes one page body; a row without a boolean readOnly is refused.
base::Result<AgentManifestPage> decodeAgentManifestPage(std::string_view body);

// The body's "code" when it matches ^[A-Z][A-Z0-9_]{0,63}$, else "".
std::string safeAgentManifestErrorCode(std::string_view body);

// A positive whole number of seconds, or an HTTP date in the future (the
// time left); anything else is zero, a number too large for the duration
// included.
std::chrono::nanoseconds parseAgentManifestRetryAfter(std::string_view value);

}  // namespace pellmorsync
