#include "internal/testing/fake_service_principal_docs.h"

#include <nlohmann/json.hpp>

#include "internal/testing/fake_service_library.h"

namespace pellmorbus::testing {

using json = nlohmann::json;

namespace {

constexpr std::string_view kPrincipalDocsPrefix = "/docs/";
constexpr std::string_view kPrincipalArchiveSuffix = "/archive";

FakeHTTPResponse principalDocsAnswer(int status, const json& body) { return FakeHTTPResponse{status, {}, body.dump()}; }
FakeHTTPResponse principalDocsRefusal(int status, std::string_view code) {
  return principalDocsAnswer(status, json{{"error", code}, {"code", code}});
}

}  // namespace

struct FakePrincipalDocs::State {
  std::map<std::string, std::string> agents;  // secret -> agent id
  std::map<std::string, FakePrincipalDoc> docs;
  std::map<std::string, FakeHTTPResponse> answered;  // by Idempotency-Key
  std::vector<FakePrincipalDocRequest> requests;

  FakeHTTPResponse projection(const std::string& slug, const FakePrincipalDoc& d) {
    return principalDocsAnswer(200, json{{"slug", slug},
                                         {"title", slug},
                                         {"markdown", d.Markdown},
                                         {"revision", d.Revision},
                                         {"access_role", "editor"},
                                         {"read_only", false},
                                         {"content_hash", FakeLibrary::HashOf(d.Markdown)},
                                         {"cache_lineage", d.Lineage}});
  }

  FakeHTTPResponse patch(const FakeHTTPRequest& req, const std::string& slug, FakePrincipalDoc& d) {
    auto key = req.Header("Idempotency-Key");
    if (!key || key->empty()) return principalDocsRefusal(400, "IDEMPOTENCY_KEY_REQUIRED");
    if (auto it = answered.find(*key); it != answered.end()) return it->second;
    json body = json::parse(req.Body, nullptr, false);
    if (!body.is_object() || !body["intended_markdown"].is_string() || !body["base_revision"].is_number_integer() ||
        !body["base_markdown_sha256"].is_string()) {
      return principalDocsRefusal(422, "INVALID_REQUEST");
    }
    FakeHTTPResponse out;
    if (body["base_revision"].get<int64_t>() != d.Revision ||
        body["base_markdown_sha256"].get<std::string>() != FakeLibrary::HashOf(d.Markdown)) {
      out = principalDocsRefusal(409, "SNAPSHOT_BASE_MISMATCH");
    } else {
      d.Markdown = body["intended_markdown"].get<std::string>();
      d.Revision++;
      out = principalDocsAnswer(
          200, json{{"slug", slug}, {"revision", d.Revision}, {"content_hash", FakeLibrary::HashOf(d.Markdown)}});
    }
    answered[*key] = out;
    return out;
  }
};

FakePrincipalDocs::FakePrincipalDocs(std::mutex& mu) : mu_(mu), state_(std::make_unique<State>()) {}
FakePrincipalDocs::~FakePrincipalDocs() = default;

void FakePrincipalDocs::AddAgent(std::string secret, std::string agentID) {
  std::lock_guard lock(mu_);
  state_->agents[std::move(secret)] = std::move(agentID);
}

void FakePrincipalDocs::Put(std::string slug, std::string markdown, int64_t revision, std::string lineage) {
  std::lock_guard lock(mu_);
  state_->docs[std::move(slug)] = FakePrincipalDoc{std::move(markdown), revision, std::move(lineage), false};
}

std::optional<FakePrincipalDoc> FakePrincipalDocs::Get(const std::string& slug) const {
  std::lock_guard lock(mu_);
  auto it = state_->docs.find(slug);
  if (it == state_->docs.end()) return std::nullopt;
  return it->second;
}

std::vector<FakePrincipalDocRequest> FakePrincipalDocs::Requests() const {
  std::lock_guard lock(mu_);
  return state_->requests;
}

std::optional<FakeHTTPResponse> FakePrincipalDocs::serveLocked(const FakeHTTPRequest& req) {
  State& st = *state_;
  if (!req.Path.starts_with(kPrincipalDocsPrefix)) return std::nullopt;
  std::string auth = req.Header("Authorization").value_or("");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  auto agent = st.agents.find(auth.substr(7));
  if (agent == st.agents.end()) return std::nullopt;

  std::string slug = req.Path.substr(kPrincipalDocsPrefix.size());
  bool archive = slug.ends_with(kPrincipalArchiveSuffix);
  if (archive) slug.resize(slug.size() - kPrincipalArchiveSuffix.size());
  bool read = req.Method == "GET" && !archive && req.Target.ends_with("?projection=library-sync");
  bool patch = req.Method == "PATCH" && !archive && req.Target == req.Path;
  bool post = req.Method == "POST" && archive && req.Target == req.Path;
  if (!read && !patch && !post) return std::nullopt;

  st.requests.push_back(FakePrincipalDocRequest{.Method = req.Method, .Target = req.Target, .AgentID = agent->second,
                                                .Authorization = auth,
                                                .IdempotencyKey = req.Header("Idempotency-Key"),
                                                .Body = req.Body});
  auto doc = st.docs.find(slug);
  if (doc == st.docs.end() || doc->second.Archived) return principalDocsRefusal(404, "not_found");
  if (read) return st.projection(slug, doc->second);
  if (post) {
    doc->second.Archived = true;
    return FakeHTTPResponse{204, {}, ""};
  }
  return st.patch(req, slug, doc->second);
}

}  // namespace pellmorbus::testing
