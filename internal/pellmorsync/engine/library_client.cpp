/*
 * Talks to the library-sync API over an HTTP client the caller supplies and turns its answers into
 * checked values or errors that can be told apart. Snapshots are read page by page under one
 * snapshot id, and read again from the first page while the service reports them partial. Single
 * documents go through a slug check before a request is built, and a projection must match its
 * slug, revision and content hash before it is returned. Flavored roots get their export
 * renderings here too, with a resolver that turns slugs into file names. The functions keep no
 * state between calls; only the two wait settings are shared and changeable.
 */
#include "internal/pellmorsync/engine/library_client.h"

#include <set>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/patterns.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/base/url.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

// Read while waiting, not copied at start-up: the limit once when the wait begins, the interval
// before each new poll. A changed value therefore applies to the next read.
std::chrono::nanoseconds snapshotMaterializationInterval = std::chrono::seconds(2);
std::chrono::nanoseconds snapshotMaterializationLimit = std::chrono::seconds(60);

const base::Error errLibrarySyncKeyRejected = base::Error::Sentinel("library sync key rejected");
const base::Error errLibrarySyncTimeout = base::Error::Sentinel("library sync request timed out");
const base::Error errLibrarySyncSnapshotIncomplete = base::Error::Sentinel("library sync snapshot incomplete");

namespace {

// All trailing slashes of the base are dropped and none is added, so the path must begin with one.
// A base ending in "//" joined with "/docs/a" still has a single slash between them.
std::string joinURL(std::string_view baseURL, std::string_view path) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL) + std::string(path);
}

// One GET of the library-sync API with the key and nothing else of ours.
base::Result<base::HTTPResponse> get(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                     std::string_view key, std::string_view path, size_t maxBody) {
  base::HTTPRequest req{.Method = "GET", .URL = joinURL(baseURL, path)};
  req.Headers.emplace_back("Authorization", "Bearer " + std::string(key));
  req.MaxBodyBytes = maxBody;
  req.MaxErrorBodyBytes = kErrorBodyLimit;
  return client.Do(ctx, req);
}

// substr accepts a body shorter than the limit, so an empty or small one comes back whole.
std::string clientErrorBody(const base::HTTPResponse& resp) { return resp.Body.substr(0, kErrorBodyLimit); }

}  // namespace

base::Error librarySyncKeyRejectedError(std::string message) {
  return base::Error::Wrapping(std::move(message), {errLibrarySyncKeyRejected});
}

// Both the sentinel and the cause are wrapped, so the text can be friendly while the underlying
// deadline error stays attached.
base::Error librarySyncTimeoutError(std::string message, base::Error cause) {
  return base::Error::Wrapping(std::move(message), {errLibrarySyncTimeout, std::move(cause)});
}

base::Error librarySyncSnapshotIncompleteError(std::string message) {
  return base::Error::Wrapping(std::move(message), {errLibrarySyncSnapshotIncomplete});
}

// No error is not a time-out, and neither is a plain cancellation, which callers get back
// unchanged.
bool isTransportTimeout(const base::Error& err) {
  return err && (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrContextDeadlineExceeded) ||
                 base::Is(err, base::ErrHTTPTimeout));
}

base::Error classifyLibrarySyncTransportError(std::string_view description, const base::Error& err) {
  if (!err) return err;
  if (!isTransportTimeout(err)) return err;
  return librarySyncTimeoutError(
      base::Sprintf("%s timed out before the server responded; check your network connection and retry setup "
                    "in a moment: %v",
                    description, err),
      err);
}

std::chrono::nanoseconds parseLibrarySyncRetryAfter(std::string_view value) {
  return base::ParseRetryAfter(value, pellmorsync::Now());
}

// The variable is trimmed before parsing. When it is unset, unparsable, zero or negative the
// default applies: "0s" gives 60 s, not an unlimited or immediate time-out.
std::chrono::nanoseconds loginHTTPTimeout() {
  std::optional<std::string> v = base::LookupEnv("PELLMOR_IO_LOGIN_TIMEOUT");
  if (v) {
    auto d = base::ParseDuration(base::TrimSpace(*v));
    if (d && d->count() > 0) return *d;
  }
  return std::chrono::seconds(60);
}

// ---- Snapshots ----

base::Result<snapshotPage> fetchSnapshotPath(const base::Context& ctx, base::HTTPClient& client,
                                             std::string_view baseURL, std::string_view key, std::string_view path) {
  auto resp = get(ctx, client, baseURL, key, path, 0);
  if (!resp) return std::unexpected(classifyLibrarySyncTransportError("library sync snapshot request", resp.error()));
  // Only 200 is decoded; any other status, other 2xx ones included, becomes an error below.
  if (resp->Status == 200) return decodeSnapshotPage(resp->Body);
  std::string body(base::TrimSpace(clientErrorBody(*resp)));
  // Both statuses mean that the key must be replaced, so they get the sentinel a caller can branch
  // on instead of the status payload used for the rest.
  if (resp->Status == 401 || resp->Status == 403) {
    return std::unexpected(librarySyncKeyRejectedError(base::Sprintf(
        "library sync key was rejected (HTTP %d): %s. The key may be expired, revoked, or copied from an old "
        "setup command; copy a fresh setup command or run pellmor sync login again",
        resp->Status, body)));
  }
  std::string message = base::Sprintf("library sync snapshot failed: HTTP %d %s", resp->Status, body);
  auto retry = parseLibrarySyncRetryAfter(resp->Header("Retry-After").value_or(""));
  // The message was formatted before this point because the body is moved into the payload here.
  return std::unexpected(base::Error::WithPayload(
      std::move(message), librarySyncSnapshotHTTPError{resp->Status, std::move(body), retry}));
}

// Follows NextCursor until a page has none, appending each page's rows to one list. Last is
// replaced by each page in turn, so it ends as the final one, with its own Rows emptied. Any
// failed page fails the whole collection; no partial list is returned.
base::Result<librarySnapshot> collectSnapshotPages(const base::Context& ctx, base::HTTPClient& client,
                                                   std::string_view baseURL, std::string_view key,
                                                   snapshotPage first) {
  librarySnapshot out;
  out.Rows = std::move(first.Rows);
  first.Rows.clear();
  // Copied before first is moved from, because every later page is requested by this id and
  // compared with it.
  const std::string snapshotID = first.SnapshotID;
  out.Last = std::move(first);
  std::set<std::string, std::less<>> seen;
  while (out.Last.PageInfo.NextCursor) {
    std::string cursor(base::TrimSpace(*out.Last.PageInfo.NextCursor));
    // Only an absent cursor ends the paging; a blank one is an error. Remembering all cursors, not
    // just the previous one, also stops longer cycles: pages that give "a", "b", then "a" again
    // fail at the third instead of looping forever.
    if (cursor.empty() || seen.contains(cursor)) {
      return std::unexpected(base::Errorf("library sync snapshot %s returned invalid repeated cursor %q", snapshotID,
                                          cursor));
    }
    seen.insert(cursor);
    // The cursor goes into the path as the service gave it.
    BASE_ASSIGN_OR_RETURN(snapshotPage page,
                          fetchSnapshotPath(ctx, client, baseURL, key,
                                            "/auth/library-sync/snapshot/" + snapshotID + "/pages/" + cursor + "?v=2"));
    // Rows of two snapshots must not be mixed in one list, so a changed id ends the collection.
    if (page.SnapshotID != snapshotID) {
      return std::unexpected(
          base::Errorf("library sync snapshot page changed snapshot id from %s to %s", snapshotID, page.SnapshotID));
    }
    out.Rows.insert(out.Rows.end(), std::make_move_iterator(page.Rows.begin()),
                    std::make_move_iterator(page.Rows.end()));
    // The moves leave emptied-out rows behind in the page, and clearing them keeps Last from
    // carrying them along.
    page.Rows.clear();
    out.Last = std::move(page);
  }
  return out;
}

// Collects all pages, looks at the Partial flag of the last one, and starts again from the first
// page after a pause if it is set. Each round builds a new list, so rows of an earlier partial
// round are dropped, not duplicated.
base::Result<librarySnapshot> fetchSnapshotWithPagesAtPath(const base::Context& ctx, base::HTTPClient& client,
                                                           std::string_view baseURL, std::string_view key,
                                                           std::string_view path) {
  BASE_ASSIGN_OR_RETURN(snapshotPage first, fetchSnapshotPath(ctx, client, baseURL, key, path));
  // The clock starts after the first answer, so the time of that request doesn't count towards the
  // limit.
  const auto deadline = pellmorsync::Now() + snapshotMaterializationLimit;
  while (true) {
    // Saved now because first is moved into the collection on the next step, and the poll further
    // down needs its id.
    std::string firstID = first.SnapshotID;
    BASE_ASSIGN_OR_RETURN(librarySnapshot all, collectSnapshotPages(ctx, client, baseURL, key, std::move(first)));
    if (!all.Last.PageInfo.Partial) return all;
    // Tested only after a round has turned out partial, so a snapshot that completes in the last
    // round is still returned, even past the deadline. With 2 s and 60 s and instant answers, the
    // rounds run at 0, 2, 4 and so on, and the one at 60 gives up.
    if (pellmorsync::Now() >= deadline) {
      return std::unexpected(librarySyncSnapshotIncompleteError(
          "library sync snapshot is still partial; refusing to mirror a partial generation"));
    }
    // A false result means that the context ended during the pause. Its deadline is reported as a
    // sync time-out; a cancellation passes through as it is, with ErrCanceled standing in if the
    // context gives no error.
    if (!pellmorsync::SleepContext(ctx, snapshotMaterializationInterval)) {
      base::Error err = ctx.Err();
      if (isTransportTimeout(err)) {
        return std::unexpected(librarySyncTimeoutError(
            base::Sprintf("library sync snapshot wait timed out before the server finished materializing; retry "
                          "setup in a moment: %v",
                          err),
            err));
      }
      return std::unexpected(err ? err : base::ErrCanceled);
    }
    // Polls the snapshot already begun, by its id, rather than sending the caller's path again.
    BASE_ASSIGN_OR_RETURN(first, fetchSnapshotPath(ctx, client, baseURL, key,
                                                   "/auth/library-sync/snapshot/" + firstID + "/pages/first?v=2"));
    // The id is part of the URL of every following page, so an empty one can't be carried into the
    // next round.
    if (first.SnapshotID.empty()) {
      return std::unexpected(base::Error::New("library sync snapshot page response omitted snapshot id"));
    }
  }
}

// Considers only document rows that have an allowed slug, a revision and a content hash but no
// lineage. Each such slug is fetched once, in row order, until an answer carries a lineage. For
// rows a, a, b, c where only b's answer has one, Fetched holds a and b, and c is never requested.
// A fetch that fails ends the probe with its error.
base::Result<lineageProbe> probeLineagelessSnapshotProjections(const base::Context& ctx, base::HTTPClient& client,
                                                               std::string_view baseURL, std::string_view key,
                                                               const std::vector<snapshotRow>& rows) {
  lineageProbe out;
  for (const snapshotRow& row : rows) {
    // A refused slug is the pass's to skip, not the probe's to fail on.
    if (row.Kind != "document" || !documentSlugAllowed(row.DocSlug) || !row.Revision || row.ContentHash.empty() ||
        !row.CacheLineage.empty()) {
      continue;
    }
    if (out.Fetched.contains(row.DocSlug)) continue;
    BASE_ASSIGN_OR_RETURN(projectionResponse p,
                          fetchProjectionWithDirectMirrorRepair(ctx, client, baseURL, key, row.DocSlug, false));
    // Read before the projection is moved into the map. The projection that ends the probe is
    // stored too, so callers find it in Fetched.
    bool lineage = !p.CacheLineage.empty();
    out.Fetched.emplace(row.DocSlug, std::move(p));
    if (lineage) {
      out.LineageSeen = true;
      return out;
    }
  }
  return out;
}

// ---- Documents ----

namespace {

// The message shows the trimmed body, the payload keeps it as received. The message is built first
// because the body is then moved.
base::Error projectionStatusError(std::string_view slug, const base::HTTPResponse& resp) {
  std::string body = clientErrorBody(resp);
  std::string message =
      base::Sprintf("projection fetch for %s failed: HTTP %d %s", slug, resp.Status, base::TrimSpace(body));
  return base::Error::WithPayload(std::move(message), projectionFetchError{std::string(slug), resp.Status, std::move(body)});
}

}  // namespace

const base::Error errDocumentSlugRefused = base::Error::Sentinel("document slug refused");

// The whole slug has to match, not just a part: "plan?x=1" begins with allowed characters but is
// refused. Request paths are joined from the slug without escaping and rely on this.
bool documentSlugAllowed(std::string_view slug) { return patterns().AgentManifestSlug.FullMatch(slug); }

namespace {

// The %w keeps the sentinel in the chain, so a refusal can be told from a failed request whichever
// fetch made it.
base::Error refuseSlug(std::string_view what, std::string_view slug) {
  return base::Errorf("%s refused the document slug %q: %w", what, slug, errDocumentSlugRefused);
}

}  // namespace

// The request path of a document's projection. An allowed slug is one path
// segment that needs no escaping; any other is refused before any request.
base::Result<std::string> projectionRequestPath(std::string_view slug) {
  if (!documentSlugAllowed(slug)) return std::unexpected(refuseSlug("projection fetch", slug));
  return "/docs/" + std::string(slug) + "?projection=library-sync";
}

base::Result<projectionResponse> fetchProjectionWithDirectMirrorRepair(const base::Context& ctx,
                                                                       base::HTTPClient& client,
                                                                       std::string_view baseURL,
                                                                       std::string_view key, std::string_view slug,
                                                                       bool repair) {
  BASE_ASSIGN_OR_RETURN(std::string path, projectionRequestPath(slug));
  // The path already has a query, so the extra parameter is added with "&".
  if (repair) path += "&repair=direct-mirror";
  // The cap given to the client is one byte above the limit. A body of 8,388,608 bytes passes the
  // size check below, while one of 8,388,609 still fits under the cap and is refused by that check
  // instead of passing for a complete document.
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, get(ctx, client, baseURL, key, path, kProjectionBodyLimit + 1));
  if (resp.Status != 200) return std::unexpected(projectionStatusError(slug, resp));
  if (resp.Body.size() > kProjectionBodyLimit) {
    return std::unexpected(
        base::Errorf("projection fetch for %s exceeded the %d-byte limit", slug, kProjectionBodyLimit));
  }
  BASE_ASSIGN_OR_RETURN(projectionResponse p, decodeProjectionResponse(resp.Body));
  return validateProjectionResponse(slug, std::move(p));
}

// Builds its own request because get has no place for the extra If-None-Match header. A 200 answer
// goes through the same validation as an unconditional fetch.
base::Result<conditionalProjection> fetchProjectionConditional(const base::Context& ctx, base::HTTPClient& client,
                                                               std::string_view baseURL, std::string_view key,
                                                               std::string_view slug, std::string_view etag) {
  BASE_ASSIGN_OR_RETURN(std::string path, projectionRequestPath(slug));
  base::HTTPRequest req{.Method = "GET", .URL = joinURL(baseURL, path)};
  req.Headers.emplace_back("Authorization", "Bearer " + std::string(key));
  if (!etag.empty()) req.Headers.emplace_back("If-None-Match", std::string(etag));
  req.MaxErrorBodyBytes = kErrorBodyLimit;
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, client.Do(ctx, req));
  // Must come before the check for 200, which would turn an unchanged document into a
  // projectionFetchError.
  if (resp.Status == 304) return conditionalProjection{.notModified = true};
  if (resp.Status != 200) return std::unexpected(projectionStatusError(slug, resp));
  BASE_ASSIGN_OR_RETURN(projectionResponse p, decodeProjectionResponse(resp.Body));
  BASE_ASSIGN_OR_RETURN(p, validateProjectionResponse(slug, std::move(p)));
  // An etag in the body wins; the header only fills an empty one.
  if (p.ETag.empty()) p.ETag = resp.Header("ETag").value_or("");
  return conditionalProjection{.projection = std::move(p)};
}

// Takes the response by value and hands it back unchanged when every check passes. The revision
// must be at least 1, and the content hash must equal the SHA-256 hex of the Markdown exactly,
// letter case included. An empty Markdown is accepted if its hash fits.
base::Result<projectionResponse> validateProjectionResponse(std::string_view slug, projectionResponse resp) {
  // The test for an empty slug matters when the requested one is empty too, since the two would
  // then compare equal.
  if (resp.Slug.empty() || resp.Slug != slug) {
    return std::unexpected(base::Errorf("projection fetch for %s returned mismatched slug %q", slug, resp.Slug));
  }
  if (resp.Revision < 1) {
    return std::unexpected(base::Errorf("projection fetch for %s returned invalid revision %d", slug, resp.Revision));
  }
  if (resp.ContentHash.empty()) return std::unexpected(base::Errorf("projection fetch for %s omitted content hash", slug));
  std::string computed = base::SHA256Hex(resp.Markdown);
  if (resp.ContentHash != computed) {
    return std::unexpected(base::Errorf("projection fetch for %s returned content hash %s for body hash %s", slug,
                                        resp.ContentHash, computed));
  }
  return resp;
}

// The format goes into the query and the error texts as it stands, so it must be one of the known
// names. A bad status gives a plain error without the projectionFetchError payload, so callers
// can't read the status from it.
base::Result<std::string> fetchEgressDocument(const base::Context& ctx, base::HTTPClient& client,
                                              std::string_view baseURL, std::string_view key,
                                              std::string_view slug, std::string_view format) {
  if (!documentSlugAllowed(slug)) return std::unexpected(refuseSlug(base::Sprintf("%s fetch", format), slug));
  std::string path = "/docs/" + std::string(slug) + "?format=" + std::string(format);
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, get(ctx, client, baseURL, key, path, kEgressDocumentLimit + 1));
  if (resp.Status != 200) {
    return std::unexpected(base::Errorf("%s fetch for %s failed: HTTP %d %s", format, slug, resp.Status,
                                        base::TrimSpace(clientErrorBody(resp))));
  }
  if (resp.Body.size() > kEgressDocumentLimit) {
    return std::unexpected(
        base::Errorf("%s fetch for %s exceeded the %d-byte limit", format, slug, kEgressDocumentLimit));
  }
  // A member isn't moved on return by itself; without the move, up to 25 MiB would be copied.
  return std::move(resp.Body);
}

// Makes at most one request. Obsidian links need a slug rendering, which in its okf form already
// includes the frontmatter, so okfDocument stays empty in that case. Without Obsidian links only
// the okf frontmatter causes a fetch, and a flavor with neither sends nothing. The resolver is
// kept only for Obsidian links.
base::Result<flavorRender> buildFlavorRender(const base::Context& ctx, base::HTTPClient& client,
                                             std::string_view baseURL, std::string_view key, std::string_view slug,
                                             const syncFlavor& flavor, slugNameResolver resolve) {
  flavorRender out;
  out.flavor = flavor;
  bool okf = flavor.Frontmatter == kFrontmatterOKF;
  if (flavor.Links == kLinksObsidian) {
    out.resolve = std::move(resolve);
    std::string_view format = okf ? "obsidian-slug-okf" : "obsidian-slug";
    BASE_ASSIGN_OR_RETURN(out.obsidianSlugDocument, fetchEgressDocument(ctx, client, baseURL, key, slug, format));
    // The split is only a test here and its result is discarded; the document is kept whole.
    if (okf && !splitOkfFrontmatter(out.obsidianSlugDocument).ok) {
      return std::unexpected(base::Errorf(
          "obsidian-slug-okf fetch for %s returned a document without a recognizable x-pellmor frontmatter", slug));
    }
    // Set after the fetch and the check have succeeded. An empty rendering without okf still
    // counts as present.
    out.obsidianSlugPresent = true;
    return out;
  }
  if (okf) {
    BASE_ASSIGN_OR_RETURN(out.okfDocument, fetchEgressDocument(ctx, client, baseURL, key, slug, "okf"));
    if (!splitOkfFrontmatter(out.okfDocument).ok) {
      return std::unexpected(
          base::Errorf("okf fetch for %s returned a document without a recognizable x-pellmor frontmatter", slug));
    }
  }
  return out;
}

std::string docBasename(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The length is tested first because size() - 3 would wrap around for a shorter name.
  // "/r/Plan.MD" gives "Plan", and "/r/.md" gives an empty name.
  if (base.size() >= 3 && base::ToLowerASCII(base.substr(base.size() - 3)) == ".md") base.remove_suffix(3);
  return std::string(base);
}

// Counts every basename first and drops the shared ones afterwards, so no slug wins by coming
// first. With a at "/r/x/Plan.md", b at "/r/y/Plan.md" and c at "/r/Notes.md", a and b both
// resolve to "" and c to "Notes". Names are compared with letter case, so "Plan" and "plan" don't
// clash. A slug with an empty path is left out and uses up no name.
slugNameResolver slugBasenameResolver(const std::map<std::string, std::string>& paths) {
  // Shared ownership lets the returned resolver, and any copy of it, outlive this call and the
  // caller's map.
  auto names = std::make_shared<std::map<std::string, std::string>>();
  std::map<std::string, int> uses;
  for (const auto& [slug, path] : paths) {
    if (path.empty()) continue;
    std::string name = docBasename(path);
    // Counted before the name is moved into the map on the next step.
    ++uses[name];
    (*names)[slug] = std::move(name);
  }
  for (auto it = names->begin(); it != names->end();) {
    // erase returns the following entry, which keeps the iterator valid while entries are removed.
    it = (it->second.empty() || uses[it->second] > 1) ? names->erase(it) : std::next(it);
  }
  return [names](const std::string& slug) -> std::string {
    auto it = names->find(slug);
    return it == names->end() ? std::string() : it->second;
  };
}

}  // namespace pellmorsync::detail
