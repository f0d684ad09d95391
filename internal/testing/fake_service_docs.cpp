/*
 * Plays document and folder creation over an in-memory tree. The two route handlers and the
 * accessors share one State under its mutex; the handlers hold it weakly and answer 503 once the
 * owner is gone. A create request is logged and counted first, then answered from a script if one
 * is set for its number, and only otherwise checked and stored. Folders must exist before anything
 * can be placed in them.
 */
#include "internal/testing/fake_service_docs.h"
#include "internal/testing/fake_service_answers.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace pellmorbus::testing {

// The helper methods take no lock; their callers hold mu, which is not recursive.
struct FakeLibraryDocs::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> agents;  // secret -> handle
  std::vector<FakeLibraryFolder> folders;
  std::vector<FakeLibraryDoc> docs;
  std::vector<FakeHTTPRequest> requests;
  std::map<size_t, FakeHTTPResponse> scripted;
  size_t creates = 0;
  std::string repairID, repairState;

  // The handle of the bearer; "" without one; nullopt for an unknown one.
  std::optional<std::string> caller(const FakeHTTPRequest& req) const {
    // A missing header means an anonymous caller, while a header that yields no bearer secret
    // counts as an unknown one and ends in 401.
    if (!req.Header("Authorization")) return std::string();
    std::optional<std::string> secret = req.Bearer();
    if (!secret) return std::nullopt;
    auto it = agents.find(*secret);
    if (it == agents.end()) return std::nullopt;
    return it->second;
  }
  bool hasFolder(const std::string& id) const {
    return std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return f.ID == id; });
  }
  // Builds the path by recursing up the parents: "deep" inside "notes" gives "notes/deep". The
  // recursion ends because a folder is stored only when its parent already exists, so no cycle can
  // form. An unknown or empty id gives "".
  std::string folderPath(const std::string& id) const {
    for (const auto& f : folders) {
      if (f.ID != id) continue;
      std::string parent = f.ParentID.empty() ? "" : folderPath(f.ParentID);
      return parent.empty() ? f.Name : parent + "/" + f.Name;
    }
    return "";
  }
};

namespace {

// The parent folder id of a library_target, "" for the root; false when the
// target is malformed.
bool fakeDocsTarget(const nlohmann::json& body, std::string& parent) {
  auto it = body.find("library_target");
  // Without a target, parent keeps the caller's empty string, which stands for the root.
  if (it == body.end()) return true;
  if (!it->is_object() || it->value("kind", "") != "personal") return false;
  auto p = it->find("parentFolderId");
  if (p == it->end()) return true;
  if (!p->is_string()) return false;
  parent = p->get<std::string>();
  return true;
}

}  // namespace

FakeLibraryDocs::FakeLibraryDocs(FakeService& svc) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  svc.Route("POST", "/docs", [weak](const FakeHTTPRequest& req) {
    auto st = weak.lock();
    if (!st) return FakeJSONAnswer(503, {{"error", "gone"}});
    std::lock_guard lock(st->mu);
    st->requests.push_back(req);
    // Counted before any check, so refused and scripted requests use up a number too, and
    // ScriptCreate's n means the n-th request received, not the n-th document.
    size_t n = ++st->creates;
    if (auto it = st->scripted.find(n); it != st->scripted.end()) return it->second;
    auto who = st->caller(req);
    if (!who) return FakeJSONAnswer(401, {{"error", "unauthorized"}});
    auto body = nlohmann::json::parse(req.Body, nullptr, false);
    if (!body.is_object() || !body.contains("markdown") || !body["markdown"].is_string()) {
      return FakeJSONAnswer(422, {{"error", "markdown is required"}});
    }
    std::string markdown = body["markdown"];
    // Text of nothing but spaces, tabs and line breaks is refused like missing text, but with its
    // own message.
    if (markdown.find_first_not_of(" \t\r\n") == std::string::npos) {
      return FakeJSONAnswer(422, {{"error", "markdown is empty"}});
    }
    std::string parent;
    if (!fakeDocsTarget(body, parent)) return FakeJSONAnswer(422, {{"error", "invalid library_target"}});
    if (!parent.empty() && !st->hasFolder(parent)) return FakeJSONAnswer(404, {{"error", "folder not found"}});
    // Documents are only ever appended, so the size plus one is a fresh id: doc_1, doc_2 and so
    // on.
    std::string id = "doc_" + std::to_string(st->docs.size() + 1);
    st->docs.push_back({.ID = id, .Markdown = markdown, .FolderID = parent, .Owner = *who});
    // The title is the first line without its heading mark: "# Plan\ntext" gives "Plan". With no
    // line break, find returns npos and substr takes the whole text.
    std::string title = markdown.substr(0, markdown.find('\n'));
    if (title.starts_with("# ")) title.erase(0, 2);
    nlohmann::json answer = {{"id", id},
                             {"title", title},
                             {"api_url", "/docs/" + id},
                             {"share_url", "/s/" + id},
                             {"identify_required", who->empty()},
                             {"extra_key", "ignored"}};
    // An empty handle is the anonymous caller.
    if (who->empty()) {
      answer["access_token"] = "dat_" + id;
      answer["identify_url"] = "/agents/identify";
    }
    if (!st->repairState.empty()) answer["library_repair"] = {{"repair_id", st->repairID}, {"state", st->repairState}};
    return FakeJSONAnswer(201, answer);
  });
  svc.Route("POST", "/docs/folders", [weak](const FakeHTTPRequest& req) {
    auto st = weak.lock();
    if (!st) return FakeJSONAnswer(503, {{"error", "gone"}});
    std::lock_guard lock(st->mu);
    st->requests.push_back(req);
    auto who = st->caller(req);
    // Unlike POST /docs, an anonymous caller is refused here as well as an unknown one.
    if (!who || who->empty()) return FakeJSONAnswer(401, {{"error", "unauthorized"}});
    auto body = nlohmann::json::parse(req.Body, nullptr, false);
    std::string parent;
    // The target's presence is tested separately because fakeDocsTarget accepts a body without
    // one. The object test has to come first, since the later lookups rely on it.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("library_target") ||
        !fakeDocsTarget(body, parent)) {
      return FakeJSONAnswer(422, {{"error", "invalid folder"}});
    }
    if (!parent.empty() && !st->hasFolder(parent)) return FakeJSONAnswer(404, {{"error", "parent not found"}});
    std::string id = "fld_" + std::to_string(st->folders.size() + 1);
    st->folders.push_back({.ID = id, .Name = body["name"], .ParentID = parent, .Owner = *who});
    return FakeJSONAnswer(201, {{"node", {{"id", id}, {"name", body["name"]}, {"parent_id", parent}}}});
  });
}

FakeLibraryDocs::~FakeLibraryDocs() = default;

void FakeLibraryDocs::AddAgent(std::string secret, std::string handle) {
  std::lock_guard lock(state_->mu);
  // Adding a known secret again replaces its handle.
  state_->agents[std::move(secret)] = std::move(handle);
}

void FakeLibraryDocs::SetLibraryRepair(std::string repairID, std::string state) {
  std::lock_guard lock(state_->mu);
  state_->repairID = std::move(repairID);
  state_->repairState = std::move(state);
}

void FakeLibraryDocs::ScriptCreate(size_t nth, FakeHTTPResponse resp) {
  std::lock_guard lock(state_->mu);
  // A number that has already gone by is never matched.
  state_->scripted[nth] = std::move(resp);
}

std::vector<FakeLibraryFolder> FakeLibraryDocs::Folders() const {
  std::lock_guard lock(state_->mu);
  return state_->folders;
}

std::vector<FakeLibraryDoc> FakeLibraryDocs::Docs() const {
  std::lock_guard lock(state_->mu);
  return state_->docs;
}

std::vector<std::string> FakeLibraryDocs::Paths() const {
  // Held for the whole walk, so folders and documents come from the same moment.
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& f : state_->folders) out.push_back(state_->folderPath(f.ID));
  for (const auto& d : state_->docs) {
    // The same title rule as in the create answer; keep the two alike, or the paths stop matching
    // the titles the program was told.
    std::string title = d.Markdown.substr(0, d.Markdown.find('\n'));
    if (title.starts_with("# ")) title.erase(0, 2);
    std::string dir = state_->folderPath(d.FolderID);
    out.push_back(dir.empty() ? title : dir + "/" + title);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FakeHTTPRequest> FakeLibraryDocs::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t FakeLibraryDocs::CreateRequests() const {
  std::lock_guard lock(state_->mu);
  // Folder requests are not counted here, though Requests() lists them.
  return state_->creates;
}

}  // namespace pellmorbus::testing
