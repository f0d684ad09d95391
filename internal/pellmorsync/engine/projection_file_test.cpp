#include "internal/pellmorsync/engine/projection_file.h"

#include <gtest/gtest.h>

#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/files/safe_io.h"

namespace pellmorsync::detail {
namespace {

const std::string kHash(64, 'a');
constexpr std::string_view kBase = "https://docs.example/";

projectionResponse Projection(std::string markdown = "# Plan\n\nBody.\n") {
  return projectionResponse{.Slug = "abc", .Markdown = std::move(markdown), .Revision = 7, .ContentHash = kHash};
}

flavorRender Flavor(std::string frontmatter, std::string links) {
  return flavorRender{.flavor = normalizeFlavor(frontmatter, links)};
}

// ---- Golden files, typed from the format's description ----
// The plain headers share their lines; each file below is the same bytes in
// the same order as the format gives them.

const std::string kHeaderOpen = "<!-- pellmor:projection\nformat-version: 1\n";
const std::string kHeaderFields = R"(slug: abc
revision: 7
)";
const std::string kHeaderLinks = R"(llms: https://docs.example/llms.txt
local-docs-root: _Pellmor Docs
local-sync-docs: https://docs.example/llms/local-sync.txt
)";
const std::string kHeaderOfABC = "source: Pellmor\ncanonical-url: https://docs.example/docs/abc\n" + kHeaderFields +
                                 "content-sha256: " + std::string(64, 'a') + "\n" + kHeaderLinks;
const std::string kReadOnlyNotice = R"(This file is a read-only local projection. Do not edit it directly or
use filesystem Edit/Write tools here.
To change the document, use the Pellmor API or web UI.
For API writes, use the slug/revision fields in this header: GET
/docs/{slug}, then PATCH /docs/{slug} with base_revision and edits.
)";
const std::string kCanonicalBodyNotice = "The canonical Markdown body starts after this comment. For local agent\n";
const std::string kHeaderClose = R"(instructions, read the top-level _Pellmor Docs/ folder.
pellmor:projection:end -->

)";

const std::string kPlainWritableWithSection = kHeaderOpen + "read-only: false\n" + kHeaderOfABC + R"(section: my-files

This is a writable local projection. You may use filesystem Edit/Write
tools on the canonical Markdown body below; keep this header intact.
Body edits sync through the live Pellmor role and re-materialize to
canonical Markdown. Use the API or web UI for comments, suggestions,
and non-body changes. Do not use runtime-local memory as the durable
source of truth for mirrored docs.
)" + kCanonicalBodyNotice + kHeaderClose + R"(# Plan

Body.
)";

const std::string kPlainReadOnly = kHeaderOpen + "read-only: true\n" + kHeaderOfABC + "\n" + kReadOnlyNotice +
                                   kCanonicalBodyNotice + kHeaderClose + R"(# Plan

Body.
)";

const std::string kObsidianPlain = kHeaderOpen + "read-only: true\n" + kHeaderOfABC + "section: team-wiki\n\n" +
                                   kReadOnlyNotice + R"(The body below is presented with cross-doc links rewritten to Obsidian
[[wikilinks]]; it is NOT canonical. Fetch GET /docs/{slug} for the
canonical Markdown before composing a PATCH. For local agent
)" + kHeaderClose + R"(See [[Notes\|Alias]] and [[Notes]].
)";

const std::string kOKFDocumentLF = "---\ntitle: Plan\nx-pellmor:\n  slug: abc\n  revision: 7\n---\n\n# Plan\n";
const std::string kOKFWritableLF = R"(---
title: Plan
x-pellmor:
  local-sync-projection:
    read-only: false
    instructions: >-
      This is a writable local projection. Filesystem Edit/Write tools may change
      only the canonical Markdown body below; keep this frontmatter intact.
  slug: abc
  revision: 7
---

# Plan
)";

const std::string kOKFDocumentCRLF = "---\r\ntitle: Plan\r\nx-pellmor:\r\n  slug: abc\r\n---\r\n\r\n# Plan\r\n";
const std::string kOKFReadOnlyCRLF =
    "---\r\n"
    "title: Plan\r\n"
    "x-pellmor:\r\n"
    "  local-sync-projection:\r\n"
    "    read-only: true\r\n"
    "    instructions: >-\r\n"
    "      This is a read-only local projection. Do not use filesystem Edit/Write tools\r\n"
    "      on this file; use the Pellmor API, host broker, or web UI instead.\r\n"
    "  slug: abc\r\n"
    "---\r\n"
    "\r\n"
    "# Plan\r\n";

const std::string kEmptyHashAndOddValues =
    kHeaderOpen + "read-only: true\nsource: Pellmor\ncanonical-url: https://docs.example/d/abc\n" + kHeaderFields +
    "content-sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n" + kHeaderLinks +
    "section: my files\n\n" + kReadOnlyNotice + kCanonicalBodyNotice + kHeaderClose + "abc";

TEST(ProjectionRenderTest, GoldenFiles) {
  snapshotRow my_files{.Section = "my-files"};
  snapshotRow no_section;
  EXPECT_EQ(renderProjectionFileWithAccess(kBase, Flavor("", ""), true, Projection(), my_files),
            kPlainWritableWithSection);
  EXPECT_EQ(renderProjectionFileWithAccess(kBase, Flavor("plain", "plain"), false, Projection(), no_section),
            kPlainReadOnly);

  // Obsidian links with plain frontmatter: always read-only, the Obsidian
  // document as body, service links rewritten.
  flavorRender obsidian = Flavor("plain", "obsidian");
  obsidian.obsidianSlugPresent = true;
  obsidian.obsidianSlugDocument = R"(See [[plmr:abc\|Alias]] and [[plmr:abc]].
)";
  obsidian.resolve = [](const std::string& slug) { return slug == "abc" ? std::string("Notes") : std::string(); };
  EXPECT_EQ(renderProjectionFileWithAccess(kBase, obsidian, true, Projection(), snapshotRow{.Section = "team-wiki"}),
            kObsidianPlain);

  flavorRender okf = Flavor("okf", "plain");
  okf.okfDocument = kOKFDocumentLF;
  EXPECT_EQ(renderProjectionFileWithAccess(kBase, okf, true, Projection(), my_files), kOKFWritableLF);
  okf.okfDocument = kOKFDocumentCRLF;
  EXPECT_EQ(renderProjectionFileWithAccess(kBase, okf, false, Projection(), my_files), kOKFReadOnlyCRLF);

  // An inline x-pellmor value cannot take the block: the plain header and
  // the canonical body.
  okf.okfDocument = "---\ntitle: Plan\nx-pellmor: {slug: abc}\n---\n\n# Other\n";
  EXPECT_EQ(renderProjectionFileWithAccess(kBase, okf, true, Projection(), my_files), kPlainWritableWithSection);

  projectionResponse odd = Projection("abc");
  odd.ContentHash = "";
  odd.CanonicalURL = " https://docs.example/d/abc?x=1#top ";
  EXPECT_EQ(renderProjectionFileWithAccess(kBase, Flavor("", ""), false, odd, snapshotRow{.Section = "my\nfiles"}),
            kEmptyHashAndOddValues);
}

TEST(ProjectionRenderTest, Wikilinks) {
  auto resolve = [](const std::string& slug) {
    if (slug == "abc") return std::string("Notes");
    if (slug == "hash") return std::string("A#B");
    return std::string();
  };
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"([[plmr:abc\|Alias]])", R"([[Notes\|Alias]])"},
      {"[[plmr:abc|Alias]]", "[[Notes|Alias]]"},
      {"[[plmr:hash|Alias]]", "[Alias](https://docs.example/d/hash)"},
      {"[[plmr:hash|]]", "[](https://docs.example/d/hash)"},
      {"[[plmr:gone]]", "https://docs.example/d/gone"},
      {"[[plmr:ab]]", "[[plmr:ab]]"},
      {"\xff[[plmr:abc]]\xfe", "\xff[[Notes]]\xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteWikilinks(kBase, c.in, resolve), c.want) << c.in;
  EXPECT_FALSE(wikilinkSafe(""));
  EXPECT_FALSE(wikilinkSafe("a^b"));
  EXPECT_TRUE(wikilinkSafe("Plan (v2)"));
}

TEST(ProjectionParseTest, PlainAndOKFForms) {
  parsedProjection plain = parseProjectionFile(kPlainWritableWithSection);
  ASSERT_TRUE(plain.ok);
  ASSERT_TRUE(plain.header);
  EXPECT_EQ(plain.header->at("slug"), "abc");
  EXPECT_EQ(plain.header->at("canonical-url"), "https://docs.example/docs/abc");
  EXPECT_EQ(plain.body, "# Plan\n\nBody.\n");

  parsedProjection okf = parseProjectionFile(kOKFReadOnlyCRLF);
  ASSERT_TRUE(okf.ok);
  EXPECT_FALSE(okf.header);
  EXPECT_EQ(okf.body, "# Plan\r\n");

  // A YAML block without x-pellmor before a plain header is neither form.
  std::string yaml_first = "---\ntitle: x\n---\n" + kPlainReadOnly;
  parsedProjection neither = parseProjectionFile(yaml_first);
  EXPECT_FALSE(neither.ok);
  EXPECT_EQ(neither.body, yaml_first);
}

TEST(ProjectionParseTest, TheEndMarkerMustLieInItsWindow) {
  std::string head = "<!-- pellmor:projection\nformat-version: 1\nslug: abc\nrevision: 7\ncontent-sha256: " + kHash + "\n";
  auto file = [&](size_t marker_at) {
    std::string f = head + std::string(marker_at - head.size(), 'x') + "\n";
    f.resize(marker_at, 'x');
    return f + std::string(kProjectionEndMarker) + "\n\nbody";
  };
  EXPECT_TRUE(parseProjectionFile(file(8192 - kProjectionEndMarker.size())).ok);
  std::string crossing = file(8192 - 12);
  parsedProjection out = parseProjectionFile(crossing);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.body.size(), crossing.size());
}

TEST(ProjectionParseTest, HeaderValidityAndSeparators) {
  auto file = [&](std::string header_lines, std::string after = "\n\nbody") {
    return "<!-- pellmor:projection\n" + header_lines + std::string(kProjectionEndMarker) + after;
  };
  const std::string good = "format-version: 1\nslug: abc\nrevision: 7\ncontent-sha256: " + kHash + "\n";
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {good, true},
      {"format-version: 1\nslug: abc\nrevision: +7\ncontent-sha256: " + kHash + "\n", true},
      {"format-version: 1\nslug: abc\nrevision: -9223372036854775808\ncontent-sha256: " + kHash + "\n", true},
      {"format-version: 1\nslug: abc\nrevision: 7a\ncontent-sha256: " + kHash + "\n", false},
      {"format-version: 1\nslug: abc\nrevision: 9223372036854775808\ncontent-sha256: " + kHash + "\n", false},
      {"format-version: 1\nslug: abc\nrevision: 7\ncontent-sha256: " + std::string(64, 'A') + "\n", false},
      {"format-version: 2\nslug: abc\nrevision: 7\ncontent-sha256: " + kHash + "\n", false},
      {"format-version: 1\nslug: \nrevision: 7\ncontent-sha256: " + kHash + "\n", false},
      {"  slug :  old \n" + good + "noise\n: empty key\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProjectionFile(file(c.header)).ok, c.ok) << c.header;

  struct Sep {
    std::string after;
    std::string body;
  };
  const Sep seps[] = {
      {"\n\r\nbody", "\r\nbody"}, {"\r\n\r\nbody", "body"}, {"\n\nbody", "body"},
      {"\r\nbody", "body"},       {"\nbody", "body"},       {"body", "body"},
  };
  for (const Sep& s : seps) {
    const std::string text = file(good, s.after);  // the body is a view into it
    parsedProjection out = parseProjectionFile(text);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.body, s.body);
  }
}

TEST(ProjectionParseTest, FrontmatterHelpers) {
  EXPECT_EQ(findFrontmatterClose("a\n---  \t\r\nb"), 2);
  EXPECT_EQ(findFrontmatterClose("a\n ---\n"), -1);
  EXPECT_EQ(findFrontmatterClose("a\n---"), 2);
  EXPECT_EQ(advancePastLine("ab\ncd", 0), 3u);
  EXPECT_EQ(advancePastLine("ab\ncd", 3), 5u);

  // The closing fence must lie within the first 262,144 bytes.
  std::string big = "---\nx-pellmor:\n" + std::string(kFrontmatterCloseWindow, 'y') + "\n---\nbody";
  EXPECT_FALSE(splitOkfFrontmatter(big).ok);
  // A closing fence without a final line feed ends the file.
  frontmatterSplit end = splitOkfFrontmatter("---\nx-pellmor:\n---");
  ASSERT_TRUE(end.ok);
  EXPECT_EQ(end.body, "");
}

TEST(FlavorTest, NormalisationAndLoginFlags) {
  EXPECT_EQ(normalizeFlavor(" OKF ", "Obsidian"), (syncFlavor{"okf", "obsidian"}));
  EXPECT_EQ(normalizeFlavor("yaml", ""), (syncFlavor{"plain", "plain"}));
  base::Error err = ValidateLoginFlavorFlags("yaml", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(invalid --frontmatter-flavor "yaml" (expected "plain" or "okf"))");
  err = ValidateLoginFlavorFlags(" OKF ", "wiki");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(invalid --links-flavor "wiki" (expected "plain" or "obsidian"))");
  EXPECT_FALSE(ValidateLoginFlavorFlags("", "Obsidian"));

  Config existing{.FrontmatterFlavor = "okf", .LinksFlavor = "obsidian"};
  EXPECT_EQ(resolveLoginFlavor(true, SyncOptions{.LinksFlavor = "plain"}, existing), (syncFlavor{"okf", "plain"}));
  EXPECT_EQ(resolveLoginFlavor(false, SyncOptions{}, existing), (syncFlavor{"plain", "plain"}));
}

class BaseBodyTest : public testing::EngineTest {};

TEST_F(BaseBodyTest, ReadWriteRemove) {
  pellmorbus::Paths paths = Paths();
  auto missing = readBaseBody("vi", paths);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->present);
  EXPECT_FALSE(removeBaseBody("vi", paths));
  ASSERT_FALSE(writeBaseBody("vi", "# Body\n", paths));
  EXPECT_EQ(baseBodyPath("vi", paths), HomeDir() + "/sync/bodies/sha256-" + sha256Hex("vi") + ".md");
  EXPECT_EQ(Perm(SyncRel("bodies/sha256-" + sha256Hex("vi") + ".md")), 0600u);
  auto read = readBaseBody("vi", paths);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->present);
  EXPECT_EQ(read->data, "# Body\n");
  EXPECT_FALSE(removeBaseBody("vi", paths));
  EXPECT_FALSE(readBaseBody("vi", paths)->present);
}

}  // namespace
}  // namespace pellmorsync::detail
