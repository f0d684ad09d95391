/*
 * Turns a profile handle into a registry binding, checks request values, caches documents that
 * sessions read, and converts HTTP answers into JSON or socket errors. A selection's binding and a
 * session record together form the cache key, so a cached base belongs to one binding state and
 * one session generation. The cache is the one piece with state of its own, guarded by its mutex;
 * the other functions work from their arguments and, for the selection, from what they load from
 * disk.
 */
#include "internal/pellmorsync/live/broker_helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmorsync {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Fixes the error code in one place, so the failures below differ in message and retryability
// alone.
pellmorbus::SocketError upstreamError(std::string message, bool retryable) {
  return pellmorbus::SocketError{.Code = "UPSTREAM_ERROR", .Message = std::move(message), .Retryable = retryable};
}

// There is no upper bound: 429, 500 and 503 are retryable, while 404 and an unfollowed 302 are
// not.
bool retryableStatus(int status) { return status == 429 || status >= 500; }

}  // namespace

// The checks go from handle to profile to agent id to binding to enabled state, and each has its
// own message, so the caller learns which link is missing.
base::Result<AgentSyncSelection> resolveAgentSyncBinding(const pellmorbus::Paths& host, std::string_view handle,
                                                         bool requireEnabled) {
  std::string_view trimmed = base::TrimSpace(handle);
  if (trimmed.starts_with('@')) trimmed.remove_prefix(1);
  // For example " @Acme.ALPHA\t" becomes "acme.alpha". The pattern check and both name comparisons
  // below rely on this lower-case form.
  std::string wanted = base::ToLowerASCII(trimmed);
  if (!pellmorbus::BusPatterns().profileHandlePattern.FullMatch(wanted)) {
    return std::unexpected(base::Error::New("invalid sync profile handle"));
  }
  BASE_ASSIGN_OR_RETURN(BindingRegistry registry, LoadBindingRegistry(host));
  // Load errors do not end the call. They surface in the not-found message, so a broken profile
  // elsewhere does not block this handle.
  pellmorbus::AgentProfilesLoad load = pellmorbus::LoadAgentProfiles("", host);
  // Points into load.Profiles, so load must stay alive until the profile is copied into the
  // result.
  const pellmorbus::AgentProfile* profile = nullptr;
  // Scans instead of using a keyed lookup because a stored key may contain capitals. If two keys
  // differ in case alone, the first in iteration order wins.
  for (const auto& [key, p] : load.Profiles) {
    if (base::ToLowerASCII(key) == wanted) {
      profile = &p;
      break;
    }
  }
  if (!profile) {
    // With the profile gone there is no agent id to match, so the profile name recorded in the
    // binding is the remaining lead. Callers that need an enabled binding skip this and get the
    // not-found error.
    if (!requireEnabled) {
      std::vector<const PrincipalBinding*> disabled;
      for (const auto& b : registry.Bindings) {
        if (b.Kind == kPrincipalKindAgent && !b.Enabled && base::ToLowerASCII(b.Profile) == wanted) {
          disabled.push_back(&b);
        }
      }
      // Exactly one candidate is accepted; with two or more, picking one could select the wrong
      // principal.
      if (disabled.size() == 1) return AgentSyncSelection{.Paths = host, .Binding = *disabled.front(), .Profile = {}};
      if (disabled.size() > 1) {
        return std::unexpected(base::Errorf(
            "multiple disabled sync bindings exist for profile %q; select one after restoring its profile", wanted));
      }
    }
    return std::unexpected(base::Errorf("agent profile %q was not found under %s%s", wanted,
                                        base::filepath::Join(host.Home, pellmorbus::kAgentProfilesDirName),
                                        pellmorbus::profileErrorSuffix(load.Errors, wanted, host)));
  }
  // Must come before the search, where an empty id could equal the empty id of a damaged binding.
  if (profile->AgentID.empty()) {
    return std::unexpected(
        base::Errorf("agent profile %q is not bound to a stable principal; re-enroll it", profile->Handle));
  }
  // Matches on agent id and origin, not on the binding's profile name, so a renamed profile still
  // finds its binding.
  auto match = std::find_if(registry.Bindings.begin(), registry.Bindings.end(), [&](const PrincipalBinding& b) {
    return b.Kind == kPrincipalKindAgent && b.PrincipalID == profile->AgentID &&
           AgentBindingOriginsEqual(b.Origin, profile->BaseURL);
  });
  if (match == registry.Bindings.end()) {
    return std::unexpected(base::Errorf("no sync binding exists for profile %q; re-enroll it", profile->Handle));
  }
  // Tested after the match rather than inside it, so a disabled binding is reported as disabled
  // and not as missing.
  if (!match->Enabled && requireEnabled) {
    return std::unexpected(base::Errorf("sync binding for profile %q is disabled", profile->Handle));
  }
  // Binding and profile are copied, since registry and load end with this function.
  return AgentSyncSelection{.Paths = host, .Binding = *match, .Profile = *profile};
}

base::Result<AgentSyncSelection> resolveAgentSyncBinding(const std::string& home, std::string_view handle,
                                                         bool requireEnabled) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths host, pellmorbus::ResolvePaths(home));
  return resolveAgentSyncBinding(host, handle, requireEnabled);
}

base::Result<AgentSyncSelection> resolveAgentSyncSelection(const pellmorbus::Paths& host, std::string_view handle) {
  return resolveAgentSyncBinding(host, handle, true);
}

// The fallback means the result need not be a valid origin: " Not A URL// " gives "not a url", and
// a text of slashes alone gives an empty string.
std::string canonicalAgentSyncOrigin(std::string_view baseURL) {
  if (auto canonical = CanonicalAgentBindingOrigin(baseURL)) return *canonical;
  std::string text = base::ToLowerASCII(base::TrimSpace(baseURL));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Explicit ASCII ranges keep the answer independent of the locale and refuse the bytes of
// multi-byte UTF-8 characters, as well as dots, slashes and NUL.
bool validBrokerSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<int64_t> principalSyncBaseRevision(const json& value) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  // Comes first because is_number_integer is also true for unsigned values; the range is compared
  // as uint64_t before narrowing.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(kMax)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    if (i < 0) return std::nullopt;
    return i;
  }
  // 3.0 gives 3 and 3.5 gives nothing. The range test has to precede the cast, which is undefined
  // for values outside int64_t. Negative zero passes and becomes 0.
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 itself is not representable as int64_t.
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> normalizedPrincipalSyncContentHash(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string hash = base::ToLowerASCII(base::TrimSpace(value.get_ref<const std::string&>()));
  if (hash.size() != 64) return std::nullopt;
  // The length is already 64, so decoding serves to prove that each character is a hex digit. The
  // text is returned, not the bytes.
  auto raw = base::HexDecode(hash);
  if (!raw || raw->size() != 32) return std::nullopt;
  return hash;
}

// A new credential, configuration generation or session generation yields a different key, so
// older bases are no longer found; they stay until evicted. The hash is used as given, so it
// should be normalized first, or the same hash in capitals would miss.
principalSyncBaseKey principalSyncBaseKeyFor(std::string_view slug, int64_t revision, std::string_view contentHash,
                                             const pellmorbus::SessionRecord& record,
                                             const PrincipalBinding& binding) {
  return principalSyncBaseKey{.PrincipalID = binding.PrincipalID,
                              .Origin = binding.Origin,
                              .CredentialID = binding.CredentialID,
                              .ConfigGeneration = binding.ConfigGeneration,
                              .SessionID = record.SessionID,
                              .SessionGeneration = record.Generation,
                              .Slug = std::string(slug),
                              .Revision = revision,
                              .ContentHash = std::string(contentHash)};
}

// Returns a copy, so the caller can use the base after the lock is released, even if another store
// evicts it.
std::optional<principalSyncBase> principalSyncBaseCache::lookup(const principalSyncBaseKey& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Between calls entries_ and order_ hold the same keys, and bytes_ is the sum of the markdown
// sizes; keys and lineages are not counted.
base::Error principalSyncBaseCache::store(std::string markdown, std::string cacheLineage,
                                          const principalSyncBaseKey& key) {
  // Exactly 8 MiB still passes. A refusal changes nothing, so an older entry under the same key
  // survives.
  if (markdown.size() > kPrincipalSyncBaseMaxBytes) {
    return base::Error::New("principal sync read exceeded the broker base snapshot limit");
  }
  std::lock_guard lock(mu_);
  // The old entry leaves all three members before the new one is added; otherwise its bytes would
  // be counted twice and its key would stand in order_ twice.
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.Markdown.size();
    entries_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), key));
  }
  // Has to precede the move below, after which the size of markdown can no longer be relied on.
  bytes_ += markdown.size();
  entries_.emplace(key, principalSyncBase{std::move(markdown), std::move(cacheLineage)});
  order_.push_back(key);
  // The new entry is last and at most 8 MiB, so the loop stops before reaching it. Four entries of
  // 8 MiB make 33554432 bytes, which is allowed; one byte more drops the oldest.
  while (!order_.empty() && (entries_.size() > kPrincipalSyncBaseCacheMaxEntries ||
                             bytes_ > kPrincipalSyncBaseCacheMaxBytes)) {
    auto oldest = entries_.find(order_.front());
    bytes_ -= oldest->second.Markdown.size();
    entries_.erase(oldest);
    order_.pop_front();
  }
  return base::Error();
}

size_t principalSyncBaseCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Locks separately from size(), so the two numbers may come from different moments when another
// thread stores in between.
size_t principalSyncBaseCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::expected<json, pellmorbus::SocketError> principalSyncBrokerJSON(const base::Context& ctx,
                                                                    base::HTTPClient& client, base::HTTPRequest req) {
  // Replaces whatever bound the caller had set; req is a copy, so the caller's request is
  // unaffected.
  req.MaxBodyBytes = kPrincipalSyncUpstreamMaxBytes;
  auto resp = client.Do(ctx, req);
  if (!resp) return std::unexpected(principalSyncBrokerError(resp.error()));
  // The status is checked before the body is looked at, so the JSON of an error answer is ignored.
  if (resp->Status < 200 || resp->Status > 299) {
    return std::unexpected(
        upstreamError(base::Sprintf("principal sync upstream returned HTTP %d", resp->Status),
                      retryableStatus(resp->Status)));
  }
  if (resp->Body.empty()) return json{{"ok", true}};
  // With exceptions off, malformed text comes back as a discarded value, which must be tested
  // before use. It is reported as not retryable, unlike a failed connection.
  json decoded = json::parse(resp->Body, nullptr, /*allow_exceptions=*/false);
  if (decoded.is_discarded()) {
    return std::unexpected(upstreamError("principal sync upstream returned invalid JSON", false));
  }
  return decoded;
}

// An error without an HTTP status, such as a refused connection, keeps the default and may be
// retried. The cause's own text is not passed on.
pellmorbus::SocketError principalSyncBrokerError(const base::Error& err) {
  bool retryable = true;
  if (const auto* http = base::As<AgentManifestHTTPError>(err)) retryable = retryableStatus(http->StatusCode);
  return upstreamError("principal sync broker request failed", retryable);
}

// ordered_json keeps the order of insertion, where plain json would sort the keys, so the order of
// the initializers here is the order of the output.
ojson principalSyncBrokerManifestResult(std::string_view principalID, const AgentManifest& manifest) {
  auto optionalText = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  // Prefers the text that was received, which keeps its offset and fraction digits; the parsed
  // time is formatted when there is no text.
  auto timeText = [](const std::string& text, base::TimePoint t) {
    return text.empty() ? base::FormatRFC3339Nano(t) : text;
  };
  ojson sections = ojson::array();
  for (const auto& s : manifest.CoveredSections) {
    ojson j{{"id", s.ID}, {"authoritative", s.Authoritative}, {"count", s.Count}};
    if (s.Reason) j["reason"] = *s.Reason;
    sections.push_back(std::move(j));
  }
  ojson rows = ojson::array();
  for (const auto& r : manifest.Rows) {
    // A missing revision or contentHash is written as null, while a missing lastContentModifiedAt,
    // like a section's reason, is left out altogether.
    ojson j{{"placementId", r.PlacementID},
            {"parentId", r.ParentID},
            {"docSlug", r.DocSlug},
            {"name", r.Name},
            {"source", r.Source},
            {"effectiveRole", r.EffectiveRole},
            {"readOnly", r.ReadOnly},
            {"revision", r.Revision ? ojson(*r.Revision) : ojson(nullptr)},
            {"contentHash", optionalText(r.ContentHash)},
            {"projectionUrl", r.ProjectionURL}};
    if (r.LastContentModifiedAt) j["lastContentModifiedAt"] = *r.LastContentModifiedAt;
    rows.push_back(std::move(j));
  }
  ojson principal{{"id", std::string(principalID)}, {"kind", "agent"}};
  // The whole manifest goes out as one page, so these values are constant and do not follow
  // SnapshotComplete.
  ojson page{{"nextCursor", nullptr}, {"partial", false}};
  return ojson{{"version", 2},
               {"principal", std::move(principal)},
               {"snapshotId", manifest.SnapshotID},
               {"etag", manifest.ETag},
               {"generatedAt", timeText(manifest.GeneratedAtText, manifest.GeneratedAt)},
               {"expiresAt", timeText(manifest.ExpiresAtText, manifest.ExpiresAt)},
               {"snapshotComplete", manifest.SnapshotComplete},
               {"coveredSections", std::move(sections)},
               {"rows", std::move(rows)},
               {"pageInfo", std::move(page)}};
}

}  // namespace pellmorsync
