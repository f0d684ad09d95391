#include "internal/pellmorbus/home/runtime_env.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"

namespace pellmorbus {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::TimePoint kEnvNow = base::ParseRFC3339("2026-03-04T05:06:07Z").value();

std::string EnvAt(std::chrono::seconds offset) { return base::FormatRFC3339Nano(kEnvNow + offset); }

class RuntimeEnvTest : public testing::ProfileHomeTest {
 protected:
  void SetUp() override {
    ProfileHomeTest::SetUp();
    root_ = P("docs");
    state_ = home_ + "/sync";
    ASSERT_FALSE(base::MkdirAll(root_, 0700));
    ASSERT_FALSE(base::MkdirAll(state_, 0700));
  }

  // The sync configuration in the state directory; extra members are added.
  void PutConfig(const std::string& state_rel, const std::string& root, const std::string& extra) {
    std::string text = "{\"root\": \"" + root + "\", \"base_url\": \"https://dev.example\", \"key_id\": \"key_1\"";
    if (!extra.empty()) text += ", " + extra;
    Put(state_rel + "/config.json", text + "}");
  }
  void PutLiveStatus(const std::string& state_rel, const std::string& root, const std::string& updated_at,
                     const std::string& key_id = "key_1", const std::string& state = "connected") {
    Put(state_rel + "/live-status.json", "{\"state\": \"" + state + "\", \"root\": \"" + root +
                                             "\", \"key_id\": \"" + key_id + "\", \"updated_at\": \"" +
                                             updated_at + "\"}");
  }
  std::string StateRel() const { return std::string(testing::kHomeRel) + "/sync"; }
  std::vector<std::string> Env() { return detail::localSyncRuntimeEnv(paths_); }

  std::string root_;
  std::string state_;
};

// ---- Channel lists ----

TEST_F(RuntimeEnvTest, ChannelLists) {
  Principal production;
  production.Origin = std::string(kProductionOrigin);
  production.Channel = "production";
  EXPECT_THAT(RuntimeEnvironmentVarsForPrincipal(production),
              ElementsAre("PELLMOR_IO_BASE_URL=" + std::string(kProductionOrigin)));

  Principal staging;
  staging.Origin = std::string(kStagingOrigin);
  staging.Channel = "staging";
  EXPECT_THAT(RuntimeEnvironmentVarsForPrincipal(staging),
              ElementsAre("PELLMOR_IO_ENV=staging", "PELLMOR_IO_BASE_URL=" + std::string(kStagingOrigin)));

  Principal developer;
  developer.Origin = " http://localhost:8080 ";
  EXPECT_THAT(RuntimeEnvironmentVarsForPrincipal(developer),
              ElementsAre("PELLMOR_IO_ENV=staging", "PELLMOR_IO_BASE_URL=http://localhost:8080"));

  // Without an origin the process's own channel decides.
  EXPECT_THAT(RuntimeEnvironmentVarsForPrincipal(Principal{}), IsEmpty());
  EXPECT_THAT(RuntimeEnvironmentVars(), IsEmpty());
  SetEnv("PELLMOR_IO_ENV", " Staging ");
  EXPECT_THAT(RuntimeEnvironmentVars(), ElementsAre("PELLMOR_IO_ENV=staging"));
  SetEnv("PELLMOR_IO_STAGING_BASE_URL", " https://stage.example ");
  SetEnv("PELLMOR_IO_BASE_URL", "https://base.example");
  EXPECT_THAT(RuntimeEnvironmentVarsForPrincipal(Principal{}),
              ElementsAre("PELLMOR_IO_ENV=staging", "PELLMOR_IO_STAGING_BASE_URL=https://stage.example",
                          "PELLMOR_IO_BASE_URL=https://base.example"));
}

TEST_F(RuntimeEnvTest, BroadWriteSwitch) {
  EXPECT_TRUE(detail::localSyncBroadWriteDefaultOffOrigin("https://WWW.pellmor.example:443"));
  EXPECT_FALSE(detail::localSyncBroadWriteDefaultOffOrigin("https://dev.example"));
  EXPECT_FALSE(detail::localSyncBroadWriteDefaultOffOrigin("::not a url"));

  EXPECT_FALSE(detail::localSyncBroadWriteEnabled("https://dev.example"));  // production process
  SetEnv("PELLMOR_IO_ENV", "staging");
  EXPECT_TRUE(detail::localSyncBroadWriteEnabled("https://dev.example"));
  EXPECT_FALSE(detail::localSyncBroadWriteEnabled("https://pellmor.example"));
  EXPECT_FALSE(detail::localSyncBroadWriteEnabled("no-host"));
  EXPECT_TRUE(detail::localSyncBroadWriteEnabled(""));
  SetEnv("PELLMOR_IO_BASE_URL", "https://preview.pellmor.example");
  EXPECT_FALSE(detail::localSyncBroadWriteEnabled(""));

  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", " TRUE ");
  EXPECT_TRUE(detail::localSyncBroadWriteEnabled("https://pellmor.example"));
  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "yes");
  EXPECT_FALSE(detail::localSyncBroadWriteEnabled("https://dev.example"));
}

// ---- The local-sync list ----

TEST_F(RuntimeEnvTest, ModeRules) {
  base::ScopedOverride now(base::Now, [] { return kEnvNow; });
  struct Case {
    const char* what;
    std::string extra;
    const char* mode;
  } cases[] = {
      {"my-files, push, plain", R"("scope": "library-sync:write:my-files", "push_enabled": true)",
       "read-write-projection"},
      {"my-files, push, PLAIN", R"("scope": "library-sync:write:my-files", "push_enabled": true, "links_flavor": " PLAIN ")",
       "read-write-projection"},
      {"no push", R"("scope": "library-sync:write:my-files")", "read-only-projection"},
      {"read scope", R"("scope": "library-sync:read:team-wiki", "push_enabled": true)", "read-only-projection"},
      {"obsidian links", R"("scope": "library-sync:write:my-files", "push_enabled": true, "links_flavor": "obsidian")",
       "read-only-projection"},
      {"whole library, switch off", R"("scope": "library-sync:write", "push_enabled": true)", "read-only-projection"},
  };
  for (const auto& c : cases) {
    PutConfig(StateRel(), root_, c.extra);
    EXPECT_THAT(Env(), ElementsAre("PELLMOR_IO_LOCAL_SYNC=1", "PELLMOR_IO_LOCAL_SYNC_ROOT=" + root_,
                                   std::string("PELLMOR_IO_LOCAL_SYNC_MODE=") + c.mode,
                                   "PELLMOR_IO_LOCAL_SYNC_FRESHNESS=periodic"))
        << c.what;
  }
  // Whole-library write follows the version 2 switch; my-files does not.
  PutConfig(StateRel(), root_, R"("scope": "library-sync:write", "push_enabled": true)");
  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "1");
  EXPECT_EQ(Env()[2], "PELLMOR_IO_LOCAL_SYNC_MODE=read-write-projection");
  PutConfig(StateRel(), root_, R"("scope": "library-sync:write:my-files", "push_enabled": true)");
  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "0");
  EXPECT_EQ(Env()[2], "PELLMOR_IO_LOCAL_SYNC_MODE=read-write-projection");

  // One placement with other links makes it read-only.
  ASSERT_FALSE(base::MkdirAll(state_ + "/metadata/placements", 0700));
  Put(StateRel() + "/metadata/placements/a.json", R"({"linksFlavor": "plain"})");
  Put(StateRel() + "/metadata/placements/notes.txt", "ignored");
  EXPECT_EQ(Env()[2], "PELLMOR_IO_LOCAL_SYNC_MODE=read-write-projection");
  Put(StateRel() + "/metadata/placements/b.json", R"({"linksFlavor": "obsidian"})");
  EXPECT_EQ(Env()[2], "PELLMOR_IO_LOCAL_SYNC_MODE=read-only-projection");
  EXPECT_FALSE(detail::localSyncPlacementsUseCanonicalLinksAt(state_));
  Put(StateRel() + "/metadata/placements/b.json", "{not json");
  EXPECT_FALSE(detail::localSyncPlacementsUseCanonicalLinksAt(state_));
  ASSERT_FALSE(base::Unlink(state_ + "/metadata/placements/b.json"));
  ASSERT_EQ(::mkfifo((state_ + "/metadata/placements/c.json").c_str(), 0600), 0);
  EXPECT_FALSE(detail::localSyncPlacementsUseCanonicalLinksAt(state_));  // not read, and not trusted
}

TEST_F(RuntimeEnvTest, LiveFreshnessBoundaries) {
  base::ScopedOverride now(base::Now, [] { return kEnvNow; });
  PutConfig(StateRel(), root_, R"("background_sync": true, "live_sync_enabled": true)");
  struct Case {
    std::string updated_at;
    const char* freshness;
  } cases[] = {
      {EnvAt(std::chrono::seconds(-120)), "live"},
      {EnvAt(std::chrono::seconds(-121)), "periodic"},
      {EnvAt(std::chrono::seconds(30)), "live"},
      {EnvAt(std::chrono::seconds(31)), "periodic"},
      {EnvAt(std::chrono::seconds(0)), "live"},
      {"2026-03-04T06:05:07+01:00", "live"},  // the same instant written with an offset
      {"yesterday", "periodic"},
  };
  for (const auto& c : cases) {
    PutLiveStatus(StateRel(), root_ + "/", c.updated_at);
    EXPECT_EQ(Env().at(3), std::string("PELLMOR_IO_LOCAL_SYNC_FRESHNESS=") + c.freshness) << c.updated_at;
  }
  // The key id: an empty one in the file passes, another one fails.
  PutLiveStatus(StateRel(), root_, EnvAt(std::chrono::seconds(-5)), "");
  EXPECT_TRUE(detail::localSyncLiveStatusOKAt(state_, root_, "key_1", kEnvNow));
  PutLiveStatus(StateRel(), root_, EnvAt(std::chrono::seconds(-5)), "key_2");
  EXPECT_FALSE(detail::localSyncLiveStatusOKAt(state_, root_, "key_1", kEnvNow));
  EXPECT_TRUE(detail::localSyncLiveStatusOKAt(state_, root_, "", kEnvNow));
  PutLiveStatus(StateRel(), root_, EnvAt(std::chrono::seconds(-5)), "key_1", "disconnected");
  EXPECT_FALSE(detail::localSyncLiveStatusOKAt(state_, root_, "key_1", kEnvNow));
  PutLiveStatus(StateRel(), P("other"), EnvAt(std::chrono::seconds(-5)));
  EXPECT_FALSE(detail::localSyncLiveStatusOKAt(state_, root_, "key_1", kEnvNow));

  // Live also needs both flags of the configuration.
  PutLiveStatus(StateRel(), root_, EnvAt(std::chrono::seconds(-5)));
  EXPECT_EQ(Env().at(3), "PELLMOR_IO_LOCAL_SYNC_FRESHNESS=live");
  PutConfig(StateRel(), root_, R"("background_sync": true)");
  EXPECT_EQ(Env().at(3), "PELLMOR_IO_LOCAL_SYNC_FRESHNESS=periodic");
}

TEST_F(RuntimeEnvTest, DocsRootNeedsTheMarkerAndLlmsText) {
  PutConfig(StateRel(), root_, "");
  const std::string docs = "docs/_Pellmor Docs";
  ASSERT_FALSE(base::Mkdir(P(docs), 0700));
  Put(docs + "/.pellmor-agent-docs.json", R"({"managed_by": "pellmor sync", "kind": "local-agent-docs"})");
  EXPECT_EQ(Env().size(), 4u);  // no llms.txt yet
  Put(docs + "/llms.txt", "# docs");
  EXPECT_EQ(Env().back(), "PELLMOR_IO_LOCAL_DOCS_ROOT=" + root_ + "/_Pellmor Docs");
  detail::localSyncPaths paths = detail::localSyncOrientationPaths(paths_);
  EXPECT_EQ(paths.DocsRoot, root_ + "/_Pellmor Docs");
  EXPECT_EQ(paths.SyncRoot, root_);

  for (const char* marker : {R"({"managed_by": "someone", "kind": "local-agent-docs"})",
                             R"({"managed_by": "pellmor sync", "kind": 1})", R"(["pellmor sync"])"}) {
    Put(docs + "/.pellmor-agent-docs.json", marker);
    EXPECT_EQ(Env().size(), 4u) << marker;
  }
  EXPECT_FALSE(detail::localSyncAgentDocsMarkerOK(P(docs)));
}

TEST_F(RuntimeEnvTest, MissingOrMalformedConfigurationGivesNothing) {
  EXPECT_THAT(Env(), IsEmpty());
  for (const char* text : {"{", "{\"root\": \"  \"}", "{\"root\": 5}", "[]"}) {
    Put(StateRel() + "/config.json", text);
    EXPECT_THAT(Env(), IsEmpty()) << text;
  }
  EXPECT_EQ(detail::localSyncOrientationPaths(paths_).SyncRoot, "");
  PutConfig(StateRel(), root_ + "/./", "");
  EXPECT_THAT(detail::localSyncRuntimeEnvAtWithExportRoot(state_, P("elsewhere"), ""), IsEmpty());
  EXPECT_EQ(detail::localSyncRuntimeEnvAtWithExportRoot(state_, root_, "/mnt//docs/").at(1),
            "PELLMOR_IO_LOCAL_SYNC_ROOT=/mnt/docs");
}

// ---- Registered agents ----

class AgentRuntimeEnvTest : public RuntimeEnvTest {
 protected:
  void SetUp() override {
    RuntimeEnvTest::SetUp();
    PutProfile("scout.team",
               R"("agent_id": "ag_scout", "credential_id": "cred_1", "credential_kind": "agent_local_credential", "daemon_id": "dmn_1")");
    agent_root_ = P("agents/scout/docs");
    ASSERT_FALSE(base::MkdirAll(agent_root_, 0700));
    ASSERT_FALSE(base::MkdirAll(P("agents/scout/state/sync"), 0700));
    PutConfig("agents/scout/state/sync", agent_root_, "");
  }
  void PutBindings(const std::string& entries) {
    Put(StateRel() + "/bindings.json", "{\"version\": 1, \"bindings\": [" + entries + "]}");
  }
  static std::string Binding(const std::string& root, const std::string& extra = "") {
    std::string out = "{\"version\": 1, \"principal_id\": \"ag_scout\", \"kind\": \"agent\", \"origin\": \"" +
                      std::string(testing::kTestOrigin) + "/\", \"root\": \"" + root +
                      "\", \"credential_id\": \"cred_1\", \"enabled\": true";
    if (!extra.empty()) out += ", " + extra;
    return out + "}";
  }
  std::string agent_root_;
};

TEST_F(AgentRuntimeEnvTest, UsesTheFirstMatchingBindingAndExportsDocs) {
  PutBindings(Binding("agents/scout/docs") + ", " + Binding(agent_root_ + "/") + ", " +
              Binding(agent_root_, R"("enabled": false)") + ", " + Binding(agent_root_, R"("kind": "human")") + ", " +
              Binding(agent_root_, R"("credential_id": "cred_2")") + ", " + Binding(agent_root_));
  EXPECT_THAT(detail::localSyncRuntimeEnvForProfile(" @Scout.Team ", paths_),
              ElementsAre("PELLMOR_IO_LOCAL_SYNC=1", "PELLMOR_IO_LOCAL_SYNC_ROOT=/docs",
                          "PELLMOR_IO_LOCAL_SYNC_MODE=read-only-projection",
                          "PELLMOR_IO_LOCAL_SYNC_FRESHNESS=periodic"));
}

TEST_F(AgentRuntimeEnvTest, NothingWithoutAMatch) {
  PutBindings(Binding(agent_root_, R"("origin": "https://other.example")") + ", " + Binding("relative/docs"));
  EXPECT_THAT(detail::localSyncRuntimeEnvForProfile("scout.team", paths_), IsEmpty());

  // The agent's configuration must name the binding's root.
  PutBindings(Binding(agent_root_));
  PutConfig("agents/scout/state/sync", P("agents/scout/other"), "");
  EXPECT_THAT(detail::localSyncRuntimeEnvForProfile("scout.team", paths_), IsEmpty());
  PutConfig("agents/scout/state/sync", agent_root_, "");
  EXPECT_EQ(detail::localSyncRuntimeEnvForProfile("scout.team", paths_).size(), 4u);

  EXPECT_THAT(detail::localSyncRuntimeEnvForProfile("other.team", paths_), IsEmpty());
  Put(StateRel() + "/bindings.json", "{\"version\": 2, \"bindings\": [" + Binding(agent_root_) + "]}");
  EXPECT_THAT(detail::localSyncRuntimeEnvForProfile("scout.team", paths_), IsEmpty());

  // An unbound profile, or a fatal profile load error, gives nothing either.
  PutBindings(Binding(agent_root_));
  PutProfile("plain.team");
  EXPECT_THAT(detail::localSyncRuntimeEnvForProfile("plain.team", paths_), IsEmpty());
  PutAgentFile("broken.team.json", "{");  // one bad file is not fatal
  EXPECT_EQ(detail::localSyncRuntimeEnvForProfile("scout.team", paths_).size(), 4u);
  ASSERT_FALSE(base::Chmod(home_ + "/agents", 0777));
  EXPECT_THAT(detail::localSyncRuntimeEnvForProfile("scout.team", paths_), IsEmpty());
}

}  // namespace
}  // namespace pellmorbus
