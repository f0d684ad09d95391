// The library-sync half of the fake hosted service: scoped sync keys, the
// documents of one library with their revision history, the rows and
// sections a snapshot lists, paged snapshots, document projections and the
// service's own export renderings.
//
//   FakeLibrary& lib = (*svc)->Library();
//   lib.AddKey("pmls_k1", "agt_1", "key_1", "My library");
//   lib.PutDocument({.Slug = "plan", .Title = "Plan", .History = {"# Plan\n"}});
//   lib.PutRow({.VisibleInstanceID = "vi_1", .Section = "my-files", .Kind = "document",
//               .Name = "Plan", .DocSlug = "plan"});
//   ... the client under test fetches snapshots and projections ...
//
// Routes (GET; bearer = a scoped key: 401 for an unknown key, 403 for a
// revoked one; 400 for any request that carries X-Pellmor-CLI-Version):
//   /auth/library-sync/snapshot?v=2...        materialises a snapshot of the
//       rows as they are now and answers its first page
//   /auth/library-sync/snapshot/<id>/pages/<cursor>?v=2   a page of that
//       snapshot ("first" is the first page again); 404 for an unknown id
//   /docs/<slug>?projection=library-sync      the projection; If-None-Match
//       with the current ETag gives 304; 404 for an unknown slug
//   /docs/<slug>?format=okf|obsidian-slug|obsidian-slug-okf   the service's
//       renderings (frontmatter with an `x-pellmor:` mapping of slug,
//       revision and content_hash; links to the service become wikilinks)
//   /llms.txt, /llms-full.txt (and any /llms* set by the test), public
//   PATCH /docs/<slug>                        write-back (fake_service_sync_push.h)
//   POST /auth/library-sync/current-device/activate   200 for a usable key
//       (FakeSyncDevices, when installed, answers it instead)
//
// Every member is safe to call from any thread; all take the service's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_sync_push.h"

namespace pellmorbus::testing {

struct FakeLibraryDocument {
  std::string Slug;
  std::optional<std::string> Title;
  // The Markdown of every revision, oldest first: revision n is History[n-1].
  std::vector<std::string> History;
  std::string Lineage;  // the content lineage; may be empty
  std::string Role = "viewer";
  bool ReadOnly = true;
  std::string AccessSource = "owner";

  int64_t Revision() const { return static_cast<int64_t>(History.size()); }
};

struct FakeLibraryRow {
  std::string VisibleInstanceID;
  std::string Section;
  std::string Kind = "document";  // or "folder"
  std::string Name;
  std::optional<std::string> Parent;
  std::string DocSlug;
  std::optional<std::string> SourceLabel;
  std::string LastContentModifiedAt;
};

struct FakeLibrarySection {
  std::string ID;
  std::string Label;
  bool Covered = true;
  bool Authoritative = true;
  std::string Reason;
  bool Unsupported = false;  // listed under unsupportedSections instead
};

// Broken answers on demand, each used up by the next answer it can spoil.
enum class FakeLibraryBreak {
  kRepeatedCursor,     // a later page names its own cursor as the next one
  kChangedSnapshotID,  // a later page carries another snapshot id
  kMissingReadOnly,    // a projection without "read_only"
  kWrongHash,          // a projection whose content_hash is not its body's
};

class FakeLibrary {
 public:
  explicit FakeLibrary(std::mutex& mu, std::string baseURL);
  ~FakeLibrary();
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  // ---- keys ----
  void AddKey(std::string key, std::string agentID, std::string keyID, std::string scopeLabel);
  // Later requests with the key get 403.
  void RevokeKey(std::string_view key);

  // ---- documents, rows, sections ----
  // Adds or replaces the document of that slug.
  void PutDocument(FakeLibraryDocument doc);
  // Appends a revision; with newLineage the document's lineage changes too.
  // False for an unknown slug.
  bool UpdateDocument(std::string_view slug, std::string markdown, bool newLineage = false);
  // Removes the document and every row that names it.
  void RemoveDocument(std::string_view slug);
  bool SetAccess(std::string_view slug, std::string role, bool readOnly);
  std::optional<FakeLibraryDocument> Document(std::string_view slug) const;
  // Adds or replaces the row of that visible instance id.
  void PutRow(FakeLibraryRow row);
  void RemoveRow(std::string_view visibleInstanceID);
  // Adds or replaces a section (the three default sections are covered and
  // authoritative).
  void PutSection(FakeLibrarySection section);

  // ---- snapshots ----
  // Rows per page (default 500).
  void SetPageSize(size_t rows);
  // The next n first-page answers say the snapshot is still partial (and so
  // do the later pages each of them leads to).
  void SetPartialFetches(int n);
  // Snapshots say they do not list every row.
  void SetIncomplete(bool incomplete);
  void Break(FakeLibraryBreak kind, int times = 1);
  // Replaces a public /llms* document.
  void SetPublicDocument(std::string path, std::string body);

  // n documents (with their folders) spread over the three sections in a
  // folder tree, bodies of 2 to 40 KB, a third of them writable; the same
  // seed gives the same library.
  void PopulateLibrary(size_t n, uint64_t seed);

  // The lower-case hex SHA-256 of the document's current Markdown.
  static std::string HashOf(std::string_view markdown);

  // Write-back of local edits (fake_service_sync_push.h).
  FakeLibraryPush& Push();

  // Under the service's mutex: 0 when the Authorization value names a usable
  // key, else the status the library's routes answer it with (401, 403).
  int KeyRefusalLocked(std::string_view authorization) const;

  // Under the service's mutex: the answer to one of the library's routes,
  // or nothing when the request is not for one.
  std::optional<FakeHTTPResponse> serveLocked(const FakeHTTPRequest& req);
  // Under the service's mutex: a document, and a new revision of it (false
  // for an unknown slug).
  std::optional<FakeLibraryDocument> documentLocked(std::string_view slug) const;
  bool appendRevisionLocked(std::string_view slug, std::string markdown);

  struct State;

 private:
  std::mutex& mu_;
  std::unique_ptr<State> state_;
  std::unique_ptr<FakeLibraryPush> push_;
};

}  // namespace pellmorbus::testing
