/*
 * Serves skill files from one shared state of bodies, redirects and counters, which the setters
 * change while the service runs. Each route's handler looks its path up at request time, so a Set
 * or Redirect made after construction takes effect on the next request.
 */
#include "internal/testing/fake_service_skills.h"

#include <map>
#include <mutex>

namespace pellmorbus::testing {

struct FakeSkillAssets::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> bodies, redirects;
  std::map<std::string, size_t> counts;
};

namespace {

// The handler holds only a weak reference: a route that outlives the FakeSkillAssets answers 503
// instead of touching freed state.
FakeService::Handler fakeSkillHandler(std::weak_ptr<FakeSkillAssets::State> weak, std::string path) {
  return [weak, path](const FakeHTTPRequest&) {
    FakeHTTPResponse resp;
    auto st = weak.lock();
    if (!st) return FakeHTTPResponse{.Status = 503};
    std::lock_guard lock(st->mu);
    // Counted before the answer is chosen, so redirects and 404s count as well.
    ++st->counts[path];
    // A redirect wins over a body set for the same path.
    if (auto r = st->redirects.find(path); r != st->redirects.end()) {
      return FakeHTTPResponse{.Status = 302, .Headers = {{"Location", r->second}}};
    }
    auto b = st->bodies.find(path);
    if (b == st->bodies.end()) return FakeHTTPResponse{.Status = 404, .Body = "not found"};
    return FakeHTTPResponse{.Status = 200, .Headers = {{"Content-Type", "text/markdown"}}, .Body = b->second};
  };
}

}  // namespace

FakeSkillAssets::FakeSkillAssets(FakeService& svc) : svc_(svc), state_(std::make_shared<State>()) {
  for (const char* path : {"/pellmor.SKILL.md", "/codex-listen.SKILL.md", "/openclaw.SKILL.md", "/agents.md"}) {
    svc.Route("GET", path, fakeSkillHandler(state_, path));
  }
}

FakeSkillAssets::~FakeSkillAssets() = default;

void FakeSkillAssets::Set(const std::string& path, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->bodies[path] = std::move(body);
}

void FakeSkillAssets::Redirect(const std::string& path, std::string location) {
  std::lock_guard lock(state_->mu);
  state_->redirects[path] = std::move(location);
}

void FakeSkillAssets::RedirectRoute(const std::string& path, std::string location) {
  {
    // The redirect is stored before the route exists, so the first request already finds it, and
    // the lock is released before calling into the service.
    std::lock_guard lock(state_->mu);
    state_->redirects[path] = std::move(location);
  }
  svc_.Route("GET", path, fakeSkillHandler(state_, path));
}

size_t FakeSkillAssets::Count(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(path);
  return it == state_->counts.end() ? 0 : it->second;
}

size_t FakeSkillAssets::Total() const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const auto& [_, c] : state_->counts) n += c;
  return n;
}

}  // namespace pellmorbus::testing
