/*
 * Turns raw flavor words from login options and stored configuration into a normalised pair, and
 * checks the login flags. The two paths treat an unknown word differently: validation reports it
 * as an error, while normalising silently makes it plain.
 */
#include "internal/pellmorsync/engine/flavor.h"

#include "internal/base/text.h"

namespace pellmorsync::detail {

syncFlavor normalizeFlavor(std::string_view frontmatter, std::string_view links) {
  syncFlavor out;
  // The pair starts as plain on both sides, so only a recognised word changes a side: " OKF " with
  // "wiki" gives okf and plain.
  if (base::ToLowerASCII(base::TrimSpace(frontmatter)) == kFrontmatterOKF) out.Frontmatter = kFrontmatterOKF;
  if (base::ToLowerASCII(base::TrimSpace(links)) == kLinksObsidian) out.Links = kLinksObsidian;
  return out;
}

syncFlavor resolveLoginFlavor(bool have_existing, const SyncOptions& options, const Config& existing) {
  std::string_view frontmatter = options.FrontmatterFlavor;
  std::string_view links = options.LinksFlavor;
  // Emptiness is tested on the raw option, so an explicit "plain" replaces a stored "okf" instead
  // of falling back to it.
  if (have_existing && frontmatter.empty()) frontmatter = existing.FrontmatterFlavor;
  if (have_existing && links.empty()) links = existing.LinksFlavor;
  return normalizeFlavor(frontmatter, links);
}

}  // namespace pellmorsync::detail

namespace pellmorsync {

base::Error ValidateLoginFlavorFlags(std::string_view frontmatter, std::string_view links) {
  std::string f = base::ToLowerASCII(base::TrimSpace(frontmatter));
  if (!f.empty() && f != detail::kFlavorPlain && f != detail::kFrontmatterOKF) {
    return base::Errorf("invalid --frontmatter-flavor %q (expected %q or %q)", frontmatter, detail::kFlavorPlain,
                        detail::kFrontmatterOKF);
  }
  std::string l = base::ToLowerASCII(base::TrimSpace(links));
  if (!l.empty() && l != detail::kFlavorPlain && l != detail::kLinksObsidian) {
    return base::Errorf("invalid --links-flavor %q (expected %q or %q)", links, detail::kFlavorPlain,
                        detail::kLinksObsidian);
  }
  return base::Error();
}

}  // namespace pellmorsync
