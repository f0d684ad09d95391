// pellmor-fixture-agents: writes agent profiles and the agent-team registry
// into the current account home (PELLMOR_IO_HOME), the way enrollment would,
// for demos and benchmarks that run the real program. Test use only.
//
//   pellmor-fixture-agents [--base-url URL] acme.alpha=alpha acme.beta=beta acme.gamma=gamma:managed
//
// A bot written with ":managed" gets a managed session. --base-url binds the
// profiles to that origin (a fake service) instead of the fixture origin;
// each agent's secret is "as_fixture_<bot>" and its agent id "ag_fixture_<bot>".
#include <cstdio>
#include <string>
#include <vector>

#include "internal/pellmorbus/home/selection.h"
#include "internal/testing/profile_fixture.h"

int main(int argc, char** argv) {
  std::vector<pellmorbus::testing::FixtureAgent> agents;
  std::string base_url(pellmorbus::testing::kFixtureOrigin);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--base-url" && i + 1 < argc) {
      base_url = argv[++i];
      continue;
    }
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
      std::fprintf(stderr, "usage: pellmor-fixture-agents [--base-url URL] <handle>=<bot>[:managed] ...\n");
      return 2;
    }
    std::string bot = arg.substr(eq + 1);
    const bool managed = bot.size() > 8 && bot.ends_with(":managed");
    if (managed) bot.resize(bot.size() - 8);
    agents.push_back({.handle = arg.substr(0, eq), .bot_name = bot, .managed_session = managed});
    agents.back().base_url = base_url;
  }
  if (agents.empty()) {
    std::fprintf(stderr, "usage: pellmor-fixture-agents [--base-url URL] <handle>=<bot>[:managed] ...\n");
    return 2;
  }
  auto paths = pellmorbus::ResolvePaths("");
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.error().Message().c_str());
    return 1;
  }
  if (base::Error err = pellmorbus::testing::WriteFixtureAgents(*paths, agents)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  for (const auto& a : agents) std::printf("wrote %s (bot %s)\n", a.handle.c_str(), a.bot_name.c_str());
  return 0;
}
