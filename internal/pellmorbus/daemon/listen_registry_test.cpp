// The listener registry on its own, and the listen operations of a real
// daemon over its Unix socket.
#include "internal/pellmorbus/daemon/listen_registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/messages/wait_listeners.h"

namespace pellmorbus {
namespace {

using nlohmann::json;

TEST(ListenerRegistryTest, PullWaitersCountPerExactKeyAndReleaseOnce) {
  ListenerRegistry r;
  auto a = r.registerPullWaiter("alpha.one", "sess_1", "gen_1");
  auto b = r.registerPullWaiter("alpha.one", "sess_1", "gen_1");
  EXPECT_TRUE(r.hasPullWaiter("alpha.one", "sess_1", "gen_1"));
  // A session waiter says nothing about the profile, nor about another
  // generation; an empty profile never has one.
  EXPECT_FALSE(r.hasPullWaiter("alpha.one", "", ""));
  EXPECT_FALSE(r.hasPullWaiter("alpha.one", "sess_1", "gen_2"));
  EXPECT_FALSE(r.hasPullWaiter("", "", ""));
  a();
  a();  // a second call of the same release changes nothing
  EXPECT_TRUE(r.hasPullWaiter("alpha.one", "sess_1", "gen_1"));
  b();
  EXPECT_FALSE(r.hasPullWaiter("alpha.one", "sess_1", "gen_1"));

  auto p = r.registerPullWaiter("alpha.one", "sess_1", "");  // no generation: profile-keyed
  EXPECT_TRUE(r.hasPullWaiter("alpha.one", "", ""));
  EXPECT_FALSE(r.hasPullWaiter("alpha.one", "sess_1", "gen_1"));
  p();
  EXPECT_FALSE(r.hasPullWaiter("alpha.one", "", ""));
  EXPECT_EQ(pullWaiterKey("a.b", "s", "g"), "session:a.b:s:g");
  EXPECT_EQ(pullWaiterKey("a.b", "s", ""), "profile:a.b");
}

TEST(ListenerRegistryTest, ScopedRelease) {
  struct Case {
    std::string holder, claimant;
    bool force, released, busy;
  } cases[] = {
      {"", "", false, true, false},           // a claim without claimant goes
      {"tok-1", "", false, false, true},      // a claimant protects it
      {"tok-1", "tok-2", false, false, true},
      {"tok-1", "tok-1", false, true, false},
      {"tok-1", "", true, true, false},       // force always removes
  };
  for (const auto& c : cases) {
    ListenerRegistry r;
    ASSERT_TRUE(r.claimListen("alpha.one", c.holder, {}).second);
    auto out = r.releaseListenScoped("alpha.one", c.claimant, c.force);
    EXPECT_EQ(out.Released, c.released) << c.holder << "/" << c.claimant;
    EXPECT_EQ(out.Busy, c.busy) << c.holder << "/" << c.claimant;
    EXPECT_EQ(out.Claim.ClaimedBy, c.holder);
    EXPECT_EQ(r.claimFor("alpha.one").has_value(), !c.released);
  }
  ListenerRegistry r;
  auto none = r.releaseListenScoped("alpha.one", "x", true);
  EXPECT_FALSE(none.Released);
  EXPECT_FALSE(none.Busy);
  ASSERT_TRUE(r.claimListen("alpha.one", "x", {}).second);
  auto again = r.claimListen("alpha.one", "y", {});
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first.ClaimedBy, "x");
  EXPECT_EQ(r.dropClaimsForManaged({"alpha.one", "other.one"}), std::vector<std::string>{"alpha.one"});
  EXPECT_FALSE(r.claimFor("alpha.one"));
}

class ListenDaemonTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_EQ(::mkdir(paths_.Home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((paths_.Home + "/agents").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((paths_.Home + "/ferlins").c_str(), 0700), 0);
    for (const char* h : {"zeta-free.team", "alpha-free.team", "mgr-bot.team"}) PutProfile(h);
    PutRegistry(false);
  }

  void PutProfile(const std::string& handle) {
    Put("user/.pellmor-io/agents/" + handle + ".json",
        json{{"handle", handle}, {"agent_secret", "as_secret1"}, {"base_url", std::string(kProductionOrigin)}}.dump());
  }
  // The agent-team registry: mgr-bot.team with its managed session on or
  // off, and one registry-only bot.
  void PutRegistry(bool managed) {
    json bots = json::array();
    bots.push_back({{"name", "mgr"},
                    {"bot_agent_id", "ag_1"},
                    {"handle", "mgr-bot.team"},
                    {"credential_profile", "~/.pellmor-io/agents/mgr-bot.team.json"},
                    {"managed_session", {{"enabled", managed}, {"runtime", "claude"}}}});
    Put("user/.pellmor-io/ferlins/registry.json", json{{"bots", bots}}.dump());
  }

  DaemonOptions ListenOptions() {
    DaemonOptions o = Options();
    InstallListenHooks(o.Hooks);
    return o;
  }

  SocketResponse Listen(const std::string& op, json params) { return Call(op, std::move(params), Owner()); }

  static void ExpectError(const SocketResponse& r, const std::string& code, const std::string& message) {
    ASSERT_FALSE(r.OK) << (r.Result ? *r.Result : "");
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Code, code);
    EXPECT_EQ(r.Error->Message, message);
    EXPECT_FALSE(r.Error->Retryable);
  }
};

TEST_F(ListenDaemonTest, ClaimsAreExclusivePerSession) {
  ASSERT_TRUE(Start(ListenOptions()));
  SocketResponse first = Listen("listen.claim", {{"profile", "alpha-free.team"}, {"session", "launch-1"}});
  ASSERT_TRUE(first.OK) << first.Error->Message;
  EXPECT_EQ(ResultOf(first),
            (json{{"handle", "alpha-free.team"}, {"managed", false}, {"claimed", true}, {"claimed_by", "launch-1"}}));
  // The same session again is fine; another one is refused, naming the holder.
  EXPECT_TRUE(Listen("listen.claim", {{"profile", "alpha-free.team"}, {"session", "launch-1"}}).OK);
  ExpectError(Listen("listen.claim", {{"profile", "alpha-free.team"}, {"session", "launch-2"}}), "HANDLE_BUSY",
              "handle alpha-free.team is already being listened to by launch-1");
  ExpectError(Listen("listen.claim", {{"profile", "alpha-free.team"}}), "HANDLE_BUSY",
              "handle alpha-free.team is already being listened to by launch-1");
  // Releasing needs the matching session or force.
  ExpectError(Listen("listen.release", {{"profile", "alpha-free.team"}}), "HANDLE_BUSY",
              "handle alpha-free.team is claimed by another session (launch-1); pass the matching --session or --force");
  SocketResponse released = Listen("listen.release", {{"profile", "alpha-free.team"}, {"session", "launch-1"}});
  ASSERT_TRUE(released.OK);
  EXPECT_EQ(ResultOf(released), (json{{"handle", "alpha-free.team"}, {"released", true}, {"claimed_by", "launch-1"}}));
  SocketResponse nothing = Listen("listen.release", {{"profile", "alpha-free.team"}});
  EXPECT_EQ(ResultOf(nothing), (json{{"handle", "alpha-free.team"}, {"released", false}, {"claimed_by", nullptr}}));

  // Two claims without a session: busy, without a holder's name.
  ASSERT_TRUE(Listen("listen.claim", {{"profile", "zeta-free.team"}}).OK);
  ExpectError(Listen("listen.claim", {{"profile", "zeta-free.team"}}), "HANDLE_BUSY",
              "handle zeta-free.team is already being listened to");
  EXPECT_TRUE(Listen("listen.release", {{"profile", "zeta-free.team"}}).OK);
}

TEST_F(ListenDaemonTest, RefusalsOfClaimAndRelease) {
  ASSERT_TRUE(Start(ListenOptions()));
  ExpectError(Listen("listen.claim", {{"profile", "nobody-here.team"}}), "NOT_FOUND",
              "handle is not configured on this computer");
  SocketAuth other = Owner();
  other.Profile = "zeta-free.team";
  for (const char* op : {"listen.claim", "listen.release"}) {
    ExpectError(Call(op, {{"profile", "alpha-free.team"}}, other), "FORBIDDEN", "owner profile does not match handle");
  }
  // A registry bot with a managed session belongs to the daemon.
  PutRegistry(true);
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);
  ExpectError(Listen("listen.claim", {{"profile", "mgr-bot.team"}}), "MANAGED_HANDLE",
              "handle mgr-bot.team is daemon-managed; use pellmor run mgr-bot.team");
}

TEST_F(ListenDaemonTest, HandlesListSortedWithClaims) {
  ASSERT_TRUE(Start(ListenOptions()));
  ASSERT_TRUE(Listen("listen.claim", {{"profile", "zeta-free.team"}, {"session", "launch-7"}}).OK);
  ASSERT_TRUE(Listen("listen.claim", {{"profile", "mgr-bot.team"}}).OK);
  SocketResponse r = Listen("listen.handles", json::object());
  ASSERT_TRUE(r.OK);
  json want = {{"handles",
                {{{"handle", "alpha-free.team"}, {"managed", false}, {"claimed", false}, {"claimed_by", nullptr}},
                 {{"handle", "mgr-bot.team"}, {"managed", false}, {"claimed", true}, {"claimed_by", nullptr}},
                 {{"handle", "zeta-free.team"}, {"managed", false}, {"claimed", true}, {"claimed_by", "launch-7"}}}}};
  EXPECT_EQ(ResultOf(r), want);

  // A reload that makes mgr-bot.team managed drops its claim and says so.
  PutRegistry(true);
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);
  json after = ResultOf(Listen("listen.handles", json::object()));
  EXPECT_EQ(after["handles"][1], (json{{"handle", "mgr-bot.team"}, {"managed", true}, {"claimed", false}, {"claimed_by", nullptr}}));
  auto dropped = log_.WithMsg("listen.claims_dropped_now_managed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["data"]["handles"], json::array({"mgr-bot.team"}));
}

// Native Codex bindings and main runtimes hold handles too.
TEST_F(ListenDaemonTest, OtherConsumersOfAHandle) {
  DaemonOptions o = ListenOptions();
  auto codexLookupFails = std::make_shared<std::atomic<bool>>(false);
  o.Hooks.CodexListenBindingForProfile = [codexLookupFails](Daemon&, const base::Context&, const std::string& profile)
      -> base::Result<std::optional<CodexListenBindingSummary>> {
    if (*codexLookupFails) return std::unexpected(base::Errorf("store closed"));
    if (profile != "codex-bound.team") return std::optional<CodexListenBindingSummary>();
    return std::optional<CodexListenBindingSummary>(CodexListenBindingSummary{profile, "active", "gen_abc", {}});
  };
  o.Hooks.ActiveMainTransientRuntimeProfiles = [](Daemon&) { return std::vector<std::string>{"run-main.team"}; };
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);

  ExpectError(Listen("listen.claim", {{"profile", "codex-bound.team"}}), "MANAGED_HANDLE",
              "handle codex-bound.team is daemon-managed; use pellmor run codex-bound.team");
  ExpectError(Listen("listen.claim", {{"profile", "run-main.team"}}), "MANAGED_HANDLE",
              "handle run-main.team is daemon-managed; use pellmor run run-main.team");

  // A main runtime being started: claims wait; the reservation itself sees
  // claims and Codex bindings as busy.
  auto reservation = reserveMainEstablish(*d, "alpha-free.team");
  ASSERT_TRUE(reservation);
  ASSERT_FALSE(reservation->Busy);
  ExpectError(Listen("listen.claim", {{"profile", "alpha-free.team"}}), "HANDLE_BUSY",
              "handle alpha-free.team is starting a `pellmor run` runtime; detach is not needed, just run it there");
  reservation->Release();
  reservation->Release();
  ASSERT_TRUE(Listen("listen.claim", {{"profile", "alpha-free.team"}, {"session", "s1"}}).OK);
  auto blocked = reserveMainEstablish(*d, "alpha-free.team");
  ASSERT_TRUE(blocked && blocked->Busy);
  EXPECT_EQ(blocked->Blocking.ClaimedBy, "s1");
  auto codex = reserveMainEstablish(*d, "codex-bound.team");
  ASSERT_TRUE(codex && codex->Busy);
  EXPECT_EQ(codex->Blocking.ClaimedBy, "codex:gen_abc");

  // An unreadable binding fails closed.
  *codexLookupFails = true;
  SocketResponse r = Listen("listen.claim", {{"profile", "zeta-free.team"}});
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "UPSTREAM_ERROR");
  EXPECT_EQ(r.Error->Message, "could not verify native Codex listener ownership");
  EXPECT_TRUE(r.Error->Retryable);
}

// A listening session's rewake wait holds on only while its launch holds the
// profile's claim, and counts as a pull waiter while it waits.
TEST_F(ListenDaemonTest, RewakeWaitsFollowTheListenClaim) {
  DaemonOptions o = ListenOptions();
  InstallMessageHooks(o.Hooks);
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  json wait = {{"profile", "alpha-free.team"}, {"rewake", true}, {"listen_session", "launch-1"}, {"timeout_ms", 0}};
  SocketAuth owner = Owner();
  owner.Profile = "alpha-free.team";
  SocketResponse unclaimed = Call("messages.wait", wait, owner);
  ASSERT_TRUE(unclaimed.OK) << unclaimed.Error->Code << " " << unclaimed.Error->Message;
  EXPECT_EQ(ResultOf(unclaimed)["claim_lost"], true);

  ASSERT_TRUE(Listen("listen.claim", {{"profile", "alpha-free.team"}, {"session", "launch-1"}}).OK);
  SocketResponse held = Call("messages.wait", wait, owner);
  ASSERT_TRUE(held.OK) << held.Error->Message;
  EXPECT_EQ(ResultOf(held), (json{{"timeout", true}}));
  wait["listen_session"] = "launch-2";
  EXPECT_EQ(ResultOf(Call("messages.wait", wait, owner))["claim_lost"], true);
  EXPECT_FALSE(d->listenerRegistry().hasPullWaiter("alpha-free.team", "", ""));

  DaemonListenRegistry view(d->listenerRegistry());
  EXPECT_EQ(view.ListenClaimHolder("alpha-free.team"), "launch-1");
  EXPECT_EQ(view.ListenClaimHolder("zeta-free.team"), std::nullopt);
  auto release = view.RegisterPullWaiter({"alpha-free.team", "sess_1", "gen_1"});
  EXPECT_TRUE(d->listenerRegistry().hasPullWaiter("alpha-free.team", "sess_1", "gen_1"));
  release();
  EXPECT_FALSE(d->listenerRegistry().hasPullWaiter("alpha-free.team", "sess_1", "gen_1"));
}

}  // namespace
}  // namespace pellmorbus
