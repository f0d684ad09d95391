/*
 * Copies a folder tree of Markdown files into the Library: first the folders, parents before
 * children, then one document per file. A JSON manifest inside the imported folder maps relative
 * paths to server ids and is saved as items complete, which lets a later run skip them. Before a
 * document is posted its path is saved as pending; success or a definite rejection clears that
 * marker, and an unclear outcome leaves it to block a second post. A dry run uses the same scan
 * and manifest but sends no create requests and writes nothing. Folder scanning, manifest storage,
 * requests and reporting are separate functions that docsImportCommand runs in order.
 */
#include "internal/pellmorbus/docs/docs_import.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/flags.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/docs/flag_parse.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {

// Marks failures in which nothing reached the server. doDocsRequest wraps it with %w so that
// postDocsCreateInTarget can detect it with base::Is and treat the create as rejected, not as
// unclear.
const base::Error ErrDocsRequestNotSent = base::Error::New("request not sent");

namespace {

constexpr std::chrono::seconds kDocsImportRequestTimeout{60};

// Process-wide totals, atomic so that they can be read while a save runs. saveImportManifest adds
// to them and importManifestWrites reads them.
std::atomic<uint64_t> importSaves{0}, importBytes{0}, importFsyncs{0};

// Counts slashes, so "a" has depth 0 and "a/b/c" has depth 2.
size_t importDepth(std::string_view p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

// Gives "a/b" for "a/b/c" and an empty string for "a". That empty result stands for the import
// root and ends the loop that climbs through ancestors in importWalk.
std::string importParentOf(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
}

std::string importNameOf(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Covers Unicode spaces and line breaks plus U+FEFF. The range in the default branch ends at
// U+200A, so the zero-width space U+200B is kept.
bool importIsTrimmedRune(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Walks dir (relative path rel below the root) without following links.
base::Error importWalk(const std::string& dir, const std::string& rel, std::vector<importEntry>& entries,
                       std::set<std::string>& folders) {
  BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> list, base::ReadDir(dir));
  for (const base::DirEntry& e : list) {
    // This also keeps the import's own manifest and temporary files out of the scan, since their
    // names start with a dot.
    if (e.name.starts_with('.')) continue;  // hidden files and directories
    std::string abs = base::filepath::Join(dir, e.name);
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    auto st = base::Lstat(abs);
    if (!st) {
      // An entry deleted between the listing and this call is skipped; other errors abort the
      // scan.
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return st.error();
    }
    if (st->IsDir()) {
      BASE_RETURN_IF_ERROR(importWalk(abs, childRel, entries, folders));
      continue;
    }
    // Lstat describes a link itself, so a symbolic link is neither a directory nor a regular file
    // and is passed over. This keeps the walk inside the tree and free of link cycles.
    if (!st->IsRegular()) continue;
    size_t dot = e.name.rfind('.');
    // The last extension decides, in any letter case: "Notes.MD" is taken, "a.md.txt" is not.
    if (dot == std::string::npos || base::ToLowerASCII(std::string_view(e.name).substr(dot)) != ".md") continue;
    entries.push_back({.relPath = childRel, .relDir = rel, .absPath = abs});
    // Records the file's folder and its ancestors: "a/b/c.md" adds "a/b" and then "a". A directory
    // with no Markdown anywhere below it is never added, so no empty Library folder is made for
    // it.
    for (std::string d = rel; !d.empty(); d = importParentOf(d)) folders.insert(d);
  }
  return {};
}

// Wraps parse and shape errors alike. Carrying on with an empty manifest would post again what an
// earlier run had created, so the import stops and leaves the file for a person to inspect.
base::Error importManifestCorrupt(const std::string& path, base::Error cause) {
  return base::Errorf(
      "import manifest %s is corrupt (%w) — inspect or remove it before re-importing so already-created docs aren't "
      "duplicated",
      path, cause);
}

// A missing or null key leaves the map as it was. A value that is not a string fails the whole
// load, because a dropped entry would make its item look new.
base::Error importDecodeStringMap(const nlohmann::json& obj, const char* key, std::map<std::string, std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Errorf("%s must be an object", key);
  for (auto kv = it->begin(); kv != it->end(); ++kv) {
    if (!kv.value().is_string()) return base::Errorf("%s[%q] must be a string", key, kv.key());
    out[kv.key()] = kv.value().get<std::string>();
  }
  return {};
}

std::string importTrimmedBody(const std::string& body) { return std::string(base::TrimSpace(body)); }

// An empty parentID means the top of the personal Library, expressed by leaving parentFolderId out
// instead of sending an empty string.
nlohmann::json importLibraryTarget(std::string_view parentID) {
  nlohmann::json target = {{"kind", "personal"}};
  if (!parentID.empty()) target["parentFolderId"] = std::string(parentID);
  return target;
}

// Removes a temporary file unless it was renamed into place.
struct importTempFile {
  // Empty once the file has been renamed; the destructor then has nothing to remove.
  std::string path;
  ~importTempFile() {
    if (!path.empty()) (void)base::Unlink(path);
  }
};

}  // namespace

// Accepts a missing profile. It is refused later by resolveDocsCreateIdentity, whose error can
// list the handles available in the home. As with create, one leading "@" is dropped before the
// pattern check.
base::Result<docsImportOptions> parseDocsImportArgs(const std::vector<std::string>& args) {
  std::ostringstream discard;
  base::FlagSet fs("pellmor docs import", &discard);
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "registered agent profile handle to import as");
  std::string* baseURL =
      fs.String("base-url", "", "Pellmor API base URL; with a profile it must match the profile's base_url");
  bool* json = fs.Bool("json", false, "print a JSON summary instead of human-readable output");
  bool* dryRun = fs.Bool("dry-run", false, "show what would be created without calling the API");
  BASE_RETURN_IF_ERROR(parseDocsCommandFlags(fs, args, true));
  if (fs.NArg() != 1) {
    return std::unexpected(base::Error::New("usage: pellmor docs import <folder> [--profile <handle>] [--dry-run] [--json]"));
  }
  docsImportOptions o{.Home = *home, .Profile = *profile, .BaseURL = *baseURL, .JSON = *json, .DryRun = *dryRun,
                      .Dir = fs.Arg(0)};
  if (o.Profile.starts_with('@')) o.Profile.erase(0, 1);
  if (!o.Profile.empty() && !BusPatterns().profileHandlePattern.FullMatch(o.Profile)) {
    return std::unexpected(base::Error::New("invalid profile"));
  }
  return o;
}

// Fixes the order in which items are created. Folders sort by depth and then by name, so "b"
// (depth 0) comes before "a/x" (depth 1) and a parent comes before its children. Documents sort by
// relative path, so repeated runs over the same tree visit them alike, whatever order the
// directory listing used.
base::Result<importScan> scanImportDir(const std::string& root) {
  importScan scan;
  std::set<std::string> folders;
  BASE_RETURN_IF_ERROR(importWalk(root, "", scan.Entries, folders));
  scan.Folders.assign(folders.begin(), folders.end());
  std::stable_sort(scan.Folders.begin(), scan.Folders.end(), [](const std::string& a, const std::string& b) {
    size_t da = importDepth(a), db = importDepth(b);
    return da != db ? da < db : a < b;
  });
  std::sort(scan.Entries.begin(), scan.Entries.end(),
            [](const importEntry& a, const importEntry& b) { return a.relPath < b.relPath; });
  return scan;
}

// Removes the runes of importIsTrimmedRune from both ends and keeps those in between. For " a b "
// begin stops at 1, lastKeep moves to 2 after "a" and to 4 after "b", and the result is "a b". A
// name made up of such runes alone gives an empty string.
std::string trimImportFolderName(std::string_view name) {
  // Decode once; find the first and last runes that stay.
  size_t begin = 0, end = name.size();
  while (begin < end) {
    base::DecodedRune r = base::DecodeRune(name, begin);
    if (!r.valid || !importIsTrimmedRune(r.rune)) break;
    begin += r.width;
  }
  size_t i = begin, lastKeep = begin;
  while (i < end) {
    base::DecodedRune r = base::DecodeRune(name, i);
    // A step of at least one byte guarantees progress. Bytes that do not decode count as kept, so
    // they are not trimmed away.
    size_t w = r.width > 0 ? r.width : 1;
    if (!r.valid || !importIsTrimmedRune(r.rune)) lastKeep = i + w;
    i += w;
  }
  return std::string(name.substr(begin, lastKeep - begin));
}

// Refuses sibling folders whose names differ only in trimmed runes, such as "a/x" and "a/x ",
// which both map to the key ("a", "x"). The parent belongs to the key, so "a/x" and "b/x" do not
// collide. Local names stay as they are; the trimmed form serves the comparison alone.
base::Error checkFolderTrimCollisions(const std::vector<std::string>& folders) {
  std::map<std::pair<std::string, std::string>, std::string> seen;  // (parent, trimmed) -> name
  for (const std::string& f : folders) {
    std::string parent = importParentOf(f), name = importNameOf(f);
    auto [it, inserted] = seen.emplace(std::make_pair(parent, trimImportFolderName(name)), name);
    if (!inserted && it->second != name) {
      return base::Errorf(
          "folder names %q and %q under the same parent collapse to the same Library folder after trimming; rename "
          "one before importing",
          it->second, name);
    }
  }
  return {};
}

// Builds a hidden file name from the origin and the handle's owner scope, so imports of one folder
// to different origins or owners keep separate records. Handles with the same scope share a
// manifest. Six digest bytes give twelve hex digits.
std::string importManifestPath(std::string_view root, std::string_view origin, std::string_view handle) {
  std::string key(origin);
  // The NUL byte separates the two parts; without it "ab" plus "c" and "a" plus "bc" would give
  // the same key.
  key.push_back('\0');
  key += importOwnerScope(handle);
  std::string digest = base::SHA256(key);
  return base::filepath::Join(root, ".pellmor-import." + base::HexEncode(std::string_view(digest).substr(0, 6)) + ".json");
}

// A missing file means a first import and yields an empty manifest. Other read errors stop the
// run, since taking them for an empty manifest would create everything again.
base::Result<importManifest> loadImportManifest(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return importManifest{};
    return std::unexpected(base::Errorf("read import manifest %s: %w", path, data.error()));
  }
  auto parsed = base::ParseJSON(*data);
  if (!parsed) return std::unexpected(importManifestCorrupt(path, parsed.error()));
  if (!parsed->is_object()) return std::unexpected(importManifestCorrupt(path, base::Errorf("not a JSON object")));
  importManifest m;
  if (base::Error err = importDecodeStringMap(*parsed, "folders", m.folders)) return std::unexpected(importManifestCorrupt(path, err));
  if (base::Error err = importDecodeStringMap(*parsed, "docs", m.docs)) return std::unexpected(importManifestCorrupt(path, err));
  if (auto it = parsed->find("pending"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(importManifestCorrupt(path, base::Errorf("pending must be an object")));
    for (auto kv = it->begin(); kv != it->end(); ++kv) {
      if (!kv.value().is_boolean()) {
        return std::unexpected(importManifestCorrupt(path, base::Errorf("pending[%q] must be a boolean", kv.key())));
      }
      // A false entry means the same as an absent one, so only true markers are kept in memory.
      if (kv.value().get<bool>()) m.pending[kv.key()] = true;
    }
  }
  return m;
}

// The ordered outer object keeps folders, docs and pending in that sequence, and the sorted maps
// inside make equal manifests encode alike. An empty pending section is left out, which the loader
// accepts.
std::string encodeImportManifest(const importManifest& manifest) {
  nlohmann::ordered_json out;
  out["folders"] = nlohmann::json(manifest.folders);
  out["docs"] = nlohmann::json(manifest.docs);
  nlohmann::json pending = nlohmann::json::object();
  for (const auto& [k, v] : manifest.pending) {
    if (v) pending[k] = true;
  }
  if (!pending.empty()) out["pending"] = pending;
  return base::JSONIndent(out);
}

// Replaces the manifest by writing a temporary file beside it and renaming that over the old one,
// so a reader finds either the old content or the new. A failure before the rename leaves the old
// manifest in place and removes the temporary file.
base::Error saveImportManifest(const std::string& path, const importManifest& manifest) {
  std::string bytes = encodeImportManifest(manifest);
  std::string dir = base::filepath::Dir(path);
  std::string templ = base::filepath::Join(dir, ".pellmor-import-XXXXXX.tmp");
  // The 4 is the length of the ".tmp" suffix. The call writes the chosen name into templ, so the
  // guard below must be built after it to hold the real path.
  int raw = ::mkstemps(templ.data(), 4);
  if (raw < 0) return base::PathError("create temporary manifest", templ, errno);
  base::Fd fd(raw);
  importTempFile tmp{templ};
  BASE_RETURN_IF_ERROR(base::WriteAll(fd.get(), bytes));
  // The content must reach the disk before the rename gives it the final name; otherwise a crash
  // could leave that name on an incomplete file.
  BASE_RETURN_IF_ERROR(base::Fsync(fd.get()));
  BASE_RETURN_IF_ERROR(fd.Close());
  BASE_RETURN_IF_ERROR(base::Chmod(templ, 0600));
  BASE_RETURN_IF_ERROR(base::Rename(templ, path));
  tmp.path.clear();
  // The rename itself reaches the disk before a create is sent on its word.
  BASE_RETURN_IF_ERROR(base::FsyncDir(dir));
  // Counted after every step has succeeded. The two fsyncs are those of the file and of its
  // directory.
  importSaves.fetch_add(1);
  importBytes.fetch_add(bytes.size());
  importFsyncs.fetch_add(2);
  return {};
}

importManifestWriteStats importManifestWrites() {
  return {.Saves = importSaves.load(), .Bytes = importBytes.load(), .Fsyncs = importFsyncs.load()};
}

// Sorts the scan into groups by the same manifest tests as the real import. A document recorded in
// docs counts as done before its pending marker is looked at, and pending ones are listed apart
// because a real run would refuse them instead of creating them.
base::Error reportImportDryRun(std::ostream& out, bool json, const importManifest& manifest, const importScan& scan) {
  std::vector<std::string> foldersToCreate, docsToCreate, docsPending;
  int64_t foldersDone = 0, docsDone = 0;
  for (const std::string& f : scan.Folders) {
    if (manifest.folders.count(f)) {
      ++foldersDone;
    } else {
      foldersToCreate.push_back(f);
    }
  }
  for (const importEntry& e : scan.Entries) {
    if (manifest.docs.count(e.relPath)) {
      ++docsDone;
    } else if (auto it = manifest.pending.find(e.relPath); it != manifest.pending.end() && it->second) {
      docsPending.push_back(e.relPath);
    } else {
      docsToCreate.push_back(e.relPath);
    }
  }
  if (json) {
    nlohmann::json report = {
        {"dry_run", true},
        {"folders_to_create", foldersToCreate},
        {"folders_already_imported", foldersDone},
        {"docs_to_create", docsToCreate},
        {"docs_already_imported", docsDone},
        {"docs_pending_verification", docsPending},
    };
    out << base::JSONIndent(report) << "\n";
  } else {
    out << base::Sprintf(
        "Dry run: would create %d folder(s) and %d doc(s); %d folder(s) and %d doc(s) already imported to this "
        "destination.\n",
        foldersToCreate.size(), docsToCreate.size(), foldersDone, docsDone);
    for (const auto& f : foldersToCreate) out << "  folder: " << f << "\n";
    for (const auto& d : docsToCreate) out << "  doc:    " << d << "\n";
    for (const auto& d : docsPending) out << "  doc (needs verification — interrupted earlier): " << d << "\n";
  }
  out.flush();
  if (!out) return base::Errorf("write output failed");
  return {};
}

// Sends one POST and returns the status and body unjudged, leaving the caller to decide what
// counts as success. Err is set when there is no response, and it wraps ErrDocsRequestNotSent if
// the request never left.
docsHTTPResult doDocsRequest(const base::Context& ctx, std::string_view origin, std::string_view token,
                             std::string_view path, std::string_view body) {
  std::string url(origin);
  if (url.ends_with('/')) url.pop_back();
  url += path;
  auto parsed = base::ParseURL(url);
  if (!parsed) return {.Err = base::Errorf("%w: %v", ErrDocsRequestNotSent, parsed.error())};
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return {.Err = base::Errorf("%w: unsupported base URL scheme %q", ErrDocsRequestNotSent, parsed->scheme)};
  }
  base::HTTPRequest req{.Method = "POST", .URL = url};
  req.Headers = {{"Content-Type", "application/json"}, {"X-Pellmor-CLI-Version", Version()}};
  if (!token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.Body = std::string(body);
  req.Timeout = kDocsImportRequestTimeout;
  req.MaxBodyBytes = kDocsResponseMaxBytes;
  auto resp = base::HTTPDo(ctx, req);
  if (!resp) {
    if (base::Is(resp.error(), base::ErrHTTPInvalidRequest)) {
      return {.Err = base::Errorf("%w: %v", ErrDocsRequestNotSent, resp.error())};
    }
    // Other transport errors, such as a timeout, stay unmarked: the server may have acted on the
    // request before the connection failed.
    return {.Err = resp.error()};
  }
  return {.Body = std::move(resp->Body), .Status = resp->Status};
}

// Returns the id of the new folder, which its children and documents need as parentID. A success
// status without a non-empty node id is therefore still an error, and the body is quoted in it.
base::Result<std::string> postDocsFolder(const base::Context& ctx, std::string_view origin, std::string_view token,
                                         std::string_view name, std::string_view parentID) {
  std::string body =
      base::JSONCompact(nlohmann::json{{"name", std::string(name)}, {"library_target", importLibraryTarget(parentID)}});
  docsHTTPResult r = doDocsRequest(ctx, origin, token, "/docs/folders", body);
  if (r.Err) return std::unexpected(r.Err);
  if (r.Status != 200 && r.Status != 201) {
    return std::unexpected(base::Errorf("HTTP %d %s", r.Status, importTrimmedBody(r.Body)));
  }
  auto parsed = base::ParseJSON(r.Body);
  if (parsed && parsed->is_object()) {
    auto node = parsed->find("node");
    if (node != parsed->end() && node->is_object()) {
      auto id = node->find("id");
      if (id != node->end() && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
    }
  }
  return std::unexpected(base::Errorf("folder created but response had no node id: %s", importTrimmedBody(r.Body)));
}

// Separates three outcomes: created (no Err), refused (Err with Rejected) and unclear (Err alone).
// The caller clears the pending marker for the first two and keeps it for the third, so a failure
// should set Rejected only when no document can exist.
docsCreateInTargetResult postDocsCreateInTarget(const base::Context& ctx, std::string_view origin,
                                                std::string_view token, std::string_view markdown,
                                                std::string_view parentID) {
  std::string body = base::JSONCompact(
      nlohmann::json{{"markdown", std::string(markdown)}, {"library_target", importLibraryTarget(parentID)}});
  docsHTTPResult r = doDocsRequest(ctx, origin, token, "/docs", body);
  if (r.Err) return {.Rejected = base::Is(r.Err, ErrDocsRequestNotSent), .Err = r.Err};
  // A 4xx answer counts as a refusal. A 500 falls through to the next check and stays unclear,
  // because the document may have been stored before the error.
  if (r.Status >= 400 && r.Status <= 499) {
    return {.Rejected = true, .Err = base::Errorf("HTTP %d %s", r.Status, importTrimmedBody(r.Body))};
  }
  if (r.Status != 201 && r.Status != 202) return {.Err = base::Errorf("HTTP %d %s", r.Status, importTrimmedBody(r.Body))};
  auto parsed = parseDocsCreateResponse(r.Body);
  if (!parsed) return {.Err = base::Errorf("create succeeded but the response could not be parsed: %w", parsed.error())};
  // Without an id there is nothing to record in the manifest, so the result is reported as unclear
  // even though the status was a success.
  if (parsed->ID.empty()) return {.Err = base::Errorf("create returned no document id")};
  // Here the document exists but lies outside its folder. Rejected stays false, so the pending
  // marker remains and a later run does not post a second copy.
  if (parsed->LibraryRepair && parsed->LibraryRepair->State == "repair_enqueue_failed") {
    return {.Response = *parsed,
            .Err = base::Errorf("created but Library folder placement failed (repair %s); the doc is at your root, not "
                                "in the imported folder",
                                parsed->LibraryRepair->RepairID)};
  }
  return {.Response = std::move(*parsed)};
}

// In JSON the failed list appears only if something failed, so readers of the summary must allow
// for its absence.
void printImportResult(std::ostream& out, bool json, std::string_view handle, const importResult& result) {
  if (json) {
    nlohmann::ordered_json j = {{"folders_created", result.foldersCreated},
                                {"folders_skipped", result.foldersSkipped},
                                {"docs_created", result.docsCreated},
                                {"docs_skipped", result.docsSkipped}};
    if (!result.failed.empty()) j["failed"] = result.failed;
    out << base::JSONIndent(j) << "\n";
  } else {
    out << base::Sprintf("Imported as %s: %d doc(s) created (%d skipped), %d folder(s) created (%d skipped).\n",
                         handle, result.docsCreated, result.docsSkipped, result.foldersCreated, result.foldersSkipped);
    if (!result.failed.empty()) {
      out << base::Sprintf("%d item(s) failed (re-run to retry — already-imported items are skipped):\n",
                           result.failed.size());
      for (const auto& f : result.failed) out << "  - " << f << "\n";
    }
  }
  out.flush();
}

// Local checks come first, then the identity, the manifest and at last the requests. A failure of
// one item is collected in result.failed and the run goes on, but a failed manifest write ends it,
// because further creates could no longer be recorded.
base::Error docsImportCommand(const base::Context& ctx, const DocsPathsResolver& resolvePaths,
                              const docsImportOptions& options, std::ostream& out) {
  auto st = base::StatPath(options.Dir);
  if (!st) return base::Errorf("read import folder: %w", st.error());
  if (!st->IsDir()) return base::Errorf("%s is not a folder; `pellmor docs import` takes a directory", options.Dir);
  std::string root = options.Dir;
  // If the path cannot be resolved, the one given is used as it stands.
  if (auto real = base::Realpath(options.Dir)) root = *real;

  auto scan = scanImportDir(root);
  if (!scan) return base::Errorf("scan import folder: %w", scan.error());
  if (scan->Entries.empty()) return base::Errorf("no .md files found under %s", options.Dir);
  // Runs before the identity is resolved and before any request, so a name clash leaves no
  // half-imported tree.
  BASE_RETURN_IF_ERROR(checkFolderTrimCollisions(scan->Folders));

  auto id = resolveDocsCreateIdentity(resolvePaths, options.Home, options.Profile, options.BaseURL,
                                      docsAnonymity::kUnsupported);
  if (!id) {
    return base::Errorf(
        "pellmor docs import needs a registered --profile <handle> (anonymous import is not supported; docs must "
        "land in your Library): %w",
        id.error());
  }
  // A profile can be found and still carry an empty secret; it is refused here, since the request
  // would otherwise go out without an Authorization header.
  if (id->Token.empty()) {
    return base::Errorf(
        "`pellmor docs import` needs a registered agent: pass --profile <handle> (anonymous import isn't supported — "
        "docs must land in your Library)");
  }
  const std::string manifestPath = importManifestPath(root, id->BaseURL, id->Handle);
  BASE_ASSIGN_OR_RETURN(importManifest manifest, loadImportManifest(manifestPath));
  // Must stay ahead of the save below, which would write to the folder.
  if (options.DryRun) return reportImportDryRun(out, options.JSON, manifest, *scan);
  // Saves the manifest even when nothing has changed, to prove that the folder is writable before
  // anything is created on the server.
  if (base::Error err = saveImportManifest(manifestPath, manifest)) {
    return base::Errorf(
        "cannot write the import manifest under %s — the import folder must be writable to be resumable/idempotent: "
        "%w",
        root, err);
  }

  importResult result;
  for (const std::string& folder : scan->Folders) {
    if (manifest.folders.count(folder)) {
      ++result.foldersSkipped;
      continue;
    }
    std::string parent = importParentOf(folder);
    std::string parentID;
    if (!parent.empty()) {
      // Folders arrive parents first, so a parent missing here failed earlier in this run. If "a"
      // fails, "a/b" and "a/b/c" fail in turn without a request, while unrelated folders still go
      // ahead.
      auto it = manifest.folders.find(parent);
      if (it == manifest.folders.end()) {
        result.failed.push_back(base::Sprintf("folder %s: parent folder %q was not created", folder, parent));
        continue;
      }
      parentID = it->second;
    }
    auto created = postDocsFolder(ctx, id->BaseURL, id->Token, importNameOf(folder), parentID);
    if (!created) {
      result.failed.push_back(base::Sprintf("folder %s: %v", folder, created.error()));
      continue;
    }
    // The id goes to disk before the next request. If that save fails the run stops, since a later
    // run would not know of the folder and would create it again.
    manifest.folders[folder] = *created;
    if (base::Error err = saveImportManifest(manifestPath, manifest)) {
      return base::Errorf("manifest write failed mid-import (folder %s); stopping to avoid duplicate creates on retry: %w",
                          folder, err);
    }
    ++result.foldersCreated;
  }

  for (const importEntry& e : scan->Entries) {
    if (manifest.docs.count(e.relPath)) {
      ++result.docsSkipped;
      continue;
    }
    // The marker comes from an earlier run whose outcome is unknown. Posting again could duplicate
    // the document, so the item is reported until someone removes the marker.
    if (auto it = manifest.pending.find(e.relPath); it != manifest.pending.end() && it->second) {
      result.failed.push_back(base::Sprintf(
          "doc %s: a previous import was interrupted while creating this doc; it may or may not exist in your Library "
          "— verify there, then delete the doc (or remove %q from the manifest's \"pending\") and re-run",
          e.relPath, e.relPath));
      continue;
    }
    std::string parentID;
    // A file at the top of the tree has an empty relDir and goes to the Library root with an empty
    // parentID.
    if (!e.relDir.empty()) {
      auto it = manifest.folders.find(e.relDir);
      if (it == manifest.folders.end()) {
        result.failed.push_back(base::Sprintf("doc %s: folder %q was not created", e.relPath, e.relDir));
        continue;
      }
      parentID = it->second;
    }
    // Read before the marker is set, so an unreadable file leaves no pending entry and can be
    // tried again on the next run.
    auto markdown = base::ReadFile(e.absPath);
    if (!markdown) {
      result.failed.push_back(base::Sprintf("read %s: %v", e.relPath, markdown.error()));
      continue;
    }
    // The marker must be on disk before the request goes out. If the process dies between the two,
    // the next run finds the path pending and does not post it blindly.
    manifest.pending[e.relPath] = true;
    if (base::Error err = saveImportManifest(manifestPath, manifest)) {
      return base::Errorf("manifest write failed before creating doc %s: %w", e.relPath, err);
    }
    docsCreateInTargetResult r = postDocsCreateInTarget(ctx, id->BaseURL, id->Token, *markdown, parentID);
    if (!r.Err) {
      // The id is added and the marker removed in a single save, so no manifest on disk lacks both
      // for a created document.
      manifest.docs[e.relPath] = r.Response.ID;
      manifest.pending.erase(e.relPath);
      if (base::Error err = saveImportManifest(manifestPath, manifest)) {
        return base::Errorf("manifest write failed mid-import (doc %s); stopping to avoid duplicate creates on retry: %w",
                            e.relPath, err);
      }
      ++result.docsCreated;
      continue;
    }
    // A refused create left no document, so clearing the marker lets the next run retry it. With
    // an unclear error the marker stays, in memory and on disk.
    if (r.Rejected) {
      manifest.pending.erase(e.relPath);
      if (base::Error err = saveImportManifest(manifestPath, manifest)) {
        return base::Errorf("manifest write failed clearing the marker for doc %s (server rejected it): %w", e.relPath,
                            err);
      }
    }
    result.failed.push_back(base::Sprintf("doc %s: %v", e.relPath, r.Err));
  }

  if (base::Error err = saveImportManifest(manifestPath, manifest)) return base::Errorf("final manifest write failed: %w", err);
  printImportResult(out, options.JSON, id->Handle, result);
  // The summary is printed first, and the command then still returns an error, so a partial import
  // is not mistaken for a complete one.
  if (!result.failed.empty()) {
    return base::Errorf("%d item(s) failed to import (re-run to retry; already-imported items are skipped)",
                        result.failed.size());
  }
  return {};
}

}  // namespace pellmorbus
