// A supervisor server over a root in the test's tree, with one home whose
// daemons are the fake daemon (internal/testing/tools/fake_daemon.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/wait.h"

namespace pellmorsupervisor {

// A request handled by srv within bound; the state the server reports for
// home; the pid of home's daemon (0 when it has none). Shared by the server
// fixtures of the fake and the real daemon.
inline Response HandleWithin(Server& srv, const Request& req, std::chrono::seconds bound) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), bound);
  Response r = srv.handle(base::Background(), ctx, req);
  cancel();
  return r;
}
inline HomeState HomeStateOf(Server& srv, const std::string& home) {
  std::lock_guard lock(srv.mu);
  return srv.statusStateLocked(home);
}
inline pid_t ChildPIDOf(Server& srv, const std::string& home) {
  std::lock_guard lock(srv.mu);
  auto c = srv.children.find(home);
  return c == srv.children.end() ? 0 : c->second->pid;
}

class ServerFixture : public pellmorbus::testing::TempDirTest {
 protected:
  // The server's root is root/ and its home homes/h1 (a test may name
  // another home in its own SetUp); the fake daemons are written to bin/.
  void SetUp() override {
    TempDirTest::SetUp();
    auto p = ResolvePaths(P("root"));
    ASSERT_TRUE(p);
    srv_ = std::make_unique<Server>();
    srv_->paths = *p;
    ASSERT_FALSE(EnsurePaths(*p));
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    home_ = P("homes/h1");
  }
  void TearDown() override {
    srv_.reset();  // stops every child
    TempDirTest::TearDown();
  }

  // The home's state, stopped, names the Codex drain generation (as a
  // manual repair's when manual), in memory and on disk.
  void NameDrainInState(const std::string& generation, bool manual) {
    std::lock_guard lock(srv_->mu);
    HomeState& s = srv_->homes[home_];
    s.CodexDrainGeneration = generation;
    s.CodexManualRepair = manual;
    s.Desired = "stopped";
    ASSERT_FALSE(WriteHomeState(GenerationPath(home_), s));
  }
  // The fake daemon of a version, in a mode of its own (normal,
  // never-ready, unhealthy-after:N …).
  std::string Fake(const std::string& version, const std::string& mode = "normal") {
    std::string path = P("bin/fake-" + version + "-" + mode);
    EXPECT_TRUE(pellmorbus::testing::WriteFakeDaemon(path, version, mode));
    return path;
  }
  // The fake daemon of version (in mode) installed in the home's runtime
  // store, its runtime path entered in the state s.
  void InstallFake(HomeState& s, const std::string& version, const std::string& mode = "normal") {
    auto installed = InstallLocalRuntime(home_, version, Fake(version, mode));
    ASSERT_TRUE(installed) << installed.error().Message();
    s.Versions[version] = *installed;
  }
  Request Register(const std::string& version, const std::string& mode = "normal") {
    Request r;
    r.Op = "register";
    r.Home = home_;
    r.Version = version;
    r.Source = Fake(version, mode);
    return r;
  }
  // A request of op for the home alone (stop, start, unregister …).
  Request ForHome(const std::string& op) const {
    Request r;
    r.Op = op;
    r.Home = home_;
    return r;
  }
  Response Handle(const Request& req) { return HandleWithin(*srv_, req, std::chrono::seconds(120)); }
  HomeState State() { return HomeStateOf(*srv_, home_); }
  pid_t ChildPID() { return ChildPIDOf(*srv_, home_); }
  bool WaitOutcome(const std::string& prefix, std::chrono::seconds bound = std::chrono::seconds(30)) {
    return pellmorbus::testing::WaitUntil([&] { return State().LastOutcome.rfind(prefix, 0) == 0; }, bound);
  }
  // The home's bus paths with its store made (and closed again), and with
  // the owner capability when asked; nothing when a step failed.
  std::optional<pellmorbus::Paths> OpenHomeStore(bool ownerCapability = false) {
    auto bus = pathsForSupervisedHome(home_);
    EXPECT_TRUE(bus);
    if (!bus) return std::nullopt;
    {
      auto store = pellmorbus::OpenStore(base::Background(), *bus);
      EXPECT_TRUE(store) << store.error().Message();
      if (!store) return std::nullopt;
      if (ownerCapability) {
        auto capability = pellmorbus::EnsureOwnerCapability(*bus);
        EXPECT_TRUE(capability);
        if (!capability) return std::nullopt;
      }
    }
    return *bus;
  }

  std::unique_ptr<Server> srv_;
  std::string home_;
};

}  // namespace pellmorsupervisor
