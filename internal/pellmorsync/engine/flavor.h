// The flavor pair of a sync root or placement: how the frontmatter of a
// projection file is written ("plain" header comment or "okf" YAML) and how
// links between documents are written ("plain" Markdown or "obsidian"
// wikilinks). Configurations and placements store "plain" as an empty text;
// every reader compares the normalised pair.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmorsync::detail {

inline constexpr std::string_view kFlavorPlain = "plain";
inline constexpr std::string_view kFrontmatterOKF = "okf";
inline constexpr std::string_view kLinksObsidian = "obsidian";

struct syncFlavor {
  std::string Frontmatter = std::string(kFlavorPlain);  // "plain" or "okf"
  std::string Links = std::string(kFlavorPlain);        // "plain" or "obsidian"

  bool operator==(const syncFlavor&) const = default;
};

// Trims and lower-cases each value; anything but "okf" / "obsidian" is plain.
syncFlavor normalizeFlavor(std::string_view frontmatter, std::string_view links);

// The flavor pair of a login: an empty option keeps the existing
// configuration's value (when one was read), then the pair is normalised.
syncFlavor resolveLoginFlavor(bool have_existing, const SyncOptions& options, const Config& existing);

}  // namespace pellmorsync::detail

namespace pellmorsync {

// Checks the raw values of `sync login --frontmatter-flavor` and
// `--links-flavor` (empty, "plain" or "okf" / "obsidian").
base::Error ValidateLoginFlavorFlags(std::string_view frontmatter, std::string_view links);

}  // namespace pellmorsync
