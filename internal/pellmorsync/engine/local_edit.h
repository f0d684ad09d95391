// Which part of a locally edited projection file is the document, and
// whether an edit of an OKF file is one that can be pushed: the service
// takes only body edits; the frontmatter, above all its `x-pellmor:` block,
// belongs to the service. Pure functions over bytes in memory.
#pragma once

#include <string>
#include <string_view>

#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/state.h"

namespace pellmorsync::detail {

// The canonical Markdown body of a local file for the placement's
// normalised flavor pair; only an OKF file whose framing is broken fails.
struct pushBody {
  std::string_view body;
  bool ok = false;
};
pushBody projectionBodyForPush(std::string_view local, const syncFlavor& flavor);

// A leading frontmatter block (fences and one following line end
// included) and the rest; no `x-pellmor:` line is required.
frontmatterSplit splitLeadingFrontmatter(std::string_view data);

// The classification of an edit of an OKF file.
struct okfEditClass {
  bool bodyDirty = false;
  bool frontmatterNotSyncable = false;
  bool wellFramed = false;
  bool operator==(const okfEditClass&) const = default;
};
// local: the file on disk; rendered: the file rendered from the projection
// about to be written.
okfEditClass classifyOKFLocalEdit(std::string_view local, std::string_view rendered, const placementMeta& placement);

// The frontmatter without its `x-pellmor:` block, and the block.
struct xPellmorSplit {
  std::string rest;
  std::string block;
  bool ok = false;
};
xPellmorSplit splitOKFXPellmor(std::string_view frontmatter);

// The block with its slug, revision and content_hash lines as they were
// written for the placement; not ok without a slug or content hash, or
// when one of the three keys is missing.
struct xPellmorBlock {
  std::string block;
  bool ok = false;
};
xPellmorBlock xPellmorForPlacement(std::string_view block, const placementMeta& placement);

}  // namespace pellmorsync::detail
