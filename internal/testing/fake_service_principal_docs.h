// Documents read and written with an agent's own secret on the fake
// service: what an agent principal's broker asks on the agent's behalf.
//
//   FakePrincipalDocs& docs = (*svc)->PrincipalDocs();
//   docs.AddAgent("as_secret_alpha", "ag_alpha");
//   docs.Put("plan", "# Plan\n", 3, "lin_1");
//   ... the broker reads, snapshots and archives ...
//   docs.Requests();          // each one's Authorization, Idempotency-Key and body
//
// Routes (bearer = a known agent secret; any other bearer falls through to
// the library-sync routes):
//   GET   /bundles/me?mode=sync-manifest&version=2[&cursor=c<n>]
//         the agent's manifest (SetManifest), PageSize rows a page; 304 for
//         an If-None-Match equal to its ETag; 404 "NO_MANIFEST" without one
//   GET   /docs/<slug>?projection=library-sync[&repair=direct-mirror]
//         the projection (200) with its role, read_only, access_source and
//         ETag, a scripted denial (Deny), 404 for an unknown slug
//   POST  /docs/<slug>/archive                  archives it: 204 with no body
//   PATCH /docs/<slug>                          a snapshot edit: 400 without an
//         Idempotency-Key, 422 for a body that is not a JSON object; a key seen
//         before gets its first answer again; base_revision and
//         base_markdown_sha256 must name the current revision (else 409
//         "SNAPSHOT_BASE_MISMATCH"); applied: 200 with slug, revision and
//         content_hash
//
// Every member takes the service's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

struct FakePrincipalDocRequest {
  std::string Method;
  std::string Target;
  std::string AgentID;  // whose secret it carried
  std::string Authorization;
  std::optional<std::string> IdempotencyKey;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // every header, as sent

  std::optional<std::string> Header(std::string_view name) const;
};

struct FakePrincipalDoc {
  std::string Markdown;
  int64_t Revision = 0;
  std::string Lineage;
  bool Archived = false;
  std::string AccessRole = "editor";
  bool ReadOnly = false;
  std::string AccessSource = "direct";
  std::string ETag;  // the projection's ETag header, when set
  int DenyStatus = 0;  // a refusal of every read: status and {"code"} ("" for an empty body)
  std::string DenyCode;
};

// One row of an agent's manifest.
struct FakeManifestRow {
  std::string PlacementID;
  std::string ParentID = "root";
  std::string DocSlug;
  std::string Name;
  std::string Source = "direct-acl";
  std::string EffectiveRole = "editor";
  bool ReadOnly = false;
  bool OmitReadOnly = false;  // leave the key out (a broken row)
  bool NullReadOnly = false;  // send it as null (a broken row)
  // Sent as given; when both are unset and LiveRevision holds, the stored
  // document's revision and hash at the time of the request (null when none).
  std::optional<int64_t> Revision;
  std::optional<std::string> ContentHash;
  bool LiveRevision = true;
  std::string ProjectionURL;  // default: /docs/<slug>?projection=library-sync
};

struct FakeManifestSection {
  std::string ID;
  bool Authoritative = true;
  std::optional<int64_t> DeclaredCount;  // default: the rows the section holds
  std::string Reason;
};

// What the service answers for one agent's manifest, with scripted breaks.
struct FakeAgentManifest {
  std::vector<FakeManifestRow> Rows;
  // Default: "direct-docs" and "library-grants", both authoritative.
  std::vector<FakeManifestSection> Sections;
  size_t PageSize = 500;
  std::string SnapshotID = "snap_agent_1";
  std::string ETag = "\"manifest-1\"";
  std::string GeneratedAt = "2026-01-02T03:04:05.5+01:00";
  std::string ExpiresAt = "2200-01-01T00:00:00Z";

  // A refusal of the request for page FailPage (1-based; 0: none).
  int FailPage = 0;
  int FailStatus = 0;
  std::string FailCode;        // {"code": ...}; "" for an empty body
  std::string FailRetryAfter;  // a Retry-After header, when set
  // From page ChangePage on, the fields below replace the manifest's.
  int ChangePage = 0;
  std::string ChangedETag, ChangedGeneratedAt, ChangedExpiresAt;
  int RepeatCursorPage = 0;     // this page names the cursor of the page before
  bool PartialLastPage = false; // the last page says partial
  int PadFromPage = 0;          // this page and every later one carry PadBytes of padding
  size_t PadBytes = 0;
  std::string NextCursorText;   // the cursor every page names, when set
  bool Endless = false;         // every page names a next cursor
  int NotModifiedPage = 0;      // this page (> 1) is answered 304
};

// A row of the slug with that placement id, source and role.
FakeManifestRow FakeManifestRowFor(std::string placementID, std::string slug, std::string source = "direct-acl",
                                   std::string role = "editor");

class FakePrincipalDocs {
 public:
  explicit FakePrincipalDocs(std::mutex& mu);
  ~FakePrincipalDocs();
  FakePrincipalDocs(const FakePrincipalDocs&) = delete;
  FakePrincipalDocs& operator=(const FakePrincipalDocs&) = delete;

  void AddAgent(std::string secret, std::string agentID);
  void Put(std::string slug, std::string markdown, int64_t revision, std::string lineage);
  std::optional<FakePrincipalDoc> Get(const std::string& slug) const;
  // Changes a stored document's access as its projection reports it.
  void SetAccess(const std::string& slug, std::string role, bool readOnly, std::string accessSource = "direct");
  void SetETag(const std::string& slug, std::string etag);
  // Every read of the slug is refused with status and {"code": code}
  // (an empty body for ""); status 0 lifts the denial.
  void Deny(const std::string& slug, int status, std::string code);
  // The manifest an agent gets (replacing the one before).
  void SetManifest(const std::string& agentID, FakeAgentManifest manifest);
  // Edits the agent's manifest in place, under the service's mutex.
  void EditManifest(const std::string& agentID, const std::function<void(FakeAgentManifest&)>& edit);
  // The requests these routes served, in order.
  std::vector<FakePrincipalDocRequest> Requests() const;

  // Under the service's mutex: the answer, or none for a request that is not
  // one of these routes with a known agent secret.
  std::optional<FakeHTTPResponse> serveLocked(const FakeHTTPRequest& req);

  struct State;

 private:
  std::mutex& mu_;
  std::unique_ptr<State> state_;
};

}  // namespace pellmorbus::testing
