/*
 * Answers HTTP requests for a manifest and for single documents out of in-memory maps that tests
 * fill beforehand. Setters and getters lock the shared mutex themselves, while serveLocked expects
 * its caller to hold it already. serveLocked first matches the route and the bearer secret, giving
 * nullopt when either is unknown so that the caller can try elsewhere. It then records the request
 * and hands it to the State method that builds the answer. An edit or archive changes the stored
 * document, so later reads and live manifest rows see the result.
 */
#include "internal/testing/fake_service_principal_docs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_answers.h"

namespace pellmorbus::testing {

using json = nlohmann::json;

namespace {

constexpr std::string_view kPrincipalDocsPrefix = "/docs/";
constexpr std::string_view kPrincipalArchiveSuffix = "/archive";

FakeHTTPResponse principalDocsRefusal(int status, std::string_view code) {
  return FakeJSONAnswer(status, json{{"error", code}, {"code", code}});
}

constexpr std::string_view kPrincipalManifestPath = "/bundles/me";

json fakeManifestSections(const FakeAgentManifest& m) {
  std::vector<FakeManifestSection> sections = m.Sections;
  // Without scripted sections both defaults are sent, even when one has no rows, in which case its
  // count is 0.
  if (sections.empty()) sections = {FakeManifestSection{.ID = "direct-docs"}, FakeManifestSection{.ID = "library-grants"}};
  json out = json::array();
  for (const auto& sec : sections) {
    int64_t count = 0;
    for (const auto& r : m.Rows) {
      // A source other than "direct-acl" counts towards "library-grants". The count runs over the
      // whole manifest, not the page being served, so it is the same on each page.
      std::string in = r.Source == "direct-acl" ? "direct-docs" : "library-grants";
      if (in == sec.ID) count++;
    }
    json j{{"id", sec.ID}, {"authoritative", sec.Authoritative}, {"count", sec.DeclaredCount.value_or(count)}};
    if (!sec.Reason.empty()) j["reason"] = sec.Reason;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

FakeManifestRow FakeManifestRowFor(std::string placementID, std::string slug, std::string source, std::string role) {
  FakeManifestRow r;
  r.PlacementID = std::move(placementID);
  // Name copies the slug before the next line moves it away; swapping the two would leave Name
  // with a moved-from string.
  r.Name = slug;
  r.DocSlug = std::move(slug);
  r.Source = std::move(source);
  r.EffectiveRole = std::move(role);
  return r;
}

// Builds a temporary request from the recorded headers, so the lookup follows the same matching
// rules as FakeHTTPRequest::Header.
std::optional<std::string> FakePrincipalDocRequest::Header(std::string_view name) const {
  FakeHTTPRequest r;
  r.Headers = Headers;
  return r.Header(name);
}

// Everything here is guarded by the mutex of the owning FakePrincipalDocs. The methods below do
// not lock, so they must run with it held.
struct FakePrincipalDocs::State {
  std::map<std::string, std::string> agents;  // secret -> agent id
  std::map<std::string, FakePrincipalDoc> docs;
  std::map<std::string, FakeAgentManifest> manifests;  // by agent id
  // Keys are not split by slug or agent: a key reused on another document gets the first
  // document's answer.
  std::map<std::string, FakeHTTPResponse> answered;  // by Idempotency-Key
  std::vector<FakePrincipalDocRequest> requests;

  FakeHTTPResponse projection(const std::string& slug, const FakePrincipalDoc& d) {
    // The denial is tested here and not in patch or the archive route, so a denied document can
    // still be edited and archived.
    if (d.DenyStatus != 0) {
      if (d.DenyCode.empty()) return FakeHTTPResponse{d.DenyStatus, {}, ""};
      return principalDocsRefusal(d.DenyStatus, d.DenyCode);
    }
    FakeHTTPResponse out = FakeJSONAnswer(200, json{{"slug", slug},
                                                    {"title", slug},
                                                    {"markdown", d.Markdown},
                                                    {"revision", d.Revision},
                                                    {"access_role", d.AccessRole},
                                                    {"access_source", d.AccessSource},
                                                    {"read_only", d.ReadOnly},
                                                    {"content_hash", FakeLibrary::HashOf(d.Markdown)},
                                                    {"cache_lineage", d.Lineage}});
    if (!d.ETag.empty()) out.Headers.push_back({"ETag", d.ETag});
    return out;
  }

  json manifestRow(const FakeManifestRow& r) {
    json j{{"placementId", r.PlacementID}, {"parentId", r.ParentID}, {"docSlug", r.DocSlug}, {"name", r.Name},
           {"source", r.Source}, {"effectiveRole", r.EffectiveRole}};
    // NullReadOnly wins when OmitReadOnly is set as well.
    if (r.NullReadOnly) {
      j["readOnly"] = nullptr;
    } else if (!r.OmitReadOnly) {
      j["readOnly"] = r.ReadOnly;
    }
    std::optional<int64_t> revision = r.Revision;
    std::optional<std::string> hash = r.ContentHash;
    // The stored document is consulted only if both values are unset. A row with Revision 7 and no
    // ContentHash is sent with revision 7 and a null hash, even when the document exists.
    if (!revision && !hash && r.LiveRevision) {
      if (auto d = docs.find(r.DocSlug); d != docs.end()) {
        revision = d->second.Revision;
        hash = FakeLibrary::HashOf(d->second.Markdown);
      }
    }
    j["revision"] = revision ? json(*revision) : json(nullptr);
    j["contentHash"] = hash ? json(*hash) : json(nullptr);
    j["projectionUrl"] =
        r.ProjectionURL.empty() ? "/docs/" + r.DocSlug + "?projection=library-sync" : r.ProjectionURL;
    return j;
  }

  // Pages are numbered from 1; page n is asked for with cursor "c<n>".
  FakeHTTPResponse manifest(const FakeHTTPRequest& req, const std::string& agentID) {
    auto it = manifests.find(agentID);
    if (it == manifests.end()) return principalDocsRefusal(404, "NO_MANIFEST");
    const FakeAgentManifest& m = it->second;
    size_t page = 1;
    if (auto pos = req.Target.find("cursor=c"); pos != std::string::npos) {
      // Skips the 8 characters of "cursor=c"; stoul then stops at the first non-digit, so
      // "cursor=c2&x=1" gives page 2. Digits must follow the c, as stoul throws otherwise.
      page = std::stoul(req.Target.substr(pos + 8));
    }
    if (page == 1) {
      // The conditional check applies to page 1 alone and compares with ETag, not ChangedETag.
      // Later pages give 304 only through NotModifiedPage.
      if (auto inm = req.Header("If-None-Match"); inm && *inm == m.ETag) return FakeHTTPResponse{304, {}, ""};
    }
    // Pages count from 1, so the default 0 in these scripted fields matches no page. If one page
    // is both NotModifiedPage and FailPage, the 304 wins.
    if (static_cast<int>(page) == m.NotModifiedPage) return FakeHTTPResponse{304, {}, ""};
    if (static_cast<int>(page) == m.FailPage) {
      FakeHTTPResponse out{m.FailStatus, {}, m.FailCode.empty() ? "" : json{{"code", m.FailCode}}.dump()};
      if (!m.FailRetryAfter.empty()) out.Headers.push_back({"Retry-After", m.FailRetryAfter});
      return out;
    }
    bool changed = m.ChangePage != 0 && static_cast<int>(page) >= m.ChangePage;
    // An empty replacement keeps the original value, so a test can change the etag alone midway
    // and leave both times as they were.
    auto pick = [&](const std::string& base, const std::string& alt) { return changed && !alt.empty() ? alt : base; };
    // A PageSize of 0 is treated as 1. Both bounds are clamped to the row count: 5 rows at size 2
    // give page 3 the range 4 to 5, and page 4 an empty range instead of an overrun.
    size_t size = std::max<size_t>(1, m.PageSize);
    size_t begin = std::min(m.Rows.size(), (page - 1) * size);
    size_t end = std::min(m.Rows.size(), begin + size);
    json rows = json::array();
    for (size_t i = begin; i < end; ++i) rows.push_back(manifestRow(m.Rows[i]));
    bool more = end < m.Rows.size() || m.Endless;
    std::string next;
    // On RepeatCursorPage the cursor names the page itself, so a client following it asks for the
    // same page again. Without more pages, next stays empty.
    if (more) next = "c" + std::to_string(static_cast<int>(page) == m.RepeatCursorPage ? page : page + 1);
    if (more && !m.NextCursorText.empty()) next = m.NextCursorText;
    json sections = fakeManifestSections(m);
    // One section that is not authoritative makes the whole snapshot incomplete.
    bool complete = true;
    for (const auto& sec : sections) complete = complete && sec["authoritative"].get<bool>();
    json body{{"version", 2},
              {"principal", {{"id", agentID}, {"kind", "agent"}}},
              {"snapshotId", m.SnapshotID},
              {"generatedAt", pick(m.GeneratedAt, m.ChangedGeneratedAt)},
              {"expiresAt", pick(m.ExpiresAt, m.ChangedExpiresAt)},
              {"etag", pick(m.ETag, m.ChangedETag)},
              {"snapshotComplete", complete},
              {"coveredSections", sections},
              {"rows", std::move(rows)},
              {"pageInfo", {{"nextCursor", next}, {"partial", !more && m.PartialLastPage}}}};
    if (m.PadFromPage != 0 && static_cast<int>(page) >= m.PadFromPage) body["padding"] = std::string(m.PadBytes, 'x');
    return FakeJSONAnswer(200, body);
  }

  FakeHTTPResponse patch(const FakeHTTPRequest& req, const std::string& slug, FakePrincipalDoc& d) {
    auto key = req.Header("Idempotency-Key");
    if (!key || key->empty()) return principalDocsRefusal(400, "IDEMPOTENCY_KEY_REQUIRED");
    // The replay comes before the body is parsed, so a repeated key gets its first answer even if
    // the body differs, and the edit is not applied twice.
    if (auto it = answered.find(*key); it != answered.end()) return it->second;
    // With exceptions off, malformed JSON yields a discarded value, which fails is_object below
    // and ends as a 422.
    json body = json::parse(req.Body, nullptr, false);
    // is_object must come first, since indexing a string or number by key throws. On an object, a
    // missing key reads as null and so fails its type test.
    if (!body.is_object() || !body["intended_markdown"].is_string() || !body["base_revision"].is_number_integer() ||
        !body["base_markdown_sha256"].is_string()) {
      return principalDocsRefusal(422, "INVALID_REQUEST");
    }
    FakeHTTPResponse out;
    // Revision and hash must both match the stored text. With revision 3 stored, an edit based on
    // 3 with the right hash moves it to 4; sending it again under a new key gives 409.
    if (body["base_revision"].get<int64_t>() != d.Revision ||
        body["base_markdown_sha256"].get<std::string>() != FakeLibrary::HashOf(d.Markdown)) {
      out = principalDocsRefusal(409, "SNAPSHOT_BASE_MISMATCH");
    } else {
      d.Markdown = body["intended_markdown"].get<std::string>();
      d.Revision++;
      out = FakeJSONAnswer(
          200, json{{"slug", slug}, {"revision", d.Revision}, {"content_hash", FakeLibrary::HashOf(d.Markdown)}});
    }
    // The 409 is remembered too, so retrying after a mismatch needs a new key. The 400 and 422
    // answers return earlier and leave the key unused.
    answered[*key] = out;
    return out;
  }
};

// Keeps a reference to the caller's mutex, which must outlive this object.
FakePrincipalDocs::FakePrincipalDocs(std::mutex& mu) : mu_(mu), state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
FakePrincipalDocs::~FakePrincipalDocs() = default;

void FakePrincipalDocs::AddAgent(std::string secret, std::string agentID) {
  std::lock_guard lock(mu_);
  state_->agents[std::move(secret)] = std::move(agentID);
}

void FakePrincipalDocs::Put(std::string slug, std::string markdown, int64_t revision, std::string lineage) {
  std::lock_guard lock(mu_);
  // Replaces the whole record, so access, ETag, denial and the archived flag return to their
  // defaults. Call SetAccess, SetETag and Deny after Put.
  state_->docs[std::move(slug)] = FakePrincipalDoc{std::move(markdown), revision, std::move(lineage), false};
}

std::optional<FakePrincipalDoc> FakePrincipalDocs::Get(const std::string& slug) const {
  std::lock_guard lock(mu_);
  auto it = state_->docs.find(slug);
  if (it == state_->docs.end()) return std::nullopt;
  return it->second;
}

void FakePrincipalDocs::SetAccess(const std::string& slug, std::string role, bool readOnly,
                                  std::string accessSource) {
  std::lock_guard lock(mu_);
  // An unknown slug is created here with empty text and revision 0, and reads then find it.
  // SetETag and Deny do the same.
  auto& d = state_->docs[slug];
  d.AccessRole = std::move(role);
  d.ReadOnly = readOnly;
  d.AccessSource = std::move(accessSource);
}

void FakePrincipalDocs::SetETag(const std::string& slug, std::string etag) {
  std::lock_guard lock(mu_);
  state_->docs[slug].ETag = std::move(etag);
}

void FakePrincipalDocs::Deny(const std::string& slug, int status, std::string code) {
  std::lock_guard lock(mu_);
  auto& d = state_->docs[slug];
  d.DenyStatus = status;
  d.DenyCode = std::move(code);
}

void FakePrincipalDocs::SetManifest(const std::string& agentID, FakeAgentManifest manifest) {
  std::lock_guard lock(mu_);
  state_->manifests[agentID] = std::move(manifest);
}

void FakePrincipalDocs::EditManifest(const std::string& agentID, const std::function<void(FakeAgentManifest&)>& edit) {
  std::lock_guard lock(mu_);
  // An agent without a manifest gets a default one to edit. The callback runs with the mutex held,
  // so it must not call this object's locking methods: std::mutex is not recursive.
  edit(state_->manifests[agentID]);
}

std::vector<FakePrincipalDocRequest> FakePrincipalDocs::Requests() const {
  std::lock_guard lock(mu_);
  return state_->requests;
}

// Does not lock; taking the mutex here would lock it twice on the caller's thread.
std::optional<FakeHTTPResponse> FakePrincipalDocs::serveLocked(const FakeHTTPRequest& req) {
  State& st = *state_;
  bool manifest = req.Method == "GET" && req.Path == kPrincipalManifestPath &&
                  req.Target.find("mode=sync-manifest") != std::string::npos &&
                  req.Target.find("version=2") != std::string::npos;
  if (!manifest && !req.Path.starts_with(kPrincipalDocsPrefix)) return std::nullopt;
  std::optional<std::string> secret = req.Bearer();
  if (!secret) return std::nullopt;
  auto agent = st.agents.find(*secret);
  std::string auth = req.Header("Authorization").value_or("");
  if (agent == st.agents.end()) return std::nullopt;
  // Uses the agent iterator, so it may run only after the check against end() above.
  auto record = [&] {
    st.requests.push_back(FakePrincipalDocRequest{.Method = req.Method, .Target = req.Target,
                                                  .AgentID = agent->second, .Authorization = auth,
                                                  .IdempotencyKey = req.Header("Idempotency-Key"),
                                                  .Body = req.Body, .Headers = req.Headers});
  };
  if (manifest) {
    record();
    return st.manifest(req, agent->second);
  }

  // "/docs/plan/archive" becomes "plan/archive", and dropping the suffix leaves "plan".
  std::string slug = req.Path.substr(kPrincipalDocsPrefix.size());
  bool archive = slug.ends_with(kPrincipalArchiveSuffix);
  if (archive) slug.resize(slug.size() - kPrincipalArchiveSuffix.size());
  bool read = req.Method == "GET" && !archive &&
              (req.Target.ends_with("?projection=library-sync") ||
               req.Target.ends_with("?projection=library-sync&repair=direct-mirror"));
  // Target equal to Path means that no query string was sent; a PATCH or POST with one is not
  // taken here.
  bool patch = req.Method == "PATCH" && !archive && req.Target == req.Path;
  bool post = req.Method == "POST" && archive && req.Target == req.Path;
  if (!read && !patch && !post) return std::nullopt;

  // Recorded before the document lookup, so requests answered with 404 or a denial show up in
  // Requests() too.
  record();
  auto doc = st.docs.find(slug);
  // An archived document stays in the map, so Get still returns it, but reads, edits and a second
  // archive all get 404.
  if (doc == st.docs.end() || doc->second.Archived) return principalDocsRefusal(404, "not_found");
  if (read) return st.projection(slug, doc->second);
  if (post) {
    doc->second.Archived = true;
    return FakeHTTPResponse{204, {}, ""};
  }
  return st.patch(req, slug, doc->second);
}

}  // namespace pellmorbus::testing
