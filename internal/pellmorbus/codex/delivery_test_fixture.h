// A daemon composed with native Codex delivery as `bus run` composes it (the
// message handlers see the same delivery object as the daemon's hooks),
// agents written into its home, and bindings written through its store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/sqlite.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/codex/executable_trust.h"
#include "internal/pellmorbus/codex/install.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/store/codex_test_records.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorbus::testing {

class CodexDeliveryTest : public DaemonTest {
 protected:
  // The agents' profiles and registry, then the daemon; configure changes
  // the options and services first.
  void StartWith(std::vector<FixtureAgent> agents,
                 const std::function<void(DaemonOptions&, MessageServices&)>& configure = nullptr) {
    agents_ = std::move(agents);
    ASSERT_FALSE(WriteFixtureAgents(paths_, agents_));
    DaemonOptions o = Options();
    MessageServices services;
    services.codex = delivery_;
    if (configure) configure(o, services);
    InstallMessageHooks(o.Hooks, std::move(services));
    InstallCodexListenHooks(o.Hooks, delivery_);
    daemon_ = Start(std::move(o));
    ASSERT_TRUE(daemon_);
  }

  std::string ProfilePath(const FixtureAgent& a) const { return paths_.Home + "/agents/" + a.handle + ".json"; }

  // An active binding of the agent, armed with its installed credential.
  CodexListenBinding BindingOf(const FixtureAgent& a, std::string id = "sess_a",
                               std::string generation = kCodexTestGeneration,
                               std::string thread = kCodexTestThread) const {
    CodexListenBinding b = CodexTestBinding(std::move(id), a.handle, std::move(thread), std::move(generation));
    b.Origin = a.base_url;
    b.CredentialRef = ProfilePath(a);
    b.CredentialFingerprint = FixtureFingerprint(a);
    b.PellmorHome = paths_.Home;
    return b;
  }
  // Installs the fake Codex in a Codex home of the temp dir and pins the
  // binding's Codex executable to it, as a bind pins the managed one; the
  // same trusted executable serves as the binding's helper.
  void PinToFakeCodex(CodexListenBinding& b, const std::string& relHome) {
    const std::string home = P(relHome);
    ASSERT_FALSE(base::MkdirAll(home, 0700));
    ASSERT_TRUE(InstallFakeCodex(home, "1.0.0"));
    auto managed = resolveManagedCodexExecutableAtHome(home);
    ASSERT_TRUE(managed) << managed.error().Message();
    auto gen = trustedExecutableGeneration(managed->executable, "test");
    ASSERT_TRUE(gen) << gen.error().Message();
    b.CodexHome = managed->home;
    b.CodexPath = b.PellmorPath = managed->executable;
    b.CodexGeneration = b.HelperGeneration = gen->generation;
  }
  void PutBinding(const CodexListenBinding& b) {
    base::Error err = daemon_->store().PutCodexListenBinding(base::Background(), b);
    ASSERT_FALSE(err) << err.Message();
  }
  // The daemon started with the agent alone, its binding (sess_a under
  // generation) stored in out, and an attempt op_1 on it owning msg_owned.
  void StartWithOwnedAttempt(const FixtureAgent& agent, const std::string& generation, CodexListenBinding& out) {
    ASSERT_NO_FATAL_FAILURE(StartWith({agent}));
    out = BindingOf(agents_[0], "sess_a", generation);
    ASSERT_NO_FATAL_FAILURE(PutBinding(out));
    base::Error put =
        daemon_->store().PutCodexListenAttempt(base::Background(), out, CodexTestAttempt(out, "op_1", "msg_owned"));
    ASSERT_FALSE(put) << put.Message();
  }
  std::optional<CodexListenBinding> Stored(const std::string& profile) {
    auto b = daemon_->store().CodexListenBindingForProfile(base::Background(), profile);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : std::nullopt;
  }
  // SQL on a second connection to the daemon's store file.
  void ExecSQL(const std::string& sql) {
    auto db = base::sqlite::Database::Open(paths_.History);
    ASSERT_TRUE(db) << db.error().Message();
    base::Error err = db->ExecScript(sql);
    ASSERT_FALSE(err) << err.Message();
    (void)db->Close();
  }

  std::shared_ptr<CodexListenDelivery> delivery_ = std::make_shared<CodexListenDelivery>();
  std::vector<FixtureAgent> agents_;
  std::shared_ptr<Daemon> daemon_;
};

}  // namespace pellmorbus::testing
