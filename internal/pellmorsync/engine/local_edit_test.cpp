/*
 * Checks body extraction, edit classification and the x-pellmor block helpers on strings in
 * memory. OKFFile writes the frontmatter layout that the classification cases share, and Placement
 * hashes its revision 7 text as the recorded state. The classifier gets a revision 8 rendering
 * beside it, so the cases also show that a newer rendering alone is not taken for a local change.
 */
#include "internal/pellmorsync/engine/local_edit.h"

#include <gtest/gtest.h>

#include "internal/pellmorsync/files/safe_io.h"

namespace pellmorsync::detail {
namespace {

// These have the length of a SHA-256 digest in hex but are digests of nothing here. They only fill
// the content_hash line.
const std::string kH7(64, '7');
const std::string kH8(64, '8');

// An OKF file as it was written for a revision.
std::string OKFFile(int revision, const std::string& hash, const std::string& body, const std::string& extra = "") {
  // extra goes in just before the closing fence. An unindented line there ends the x-pellmor block
  // and lands in the rest of the frontmatter.
  return "---\ntitle: Plan\nx-pellmor:\n  local-sync-projection:\n    read-only: false\n  slug: abc\n  revision: " +
         std::to_string(revision) + "\n  content_hash: " + hash + "\n" + extra + "---\n\n" + body;
}

placementMeta Placement() {
  // This has to equal the "untouched" case byte for byte, because RenderedProjectionHash covers
  // the whole file.
  std::string written = OKFFile(7, kH7, "# Plan\n");
  return placementMeta{.Slug = "abc",
                       .ContentHash = kH7,
                       .BodyContentHash = sha256Hex("# Plan\n"),
                       .RenderedProjectionHash = sha256Hex(written),
                       .Revision = 7};
}

TEST(LocalEditTest, ClassifiesOKFEdits) {
  const std::string rendered = OKFFile(8, kH8, "# Plan v8\n");
  std::string revision_edited = OKFFile(7, kH7, "# Plan\n");
  // 11 is the length of "revision: 7", so just that text is replaced and the body hash still
  // matches.
  revision_edited.replace(revision_edited.find("revision: 7"), 11, "revision: 9");
  placementMeta no_hash = Placement();
  // BodyContentHash stays set, so the body is still compared properly; only rebuilding the
  // expected block fails.
  no_hash.ContentHash = "";
  struct Case {
    const char* name;
    std::string local;
    placementMeta placement;
    okfEditClass want;
  };
  // The three wanted flags are bodyDirty, frontmatterNotSyncable and wellFramed, in that order.
  // Entries 2 and 4 are used again by index after the loop, so a new case belongs at the end.
  const Case cases[] = {
      {"untouched", OKFFile(7, kH7, "# Plan\n"), Placement(), {false, false, true}},
      {"only the revision line", revision_edited, Placement(), {false, true, true}},
      {"body only", OKFFile(7, kH7, "# Plan edited\n"), Placement(), {true, false, true}},
      {"body and a new key", OKFFile(7, kH7, "# Plan edited\n", "tags: [x]\n"), Placement(), {true, true, true}},
      {"closing fence deleted", "---\ntitle: Plan\nx-pellmor:\n  slug: abc\n\n# Plan edited\n", Placement(),
       {true, true, false}},
      {"no content hash", OKFFile(7, kH7, "# Plan edited\n"), no_hash, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyOKFLocalEdit(c.local, rendered, c.placement), c.want);
  }
  EXPECT_FALSE(projectionBodyForPush(cases[4].local, syncFlavor{"okf", "plain"}).ok);
  pushBody body = projectionBodyForPush(cases[2].local, syncFlavor{"okf", "plain"});
  ASSERT_TRUE(body.ok);
  // The blank line after the closing fence counts as frontmatter, so the body starts at the
  // heading.
  EXPECT_EQ(body.body, "# Plan edited\n");
}

TEST(LocalEditTest, XPellmorBlocks) {
  // The blank after "x-pellmor:" must not hide the key, and the empty line in the middle must not
  // end the block. "next" does end it.
  const std::string frontmatter = "---\r\ntitle: T\r\nx-pellmor: \r\n  slug: old\r\n\r\n  revision: 1\r\n"
                                  "  content_hash: h\r\nnext: 1\r\n---\r\n";
  xPellmorSplit split = splitOKFXPellmor(frontmatter);
  ASSERT_TRUE(split.ok);
  EXPECT_EQ(split.block, "x-pellmor: \r\n  slug: old\r\n\r\n  revision: 1\r\n  content_hash: h\r\n");
  EXPECT_EQ(split.rest, "---\r\ntitle: T\r\nnext: 1\r\n---\r\n");
  EXPECT_FALSE(splitOKFXPellmor("---\nx-pellmor: inline\n---\n").ok);

  // The spaces around the hash are trimmed before it is written, and the negative revision is
  // printed with its sign.
  placementMeta p{.Slug = "abc", .ContentHash = " " + kH7 + " ", .Revision = -2};
  xPellmorBlock expected = xPellmorForPlacement(split.block, p);
  ASSERT_TRUE(expected.ok);
  EXPECT_EQ(expected.block, "x-pellmor: \r\n  slug: abc\r\n\r\n  revision: -2\r\n  content_hash: " + kH7 + "\r\n");
  // The last line keeps having no line end.
  EXPECT_EQ(xPellmorForPlacement("x-pellmor:\n\tslug: a\n  revision: 3\n  content_hash: x", p).block,
            "x-pellmor:\n\tslug: abc\n  revision: -2\n  content_hash: " + kH7);
  // The content_hash line is missing. Lines are only rewritten, not added, so the result is not
  // ok.
  EXPECT_FALSE(xPellmorForPlacement("x-pellmor:\n  slug: a\n  revision: 3\n", p).ok);
  // A hash of nothing but blanks counts as no hash.
  p.ContentHash = "  ";
  EXPECT_FALSE(xPellmorForPlacement(split.block, p).ok);
}

TEST(LocalEditTest, BodiesOfPlainFiles) {
  const syncFlavor plain{"plain", "plain"};
  // A damaged header that kept its end marker: the body after it.
  std::string damaged = "<!-- pellmor:projection\nslug: abc\npellmor:projection:end -->\r\n\r\nbody\n";
  pushBody out = projectionBodyForPush(damaged, plain);
  ASSERT_TRUE(out.ok);
  // The line end after the marker and the one blank line that follows are both skipped, here as
  // CRLF.
  EXPECT_EQ(out.body, "body\n");
  EXPECT_EQ(projectionBodyForPush("just text\n", plain).body, "just text\n");
  // A header that lost its end marker has no body to push: the header is
  // never the document.
  std::string no_marker = "<!-- pellmor:projection\nslug: abc\n";
  EXPECT_FALSE(projectionBodyForPush(no_marker, plain).ok);
  // A header whose line ends an editor turned into CRLF: still the header.
  pushBody crlf = projectionBodyForPush("<!-- pellmor:projection\r\nslug: abc\r\npellmor:projection:end -->\r\n\r\nbody\r\n", plain);
  ASSERT_TRUE(crlf.ok);
  EXPECT_EQ(crlf.body, "body\r\n");
  EXPECT_FALSE(projectionBodyForPush("<!-- pellmor:projection\r\nslug: abc\r\n", plain).ok);
  // Without an x-pellmor line the leading frontmatter still splits.
  frontmatterSplit split = splitLeadingFrontmatter("---\ntitle: x\n---\r\nrest");
  ASSERT_TRUE(split.ok);
  // The closing fence keeps its own CRLF although the lines above end in a plain line feed.
  EXPECT_EQ(split.frontmatter, "---\ntitle: x\n---\r\n");
  EXPECT_EQ(split.body, "rest");
}

}  // namespace
}  // namespace pellmorsync::detail
