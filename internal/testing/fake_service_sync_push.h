// Write-back on the fake service: PATCH /docs/<slug> with a library sync
// key applies a local edit by the service's rules, remembers every answer
// under its Idempotency-Key, and keeps each revision's Markdown (the
// library's history).
//
//   FakeLibraryPush& push = (*svc)->Library().Push();
//   push.SetRefusal("plan", 403, "FORBIDDEN");        // until cleared
//   (*svc)->ScriptAnswer("PATCH /docs/plan", {503, {{"Retry-After", "120"}}, "{}"});
//   (*svc)->InjectFault("PATCH /docs/plan", FakeFault::kDropAfterEffect);
//   ... push.Applied() lists what was applied, each once ...
//
// The rules, in order, for a request body {intended_markdown, base_revision,
// base_markdown_sha256, base_cache_lineage?, base_markdown?}:
//   - a refusal set for the slug: its status and code, nothing stored;
//   - an unknown slug 404; a read-only document 403 "DOCUMENT_READ_ONLY";
//   - no Idempotency-Key 400 "IDEMPOTENCY_KEY_REQUIRED"; a body that is not
//     such an object 422 "INVALID_REQUEST";
//   - a key seen before: the same body gets the first answer again, applied
//     once; another body 409 "IDEMPOTENCY_KEY_REUSED: different request body",
//     except the first answer's body plus base_markdown after a stale answer;
//   - base_cache_lineage other than the document's 409
//     "SNAPSHOT_LINEAGE_MISMATCH"; a base revision the document never had 422
//     "INVALID_BASE_REVISION"; more revisions behind than the base window 409
//     "SNAPSHOT_BASE_TOO_OLD"; base_markdown_sha256 not that revision's hash
//     409 "SNAPSHOT_BASE_MISMATCH";
//   - 400 "EDITS_NOOP" when the edit is what the document already holds;
//   - at the current revision: applied (200, applied_via "reconcile");
//   - behind it: 409 "EDIT_STALE" without base_markdown; with it, applied when
//     the current Markdown still equals it, else 409 "SNAPSHOT_BASE_MISMATCH".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

class FakeLibrary;

struct FakeAppliedPush {
  std::string Slug;
  std::string IdempotencyKey;
  int64_t Revision = 0;  // the revision the edit made
  std::string Markdown;
};

class FakeLibraryPush {
 public:
  explicit FakeLibraryPush(std::mutex& mu);
  ~FakeLibraryPush();
  FakeLibraryPush(const FakeLibraryPush&) = delete;
  FakeLibraryPush& operator=(const FakeLibraryPush&) = delete;

  // Every write-back of the slug gets status and code until cleared.
  void SetRefusal(std::string slug, int status, std::string code);
  void ClearRefusal(std::string_view slug);
  // How many revisions a base may lag behind (default: any number).
  void SetBaseWindow(int64_t revisions);
  // Every edit applied, in order.
  std::vector<FakeAppliedPush> Applied() const;

  // Under the service's mutex: the answer to PATCH /docs/<slug>.
  FakeHTTPResponse serveLocked(const FakeHTTPRequest& req, std::string_view slug, FakeLibrary& library);

  struct State;

 private:
  std::mutex& mu_;
  std::unique_ptr<State> state_;
};

}  // namespace pellmorbus::testing
