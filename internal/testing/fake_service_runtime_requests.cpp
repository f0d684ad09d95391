/*
 * Answers the list and acknowledgement routes from an in-memory table of requests kept per bearer
 * token. Tests fill the table through Add; serveLocked filters it for a list and, on an
 * acknowledgement, changes the stored state so that the next list leaves the request out. Add,
 * Acks and ListCalls lock the mutex handed to the constructor, while serveLocked runs with that
 * mutex already held and so must not call them.
 */
#include "internal/testing/fake_service_runtime_requests.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/url.h"
#include "internal/testing/fake_service_answers.h"

namespace pellmorbus::testing {

using json = nlohmann::json;

namespace {

constexpr std::string_view kListPath = "/daemon/runtime-requests";
constexpr std::string_view kPrefix = "/daemon/runtime-requests/";
constexpr std::string_view kAckSuffix = "/ack";

// "%2F" and friends of one path segment (a malformed one as it stands).
std::string unescape(std::string_view s) {
  auto plain = base::PathUnescape(s);
  return plain ? *plain : std::string(s);
}

}  // namespace

struct FakeRuntimeRequests::State {
  std::map<std::string, std::vector<FakeRuntimeRequest>> byToken;
  std::vector<FakeRuntimeRequestAck> acks;
  size_t listCalls = 0;
};

FakeRuntimeRequests::FakeRuntimeRequests(std::mutex& mu) : mu_(mu), state_(std::make_unique<State>()) {}
FakeRuntimeRequests::~FakeRuntimeRequests() = default;

void FakeRuntimeRequests::Add(const std::string& daemonToken, FakeRuntimeRequest request) {
  std::lock_guard lock(mu_);
  state_->byToken[daemonToken].push_back(std::move(request));
}

std::vector<FakeRuntimeRequestAck> FakeRuntimeRequests::Acks() const {
  std::lock_guard lock(mu_);
  return state_->acks;
}

size_t FakeRuntimeRequests::ListCalls() const {
  std::lock_guard lock(mu_);
  return state_->listCalls;
}

std::optional<FakeHTTPResponse> FakeRuntimeRequests::serveLocked(const FakeHTTPRequest& req) {
  bool list = req.Path == kListPath;
  // The size check keeps the prefix and suffix from sharing a slash:
  // "/daemon/runtime-requests/ack" matches both, but its 28 characters are fewer than 25 + 4.
  // Requiring more than 29 also rules out an empty id.
  bool ack = req.Path.starts_with(kPrefix) && req.Path.ends_with(kAckSuffix) &&
             req.Path.size() > kPrefix.size() + kAckSuffix.size();
  if (!list && !ack) return std::nullopt;
  std::string token = req.Bearer().value_or("");
  if (token.empty()) return FakeJSONAnswer(401, {{"error", "missing daemon token"}});
  // A token never passed to Add gets an empty entry here, so it sees an empty list or a 404, not a
  // 401.
  auto& requests = state_->byToken[token];
  if (list) {
    if (req.Method != "GET") return FakeJSONAnswer(405, {{"error", "method not allowed"}});
    // Counted after the token and method checks, so requests answered 401 or 405 don't show in
    // ListCalls.
    ++state_->listCalls;
    json items = json::array();
    for (const auto& r : requests) {
      if (r.State != "pending") continue;
      items.push_back({{"request_id", r.RequestID}, {"state", r.State}, {"agent_id", r.AgentID},
                       {"handle", r.Handle}, {"daemon_id", r.DaemonID}, {"model", r.Model}});
    }
    return FakeJSONAnswer(200, {{"runtime_requests", items}});
  }
  if (req.Method != "POST") return FakeJSONAnswer(405, {{"error", "method not allowed"}});
  std::string id = unescape(std::string_view(req.Path).substr(
      kPrefix.size(), req.Path.size() - kPrefix.size() - kAckSuffix.size()));
  // The state is not looked at, so a second acknowledgement of the same request is recorded too
  // and replaces the state.
  auto it = std::find_if(requests.begin(), requests.end(), [&](const auto& r) { return r.RequestID == id; });
  if (it == requests.end()) return FakeJSONAnswer(404, {{"error", "no such runtime request"}});
  // With exceptions off, malformed JSON gives a discarded value, which fails the is_object test
  // below.
  json body = json::parse(req.Body, nullptr, false);
  if (!body.is_object() || !body.contains("state") || !body["state"].is_string()) {
    return FakeJSONAnswer(400, {{"error", "invalid acknowledgement"}});
  }
  std::string state = body["state"].get<std::string>();
  if (state != "started" && state != "failed") return FakeJSONAnswer(400, {{"error", "invalid state"}});
  FakeRuntimeRequestAck rec{id, state, "", false, req.Body, req.Headers};
  // The flag tells an absent message from an empty one; a message that isn't a string counts as
  // absent.
  if (auto m = body.find("failure_message"); m != body.end() && m->is_string()) {
    rec.FailureMessage = m->get<std::string>();
    rec.HasFailureMessage = true;
  }
  // Reached only once every check has passed, so a refused acknowledgement leaves no record and
  // the request stays as it was.
  state_->acks.push_back(std::move(rec));
  it->State = state;
  return FakeJSONAnswer(200, {{"ok", true}});
}

}  // namespace pellmorbus::testing
