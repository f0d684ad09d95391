// The records of the service's library-sync read API that the engine works
// on: a snapshot's sections and rows, one document's projection, and what
// rendering a document in its root's flavor needs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

#include "internal/pellmorsync/engine/flavor.h"

namespace pellmorsync::detail {

// One library section of a snapshot.
struct snapshotSection {
  std::string ID;              // "my-files", "shared-with-me", "team-wiki", ...
  std::string Label;           // shown to people
  bool Covered = false;
  bool Authoritative = false;  // the rows are the whole truth for the section
  int64_t Count = 0;           // carried, not interpreted
  std::string Reason;          // why not authoritative or not supported
};

// One item of the library: a document or a folder in one section.
struct snapshotRow {
  std::string VisibleInstanceID;                     // the key of everything local
  std::string Section;                               // section id
  std::string Kind;                                  // "document" or "folder"
  std::string Name;                                  // display name
  std::optional<std::string> ParentVisibleInstance;  // containing folder
  std::string DocSlug;                               // documents only
  std::optional<std::string> SourceLabel;            // who shared it
  std::string AccessRole;
  bool ReadOnly = false;
  std::optional<int64_t> Revision;
  std::string ContentHash;
  std::string CacheLineage;
  std::string LastContentModifiedAt;
};

// Where a snapshot page leads.
struct snapshotPageInfo {
  std::optional<std::string> NextCursor;  // none: the last page
  bool Partial = false;                   // the service is still materialising
};

// One page of a snapshot (version 2).
struct snapshotPage {
  std::string SnapshotID;
  std::string ScopeLabel;
  std::vector<snapshotSection> CoveredSections;
  std::vector<snapshotSection> UnsupportedSections;
  bool SnapshotComplete = false;
  std::vector<snapshotRow> Rows;
  snapshotPageInfo PageInfo;
};

// The projection of one document.
struct projectionResponse {
  std::string Slug;
  std::optional<std::string> Title;
  std::string Markdown;  // the canonical document body
  int64_t Revision = 0;
  std::string AccessRole;
  std::string AccessSource;
  bool ReadOnly = false;
  std::string ContentHash;  // SHA-256 hex of Markdown
  std::string CacheLineage;
  std::string ETag;
  std::string CanonicalURL;
};

// Maps a document slug to the local file basename used in wikilinks; an
// empty result means the document has no local name.
using slugNameResolver = std::function<std::string(const std::string& slug)>;

// What rendering one document in its root's flavor needs.
struct flavorRender {
  syncFlavor flavor;
  std::string okfDocument;           // the service's OKF rendering; may be empty
  std::string obsidianSlugDocument;  // the service's Obsidian-slug rendering
  bool obsidianSlugPresent = false;
  slugNameResolver resolve;          // may be empty
};

// ---- JSON forms (records_json.cpp) ----

// A snapshot page as the service sends it; a field of the wrong type fails
// with the decoder's error.
base::Result<snapshotPage> decodeSnapshotPage(std::string_view body);
// A projection, strict about "read_only": it must be there and a boolean.
base::Result<projectionResponse> decodeProjectionResponse(std::string_view body);
// The members of a section, a row and a projection, under the service's
// names, read from the object j into out (a j that is no object has none);
// the agent generation journal keeps these records in the same form.
base::Error readSnapshotSectionJSON(const nlohmann::json& j, snapshotSection& out);
base::Error readSnapshotRowJSON(const nlohmann::json& j, snapshotRow& out);
base::Error readProjectionResponseJSON(const nlohmann::json& j, projectionResponse& out);

}  // namespace pellmorsync::detail
