// The fake service's library-sync routes and state, by the service's rules.
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_answers.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"

namespace pellmorbus::testing {

using json = nlohmann::json;

namespace {

// Request paths steer everything here: serveLocked matches them, checks the key, then hands over
// to snapshot_, docs_ or the write-back object. The test-facing setters change State under the
// service's mutex, and the routes read that same State with the mutex already held. A snapshot
// copies the rows when it is made, while a document answer is built from the document as it stands
// at that moment.
constexpr std::string_view kSnapshotPath = "/auth/library-sync/snapshot";
constexpr std::string_view kSnapshotPagesPrefix = "/auth/library-sync/snapshot/";
constexpr std::string_view kDocsPrefix = "/docs/";
constexpr std::string_view kActivatePath = "/auth/library-sync/current-device/activate";

// The query's parameters, undecoded (the routes' values need no decoding).
std::map<std::string, std::string> queryOf(std::string_view target) {
  // A parameter without "=" maps to an empty value and a repeated one keeps its last value.
  // "/x?v=2&flag" gives v = "2" and flag = "". Only the first "=" splits, so "a=b=c" gives a =
  // "b=c".
  std::map<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// A revoked key stays in the map with Revoked set, which is how a 403 is told apart from the 401
// for a key that was never added.
struct Key {
  std::string AgentID;
  std::string KeyID;
  std::string ScopeLabel;
  bool Revoked = false;
};

// Hash must follow D.History.back(): PutDocument and appendRevisionLocked set both together, and
// the ETag, rows, projections and export headers all read Hash without computing it again.
struct Doc {
  FakeLibraryDocument D;
  std::string Hash;  // of the current revision
  int LineageChanges = 0;
};

// Rows holds finished JSON rather than references to the library's rows, so edits made between two
// page requests never show up in a snapshot that was already started.
struct Snapshot {
  std::string ID;
  std::string ScopeLabel;
  std::vector<json> Rows;
  json Covered = json::array();
  json Unsupported = json::array();
  bool Complete = true;
  bool Partial = false;  // as the latest first-page answer said; its later pages say the same
};

// Puts item in place of the one with the same key, or last when there is none.
template <class T, class K>
void replaceOrAppend(std::vector<T>& items, T item, K T::*key) {
  // A replaced item keeps its position, so the order in which rows and sections are listed does
  // not change when a test updates one of them.
  for (auto& existing : items) {
    if (existing.*key == item.*key) {
      existing = std::move(item);
      return;
    }
  }
  items.push_back(std::move(item));
}

}  // namespace

// Has no lock of its own: the public FakeLibrary members take the mutex first, and the Locked ones
// rely on their caller holding it. The maps with std::less<> can be searched by string_view
// without building a string.
struct FakeLibrary::State {
  std::string baseURL;
  std::map<std::string, Key, std::less<>> keys;
  std::map<std::string, Doc, std::less<>> docs;
  std::vector<FakeLibraryRow> rows;  // in the order added
  std::vector<FakeLibrarySection> sections;
  std::map<std::string, std::string> publicDocs;
  std::map<std::string, Snapshot> snapshots;
  std::map<FakeLibraryBreak, int> breaks;
  size_t pageSize = 500;
  int partialFetches = 0;
  bool incomplete = false;
  int nextSnapshot = 1;

  // Uses up one scripted break and says whether there was one. Callers must test their other
  // conditions first, because a call that returns true has already spent it.
  bool takeBreak(FakeLibraryBreak kind) {
    auto it = breaks.find(kind);
    if (it == breaks.end() || it->second <= 0) return false;
    --it->second;
    return true;
  }

  // The quotes are part of the tag. Revision 2 of "plan" gives "plan-r2-" and the first 12 hex
  // digits of its hash, inside quotes. Only slug, revision and content enter it, so SetAccess
  // leaves the tag unchanged.
  std::string etagOf(const Doc& d) const {
    return "\"" + d.D.Slug + "-r" + std::to_string(d.D.Revision()) + "-" + d.Hash.substr(0, 12) + "\"";
  }

  json rowJSON(const FakeLibraryRow& r) const {
    json j{{"visibleInstanceId", r.VisibleInstanceID},
           {"section", r.Section},
           {"kind", r.Kind},
           {"name", r.Name},
           {"parentVisibleInstanceId", r.Parent ? json(*r.Parent) : json(nullptr)}};
    if (r.SourceLabel) j["sourceLabel"] = *r.SourceLabel;
    if (!r.LastContentModifiedAt.empty()) j["lastContentModifiedAt"] = r.LastContentModifiedAt;
    // Folders carry none of the fields below. The document's fields are read from docs at this
    // moment, so a row needs no update when its document gains a revision. readOnly and
    // cacheLineage are left out when false or empty, whereas a projection always writes its
    // counterparts.
    if (r.Kind == "document" && !r.DocSlug.empty()) {
      j["docSlug"] = r.DocSlug;
      auto it = docs.find(r.DocSlug);
      if (it != docs.end()) {
        const Doc& d = it->second;
        j["accessRole"] = d.D.Role;
        if (d.D.ReadOnly) j["readOnly"] = true;
        j["revision"] = d.D.Revision();
        j["contentHash"] = d.Hash;
        if (!d.D.Lineage.empty()) j["cacheLineage"] = d.D.Lineage;
      }
    }
    return j;
  }

  // Freezes the current rows under a fresh id. The rows go first because the section entries after
  // them need the finished counts; a section without rows gets count 0.
  Snapshot materialise(const Key& key) {
    Snapshot s;
    s.ID = "snap_" + std::to_string(nextSnapshot++);
    s.ScopeLabel = key.ScopeLabel;
    s.Complete = !incomplete;
    std::map<std::string, int64_t> counts;
    for (const auto& r : rows) {
      // A document row whose document is gone is not listed.
      if (r.Kind == "document" && !docs.contains(r.DocSlug)) continue;
      s.Rows.push_back(rowJSON(r));
      ++counts[r.Section];
    }
    for (const auto& sec : sections) {
      // Unsupported overrides the other two flags: such a section is reported as neither covered
      // nor authoritative, whatever its own fields say.
      json j{{"id", sec.ID},
             {"label", sec.Label},
             {"covered", sec.Covered && !sec.Unsupported},
             {"authoritative", sec.Authoritative && !sec.Unsupported},
             {"count", counts[sec.ID]}};
      if (!sec.Reason.empty()) j["reason"] = sec.Reason;
      (sec.Unsupported ? s.Unsupported : s.Covered).push_back(std::move(j));
    }
    return s;
  }

  // Page k (0 is the first) of a snapshot; `cursor` is how it was asked for.
  FakeHTTPResponse page(Snapshot& s, size_t k, const std::string& cursor) {
    // With 1200 rows and a page size of 500, page 0 holds rows 0 to 499 and names "p1", and page 2
    // holds rows 1000 to 1199 with a null cursor. A page past the end is clamped to an empty one,
    // also with a null cursor. A page size of 0 counts as 1, so that paging always advances.
    size_t size = std::max<size_t>(pageSize, 1);
    size_t begin = std::min(k * size, s.Rows.size());
    size_t end = std::min(begin + size, s.Rows.size());
    // Only a first page spends a scripted partial fetch; later pages repeat what it said. After
    // SetPartialFetches(1), the first fetch and its pages are partial, and asking for the first
    // page again answers with partial false.
    if (k == 0) {
      s.Partial = partialFetches > 0;
      if (s.Partial) --partialFetches;
    }
    const bool partial = s.Partial;
    json next = nullptr;
    if (end < s.Rows.size()) next = "p" + std::to_string(k + 1);
    std::string id = s.ID;
    // The stored id is not touched, so only this one answer carries the changed id and the
    // snapshot can still be fetched under its real one.
    if (k > 0 && takeBreak(FakeLibraryBreak::kChangedSnapshotID)) id = s.ID + "_changed";
    // takeBreak stands last so that a first page, or a last page with no next cursor, does not use
    // up the break without showing it.
    if (k > 0 && !next.is_null() && takeBreak(FakeLibraryBreak::kRepeatedCursor)) next = cursor;
    json rowsJSON = json::array();
    for (size_t i = begin; i < end; ++i) rowsJSON.push_back(s.Rows[i]);
    return FakeJSONAnswer(200, json{{"snapshotId", id},
                                    {"scopeLabel", s.ScopeLabel},
                                    {"coveredSections", s.Covered},
                                    {"unsupportedSections", s.Unsupported},
                                    {"snapshotComplete", s.Complete},
                                    {"rows", std::move(rowsJSON)},
                                    {"pageInfo", {{"nextCursor", next}, {"partial", partial}}}});
  }

  FakeHTTPResponse projection(const FakeHTTPRequest& req, const Doc& d) {
    std::string etag = etagOf(d);
    // Answered before the breaks below are consulted, so a 304 leaves them for the next full
    // projection. The header must equal the tag exactly, quotes included.
    if (req.Header("If-None-Match") == etag) return FakeHTTPResponse{304, {{"ETag", etag}}, ""};
    // back() needs a non-empty history. PutDocument guarantees one revision, and nothing
    // afterwards removes any.
    const std::string& md = d.D.History.back();
    json j{{"slug", d.D.Slug},
           {"title", d.D.Title ? json(*d.D.Title) : json(nullptr)},
           {"markdown", md},
           {"revision", d.D.Revision()},
           {"access_role", d.D.Role},
           {"access_source", d.D.AccessSource},
           {"read_only", d.D.ReadOnly},
           {"content_hash", d.Hash},
           {"cache_lineage", d.D.Lineage},
           {"etag", etag},
           {"canonical_url", baseURL + "/docs/" + d.D.Slug}};
    if (takeBreak(FakeLibraryBreak::kMissingReadOnly)) j.erase("read_only");
    // Hashes the text with one more character, so the value looks like a real hash but does not
    // match the body. The ETag was built earlier and still comes from the true hash.
    if (takeBreak(FakeLibraryBreak::kWrongHash)) j["content_hash"] = FakeLibrary::HashOf(md + "x");
    FakeHTTPResponse out = FakeJSONAnswer(200, j);
    out.Headers.emplace_back("ETag", etag);
    return out;
  }

  // Links to the service's documents ("](<base>/docs/<slug>)") as wikilinks.
  std::string obsidianBody(const std::string& md) const {
    // Finds each link by its middle part, then looks back for "[" and ahead for ")". "See
    // [Plan](<base>/docs/plan)." becomes "See [[plan|Plan]].", and a link whose text is empty or
    // equal to the slug becomes "[[plan]]".
    std::string out;
    std::string marker = "](" + baseURL + "/docs/";
    size_t pos = 0;
    while (true) {
      size_t hit = md.find(marker, pos);
      size_t open = hit == std::string::npos ? std::string::npos : md.rfind('[', hit);
      size_t close = hit == std::string::npos ? std::string::npos : md.find(')', hit);
      // An opening bracket before pos belongs to text already written. Going on with it would make
      // open - pos wrap around, so the remainder is copied unchanged instead.
      if (hit == std::string::npos || open == std::string::npos || open < pos || close == std::string::npos) {
        out.append(md, pos, std::string::npos);
        return out;
      }
      std::string text = md.substr(open + 1, hit - open - 1);
      std::string slug = md.substr(hit + marker.size(), close - hit - marker.size());
      out.append(md, pos, open - pos);
      out += "[[" + slug + (text.empty() || text == slug ? "" : "|" + text) + "]]";
      pos = close + 1;
    }
  }

  std::string okfHeader(const Doc& d) const {
    // An untitled document uses its slug as title. Dumping the title as JSON quotes and escapes
    // it, which keeps a colon or quote mark in it from breaking the frontmatter.
    std::string title = d.D.Title.value_or(d.D.Slug);
    return "---\ntitle: " + json(title).dump() + "\nx-pellmor:\n  slug: " + d.D.Slug +
           "\n  revision: " + std::to_string(d.D.Revision()) + "\n  content_hash: " + d.Hash + "\n---\n";
  }

  std::optional<FakeHTTPResponse> docs_(const FakeHTTPRequest& req) {
    std::string slug = req.Path.substr(kDocsPrefix.size());
    auto q = queryOf(req.Target);
    auto it = docs.find(slug);
    if (it == docs.end()) return FakeCodeRefusal(404, "not_found", "no such document");
    const Doc& d = it->second;
    // Tested with contains because q[...] would insert the key. When projection is present it
    // decides the answer and format is ignored; with neither parameter the request ends in the 400
    // for an unknown format.
    if (q.contains("projection")) {
      if (q["projection"] != "library-sync") return FakeCodeRefusal(400, "bad_request", "unknown projection");
      return projection(req, d);
    }
    const std::string& format = q["format"];
    std::string body;
    const std::string& md = d.D.History.back();
    if (format == "okf") {
      body = okfHeader(d) + md;
    } else if (format == "obsidian-slug") {
      body = obsidianBody(md);
    } else if (format == "obsidian-slug-okf") {
      body = okfHeader(d) + obsidianBody(md);
    } else {
      return FakeCodeRefusal(400, "bad_request", "unknown format");
    }
    return FakeHTTPResponse{200, {{"Content-Type", "text/markdown; charset=utf-8"}}, std::move(body)};
  }

  std::optional<FakeHTTPResponse> snapshot_(const FakeHTTPRequest& req, const Key& key) {
    if (req.Path == kSnapshotPath) {
      if (queryOf(req.Target)["v"] != "2") return FakeCodeRefusal(400, "bad_request", "unsupported snapshot version");
      Snapshot s = materialise(key);
      // The id is copied before s is moved into the map. nextSnapshot never repeats, so emplace
      // always inserts, and the map keeps the snapshot in place for its later pages.
      std::string id = s.ID;
      auto [it, _] = snapshots.emplace(id, std::move(s));
      return page(it->second, 0, "");
    }
    std::string_view rest = std::string_view(req.Path).substr(kSnapshotPagesPrefix.size());
    // For "snap_1/pages/p2" the separator is found at 6, and skipping its 7 characters leaves the
    // cursor "p2". The version parameter is not checked for these pages.
    size_t slash = rest.find("/pages/");
    if (slash == std::string_view::npos) return FakeCodeRefusal(404, "not_found", "no such route");
    auto it = snapshots.find(std::string(rest.substr(0, slash)));
    if (it == snapshots.end()) return FakeCodeRefusal(404, "snapshot_not_found", "no such snapshot");
    std::string cursor(rest.substr(slash + 7));
    if (cursor == "first") return page(it->second, 0, cursor);
    // A cursor is "p" and at least one digit: "p12" is read as 1, then 12. A bare "p" is refused
    // here, as is anything else that could not have come from page().
    if (cursor.size() < 2 || cursor[0] != 'p') return FakeCodeRefusal(400, "bad_cursor", "invalid cursor");
    size_t k = 0;
    for (char c : cursor.substr(1)) {
      if (c < '0' || c > '9') return FakeCodeRefusal(400, "bad_cursor", "invalid cursor");
      k = k * 10 + static_cast<size_t>(c - '0');
    }
    return page(it->second, k, cursor);
  }
};

// The write-back object shares the service's mutex, which is held by reference and must outlive
// this library. The three section ids are the ones PopulateLibrary files its rows under.
FakeLibrary::FakeLibrary(std::mutex& mu, std::string baseURL)
    : mu_(mu), state_(std::make_unique<State>()), push_(std::make_unique<FakeLibraryPush>(mu)) {
  state_->baseURL = std::move(baseURL);
  state_->sections = {{"my-files", "My Files"}, {"shared-with-me", "Shared with me"}, {"team-wiki", "Team Wiki"}};
  state_->publicDocs["/llms.txt"] = "# Pellmor\n\n> Documents for agents.\n\n- [Full text](/llms-full.txt)\n";
  state_->publicDocs["/llms-full.txt"] = "# Pellmor\n\nThe full agent documentation.\n";
}

FakeLibrary::~FakeLibrary() = default;

std::string FakeLibrary::HashOf(std::string_view markdown) { return base::SHA256Hex(markdown); }

// Adding a key that already exists replaces its whole entry, which also makes a revoked key usable
// again.
void FakeLibrary::AddKey(std::string key, std::string agentID, std::string keyID, std::string scopeLabel) {
  std::lock_guard lock(mu_);
  state_->keys[std::move(key)] = Key{std::move(agentID), std::move(keyID), std::move(scopeLabel)};
}

void FakeLibrary::RevokeKey(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = state_->keys.find(key);
  if (it != state_->keys.end()) it->second.Revoked = true;
}

void FakeLibrary::PutDocument(FakeLibraryDocument doc) {
  // A document without history gets one empty revision, so Revision() is at least 1 and back() is
  // valid wherever it is read.
  if (doc.History.empty()) doc.History.emplace_back();
  std::string hash = HashOf(doc.History.back());
  std::lock_guard lock(mu_);
  // Copied first because doc is moved into the entry on the next line. Replacing a document also
  // restarts its count of lineage changes.
  std::string slug = doc.Slug;
  state_->docs[slug] = Doc{std::move(doc), std::move(hash)};
}

bool FakeLibrary::UpdateDocument(std::string_view slug, std::string markdown, bool newLineage) {
  std::lock_guard lock(mu_);
  if (!appendRevisionLocked(slug, std::move(markdown))) return false;
  auto it = state_->docs.find(slug);
  // The counter makes every change yield a new value: "lin_plan_1", then "lin_plan_2".
  if (newLineage) it->second.D.Lineage = "lin_" + it->second.D.Slug + "_" + std::to_string(++it->second.LineageChanges);
  return true;
}

// Takes no lock, since std::mutex is not recursive and UpdateDocument already holds it. The hash
// is computed before markdown is moved into the history.
bool FakeLibrary::appendRevisionLocked(std::string_view slug, std::string markdown) {
  std::string hash = HashOf(markdown);
  auto it = state_->docs.find(slug);
  if (it == state_->docs.end()) return false;
  Doc& d = it->second;
  d.D.History.push_back(std::move(markdown));
  d.Hash = std::move(hash);
  return true;
}

std::optional<FakeLibraryDocument> FakeLibrary::documentLocked(std::string_view slug) const {
  auto it = state_->docs.find(slug);
  if (it == state_->docs.end()) return std::nullopt;
  return it->second.D;
}

FakeLibraryPush& FakeLibrary::Push() { return *push_; }

// Rows naming the slug go even when there is no such document. Snapshots made earlier still list
// them, but a request for the document then gets 404.
void FakeLibrary::RemoveDocument(std::string_view slug) {
  std::lock_guard lock(mu_);
  auto it = state_->docs.find(slug);
  if (it != state_->docs.end()) state_->docs.erase(it);
  std::erase_if(state_->rows, [&](const FakeLibraryRow& r) { return r.DocSlug == slug; });
}

bool FakeLibrary::SetAccess(std::string_view slug, std::string role, bool readOnly) {
  std::lock_guard lock(mu_);
  auto it = state_->docs.find(slug);
  if (it == state_->docs.end()) return false;
  it->second.D.Role = std::move(role);
  it->second.D.ReadOnly = readOnly;
  return true;
}

std::optional<FakeLibraryDocument> FakeLibrary::Document(std::string_view slug) const {
  std::lock_guard lock(mu_);
  return documentLocked(slug);
}

void FakeLibrary::PutRow(FakeLibraryRow row) {
  std::lock_guard lock(mu_);
  replaceOrAppend(state_->rows, std::move(row), &FakeLibraryRow::VisibleInstanceID);
}

// Only the row goes: its document stays reachable under /docs/, and rows that name it as parent
// keep that reference.
void FakeLibrary::RemoveRow(std::string_view visibleInstanceID) {
  std::lock_guard lock(mu_);
  std::erase_if(state_->rows, [&](const FakeLibraryRow& r) { return r.VisibleInstanceID == visibleInstanceID; });
}

void FakeLibrary::PutSection(FakeLibrarySection section) {
  std::lock_guard lock(mu_);
  replaceOrAppend(state_->sections, std::move(section), &FakeLibrarySection::ID);
}

// Read anew for every page, also of snapshots already begun. Going from 500 to 100 between two
// requests makes "p1" start at row 100, not 500.
void FakeLibrary::SetPageSize(size_t rows) {
  std::lock_guard lock(mu_);
  state_->pageSize = rows;
}

void FakeLibrary::SetPartialFetches(int n) {
  std::lock_guard lock(mu_);
  state_->partialFetches = n;
}

// Copied into a snapshot when it is made, so earlier ones keep what they said.
void FakeLibrary::SetIncomplete(bool incomplete) {
  std::lock_guard lock(mu_);
  state_->incomplete = incomplete;
}

// Counts add up: breaking twice and then once more leaves three spoiled answers to come.
void FakeLibrary::Break(FakeLibraryBreak kind, int times) {
  std::lock_guard lock(mu_);
  state_->breaks[kind] += times;
}

// Only paths that start with "/llms" can be reached through serveLocked.
void FakeLibrary::SetPublicDocument(std::string path, std::string body) {
  std::lock_guard lock(mu_);
  state_->publicDocs[std::move(path)] = std::move(body);
}

void FakeLibrary::PopulateLibrary(size_t n, uint64_t seed) {
  static constexpr std::string_view kWords[] = {"alpha", "beta",  "gamma", "delta", "notes", "plan",
                                                "draft", "ideas", "team",  "wiki",  "review", "sync"};
  static constexpr std::string_view kSections[] = {"my-files", "shared-with-me", "team-wiki"};
  // The same seed gives the same library only while the draws keep their order and number, so
  // adding or moving a pick changes everything after it. Plain % is used because the engine's
  // output is fixed by the standard, whereas that of the library's distributions is not.
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t bound) { return static_cast<size_t>(rng() % bound); };
  // Folders: a few per section, nested up to three deep.
  std::vector<FakeLibraryRow> folders;
  // 600 documents give 10 folders in each section; below 120 there is just one.
  size_t perSection = std::max<size_t>(1, n / 60);
  for (size_t s = 0; s < 3; ++s) {
    std::vector<std::string> here;
    for (size_t i = 0; i < perSection; ++i) {
      FakeLibraryRow f;
      f.VisibleInstanceID = "vi_f" + std::to_string(s) + "_" + std::to_string(i);
      f.Section = std::string(kSections[s]);
      f.Kind = "folder";
      f.Name = std::string(kWords[pick(std::size(kWords))]) + " " + std::to_string(i);
      // Parents come from the section's first three folders, all made earlier, so no cycle can
      // arise and a folder has at most three others above it. About a third of the folders after
      // the first stay at the top.
      if (!here.empty() && pick(3) != 0) f.Parent = here[pick(std::min<size_t>(here.size(), 3))];
      here.push_back(f.VisibleInstanceID);
      folders.push_back(std::move(f));
    }
  }
  // Copied, not moved, because the document loop still looks up parents in folders.
  std::vector<FakeLibraryRow> rowsOut = folders;
  std::vector<FakeLibraryDocument> docsOut;
  for (size_t i = 0; i < n; ++i) {
    // The section and the writable flag both follow i % 3, so the writable documents are exactly
    // those in my-files.
    size_t s = i % 3;
    FakeLibraryDocument d;
    d.Slug = "doc-" + std::to_string(seed) + "-" + std::to_string(i);
    d.Title = std::string(kWords[pick(std::size(kWords))]) + " " + std::to_string(i);
    // A target between 2048 and 40959 bytes; the loop stops at the first word that reaches it, so
    // a body may run slightly over.
    size_t size = 2048 + pick(38 * 1024);
    std::string body = "# " + *d.Title + "\n\n";
    while (body.size() < size) {
      body += kWords[pick(std::size(kWords))];
      body += pick(12) == 0 ? ".\n\n" : " ";
    }
    d.History = {std::move(body)};
    bool writable = i % 3 == 0;
    d.Role = writable ? "editor" : "viewer";
    d.ReadOnly = !writable;
    FakeLibraryRow r;
    r.VisibleInstanceID = "vi_d" + std::to_string(i);
    r.Section = std::string(kSections[s]);
    r.Name = *d.Title;
    r.DocSlug = d.Slug;
    if (s == 1) r.SourceLabel = "bob";
    // One value more than there are folders, the extra one meaning no parent. Folders lie section
    // by section: with 10 per section, section 2 and pick 4 give folders[24], while pick 10 leaves
    // the document at the top.
    size_t inSection = pick(perSection + 1);
    if (inSection < perSection) r.Parent = folders[s * perSection + inSection].VisibleInstanceID;
    rowsOut.push_back(std::move(r));
    docsOut.push_back(std::move(d));
  }
  // PutDocument locks the mutex itself, so this loop must finish before the lock below is taken,
  // or it would deadlock. The rows then go in under a single lock, so a snapshot sees all of them
  // or none.
  for (auto& d : docsOut) PutDocument(std::move(d));
  std::lock_guard lock(mu_);
  for (auto& r : rowsOut) state_->rows.push_back(std::move(r));
}

// Gives the same 401 and 403 as serveLocked, but starts from the raw header value: 7 is the length
// of "Bearer ", and the match is case-sensitive.
int FakeLibrary::KeyRefusalLocked(std::string_view authorization) const {
  if (!authorization.starts_with("Bearer ")) return 401;
  auto key = state_->keys.find(authorization.substr(7));
  if (key == state_->keys.end()) return 401;
  return key->second.Revoked ? 403 : 0;
}

std::optional<FakeHTTPResponse> FakeLibrary::serveLocked(const FakeHTTPRequest& req) {
  State& st = *state_;
  bool snapshot = req.Path == kSnapshotPath || req.Path.starts_with(kSnapshotPagesPrefix);
  bool docs = req.Path.starts_with(kDocsPrefix) && req.Path.size() > kDocsPrefix.size();
  // Handled before the key check, so these documents need no credential. Nullopt for an unknown
  // path leaves the request to the caller.
  if (req.Path.starts_with("/llms") && req.Method == "GET") {
    auto it = st.publicDocs.find(req.Path);
    if (it == st.publicDocs.end()) return std::nullopt;
    return FakeHTTPResponse{200, {{"Content-Type", "text/markdown; charset=utf-8"}}, it->second};
  }
  const bool activate = req.Path == kActivatePath;
  if (!snapshot && !docs && !activate) return std::nullopt;
  const bool writeBack = docs && req.Method == "PATCH";
  // Activation takes only POST, a document takes GET or PATCH, and a snapshot only GET, so a PATCH
  // to a snapshot path gets 405.
  if (activate ? req.Method != "POST" : req.Method != "GET" && !writeBack) {
    return FakeCodeRefusal(405, "method_not_allowed", "method not allowed");
  }
  // Checked ahead of the key, so a request with this header gets 400 even when its key is unknown
  // or revoked.
  if (req.Header("X-Pellmor-CLI-Version")) {
    return FakeCodeRefusal(400, "unexpected_version_header", "library sync requests carry no version header");
  }
  std::optional<std::string> bearer = req.Bearer();
  if (!bearer) return FakeCodeRefusal(401, "unauthorized", "missing library sync key");
  auto key = st.keys.find(*bearer);
  if (key == st.keys.end()) return FakeCodeRefusal(401, "unauthorized", "unknown library sync key");
  if (key->second.Revoked) return FakeCodeRefusal(403, "key_revoked", "library sync key revoked");
  if (activate) return FakeJSONAnswer(200, nlohmann::json{{"ok", true}});
  // The mutex is already held here, so the write-back must use this library's Locked members; the
  // others would lock it a second time.
  if (writeBack) return push_->serveLocked(req, std::string_view(req.Path).substr(kDocsPrefix.size()), *this);
  return snapshot ? st.snapshot_(req, key->second) : st.docs_(req);
}

}  // namespace pellmorbus::testing
