#include "internal/pellmorsync/engine/projection_file.h"

#include <charconv>
#include <vector>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/patterns.h"
#include "internal/pellmorsync/files/safe_io.h"

namespace pellmorsync::detail {

namespace {

std::string_view trimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The start of the first `x-pellmor:` line with an empty value and the
// offset just past its line end; the line end's text.
struct xPellmorKeyLine {
  size_t start = 0;
  size_t end = 0;
  std::string_view line_end;
};
std::optional<xPellmorKeyLine> findEmptyXPellmorLine(std::string_view data) {
  constexpr std::string_view key = "x-pellmor:";
  size_t start = 0;
  while (start < data.size()) {
    size_t lf = data.find('\n', start);
    if (data.substr(start, key.size()) == key && lf != std::string_view::npos) {
      size_t i = start + key.size();
      while (i < lf && (data[i] == ' ' || data[i] == '\t')) ++i;
      if (i == lf) return xPellmorKeyLine{start, lf + 1, "\n"};
      if (i + 1 == lf && data[i] == '\r') return xPellmorKeyLine{start, lf + 1, "\r\n"};
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

bool parseSignedDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
    if (negative) {
      // The most negative value has no positive twin: parse with its sign.
      std::string with_sign = "-" + std::string(s);
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), v);
      return ec == std::errc() && ptr == with_sign.data() + with_sign.size();
    }
  }
  if (s.empty()) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Where a frontmatter's body search starts: after "---\n" or "---\r\n".
size_t frontmatterOpen(std::string_view data) {
  if (data.starts_with("---\n")) return 4;
  if (data.starts_with("---\r\n")) return 5;
  return 0;
}

}  // namespace

frontmatterSplit splitFrontmatterBlock(std::string_view data, bool require_x_pellmor) {
  frontmatterSplit out;
  out.body = data;
  size_t open = frontmatterOpen(data);
  if (open == 0) return out;
  std::string_view window = data.substr(0, std::min(data.size(), kFrontmatterCloseWindow));
  std::ptrdiff_t close = findFrontmatterClose(window.substr(std::min(open, window.size())));
  if (close < 0) return out;
  size_t close_at = open + static_cast<size_t>(close);
  if (require_x_pellmor && !patterns().OKFXPellmorKey.PartialMatch(data.substr(open, close_at - open))) return out;
  size_t end = advancePastLine(data, close_at);
  if (data.substr(end, 2) == "\r\n") {
    end += 2;
  } else if (data.substr(end, 1) == "\n") {
    end += 1;
  }
  out.frontmatter = data.substr(0, end);
  out.body = data.substr(end);
  out.ok = true;
  return out;
}

// ---- Rendering ----

std::string cleanProjectionHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(base::TrimSpace(out));
}

std::string projectionCanonicalURL(std::string_view base_url, const projectionResponse& projection) {
  std::string url(base::TrimSpace(projection.CanonicalURL));
  if (url.empty()) url = std::string(trimRightSlashes(base_url)) + "/docs/" + projection.Slug;
  if (auto parsed = base::ParseURL(url)) {
    parsed->raw_query.clear();
    parsed->force_query = false;
    parsed->fragment.clear();
    parsed->raw_fragment.clear();
    parsed->has_fragment = false;
    url = parsed->String();
  }
  return cleanProjectionHeaderValue(url);
}

std::string plainProjectionPrefix(std::string_view base_url, bool links_obsidian, bool writable,
                                  const projectionResponse& projection, const snapshotRow& row) {
  std::string base(trimRightSlashes(base_url));
  std::string hash = projection.ContentHash.empty() ? sha256Hex(projection.Markdown) : projection.ContentHash;
  std::vector<std::string> lines{
      "<!-- pellmor:projection",
      "format-version: " + std::to_string(kProjectionFormatVersion),
      std::string("read-only: ") + (writable ? "false" : "true"),
      "source: Pellmor",
      "canonical-url: " + projectionCanonicalURL(base_url, projection),
      "slug: " + cleanProjectionHeaderValue(projection.Slug),
      "revision: " + std::to_string(projection.Revision),
      "content-sha256: " + cleanProjectionHeaderValue(hash),
      "llms: " + cleanProjectionHeaderValue(base + "/llms.txt"),
      "local-docs-root: _Pellmor Docs",
      "local-sync-docs: " + cleanProjectionHeaderValue(base + "/llms/local-sync.txt"),
  };
  if (!row.Section.empty()) lines.push_back("section: " + cleanProjectionHeaderValue(row.Section));
  lines.emplace_back();
  if (writable) {
    lines.insert(lines.end(), {
                                  "This is a writable local projection. You may use filesystem Edit/Write",
                                  "tools on the canonical Markdown body below; keep this header intact.",
                                  "Body edits sync through the live Pellmor role and re-materialize to",
                                  "canonical Markdown. Use the API or web UI for comments, suggestions,",
                                  "and non-body changes. Do not use runtime-local memory as the durable",
                                  "source of truth for mirrored docs.",
                              });
  } else {
    lines.insert(lines.end(), {
                                  "This file is a read-only local projection. Do not edit it directly or",
                                  "use filesystem Edit/Write tools here.",
                                  "To change the document, use the Pellmor API or web UI.",
                                  "For API writes, use the slug/revision fields in this header: GET",
                                  "/docs/{slug}, then PATCH /docs/{slug} with base_revision and edits.",
                              });
  }
  if (links_obsidian) {
    lines.insert(lines.end(), {
                                  "The body below is presented with cross-doc links rewritten to Obsidian",
                                  "[[wikilinks]]; it is NOT canonical. Fetch GET /docs/{slug} for the",
                                  "canonical Markdown before composing a PATCH. For local agent",
                                  "instructions, read the top-level _Pellmor Docs/ folder.",
                              });
  } else {
    lines.insert(lines.end(), {
                                  "The canonical Markdown body starts after this comment. For local agent",
                                  "instructions, read the top-level _Pellmor Docs/ folder.",
                              });
  }
  lines.emplace_back(kProjectionEndMarker);
  lines.emplace_back();
  return joinLines(lines) + "\n";
}

std::optional<std::string> okfProjectionPrefixWithAccess(std::string_view frontmatter, bool writable) {
  auto key = findEmptyXPellmorLine(frontmatter);
  if (!key || frontmatter.find("\n  local-sync-projection:\n") != std::string_view::npos) return std::nullopt;
  const std::string eol(key->line_end);
  std::string block = "  local-sync-projection:" + eol;
  block += std::string("    read-only: ") + (writable ? "false" : "true") + eol;
  block += "    instructions: >-" + eol;
  if (writable) {
    block += "      This is a writable local projection. Filesystem Edit/Write tools may change" + eol;
    block += "      only the canonical Markdown body below; keep this frontmatter intact." + eol;
  } else {
    block += "      This is a read-only local projection. Do not use filesystem Edit/Write tools" + eol;
    block += "      on this file; use the Pellmor API, host broker, or web UI instead." + eol;
  }
  std::string out;
  out.reserve(frontmatter.size() + block.size());
  out.append(frontmatter.substr(0, key->end));
  out.append(block);
  out.append(frontmatter.substr(key->end));
  return out;
}

projectionParts projectionPrefixAndBody(std::string_view base_url, const flavorRender& render, bool writable,
                                        const projectionResponse& projection, const snapshotRow& row) {
  const bool okf = render.flavor.Frontmatter == kFrontmatterOKF;
  auto fromDocument = [&](std::string_view document) -> std::optional<projectionParts> {
    frontmatterSplit split = splitOkfFrontmatter(document);
    if (!split.ok) return std::nullopt;
    auto prefix = okfProjectionPrefixWithAccess(split.frontmatter, writable);
    if (!prefix) return std::nullopt;
    return projectionParts{std::move(*prefix), std::string(split.body)};
  };
  if (render.obsidianSlugPresent) {
    if (!okf) {
      return {plainProjectionPrefix(base_url, true, false, projection, row), render.obsidianSlugDocument};
    }
    if (auto parts = fromDocument(render.obsidianSlugDocument)) return std::move(*parts);
  }
  if (okf && !render.okfDocument.empty()) {
    if (auto parts = fromDocument(render.okfDocument)) return std::move(*parts);
  }
  return {plainProjectionPrefix(base_url, render.flavor.Links == kLinksObsidian, writable, projection, row),
          projection.Markdown};
}

bool wikilinkSafe(std::string_view name) {
  return !name.empty() && name.find_first_of("[]|#^\r\n") == std::string_view::npos;
}

std::string rewriteWikilinks(std::string_view base_url, std::string_view body, const slugNameResolver& resolve) {
  const std::string base(trimRightSlashes(base_url));
  return patterns().Wikilink.ReplaceAllFunc(body, [&](const std::vector<std::string>& g) {
    const std::string& slug = g[1];
    const std::string& separator = g[2];
    const std::string& alias = g[3];
    std::string name = resolve(slug);
    if (wikilinkSafe(name)) {
      return separator.empty() ? "[[" + name + "]]" : "[[" + name + separator + alias + "]]";
    }
    std::string url = base + "/d/" + slug;
    return separator.empty() ? url : "[" + alias + "](" + url + ")";
  });
}

std::string renderProjectionFileWithAccess(std::string_view base_url, const flavorRender& render, bool writable,
                                           const projectionResponse& projection, const snapshotRow& row) {
  projectionParts parts = projectionPrefixAndBody(base_url, render, writable, projection, row);
  if (render.flavor.Links == kLinksObsidian && render.resolve) {
    parts.body = rewriteWikilinks(base_url, parts.body, render.resolve);
  }
  return parts.prefix + parts.body;
}

// ---- Parsing ----

std::ptrdiff_t findFrontmatterClose(std::string_view data) {
  size_t start = 0;
  while (start < data.size()) {
    size_t lf = data.find('\n', start);
    size_t end = lf == std::string_view::npos ? data.size() : lf;
    std::string_view line = data.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line == "---") return static_cast<std::ptrdiff_t>(start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return -1;
}

size_t advancePastLine(std::string_view data, size_t offset) {
  if (offset >= data.size()) return data.size();
  size_t lf = data.find('\n', offset);
  return lf == std::string_view::npos ? data.size() : lf + 1;
}

frontmatterSplit splitOkfFrontmatter(std::string_view data) { return splitFrontmatterBlock(data, true); }

size_t bodyStartAfterEndMarker(std::string_view data, size_t marker) {
  size_t after = marker + kProjectionEndMarker.size();
  std::string_view rest = data.substr(std::min(after, data.size()));
  if (rest.starts_with("\r\n\r\n")) return after + 4;
  if (rest.starts_with("\n\n") || rest.starts_with("\r\n")) return after + 2;
  if (rest.starts_with("\n")) return after + 1;
  return after;
}

parsedProjection parseProjectionFile(std::string_view data) {
  parsedProjection out;
  out.body = data;
  frontmatterSplit okf = splitOkfFrontmatter(data);
  if (okf.ok) {
    out.body = okf.body;
    out.ok = true;
    return out;
  }
  if (!data.starts_with(kProjectionOpenLine)) return out;
  std::string_view window = data.substr(0, std::min(data.size(), kProjectionEndMarkerWindow));
  size_t marker = window.find(kProjectionEndMarker);
  if (marker == std::string_view::npos || marker < kProjectionOpenLine.size()) return out;
  projectionHeader header;
  std::string_view text = data.substr(kProjectionOpenLine.size(), marker - kProjectionOpenLine.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = base::TrimSpace(line.substr(0, colon));
      if (!key.empty()) header[std::string(key)] = std::string(base::TrimSpace(line.substr(colon + 1)));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (!isValidProjectionHeader(header)) return out;
  out.header = std::move(header);
  out.body = data.substr(bodyStartAfterEndMarker(data, marker));
  out.ok = true;
  return out;
}

bool isValidProjectionHeader(const projectionHeader& header) {
  auto value = [&](const char* key) -> std::string_view {
    auto it = header.find(key);
    return it == header.end() ? std::string_view() : std::string_view(it->second);
  };
  return value("format-version") == "1" && !value("slug").empty() && parseSignedDecimal(value("revision")) &&
         patterns().ContentHash.FullMatch(value("content-sha256"));
}

// ---- Base bodies ----

std::string baseBodyPath(std::string_view visible_id, const pellmorbus::Paths& paths) {
  return base::filepath::Join(bodiesDir(paths), "sha256-" + sha256Hex(visible_id) + ".md");
}

base::Result<baseBody> readBaseBody(std::string_view visible_id, const pellmorbus::Paths& paths) {
  auto data = base::ReadFile(baseBodyPath(visible_id, paths));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return baseBody{};
    return std::unexpected(data.error());
  }
  return baseBody{std::move(*data), true};
}

base::Error writeBaseBody(std::string_view visible_id, std::string_view data, const pellmorbus::Paths& paths) {
  return atomicWriteFile(baseBodyPath(visible_id, paths), data, 0600);
}

base::Error removeBaseBody(std::string_view visible_id, const pellmorbus::Paths& paths) {
  base::Error err = base::Unlink(baseBodyPath(visible_id, paths));
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return base::Error();
}

}  // namespace pellmorsync::detail
