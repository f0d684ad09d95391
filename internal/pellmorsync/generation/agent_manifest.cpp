/*
 * Downloads an agent's sync manifest page by page and merges the pages into one result. Each
 * response body is decoded leniently from JSON and then validated strictly, so absent or null
 * fields that decoding lets through are caught before any row is merged. The fetch loop carries
 * the state shared across pages: seen placement ids, seen cursors, row counts per section and the
 * first page, against which later pages are compared. A manifest comes back only when the cursor
 * chain has ended and the rows received match the declared counts; failures yield an error and no
 * partial data.
 */
#include "internal/pellmorsync/generation/agent_manifest.h"

#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/version.h"
#include "internal/pellmorsync/engine/patterns.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

using json = nlohmann::json;

// Returned when the last page is still marked partial, and wrapped with %w when a section's row
// count is off, so the wrapped form carries extra text around this value.
const base::Error errAgentSyncManifestIncomplete = base::Error::Sentinel("agent sync manifest is incomplete");
const base::Error errAgentSyncManifestChanged =
    base::Error::Sentinel("agent sync manifest changed during pagination");

namespace {

constexpr std::string_view kManifestCLIVersionHeader = "X-Pellmor-CLI-Version";

// A null item succeeds and leaves the section at its defaults; its empty id is then refused by
// validateAgentManifestPage, not here.
base::Error manifestDecodeSection(const json& v, AgentManifestSection& out) {
  if (v.is_null()) return base::Error();
  if (!v.is_object()) {
    return base::Errorf("json: cannot unmarshal %s into value of type AgentManifestSection", base::JSONKind(v));
  }
  if (auto err = base::JSONDecodeString(v, "id", out.ID)) return err;
  if (auto err = base::JSONDecodeBool(v, "authoritative", out.Authoritative)) return err;
  if (auto err = base::JSONDecodeInt64(v, "count", out.Count)) return err;
  std::optional<std::string> reason;
  if (auto err = base::JSONDecodeOptionalString(v, "reason", reason)) return err;
  // An empty reason is treated like a missing one, so out.Reason is never set to an empty string.
  if (reason && !reason->empty()) out.Reason = std::move(reason);
  return base::Error();
}

// Decoding stops at the first bad field and may leave out partly filled, so the caller must drop
// the row on error.
base::Error manifestDecodeRow(const json& v, AgentManifestRow& out) {
  if (!v.is_object()) {
    // A null row reports the same error as an object without readOnly.
    if (v.is_null()) return base::Error::New("agent manifest row missing required readOnly");
    return base::Errorf("json: cannot unmarshal %s into value of type AgentManifestRow", base::JSONKind(v));
  }
  if (auto err = base::JSONDecodeString(v, "placementId", out.PlacementID)) return err;
  if (auto err = base::JSONDecodeString(v, "parentId", out.ParentID)) return err;
  if (auto err = base::JSONDecodeString(v, "docSlug", out.DocSlug)) return err;
  if (auto err = base::JSONDecodeString(v, "name", out.Name)) return err;
  if (auto err = base::JSONDecodeString(v, "source", out.Source)) return err;
  if (auto err = base::JSONDecodeString(v, "effectiveRole", out.EffectiveRole)) return err;
  bool readOnlyWire = false;
  if (auto err = base::JSONDecodeBool(v, "readOnly", readOnlyWire)) return err;
  // Revision stays unset when the field is absent or null, which keeps "no revision" distinct from
  // revision 0.
  if (const json* rev = base::JSONMember(v, "revision"); rev && !rev->is_null()) {
    int64_t r = 0;
    if (auto err = base::JSONDecodeInt64(v, "revision", r)) return err;
    out.Revision = r;
  }
  if (auto err = base::JSONDecodeOptionalString(v, "contentHash", out.ContentHash)) return err;
  if (auto err = base::JSONDecodeString(v, "projectionUrl", out.ProjectionURL)) return err;
  if (auto err = base::JSONDecodeOptionalString(v, "lastContentModifiedAt", out.LastContentModifiedAt)) return err;
  // The member is looked up again because presence matters: a row that doesn't state readOnly must
  // fail rather than pass as writable through the false default above.
  const json* readOnly = base::JSONMember(v, "readOnly");
  if (!readOnly) return base::Error::New("agent manifest row missing required readOnly");
  if (!readOnly->is_boolean()) return base::Error::New("agent manifest row has invalid readOnly");
  out.ReadOnly = readOnly->get<bool>();
  return base::Error();
}

// Calls each on the items in order and returns its first error at once. A missing or null list
// counts as empty, while any other non-array value is an error.
base::Error manifestDecodeList(const json& obj, std::string_view key, auto&& each) {
  const json* list = base::JSONMember(obj, key);
  if (!list || list->is_null()) return base::Error();
  if (!list->is_array()) {
    return base::Errorf("json: cannot unmarshal %s into field %s of type array", base::JSONKind(*list), key);
  }
  for (const json& item : *list) {
    if (auto err = each(item)) return err;
  }
  return base::Error();
}

// A closed set: a section id outside these two makes validation refuse the whole page, so a new
// section has to be added here first.
bool manifestKnownSection(std::string_view id) {
  return id == kAgentManifestSectionDirectDocs || id == kAgentManifestSectionLibraryGrants;
}

bool manifestKnownSource(std::string_view s) {
  return s == "direct-acl" || s == "direct-share" || s == "container-grant";
}

bool manifestKnownRole(std::string_view r) {
  return r == "owner" || r == "editor" || r == "commenter" || r == "viewer";
}

// UTF-16 code units of a text: a character above U+FFFF counts two, every
// other character and every byte that is not valid UTF-8 counts one.
size_t manifestNameUnits(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    // A zero width would leave i unchanged and loop forever.
    if (r.width == 0) break;
    units += (r.valid && r.rune > 0xFFFF) ? 2 : 1;
    i += r.width;
  }
  return units;
}

// Compares regardless of order, so [A, B] equals [B, A]. This relies on ids being unique within
// each list: with equal sizes, finding every entry of b in a then proves the lists match.
// validateAgentManifestPage has already refused duplicates on both pages.
bool manifestSectionsEqual(const std::vector<AgentManifestSection>& a, const std::vector<AgentManifestSection>& b) {
  if (a.size() != b.size()) return false;
  std::map<std::string, const AgentManifestSection*> byID;
  for (const auto& s : a) byID[s.ID] = &s;
  for (const auto& s : b) {
    auto it = byID.find(s.ID);
    if (it == byID.end() || !(*it->second == s)) return false;
  }
  return true;
}

// Builds on the parsed origin but replaces its path and query and drops its fragment, so an origin
// with path /x still requests /bundles/me. The cursor is added only after the first page and goes
// through the query encoder.
base::Result<std::string> manifestURL(const std::string& origin, const std::string& cursor) {
  BASE_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(origin));
  u.path = "/bundles/me";
  u.raw_path.clear();
  u.opaque.clear();
  u.fragment.clear();
  u.raw_fragment.clear();
  u.has_fragment = false;
  u.force_query = false;
  base::QueryValues q{{"mode", "sync-manifest"}, {"version", "2"}};
  if (!cursor.empty()) q.emplace_back("cursor", cursor);
  u.raw_query = base::EncodeQuery(q);
  return u.String();
}

}  // namespace

// Decides which section's declared count a row is tallied against. Everything other than
// direct-acl, including direct-share, counts towards the library grants section.
std::string_view agentManifestRowSection(const AgentManifestRow& row) {
  return row.Source == "direct-acl" ? kAgentManifestSectionDirectDocs : kAgentManifestSectionLibraryGrants;
}

std::string AgentManifestHTTPError::Message() const {
  if (Body.empty()) return base::Sprintf("agent sync manifest failed: HTTP %d", StatusCode);
  return base::Sprintf("agent sync manifest failed: HTTP %d (%s)", StatusCode, Body);
}

base::Error agentManifestHTTPError(AgentManifestHTTPError payload) {
  // The text must be built before the payload is moved into the error.
  std::string text = payload.Message();
  return base::Error::WithPayload(std::move(text), std::move(payload));
}

base::Result<AgentManifestPage> decodeAgentManifestPage(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(body));
  AgentManifestPage page;
  // A JSON null body yields a default page without an error; validation then rejects it because
  // its principal kind is not "agent".
  if (doc.is_null()) return page;
  if (!doc.is_object()) {
    return std::unexpected(
        base::Errorf("json: cannot unmarshal %s into value of type AgentManifestPage", base::JSONKind(doc)));
  }
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "version", page.Version));
  if (const json* principal = base::JSONMember(doc, "principal"); principal && !principal->is_null()) {
    if (!principal->is_object()) {
      return std::unexpected(base::Errorf("json: cannot unmarshal %s into field principal of type object",
                                          base::JSONKind(*principal)));
    }
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*principal, "id", page.PrincipalID));
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*principal, "kind", page.PrincipalKind));
  }
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "snapshotId", page.SnapshotID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "generatedAt", page.GeneratedAt));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "expiresAt", page.ExpiresAt));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "etag", page.ETag));
  BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, "snapshotComplete", page.SnapshotComplete));
  BASE_RETURN_IF_ERROR(manifestDecodeList(doc, "coveredSections", [&](const json& item) {
    AgentManifestSection s;
    if (auto err = manifestDecodeSection(item, s)) return err;
    page.CoveredSections.push_back(std::move(s));
    return base::Error();
  }));
  BASE_RETURN_IF_ERROR(manifestDecodeList(doc, "rows", [&](const json& item) {
    AgentManifestRow r;
    if (auto err = manifestDecodeRow(item, r)) return err;
    page.Rows.push_back(std::move(r));
    return base::Error();
  }));
  if (const json* info = base::JSONMember(doc, "pageInfo"); info && !info->is_null()) {
    if (!info->is_object()) {
      return std::unexpected(
          base::Errorf("json: cannot unmarshal %s into field pageInfo of type object", base::JSONKind(*info)));
    }
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(*info, "nextCursor", page.NextCursor));
    BASE_RETURN_IF_ERROR(base::JSONDecodeBool(*info, "partial", page.Partial));
  }
  return page;
}

// Checks one page on its own; agreement between pages and row counts are left to the fetch loop.
// The principal must match the binding, so a manifest issued for another agent is refused.
base::Error validateAgentManifestPage(const AgentManifestPage& page, const PrincipalBinding& binding) {
  if (page.Version != 2 || page.PrincipalKind != "agent" || page.PrincipalID != binding.PrincipalID ||
      page.SnapshotID.empty() || page.ETag.empty()) {
    return base::Error::New("agent manifest identity or version mismatch");
  }
  auto expires = base::ParseRFC3339(page.ExpiresAt);
  // An expiry equal to the current time already counts as expired. As this runs for each page, a
  // snapshot that runs out during pagination fails the fetch.
  if (!expires || *expires <= Now()) return base::Error::New("agent manifest snapshot expired");
  if (!base::ParseRFC3339(page.GeneratedAt)) return base::Error::New("agent manifest generatedAt invalid");
  bool authoritative = true;
  // Holds views into the page's section ids, which stay valid because the page is not modified
  // here.
  std::set<std::string_view> seen;
  for (const auto& s : page.CoveredSections) {
    if (s.ID.empty() || s.Count < 0) return base::Error::New("agent manifest section is invalid");
    if (!manifestKnownSection(s.ID)) return base::Error::New("agent manifest contains an unknown section");
    if (!seen.insert(s.ID).second) return base::Error::New("agent manifest contains duplicate sections");
    authoritative = authoritative && s.Authoritative;
  }
  // The page is complete exactly when all its sections are authoritative. If direct docs is
  // authoritative and library grants is not, snapshotComplete must be false.
  if (page.SnapshotComplete != authoritative) {
    return base::Error::New("agent manifest completeness does not match section authority");
  }
  // With unknown and duplicate ids already refused, passing this check means the page lists
  // exactly the two known sections.
  if (!seen.contains(kAgentManifestSectionDirectDocs) || !seen.contains(kAgentManifestSectionLibraryGrants)) {
    return base::Error::New("agent manifest is missing a required section");
  }
  const auto& pats = detail::patterns();
  for (const auto& r : page.Rows) {
    // The URL limit counts bytes while the name limit counts UTF-16 units. An empty name is
    // accepted, an empty projection URL is not.
    if (!pats.AgentManifestID.FullMatch(r.PlacementID) || !pats.AgentManifestSlug.FullMatch(r.DocSlug) ||
        !pats.AgentManifestID.FullMatch(r.ParentID) || r.ProjectionURL.empty() ||
        r.ProjectionURL.size() > kAgentManifestMaxProjectionURLBytes ||
        manifestNameUnits(r.Name) > kAgentManifestMaxNameUnits) {
      return base::Error::New("agent manifest row missing stable identity");
    }
    if (!manifestKnownSource(r.Source)) return base::Error::New("agent manifest row has invalid source");
    if (!manifestKnownRole(r.EffectiveRole)) return base::Error::New("agent manifest row has invalid role");
  }
  return base::Error();
}

// Lets only a code that matches the pattern through, since the result ends up in the HTTP error's
// message. Malformed JSON, a non-object body or a code of the wrong form all give an empty string,
// and the message then shows just the status.
std::string safeAgentManifestErrorCode(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return "";
  std::string code;
  if (base::JSONDecodeString(*doc, "code", code)) return "";
  if (!detail::patterns().AgentManifestErrorCode.FullMatch(code)) return "";
  return code;
}

// Handles whole seconds with an optional sign itself and passes anything else to
// base::ParseRetryAfter. "+5" gives five seconds; "0", "-5" and overflowing numbers give zero.
std::chrono::nanoseconds parseAgentManifestRetryAfter(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  size_t start = (!v.empty() && (v.front() == '+' || v.front() == '-')) ? 1 : 0;
  // An empty value or a lone sign has no digits and takes the fallback at the end.
  bool digits = start < v.size();
  for (size_t i = start; i < v.size() && digits; ++i) digits = v[i] >= '0' && v[i] <= '9';
  if (digits) {
    if (v.front() == '-') return {};
    // Seconds that do not fit the duration count as unparsable.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    int64_t n = 0;
    for (size_t i = start; i < v.size(); ++i) {
      int d = v[i] - '0';
      // Tests before multiplying so that n never overflows. The limit is 9223372036: with n at
      // 922337203, a next digit of 6 is accepted, while 7 lowers the bound to 922337202 and is
      // refused.
      if (n > (kMaxSeconds - d) / 10) return {};
      n = n * 10 + d;
    }
    return n > 0 ? std::chrono::nanoseconds(std::chrono::seconds(n)) : std::chrono::nanoseconds{};
  }
  return base::ParseRetryAfter(value, Now());
}

namespace {

base::Result<AgentManifestFetch> fetchAgentManifestFromService(const base::Context& ctx, base::HTTPClient& client,
                                                               const std::string& secret, const std::string& etag,
                                                               const PrincipalBinding& binding) {
  // Checked before any request, so no call goes out without a secret or for a binding that is not
  // an agent.
  if (binding.Kind != kPrincipalKindAgent || binding.PrincipalID.empty() || secret.empty()) {
    return std::unexpected(base::Error::New("agent manifest requires a bound agent credential"));
  }
  // Reports a malformed origin up front; the parsed value is dropped, and manifestURL parses it
  // again for each request.
  BASE_RETURN_IF_ERROR(base::ErrorOf(base::ParseURL(binding.Origin)));

  AgentManifest merged;
  merged.Rows.reserve(128);
  std::unordered_set<std::string> placements;
  std::unordered_set<std::string> cursors;
  std::unordered_map<std::string, int64_t> received;
  std::optional<AgentManifestPage> first;
  std::string cursor;
  size_t totalBytes = 0;
  for (int requests = 0;; ++requests) {
    // Tested before sending, so at most kAgentManifestMaxRequests requests are made.
    if (requests == kAgentManifestMaxRequests) {
      return std::unexpected(base::Error::New("agent manifest exceeded page limit"));
    }
    BASE_ASSIGN_OR_RETURN(std::string url, manifestURL(binding.Origin, cursor));
    base::HTTPRequest req{.Method = "GET", .URL = std::move(url)};
    req.Headers.push_back({"Authorization", "Bearer " + secret});
    req.Headers.push_back({"Accept", "application/json"});
    req.Headers.push_back({std::string(kManifestCLIVersionHeader), pellmorbus::Version()});
    // Only the first request is conditional, because a 304 halfway through would leave a partly
    // merged manifest. A 304 on a later page falls through to the HTTP error below.
    if (requests == 0 && !etag.empty()) req.Headers.push_back({"If-None-Match", etag});
    // The extra byte lets a body exactly at the limit be told apart from one that exceeds it.
    req.MaxBodyBytes = kAgentManifestMaxPageBytes + 1;
    req.MaxErrorBodyBytes = kAgentManifestMaxErrorBodyBytes;
    BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, client.Do(ctx, req));

    if (resp.Status == 304 && requests == 0) {
      if (etag.empty()) {
        return std::unexpected(base::Error::New("agent manifest returned 304 without a conditional ETag"));
      }
      return AgentManifestFetch{.Manifest = std::nullopt, .NotModified = true};
    }
    if (resp.Status != 200) {
      if (resp.Body.size() > kAgentManifestMaxErrorBodyBytes) resp.Body.resize(kAgentManifestMaxErrorBodyBytes);
      // The raw body is not kept in the error, only the filtered code.
      AgentManifestHTTPError payload{.StatusCode = resp.Status,
                                     .RetryAfter = parseAgentManifestRetryAfter(resp.Header("Retry-After").value_or("")),
                                     .Body = safeAgentManifestErrorCode(resp.Body)};
      return std::unexpected(agentManifestHTTPError(std::move(payload)));
    }
    if (resp.Truncated || resp.Body.size() > kAgentManifestMaxPageBytes ||
        totalBytes + resp.Body.size() > kAgentManifestMaxTotalBytes) {
      return std::unexpected(base::Error::New("agent manifest response exceeded byte limit"));
    }
    totalBytes += resp.Body.size();
    auto decoded = decodeAgentManifestPage(resp.Body);
    // Swapping with a temporary gives up the buffer, which clear() need not do.
    std::string().swap(resp.Body);  // one page body at a time
    if (!decoded) return std::unexpected(base::Errorf("decode agent manifest: %w", decoded.error()));
    AgentManifestPage page = std::move(*decoded);
    BASE_RETURN_IF_ERROR(validateAgentManifestPage(page, binding));

    if (first) {
      // Pages must all describe the same snapshot, otherwise rows from two states would be mixed.
      // generatedAt is not compared, and the last page's value is the one kept.
      if (page.SnapshotID != first->SnapshotID || page.ETag != first->ETag || page.ExpiresAt != first->ExpiresAt ||
          page.SnapshotComplete != first->SnapshotComplete ||
          !manifestSectionsEqual(first->CoveredSections, page.CoveredSections)) {
        return std::unexpected(errAgentSyncManifestChanged);
      }
    }
    for (auto& row : page.Rows) {
      // The set spans all pages, so a placement repeated on a later page is caught too.
      if (!placements.insert(row.PlacementID).second) {
        return std::unexpected(base::Error::New("agent manifest contains duplicate placement ids"));
      }
      // Must count before the row is moved on the next line, since the section is derived from its
      // source.
      received[std::string(agentManifestRowSection(row))]++;
      merged.Rows.push_back(std::move(row));
      if (merged.Rows.size() > kAgentManifestMaxRows) {
        return std::unexpected(base::Error::New("agent manifest exceeded row limit"));
      }
    }
    page.Rows.clear();

    // The cursor and the partial flag are copied out because page may be moved into first below.
    std::string next = page.NextCursor;
    bool partial = page.Partial;
    merged.SnapshotID = page.SnapshotID;
    merged.ETag = page.ETag;
    merged.SnapshotComplete = page.SnapshotComplete;
    merged.GeneratedAtText = page.GeneratedAt;
    merged.ExpiresAtText = page.ExpiresAt;
    merged.CoveredSections = page.CoveredSections;
    if (!first) first = std::move(page);

    if (!next.empty()) {
      if (next.size() > kAgentManifestMaxCursorBytes) {
        return std::unexpected(base::Error::New("agent manifest continuation cursor is too long"));
      }
      // Stops cursor loops: if the service hands out A, B and then A again, the fetch fails before
      // requesting A a second time.
      if (!cursors.insert(next).second) {
        return std::unexpected(base::Error::New("agent manifest repeated continuation cursor"));
      }
      cursor = std::move(next);
      continue;
    }
    // The partial flag matters only once no cursor is left; on earlier pages it is ignored.
    if (partial) return std::unexpected(errAgentSyncManifestIncomplete);
    for (const auto& s : merged.CoveredSections) {
      // Indexing creates a zero for a section that got no rows, so a declared count of 0 passes. A
      // section declaring 3 with 2 received fails the whole fetch.
      int64_t got = received[s.ID];
      if (got != s.Count) {
        return std::unexpected(base::Errorf("%w: section %q declared %d rows but received %d",
                                            errAgentSyncManifestIncomplete, s.ID, s.Count, got));
      }
    }
    // Both parse: every page was validated.
    merged.GeneratedAt = *base::ParseRFC3339(merged.GeneratedAtText);
    merged.ExpiresAt = *base::ParseRFC3339(merged.ExpiresAtText);
    // Success does not imply a complete snapshot: SnapshotComplete can still be false when a
    // section is not authoritative, so callers have to look at it.
    return AgentManifestFetch{.Manifest = std::move(merged), .NotModified = false};
  }
}

}  // namespace

// The implementation has internal linkage, so other source files reach it through this object.
base::Seam<base::Result<AgentManifestFetch>(const base::Context&, base::HTTPClient&, const std::string&,
                                            const std::string&, const PrincipalBinding&)>
    FetchAgentManifest(fetchAgentManifestFromService);

}  // namespace pellmorsync
