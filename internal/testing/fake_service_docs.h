// Document and folder creation on the fake service: the Library tree that
// `docs create` and `docs import` fill.
//
//   FakeLibraryDocs lib(**svc);
//   lib.AddAgent("as_fixture_alpha", "acme.alpha");
//   ... run the command against svc->BaseURL() ...
//   lib.Paths();   // {"notes", "notes/deep", "notes/deep/b.md", ...}
//
// Routes:
//   POST /docs          {"markdown", "library_target"?}; a known agent
//                       secret as bearer, or none (anonymous: the answer
//                       carries an access token and identify_required);
//                       401 for an unknown bearer, 422 for blank markdown or
//                       a body that is not an object, 404 for an unknown
//                       parentFolderId; 201 {id, title, api_url, share_url,
//                       ...} with library_repair when one is set.
//   POST /docs/folders  {"name", "library_target"}; a known agent secret
//                       only; 201 {"node": {"id", "name", "parent_id"}}.
// ScriptCreate answers the n-th POST /docs (counted from the start, 1-based)
// with a response of the test's instead, without its effect.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

struct FakeLibraryFolder {
  std::string ID, Name, ParentID, Owner;
};
struct FakeLibraryDoc {
  std::string ID, Markdown, FolderID, Owner;  // Owner: the agent handle, "" when anonymous
};

class FakeLibraryDocs {
 public:
  explicit FakeLibraryDocs(FakeService& svc);
  ~FakeLibraryDocs();
  FakeLibraryDocs(const FakeLibraryDocs&) = delete;
  FakeLibraryDocs& operator=(const FakeLibraryDocs&) = delete;

  void AddAgent(std::string secret, std::string handle);
  // Sets library_repair {repair_id, state} on every later create answer.
  void SetLibraryRepair(std::string repairID, std::string state);
  void ScriptCreate(size_t nth, FakeHTTPResponse resp);

  std::vector<FakeLibraryFolder> Folders() const;
  std::vector<FakeLibraryDoc> Docs() const;
  // Every folder as "a/b" and every document as "<folder path>/<first line
  // without '# '>" (just the title at the root), sorted.
  std::vector<std::string> Paths() const;
  // POST /docs and POST /docs/folders requests, in order.
  std::vector<FakeHTTPRequest> Requests() const;
  size_t CreateRequests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellmorbus::testing
