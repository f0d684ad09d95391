// An account home for one benchmark run inside a TempDir: HOME,
// XDG_CONFIG_HOME and PELLMOR_IO_HOME point into it, and the fixture agents
// are written.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/bench_temp_dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/profile_fixture.h"

namespace pellmor::bench {

inline base::Result<pellmorbus::Paths> BenchHome(const TempDir& dir,
                                                 const std::vector<pellmorbus::testing::FixtureAgent>& agents) {
  ::setenv("HOME", dir.File("user").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.File("user/.config").c_str(), 1);
  ::setenv("PELLMOR_IO_HOME", dir.File("user/.pellmor-io").c_str(), 1);
  (void)base::MkdirAll(dir.File("user"), 0700);
  pellmorbus::Principal principal;
  principal.Home = dir.File("user/.pellmor-io");
  principal.Origin = "https://pellmor.example";
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePathsForPrincipal(principal));
  BASE_RETURN_IF_ERROR(pellmorbus::testing::WriteFixtureAgents(paths, agents));
  return paths;
}

}  // namespace pellmor::bench
