// The regular expressions of the sync engine, compiled once on first use.
#pragma once

#include "internal/base/patterns.h"

namespace pellmorsync::detail {

struct syncPatterns {
  base::Pattern AgentManifestID;         // placement and parent ids of an agent manifest
  base::Pattern AgentManifestSlug;       // document slugs of an agent manifest
  base::Pattern AgentManifestErrorCode;  // error codes of agent manifest errors
  base::Pattern ContentHash;             // content hashes in projection headers
  base::Pattern OKFXPellmorKey;          // the service's key line in OKF frontmatter
  base::Pattern OKFXPellmorEmptyLine;    // that line with an empty value, line end included
  base::Pattern Wikilink;                // the service's wiki links with optional alias
  base::Pattern FileNameForbidden;       // characters not allowed in a file name
  base::Pattern ReservedDeviceName;      // reserved device names
};

const syncPatterns& patterns();

}  // namespace pellmorsync::detail
