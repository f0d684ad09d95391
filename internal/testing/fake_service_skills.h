// The service's skill assets on the fake: GET /pellmor.SKILL.md,
// /codex-listen.SKILL.md, /openclaw.SKILL.md and /agents.md, with bodies and
// redirects the test sets and a count of requests per asset.
//
//   FakeSkillAssets assets(**svc);
//   assets.Set("/pellmor.SKILL.md", "...<!-- pellmor-skill -->...");
//   assets.Redirect("/agents.md", "https://elsewhere.example/agents.md");
//   assets.Count("/pellmor.SKILL.md");
// An asset without a body answers 404.
#pragma once

#include <memory>
#include <string>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

class FakeSkillAssets {
 public:
  explicit FakeSkillAssets(FakeService& svc);
  ~FakeSkillAssets();
  FakeSkillAssets(const FakeSkillAssets&) = delete;
  FakeSkillAssets& operator=(const FakeSkillAssets&) = delete;

  void Set(const std::string& path, std::string body);
  // Answers 302 to location instead of the body.
  void Redirect(const std::string& path, std::string location);
  // A route of any other path that redirects to location (a chain link).
  void RedirectRoute(const std::string& path, std::string location);
  size_t Count(const std::string& path) const;
  size_t Total() const;

  struct State;

 private:
  FakeService& svc_;
  std::shared_ptr<State> state_;
};

}  // namespace pellmorbus::testing
