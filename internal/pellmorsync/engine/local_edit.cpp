/*
 * Separates the document in a local projection file from its header or frontmatter, and decides
 * whether an edited OKF file differs from its placement in the body alone. The classifier hashes
 * first and takes the frontmatter apart only when the body has changed. It then rebuilds the
 * x-pellmor block the placement should have and compares bytes. The pieces being split are views
 * into the caller's text, while the split and rebuilt blocks are new strings.
 */
#include "internal/pellmorsync/engine/local_edit.h"

#include <vector>

#include "internal/base/text.h"
#include "internal/pellmorsync/files/safe_io.h"

namespace pellmorsync::detail {

namespace {

// The lines of data, each keeping its line feed (the last may have none).
std::vector<std::string_view> linesKeepingEnds(std::string_view data) {
  // Every byte lands in exactly one piece, so appending the pieces in order gives data back.
  // splitOKFXPellmor depends on this to compare text byte for byte.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = advancePastLine(data, start);
    out.push_back(data.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string_view withoutLineEnd(std::string_view line) {
  // The line feed has to go first, since a carriage return is only last once the feed is gone:
  // "a\r\n" becomes "a\r", then "a".
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

frontmatterSplit splitLeadingFrontmatter(std::string_view data) { return splitFrontmatterBlock(data, false); }

namespace {

constexpr std::string_view kProjectionOpenLineCRLF = "<!-- pellmor:projection\r\n";

}  // namespace

pushBody projectionBodyForPush(std::string_view local, const syncFlavor& flavor) {
  if (flavor.Frontmatter == kFrontmatterOKF) {
    // Without intact fences the start of the body is unknown, so the file is refused instead of
    // being pushed whole with its frontmatter.
    frontmatterSplit split = splitLeadingFrontmatter(local);
    if (!split.ok) return {};
    return {split.body, true};
  }
  // Our header, also after an editor turned its line ends into CRLF.
  if (local.starts_with(kProjectionOpenLine) || local.starts_with(kProjectionOpenLineCRLF)) {
    parsedProjection parsed = parseProjectionFile(local);
    if (parsed.ok) return {parsed.body, true};
    // A header that no longer parses may still have its end marker. The search stops after the
    // window, so the same words further down in the document are not taken for the header's end.
    std::string_view window = local.substr(0, std::min(local.size(), kProjectionEndMarkerWindow));
    size_t marker = window.find(kProjectionEndMarker);
    if (marker != std::string_view::npos) return {local.substr(bodyStartAfterEndMarker(local, marker)), true};
    // The header lost its end: where the document starts cannot be told,
    // and the header is never the document.
    return {};
  }
  // A file without our header is document from its first byte, so "just text\n" is pushed whole.
  // The result is a view, and local has to outlive it.
  return {local, true};
}

xPellmorSplit splitOKFXPellmor(std::string_view frontmatter) {
  std::vector<std::string_view> lines = linesKeepingEnds(frontmatter);
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view text = withoutLineEnd(lines[i]);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // The key has to start the line and have nothing but blanks after its colon. "x-pellmor:
    // inline" therefore does not open a block, and the split is not ok.
    if (text == "x-pellmor:") {
      first = i;
      break;
    }
  }
  if (first == lines.size()) return {};
  size_t last = first + 1;
  while (last < lines.size()) {
    std::string_view line = lines[last];
    bool blank = base::TrimSpace(line).empty();
    // Blank lines and indented lines belong to the block; the next line starting in the first
    // column, such as a key or the closing fence, ends it. Testing blank first also keeps line[0]
    // from being read on an empty line.
    if (!blank && line[0] != ' ' && line[0] != '\t') break;
    ++last;
  }
  xPellmorSplit out;
  out.ok = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    (i >= first && i < last ? out.block : out.rest).append(lines[i]);
  }
  return out;
}

xPellmorBlock xPellmorForPlacement(std::string_view block, const placementMeta& placement) {
  std::string_view hash = base::TrimSpace(placement.ContentHash);
  if (placement.Slug.empty() || hash.empty()) return {};
  const std::pair<std::string_view, std::string> values[] = {
      {"slug", placement.Slug},
      {"revision", std::to_string(placement.Revision)},
      {"content_hash", std::string(hash)},
  };
  bool found[3] = {false, false, false};
  xPellmorBlock out;
  for (std::string_view line : linesKeepingEnds(block)) {
    std::string_view trimmed = base::TrimSpace(line);
    size_t colon = trimmed.find(':');
    int which = -1;
    if (colon != std::string_view::npos) {
      // Only the trimmed key counts, not its depth, so a matching line at any indentation is
      // rewritten, and so is a repeated one. Other lines are copied unchanged.
      std::string_view key = base::TrimSpace(trimmed.substr(0, colon));
      for (int k = 0; k < 3; ++k) {
        if (key == values[k].first) which = k;
      }
    }
    if (which < 0) {
      out.block.append(line);
      continue;
    }
    found[which] = true;
    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    out.block.append(line.substr(0, indent));
    out.block.append(values[which].first);
    out.block.append(": ");
    out.block.append(values[which].second);
    // The line end is taken over from the old line, so a CRLF file stays CRLF and a last line
    // without an end gets none.
    if (line.ends_with("\r\n")) {
      out.block.append("\r\n");
    } else if (line.ends_with('\n')) {
      out.block.append("\n");
    }
  }
  out.ok = found[0] && found[1] && found[2];
  if (!out.ok) out.block.clear();
  return out;
}

okfEditClass classifyOKFLocalEdit(std::string_view local, std::string_view rendered, const placementMeta& placement) {
  frontmatterSplit split = splitLeadingFrontmatter(local);
  if (!split.ok) return {.bodyDirty = true, .frontmatterNotSyncable = true, .wellFramed = false};
  // A placement without a separate body hash is compared by its content hash.
  const std::string& expected_body =
      placement.BodyContentHash.empty() ? placement.ContentHash : placement.BodyContentHash;
  bool dirty = sha256Hex(split.body) != expected_body;
  if (!dirty) {
    // With an unchanged body, any other difference must lie in the frontmatter, so one hash of the
    // whole file finds it. If no rendered hash was recorded, no frontmatter change is reported.
    bool changed = !placement.RenderedProjectionHash.empty() && sha256Hex(local) != placement.RenderedProjectionHash;
    return {.bodyDirty = false, .frontmatterNotSyncable = changed, .wellFramed = true};
  }
  xPellmorSplit mine = splitOKFXPellmor(split.frontmatter);
  frontmatterSplit fresh = splitLeadingFrontmatter(rendered);
  if (mine.ok && fresh.ok) {
    xPellmorSplit theirs = splitOKFXPellmor(fresh.frontmatter);
    if (theirs.ok) {
      // The fresh rendering may carry a newer revision than the local file. With a placement at 7
      // and a rendering at 8, the block is set back to 7 before comparing, so the newer values do
      // not look like a local edit.
      xPellmorBlock expected = xPellmorForPlacement(theirs.block, placement);
      if (expected.ok && mine.block == expected.block) {
        return {.bodyDirty = true, .frontmatterNotSyncable = mine.rest != theirs.rest, .wellFramed = true};
      }
    }
  }
  // Whatever could not be compared, such as a missing block or a placement without a slug, counts
  // as a frontmatter edit that cannot be pushed.
  return {.bodyDirty = true, .frontmatterNotSyncable = true, .wellFramed = true};
}

}  // namespace pellmorsync::detail
