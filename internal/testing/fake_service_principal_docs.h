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
//   GET   /docs/<slug>?projection=library-sync  the projection (200), 404 for an
//         unknown slug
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
};

struct FakePrincipalDoc {
  std::string Markdown;
  int64_t Revision = 0;
  std::string Lineage;
  bool Archived = false;
};

class FakePrincipalDocs {
 public:
  explicit FakePrincipalDocs(std::mutex& mu);
  ~FakePrincipalDocs();
  FakePrincipalDocs(const FakePrincipalDocs&) = delete;
  FakePrincipalDocs& operator=(const FakePrincipalDocs&) = delete;

  void AddAgent(std::string secret, std::string agentID);
  void Put(std::string slug, std::string markdown, int64_t revision, std::string lineage);
  std::optional<FakePrincipalDoc> Get(const std::string& slug) const;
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
