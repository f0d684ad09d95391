/*
 * Runs logins and the device flow against a fake service and the fixture's home, and pins the
 * error texts, the stored files and the waits. The fixture starts the service with three keys of
 * one account and one document; Opts then builds a login that would succeed, so that a test
 * changes just what it is about. Tests of retries and polling call UseFakeClock first, which swaps
 * the engine's clock and sleep so that a minute of waiting costs no real time. Failed logins are
 * judged from outside, by the stored files, the request log and the error.
 */
#include "internal/pellmorsync/engine/login.h"

#include <fcntl.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_sync_login.h"

namespace pellmorsync {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeService;
using pellmorbus::testing::FakeSyncDevices;
using ::testing::HasSubstr;
using ::testing::Not;

// The three keys differ in key ID and secret but share the account ag_alice, so swapping one for
// another changes the key and not the account. Each secret begins with s3cret, which lets a test
// look for a leaked key in an error text by that one word.
const std::string kKey = "pmlsk2.ag_alice.key_1.s3cret-value";
const std::string kKey2 = "pmlsk2.ag_alice.key_2.s3cret-two";
const std::string kKey3 = "pmlsk2.ag_alice.key_3.s3cret-three";
// Ends the errors about the form of a key; those about a missing key or an unsupported scope come
// without it.
constexpr std::string_view kRetry = "; copy a fresh setup command or run pellmor sync login again";

// Holds options for a working login, readers for the two stored files and a clock under the test's
// control. A test that does not call UseFakeClock runs on the real clock.
class LoginTest : public testing::EngineTest {
 protected:
  // The service has to be there before the device side, which is built on it; the assertion ends
  // the set-up early when it did not start. A well-formed key that is not added here, such as one
  // with key_9, is rejected by the service.
  void SetUp() override {
    EngineTest::SetUp();
    svc_ = FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    devices_ = std::make_unique<FakeSyncDevices>(*svc_);
    for (const std::string& key : {kKey, kKey2, kKey3}) svc_->Library().AddKey(key, "ag_alice", "key", "My library");
    svc_->Library().PutDocument({.Slug = "plan", .Title = "Plan", .History = {"# Plan\n"}});
    svc_->Library().PutRow({.VisibleInstanceID = "vi_1", .Section = "my-files", .Name = "Plan", .DocSlug = "plan"});
  }

  // The trailing slash sends each login through the clean-up of the URL: the stored base_url is
  // expected without it. VerifyWithServer brings in the snapshot request, whose answer a test can
  // script.
  SyncOptions Opts(std::string key = kKey) {
    SyncOptions o = Options();
    o.Root = P("root");
    o.BaseURL = svc_->BaseURL() + "/";
    o.APIKey = std::move(key);
    o.VerifyWithServer = true;
    return o;
  }
  std::string ConfigText() { return Exists(SyncRel("config.json")) ? Get(SyncRel("config.json")) : "<none>"; }
  std::string CredentialsText() {
    return Exists(SyncRel("credentials.json")) ? Get(SyncRel("credentials.json")) : "<none>";
  }
  // Parses without exceptions: a missing or malformed file gives a discarded value instead of a
  // throw at this point.
  json StoredConfig() { return json::parse(ConfigText(), nullptr, false); }

  // A clock that moves only when the engine waits; waits are recorded.
  void UseFakeClock() {
    // The two overrides belong together: the fake sleep moves clock_, and Now is how the engine
    // sees it move. They have to be in place before the login or poll starts, and they last as
    // long as the fixture.
    now_.emplace(pellmorsync::Now, [this] { return clock_; });
    sleep_.emplace(pellmorsync::SleepContext, [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      // An ended context gives false, with no wait recorded and the clock left where it was.
      if (ctx.Done()) return false;
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      clock_ += std::chrono::duration_cast<base::TimePoint::duration>(d);
      // The hook runs after the wait is recorded and the clock moved, so a test can change the
      // service between two polls.
      if (onWait_) onWait_();
      return true;
    });
  }

  // devices_ is built on this service; being declared after it, it is destroyed first.
  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<FakeSyncDevices> devices_;
  base::TimePoint clock_ = base::TimePoint(std::chrono::seconds(1'800'000'000));
  std::vector<std::chrono::seconds> waits_;
  std::function<void()> onWait_;
  // Declared after clock_, waits_ and onWait_ and so destroyed before them: the override functions
  // use all three.
  std::optional<base::ScopedOverride<std::chrono::system_clock::time_point()>> now_;
  std::optional<base::ScopedOverride<bool(const base::Context&, std::chrono::nanoseconds)>> sleep_;
};

TEST_F(LoginTest, BadKeysAndScopesFailBeforeAnyRequest) {
  // A key needs the pmlsk2 prefix and exactly four parts, none empty. pmls_ag.key.secret fails on
  // its prefix and gets a text of its own; the key ending in .extra has five parts, and the last
  // three cases each leave one part empty.
  const std::string form = "library sync API key must have the form pmlsk2.<agentId>.<keyId>.<secret>";
  struct Case {
    std::string key, scope, error;
  } cases[] = {
      {"  ", "", "missing library sync API key"},
      {kKey, "library-sync:admin", "unsupported library sync scope \"library-sync:admin\""},
      {kKey, "Library-Sync:Write", "unsupported library sync scope \"Library-Sync:Write\""},
      {"pmls_ag.key.secret", "", "library sync requires a scoped pmlsk2 key" + std::string(kRetry)},
      {"pmlsk2.ag_alice.key_1.secret.extra", "", form + std::string(kRetry)},
      {"pmlsk2..key_1.secret", "", form + std::string(kRetry)},
      {"pmlsk2.ag_alice..secret", "", form + std::string(kRetry)},
      {"pmlsk2.ag_alice.key_1.", "", form + std::string(kRetry)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.scope);
    SyncOptions o = Opts(c.key);
    o.Scope = c.scope;
    auto cfg = Login(base::Background(), o);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.error);
  }
  // Checked after the loop, so it covers all the cases: none of them may reach the service, claim
  // the root or write the configuration.
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_FALSE(Exists("root"));
  EXPECT_FALSE(Exists(SyncRel("config.json")));
}

// The stored pairing ties the origin to the account ag_alice with the handle alice. The selection
// may name either one, in any case of letters, and the key must then carry the paired account ID.
// For ag_other the selection and the key agree with each other, but the pairing contradicts both.
TEST_F(LoginTest, TheSelectedAccountMustOwnTheKey) {
  pellmorbus::Paths paths = Paths();
  paths.Principal.Name = "work";
  const std::string origin = "https://docs.example";
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(
      paths, pellmorbus::DaemonAuth{.DaemonID = "daemon_1", .Token = "dtok_1", .BaseURL = origin,
                                    .AccountID = "ag_alice", .OwnerHandle = "alice", .Label = "laptop"}));
  struct Case {
    std::string account, keyAgent, error;
  } cases[] = {
      {"bob", "ag_alice", "selected account bob does not match paired account alice"},
      {"ALICE", "ag_alice", ""},
      {"ag_ALICE", "ag_alice", ""},
      {"ag_other", "ag_other", "selected account ag_other has conflicting account identities ag_other and ag_alice"},
      {"alice", "ag_mallory",
       "library sync key account mismatch: selected account alice (ag_alice), key account ag_mallory"},
      {"", "ag_mallory", "library sync key account mismatch: selected account alice (ag_alice), key account ag_mallory"},
  };
  // The last case selects no account: the pairing then fills in, and its alice and ag_alice appear
  // in the error as the selected account.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    paths.Principal.Account = c.account;
    base::Error err = detail::validateSelectedAccountKey(origin, c.keyAgent, paths);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
  // Without a pairing for the origin, a named account still needs an id.
  paths.Principal.Account = "alice";
  // For this origin alice is a bare handle with no account ID to hold against the key's, so the
  // check fails instead of letting the key through unproved.
  base::Error err = detail::validateSelectedAccountKey("https://other.example", "ag_alice", paths);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot verify library sync key for selected account alice: paired account metadata has no canonical "
            "account ID");
  // With no principal name the check passes, although Account is still alice and the origin has no
  // pairing.
  paths.Principal.Name = "";
  EXPECT_FALSE(detail::validateSelectedAccountKey("https://other.example", "ag_alice", paths));
}

// The generation counts the successful logins of this home: the five in this test give 1 to 5,
// whether the state is kept or reset.
TEST_F(LoginTest, ALoginWritesTheConfigurationAndARepeatKeepsOrResetsTheState) {
  auto cfg = Login(base::Background(), Opts());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  json stored = StoredConfig();
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["base_url"], svc_->BaseURL());
  EXPECT_EQ(stored["root"], P("root"));
  EXPECT_EQ(stored["scope"], "library-sync:read:team-wiki");
  EXPECT_EQ(stored["scope_label"], "My Files, Shared With Me, and Team Wiki");
  EXPECT_EQ(stored["human_id"], "ag_alice");
  EXPECT_EQ(stored["key_id"], "key_1");
  EXPECT_EQ(stored["config_generation"], 1);
  EXPECT_EQ(stored["manual_only"], true);
  EXPECT_EQ(stored["background_sync"], false);
  // The read scope leaves push_enabled out of the file instead of storing false; the write scope
  // further down stores true.
  EXPECT_FALSE(stored.contains("push_enabled"));
  EXPECT_FALSE(stored.contains("principal_kind"));
  EXPECT_EQ(Perm(SyncRel("config.json")), 0600u);
  EXPECT_EQ(Perm(SyncRel("credentials.json")), 0600u);
  EXPECT_EQ(json::parse(CredentialsText())["api_key"], kKey);
  EXPECT_EQ(Perm("root"), 0755u);
  EXPECT_TRUE(Exists("root/.pellmor-sync-root.json"));
  EXPECT_EQ(devices_->Activations(), std::vector<std::string>{kKey});

  // A placement recorded by a pass survives a login that keeps root, key
  // account and origin (a trailing slash and the case of the host aside).
  auto place = [&] {
    // Puts the row straight into the state without running a pass, and closes the state again
    // before the next login.
    auto st = detail::openSyncState(base::Background(), Paths());
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->upsertPlacement(base::Background(), detail::placementMeta{.VisibleInstanceID = "vi_1",
                                                                                 .Path = P("root/Plan.md")}));
    ASSERT_FALSE((*st)->Close());
  };
  auto placements = [&] {
    auto st = detail::openSyncState(base::Background(), Paths());
    int64_t n = (*st)->countPlacements(base::Background());
    (void)(*st)->Close();
    return n;
  };
  place();
  SyncOptions again = Opts();
  // Extra slashes still name the same origin, so the placement stays while the generation goes up.
  again.BaseURL = svc_->BaseURL() + "//";
  again.FrontmatterFlavor = "okf";
  ASSERT_TRUE(Login(base::Background(), again));
  EXPECT_EQ(StoredConfig()["config_generation"], 2);
  EXPECT_EQ(StoredConfig()["frontmatter_flavor"], "okf");
  EXPECT_EQ(placements(), 1);
  // No flavor asked for keeps the stored one; "plain" stores none.
  ASSERT_TRUE(Login(base::Background(), Opts()));
  EXPECT_EQ(StoredConfig()["frontmatter_flavor"], "okf");
  SyncOptions plain = Opts();
  plain.FrontmatterFlavor = "plain";
  plain.LinksFlavor = "plain";
  ASSERT_TRUE(Login(base::Background(), plain));
  EXPECT_FALSE(StoredConfig().contains("frontmatter_flavor"));
  EXPECT_FALSE(StoredConfig().contains("links_flavor"));
  EXPECT_EQ(placements(), 1);
  EXPECT_EQ(StoredConfig()["config_generation"], 4);

  // Another root resets the state; the write scope turns push on.
  SyncOptions moved = Opts();
  // The scope changes too, but projectionStateNeedsReset compares only root, account and origin,
  // so the drop to 0 placements comes from the new root.
  moved.Root = P("elsewhere");
  moved.Scope = "library-sync:write:my-files";
  ASSERT_TRUE(Login(base::Background(), moved));
  EXPECT_EQ(placements(), 0);
  EXPECT_EQ(StoredConfig()["push_enabled"], true);
  EXPECT_EQ(StoredConfig()["scope_label"], "My Files (read and write)");
  EXPECT_EQ(StoredConfig()["config_generation"], 5);
}

TEST_F(LoginTest, AFailedActivationOrCredentialsWritePutsBothFilesBack) {
  // Compares both files as whole texts, so even a generation raised by a failed login would show.
  // Gives the error for further checks, or an empty one when the login unexpectedly succeeded.
  auto check = [&](const std::string& name, const std::string& key) {
    SCOPED_TRACE(name);
    const std::string config = ConfigText(), credentials = CredentialsText();
    // On a fresh home the marker is absent before and has to be absent afterwards, so a failed
    // login must give up its claim on the root as well.
    const bool hadMarker = Exists("root/.pellmor-sync-root.json");
    const std::string marker = hadMarker ? Get("root/.pellmor-sync-root.json") : "";
    auto cfg = Login(base::Background(), Opts(key));
    EXPECT_FALSE(cfg);
    if (cfg) return base::Error();
    EXPECT_THAT(cfg.error().Message(), Not(HasSubstr("s3cret")));
    EXPECT_EQ(ConfigText(), config);
    EXPECT_EQ(CredentialsText(), credentials);
    EXPECT_EQ(Exists("root/.pellmor-sync-root.json"), hadMarker);
    if (hadMarker) {
      EXPECT_EQ(Get("root/.pellmor-sync-root.json"), marker);
    }
    return cfg.error();
  };
  // The refusal comes at activation, after the key was persisted, as the error text says. Neither
  // file existed before, so putting them back means removing them.
  devices_->RejectKey(kKey);
  base::Error rejected = check("401 on a fresh home", kKey);
  EXPECT_TRUE(base::Is(rejected, detail::errLibrarySyncKeyRejected));
  EXPECT_THAT(rejected.Message(),
              ::testing::StartsWith("library sync login could not activate the persisted API key (HTTP 401): "));

  // A configured home: the activation refused with 403, then a failed
  // credentials write.
  ASSERT_TRUE(Login(base::Background(), Opts(kKey2)));
  // The login above stored this key; now its repeat is refused, and the files of the successful
  // login have to come back unchanged.
  devices_->RevokeKey(kKey2);
  EXPECT_TRUE(base::Is(check("403 on a configured home", kKey2), detail::errLibrarySyncKeyRejected));
  // Fails only the rename of a temporary file onto credentials.json. The override stays until the
  // end of the test.
  base::ScopedOverride rename(RenameAt2, [](int fromdir, const std::string& from, int todir, const std::string& to,
                                            base::RenameMode mode) -> base::Error {
    if (to.ends_with("/credentials.json") && from.find(".tmp") != std::string::npos) {
      return base::Error::FromErrno("rename", EIO);
    }
    // The base:: is needed: the plain name is the overridden seam, and calling it would come
    // straight back here.
    return base::RenameAt2(fromdir, from, todir, to, mode);
  });
  EXPECT_THAT(check("credentials write failure", kKey3).Message(), HasSubstr("rename"));
}

TEST_F(LoginTest, KeyValidationRetriesServerErrorsForAMinuteOnly) {
  UseFakeClock();
  // The script covers a single request. A retry would get the normal answer and the login would
  // succeed, so the failure itself shows that a 404 is final.
  svc_->ScriptAnswer("/auth/library-sync/snapshot", FakeHTTPResponse{.Status = 404, .Body = "no"}, 1);
  auto notFound = Login(base::Background(), Opts());
  ASSERT_FALSE(notFound);
  EXPECT_THAT(notFound.error().Message(), ::testing::StartsWith("library sync login could not validate the API key: "));
  EXPECT_TRUE(waits_.empty());
  // A rejected key says so, without the key.
  auto unknown = Login(base::Background(), Opts("pmlsk2.ag_alice.key_9.other"));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), ::testing::StartsWith("library sync login rejected the API key: "));
  EXPECT_THAT(unknown.error().Message(), Not(HasSubstr("key_9.other")));
  EXPECT_TRUE(waits_.empty());

  // Retrying every 2 s for 60 s makes 30 waits and 31 requests, as the first request comes before
  // any wait. With 1000 scripted answers the loop ends by its time limit, not because the answer
  // changed.
  size_t before = svc_->Requests().size();
  svc_->ScriptAnswer("/auth/library-sync/snapshot", FakeHTTPResponse{.Status = 503, .Body = "busy"}, 1000);
  auto busy = Login(base::Background(), Opts());
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(), ::testing::StartsWith("library sync login could not validate the API key: "));
  EXPECT_EQ(waits_, std::vector<std::chrono::seconds>(30, 2s));
  EXPECT_EQ(svc_->Requests().size() - before, 31u);
  EXPECT_FALSE(Exists("root"));
  EXPECT_FALSE(Exists(SyncRel("config.json")));
}

TEST_F(LoginTest, TheDeviceFlowHandsOverTheApprovedKey) {
  UseFakeClock();
  SyncOptions o = Opts("");
  auto session = StartDeviceLogin(base::Background(), o);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->BaseURL, svc_->BaseURL());
  EXPECT_EQ(session->VerificationURI, svc_->BaseURL() + "/device?code=UC-1");
  EXPECT_EQ(session->Interval, 3);
  EXPECT_EQ(session->Scope, "");
  json start = json::parse(devices_->Codes()[0].RequestBody);
  EXPECT_EQ(start["root_label"], P("root"));
  EXPECT_EQ(start["sync_version"], 2);
  EXPECT_EQ(start["client_capabilities"], json::array());
  EXPECT_FALSE(start.contains("scope"));

  // Pending twice (the second poll asks for 10 s), then approved.
  int polls = 0;
  // The approval arrives during the second wait, so the first two polls miss it and the third gets
  // the key.
  onWait_ = [&] {
    if (++polls == 2) devices_->Approve("UC-1", kKey);
  };
  svc_->ScriptAnswer("/auth/library-sync/device-codes/UC-1/poll",
                     FakeHTTPResponse{.Status = 429, .Body = R"({"interval": 10})"}, 1);
  auto key = PollDeviceLogin(base::Background(), o, *session);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, kKey);
  // The first poll comes before any wait and meets the scripted 429, whose interval of 10 replaces
  // the session's 3. The wait after the second poll is still 10 s and does not fall back to 3 s.
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{10s, 10s}));

  devices_->Expire("UC-1");
  auto expired = PollDeviceLogin(base::Background(), o, *session);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "device login code expired");
}

// With WriteConsent the scope is checked at the start and again on approval, and both times it has
// to be library-sync:write:my-files. The broader library-sync:write is refused just like a read
// scope.
TEST_F(LoginTest, WriteConsentRefusesAnyOtherScope) {
  UseFakeClock();
  SyncOptions o = Opts("");
  o.WriteConsent = true;
  // Local sync v2 is off for a loopback origin outside staging.
  auto session = StartDeviceLogin(base::Background(), o);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->Scope, "library-sync:write:my-files");
  EXPECT_EQ(json::parse(devices_->Codes()[0].RequestBody)["scope"], "write");

  // The start granted the right scope and only the approval brings another, so this case reaches
  // the check in the poll.
  devices_->Approve("UC-1", kKey, "library-sync:read:team-wiki");
  auto key = PollDeviceLogin(base::Background(), o, *session);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(),
            "device login was approved with scope \"library-sync:read:team-wiki\" instead of the requested write "
            "scope \"library-sync:write:my-files\" — refusing to store a mismatched credential; nothing was changed "
            "locally");

  devices_->SetGrantedScope("library-sync:write");
  auto broad = StartDeviceLogin(base::Background(), o);
  ASSERT_FALSE(broad);
  EXPECT_EQ(broad.error().Message(),
            "the server did not grant the requested write scope \"library-sync:write:my-files\" (it issued "
            "\"library-sync:write\") — it may be an older server or write sync is disabled; nothing was changed "
            "locally");
  devices_->SetGrantedScope("");
  auto readOnly = StartDeviceLogin(base::Background(), o);
  ASSERT_FALSE(readOnly);
  EXPECT_THAT(readOnly.error().Message(), HasSubstr("(it issued \"a read-only device code\")"));
  EXPECT_FALSE(Exists(SyncRel("config.json")));
  EXPECT_FALSE(Exists(SyncRel("credentials.json")));
}

// Both threads start from generation 1. If their reads and writes could overlap, both might read 1
// and store 2; a final 3, with results of 2 and 3 in either order, shows that one login followed
// the other.
TEST_F(LoginTest, ParallelLoginsOfOneHomeBothLand) {
  ASSERT_TRUE(Login(base::Background(), Opts()));
  // Each thread writes its own slot, and the slots are read after both joins, so the vector needs
  // no lock.
  std::vector<base::Result<Config>> results(2, std::unexpected(base::Error::New("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { results[i] = Login(base::Background(), Opts()); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(StoredConfig()["config_generation"], 3);
  std::set<int64_t> generations = {results[0]->ConfigGeneration, results[1]->ConfigGeneration};
  EXPECT_EQ(generations, (std::set<int64_t>{2, 3}));
}

}  // namespace
}  // namespace pellmorsync
