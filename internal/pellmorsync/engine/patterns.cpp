/*
 * Holds the one shared, read-only table of regular expressions that callers such as the
 * frontmatter splitter and the header check match against.
 */
#include "internal/pellmorsync/engine/patterns.h"

namespace pellmorsync::detail {

const syncPatterns& patterns() {
  // Concurrent first calls still initialise this static once. The initialisers must follow the
  // field order of syncPatterns to compile. ReservedDeviceName is anchored at both ends: "CON"
  // matches, "con.txt" does not.
  static const syncPatterns compiled{
      .AgentManifestID = base::MustCompile("^[A-Za-z0-9_-]{1,160}$"),
      .AgentManifestSlug = base::MustCompile("^[A-Za-z0-9_-]{1,160}$"),
      .AgentManifestErrorCode = base::MustCompile("^[A-Z][A-Z0-9_]{0,63}$"),
      .ContentHash = base::MustCompile("^[a-f0-9]{64}$"),
      .OKFXPellmorKey = base::MustCompile("(?m)^x-pellmor:"),
      .OKFXPellmorEmptyLine = base::MustCompile("(?m)^x-pellmor:[ \t]*\r?\n"),
      .Wikilink = base::MustCompile(R"(\[\[plmr:([a-z0-9]{3,64})(?:(\\?\|)([^\]]*))?\]\])"),
      .FileNameForbidden = base::MustCompile(R"([<>:"/\\|?*\x{0000}-\x{001F}])"),
      .ReservedDeviceName = base::MustCompile("(?i)^(con|prn|aux|nul|com[1-9¹²³]|lpt[1-9¹²³])$"),
  };
  return compiled;
}

}  // namespace pellmorsync::detail
