// The client of the service's library-sync read API: paged snapshots (with
// the wait while the service materialises one), the projection of one
// document, the export renderings that flavored roots need, and the error
// kinds that the engine and the login branch on.
//
//   base::HTTPClient client(std::chrono::seconds(60), base::HTTPClientReuse::kConnections);
//   auto snap = fetchSnapshotWithPagesAtPath(ctx, client, cfg.BaseURL, creds.APIKey,
//                                            kSnapshotRequestPath);
//   auto doc = fetchProjectionWithDirectMirrorRepair(ctx, client, cfg.BaseURL, key, slug, false);
//
// Every request carries "Authorization: Bearer <key>" and no version header.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorsync/engine/library_types.h"

namespace pellmorsync::detail {

// ---- Paths and limits ----

inline constexpr std::string_view kSnapshotRequestPath = "/auth/library-sync/snapshot?v=2&materialization=incremental";
inline constexpr std::string_view kFreshSnapshotRequestPath =
    "/auth/library-sync/snapshot?v=2&materialization=incremental&fresh=1";
inline constexpr size_t kProjectionBodyLimit = 8388608;    // 8 MiB
inline constexpr size_t kEgressDocumentLimit = 26214400;   // 25 MiB
inline constexpr size_t kErrorBodyLimit = 4096;

// The materialisation wait: how often the first page is asked for again,
// and for how long at most. The login's key validation uses the same two.
extern std::chrono::nanoseconds snapshotMaterializationInterval;  // 2 s
extern std::chrono::nanoseconds snapshotMaterializationLimit;     // 60 s

// ---- Error kinds ----

// Matched with base::Is through any wrapping.
extern const base::Error errLibrarySyncKeyRejected;         // "library sync key rejected"
extern const base::Error errLibrarySyncTimeout;             // "library sync request timed out"
extern const base::Error errLibrarySyncSnapshotIncomplete;  // "library sync snapshot incomplete"

// The payload of "library sync snapshot failed: HTTP %d %s" (base::As).
struct librarySyncSnapshotHTTPError {
  int StatusCode = 0;
  std::string Body;  // trimmed, at most 4,096 bytes
  std::chrono::nanoseconds RetryAfter{0};
};

// The payload of "projection fetch for %s failed: HTTP %d %s" (base::As).
struct projectionFetchError {
  std::string Slug;
  int Status = 0;
  std::string Body;  // at most 4,096 bytes, untrimmed
};

// Errors with the text given that match their sentinel.
base::Error librarySyncKeyRejectedError(std::string message);
base::Error librarySyncTimeoutError(std::string message, base::Error cause = {});
base::Error librarySyncSnapshotIncompleteError(std::string message);

// A context deadline, an I/O deadline or a request time-out, however wrapped.
bool isTransportTimeout(const base::Error& err);
// A time-out becomes librarySyncTimeoutError naming the description; other
// errors stay as they are; no error stays none.
base::Error classifyLibrarySyncTransportError(std::string_view description, const base::Error& err);
// The wait a Retry-After header asks for (seconds or an HTTP date), from now
// by the package clock; zero when it asks for none.
std::chrono::nanoseconds parseLibrarySyncRetryAfter(std::string_view value);
// PELLMOR_IO_LOGIN_TIMEOUT when it is a duration above zero, else 60 s.
std::chrono::nanoseconds loginHTTPTimeout();

// ---- Snapshots ----

// A whole snapshot: the last page (its id, label, sections, completeness
// and page info are the ones that count) and the rows of every page.
struct librarySnapshot {
  snapshotPage Last;
  std::vector<snapshotRow> Rows;
};

base::Result<snapshotPage> fetchSnapshotPath(const base::Context& ctx, base::HTTPClient& client,
                                             std::string_view baseURL, std::string_view key, std::string_view path);
// Follows the cursors from the first page to the last.
base::Result<librarySnapshot> collectSnapshotPages(const base::Context& ctx, base::HTTPClient& client,
                                                   std::string_view baseURL, std::string_view key,
                                                   snapshotPage first);
// Fetches a snapshot and waits while the service says it is partial.
base::Result<librarySnapshot> fetchSnapshotWithPagesAtPath(const base::Context& ctx, base::HTTPClient& client,
                                                           std::string_view baseURL, std::string_view key,
                                                           std::string_view path);

// The projections fetched for rows without a lineage, by slug, and whether
// one of them carried a lineage (the probe stops there).
struct lineageProbe {
  std::map<std::string, projectionResponse> Fetched;
  bool LineageSeen = false;
};
base::Result<lineageProbe> probeLineagelessSnapshotProjections(const base::Context& ctx, base::HTTPClient& client,
                                                               std::string_view baseURL, std::string_view key,
                                                               const std::vector<snapshotRow>& rows);

// ---- Documents ----

// A document slug the client requests: 1 to 160 characters from A-Z, a-z,
// 0-9, "-" and "_". Any other slug (".." and "%2e%2e" among them) names no
// document of ours; every document request refuses it unsent, and a pass
// skips that one document.
bool documentSlugAllowed(std::string_view slug);
// The error of a request refused for its slug (callers test with base::Is).
extern const base::Error errDocumentSlugRefused;

base::Result<projectionResponse> fetchProjectionWithDirectMirrorRepair(const base::Context& ctx,
                                                                       base::HTTPClient& client,
                                                                       std::string_view baseURL,
                                                                       std::string_view key, std::string_view slug,
                                                                       bool repair);
base::Result<projectionResponse> validateProjectionResponse(std::string_view slug, projectionResponse resp);
// A conditional fetch of one projection: If-None-Match with etag when it
// is not empty. A 304 gives notModified and an empty projection; another
// status than 200 and 304 is a projectionFetchError. A projection without
// an etag takes the answer's ETag header.
struct conditionalProjection {
  bool notModified = false;
  projectionResponse projection;
};
base::Result<conditionalProjection> fetchProjectionConditional(const base::Context& ctx, base::HTTPClient& client,
                                                               std::string_view baseURL, std::string_view key,
                                                               std::string_view slug, std::string_view etag);
// One export rendering ("okf", "obsidian-slug", "obsidian-slug-okf").
base::Result<std::string> fetchEgressDocument(const base::Context& ctx, base::HTTPClient& client,
                                              std::string_view baseURL, std::string_view key,
                                              std::string_view slug, std::string_view format);
// Fetches what the (normalised) flavor pair needs, and nothing more.
base::Result<flavorRender> buildFlavorRender(const base::Context& ctx, base::HTTPClient& client,
                                             std::string_view baseURL, std::string_view key, std::string_view slug,
                                             const syncFlavor& flavor, slugNameResolver resolve);

// The last element of a path without a final ".md" in any letter case.
std::string docBasename(std::string_view path);
// The resolver of a slug-to-path map: a slug's basename when no other slug
// shares it, else "".
slugNameResolver slugBasenameResolver(const std::map<std::string, std::string>& paths);

}  // namespace pellmorsync::detail
