// Projection files: the local Markdown file through which one library
// document is presented in a sync root, in one of two forms.
//
//   plain  an HTML comment header ("<!-- pellmor:projection" ...
//          "pellmor:projection:end -->") followed by the document body;
//   okf    the service's OKF rendering: a YAML frontmatter block with an
//          `x-pellmor:` mapping, into which a `local-sync-projection:` block
//          is inserted, then the body.
//
// Rendering and parsing are pure and never fail; parsing looks at no more
// than the first 8,192 bytes for the plain end marker and the first 262,144
// bytes for an OKF closing fence, whatever the size of the file. Line ends
// of the service's frontmatter are kept byte for byte.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/library_types.h"

namespace pellmorsync::detail {

inline constexpr std::string_view kProjectionOpenLine = "<!-- pellmor:projection\n";
inline constexpr std::string_view kProjectionEndMarker = "pellmor:projection:end -->";
inline constexpr size_t kProjectionEndMarkerWindow = 8192;
inline constexpr size_t kFrontmatterCloseWindow = 262144;
inline constexpr int kProjectionFormatVersion = 1;

using projectionHeader = std::map<std::string, std::string>;

// ---- Rendering ----

std::string renderProjectionFileWithAccess(std::string_view base_url, const flavorRender& render, bool writable,
                                           const projectionResponse& projection, const snapshotRow& row);

struct projectionParts {
  std::string prefix;
  std::string body;
};
projectionParts projectionPrefixAndBody(std::string_view base_url, const flavorRender& render, bool writable,
                                        const projectionResponse& projection, const snapshotRow& row);

// The plain header, its final empty line included.
std::string plainProjectionPrefix(std::string_view base_url, bool links_obsidian, bool writable,
                                  const projectionResponse& projection, const snapshotRow& row);
// The frontmatter (fences included) with the local-sync-projection block
// after its `x-pellmor:` line; nullopt when it cannot take one.
std::optional<std::string> okfProjectionPrefixWithAccess(std::string_view frontmatter, bool writable);

std::string projectionCanonicalURL(std::string_view base_url, const projectionResponse& projection);
// Carriage returns and line feeds become spaces; surrounding white space goes.
std::string cleanProjectionHeaderValue(std::string_view value);
// Not empty and free of "[", "]", "|", "#", "^", CR and LF.
bool wikilinkSafe(std::string_view name);
// Every service link of the body as an Obsidian wikilink (or a web link when
// the resolved name cannot be one).
std::string rewriteWikilinks(std::string_view base_url, std::string_view body, const slugNameResolver& resolve);

// ---- Parsing ----

// A split of a file into its leading frontmatter (fences and one following
// line end included) and the rest; both views into the input.
struct frontmatterSplit {
  std::string_view frontmatter;
  std::string_view body;
  bool ok = false;
};
// The OKF form: the frontmatter must hold an `x-pellmor:` line.
frontmatterSplit splitOkfFrontmatter(std::string_view data);
// The split of either form: data opens with "---\n" or "---\r\n" and has a
// closing fence within the first 262,144 bytes.
frontmatterSplit splitFrontmatterBlock(std::string_view data, bool require_x_pellmor);

// The offset of the first line that is "---" once trailing spaces, tabs and
// carriage returns are removed; -1 when there is none.
std::ptrdiff_t findFrontmatterClose(std::string_view data);
// The offset just past the next line feed at or after offset (the size of
// data when there is none).
size_t advancePastLine(std::string_view data, size_t offset);

struct parsedProjection {
  std::optional<projectionHeader> header;  // absent for the OKF form
  std::string_view body;                   // the whole input when not ok
  bool ok = false;
};
parsedProjection parseProjectionFile(std::string_view data);
bool isValidProjectionHeader(const projectionHeader& header);

// The offset where the body starts after a plain end marker that begins at
// marker (the separator "\r\n\r\n", "\n\n", "\r\n" or "\n" skipped).
size_t bodyStartAfterEndMarker(std::string_view data, size_t marker);

// ---- Base bodies: the canonical Markdown last written for a document ----

std::string baseBodyPath(std::string_view visible_id, const pellmorbus::Paths& paths);
struct baseBody {
  std::string data;
  bool present = false;
};
base::Result<baseBody> readBaseBody(std::string_view visible_id, const pellmorbus::Paths& paths);
base::Error writeBaseBody(std::string_view visible_id, std::string_view data, const pellmorbus::Paths& paths);
base::Error removeBaseBody(std::string_view visible_id, const pellmorbus::Paths& paths);

}  // namespace pellmorsync::detail
