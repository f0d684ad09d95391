// The fake service's write-back route and its idempotency store.
#include "internal/testing/fake_service_sync_push.h"

#include <nlohmann/json.hpp>

#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_answers.h"

namespace pellmorbus::testing {

using json = nlohmann::json;

namespace {

// Tells whether an answer lets its key be used again with base_markdown added. Status and code
// must both match; a 409 SNAPSHOT_BASE_MISMATCH does not count, although it too can carry the
// current Markdown.
bool staleAnswer(const FakeHTTPResponse& r) {
  auto j = json::parse(r.Body, nullptr, false);
  if (!j.is_object() || !j.contains("code") || !j["code"].is_string()) return false;
  const std::string code = j["code"];
  return (r.Status == 409 && code == "EDIT_STALE") || (r.Status == 400 && code == "SNAPSHOT_BASE_MARKDOWN_REQUIRED");
}

struct Remembered {
  std::string Body;
  FakeHTTPResponse Answer;
};

}  // namespace

struct FakeLibraryPush::State {
  // The transparent comparator lets a string_view slug be looked up without building a string.
  std::map<std::string, std::pair<int, std::string>, std::less<>> refusals;
  std::map<std::string, Remembered> byKey;
  std::optional<int64_t> baseWindow;
  std::vector<FakeAppliedPush> applied;

  // The answer by the rules, applying the edit when they allow it.
  FakeHTTPResponse evaluate(const json& req, std::string_view slug, const std::string& key, FakeLibrary& library) {
    // The caller has already checked that the document exists and that the three required fields
    // have the right types, so doc and the conversions below are used unchecked.
    std::optional<FakeLibraryDocument> doc = library.documentLocked(slug);
    const std::string intended = req["intended_markdown"];
    const int64_t base = req["base_revision"];
    const std::string baseHash = req["base_markdown_sha256"];
    const std::string lineage = req.value("base_cache_lineage", "");
    const int64_t current = doc->Revision();
    const std::string& now = doc->History.back();
    if (!lineage.empty() && lineage != doc->Lineage) {
      return FakeCodeRefusal(409, "SNAPSHOT_LINEAGE_MISMATCH", "the document's lineage changed");
    }
    if (base < 1 || base > current) return FakeCodeRefusal(422, "INVALID_BASE_REVISION", "no such base revision");
    // With a window of 2 and current revision 5, base 3 lags by 2 and passes, while base 2 lags by
    // 3 and is refused.
    if (baseWindow && current - base > *baseWindow) {
      return FakeCodeRefusal(409, "SNAPSHOT_BASE_TOO_OLD", "the base revision is too old to merge");
    }
    // Revisions count from 1 and History from 0, so base 3 reads History[2]. The range check above
    // keeps this index in bounds.
    if (FakeLibrary::HashOf(doc->History[static_cast<size_t>(base - 1)]) != baseHash) {
      return FakeCodeRefusal(409, "SNAPSHOT_BASE_MISMATCH", "base_markdown_sha256 is not the base revision's");
    }
    // Tested before staleness, so an outdated edit that matches the current body is a no-op rather
    // than a conflict.
    if (intended == now) return FakeCodeRefusal(400, "EDITS_NOOP", "the edit changes nothing");
    // Nothing is merged. With history A, B, A and base 1, an edit to C that sends A as
    // base_markdown is applied as revision 4, because the current body is A again.
    if (base < current) {
      auto given = req.find("base_markdown");
      if (given == req.end() || !given->is_string()) {
        return FakeJSONAnswer(409, json{{"code", "EDIT_STALE"},
                                        {"error", "the document changed since the base revision"},
                                        {"current_revision", current},
                                        {"current_markdown", now}});
      }
      // The revision moved but the body did not: the edit still applies.
      if (given->get<std::string>() != now) {
        return FakeJSONAnswer(409, json{{"code", "SNAPSHOT_BASE_MISMATCH"},
                                        {"error", "the document's body changed since the base"},
                                        {"current_revision", current},
                                        {"current_markdown", now}});
      }
    }
    library.appendRevisionLocked(slug, intended);
    applied.push_back({std::string(slug), key, current + 1, intended});
    return FakeJSONAnswer(200, json{{"revision", current + 1}, {"markdown", intended}, {"applied_via", "reconcile"}});
  }
};

// mu is shared with the service and must outlive this object. The public setters lock it;
// serveLocked must not, since its caller already holds it and std::mutex is not recursive.
FakeLibraryPush::FakeLibraryPush(std::mutex& mu) : mu_(mu), state_(std::make_unique<State>()) {}
FakeLibraryPush::~FakeLibraryPush() = default;

void FakeLibraryPush::SetRefusal(std::string slug, int status, std::string code) {
  std::lock_guard lock(mu_);
  state_->refusals[std::move(slug)] = {status, std::move(code)};
}

void FakeLibraryPush::ClearRefusal(std::string_view slug) {
  std::lock_guard lock(mu_);
  auto it = state_->refusals.find(slug);
  if (it != state_->refusals.end()) state_->refusals.erase(it);
}

void FakeLibraryPush::SetBaseWindow(int64_t revisions) {
  std::lock_guard lock(mu_);
  state_->baseWindow = revisions;
}

std::vector<FakeAppliedPush> FakeLibraryPush::Applied() const {
  std::lock_guard lock(mu_);
  return state_->applied;
}

FakeHTTPResponse FakeLibraryPush::serveLocked(const FakeHTTPRequest& req, std::string_view slug,
                                              FakeLibrary& library) {
  State& st = *state_;
  // This refusal and those down to the body check return before anything is stored, so the same
  // key can be retried once the cause is gone.
  if (auto it = st.refusals.find(slug); it != st.refusals.end()) {
    return FakeCodeRefusal(it->second.first, it->second.second, "write-back refused");
  }
  std::optional<FakeLibraryDocument> doc = library.documentLocked(slug);
  if (!doc) return FakeCodeRefusal(404, "NOT_FOUND", "no such document");
  if (doc->ReadOnly || (doc->Role != "owner" && doc->Role != "editor")) {
    return FakeCodeRefusal(403, "DOCUMENT_READ_ONLY", "the key may not edit this document");
  }
  const std::string key = req.Header("Idempotency-Key").value_or("");
  if (key.empty()) return FakeCodeRefusal(400, "IDEMPOTENCY_KEY_REQUIRED", "Idempotency-Key is required");
  json body = json::parse(req.Body, nullptr, false);
  if (!body.is_object() || !body.contains("intended_markdown") || !body["intended_markdown"].is_string() ||
      !body.contains("base_revision") || !body["base_revision"].is_number_integer() ||
      !body.contains("base_markdown_sha256") || !body["base_markdown_sha256"].is_string()) {
    return FakeCodeRefusal(422, "INVALID_REQUEST", "the body is not a write-back request");
  }

  if (auto seen = st.byKey.find(key); seen != st.byKey.end()) {
    // Compared byte for byte, so the same JSON with other spacing counts as another body. A replay
    // returns the stored answer even if the document has moved on since.
    if (seen->second.Body == req.Body) return seen->second.Answer;
    // The one change a key may see: the base added after a stale answer.
    json first = json::parse(seen->second.Body, nullptr, false);
    // Compared as parsed JSON with base_markdown removed, so member order and spacing do not
    // matter here, but any other changed field does.
    json enriched = body;
    enriched.erase("base_markdown");
    bool enrichment = staleAnswer(seen->second.Answer) && body.contains("base_markdown") &&
                      first.is_object() && !first.contains("base_markdown") && first == enriched;
    if (!enrichment) {
      return FakeJSONAnswer(
          409, json{{"code", "IDEMPOTENCY_KEY_REUSED"}, {"error", "IDEMPOTENCY_KEY_REUSED: different request body"}});
    }
  }
  FakeHTTPResponse out = st.evaluate(body, slug, key, library);
  // Refusals from evaluate are stored too. After an enriched retry this replaces the stale entry,
  // so sending the first body again under that key gets IDEMPOTENCY_KEY_REUSED.
  st.byKey[key] = Remembered{req.Body, out};
  return out;
}

}  // namespace pellmorbus::testing
