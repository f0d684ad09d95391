// `pellmor login` and the `auth` group of the real program against the fake
// service on loopback, in a throw-away user home without PELLMOR_IO_HOME.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::FakeDaemonState;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeService;

class AuthProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    UseSavedAccounts(svc_->BaseURL());
    bob_ = svc_->Pairing().AddAccount("bob").AccountID;
  }
  // `pellmor login` approved in the browser by accountID.
  Outcome Login(const std::string& accountID, std::vector<std::string> extra = {}, FakeService* svc = nullptr) {
    svc = svc ? svc : svc_.get();
    svc->Pairing().AutoApprove(accountID);
    std::vector<std::string> args = {"login", "--origin", svc->BaseURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = Run(args);
    svc->Pairing().AutoApprove("");
    return o;
  }
  pellmorbus::Principal Saved(const std::string& handle) {
    auto list = pellmorbus::ListPrincipals();
    EXPECT_TRUE(list) << list.error().Message();
    for (const auto& p : list->principals) {
      if (p.Account == handle) return p;
    }
    ADD_FAILURE() << "no saved account for " << handle;
    return {};
  }
  bool IsSaved(const std::string& name) {
    auto list = pellmorbus::ListPrincipals();
    EXPECT_TRUE(list);
    if (!list) return false;
    for (const auto& p : list->principals) {
      if (p.Name == name) return true;
    }
    return false;
  }
  std::string AuthFile(const pellmorbus::Principal& p) { return p.Home + "/bus/daemon-auth.json"; }
  pellmorbus::Paths PathsOf(const pellmorbus::Principal& p) {
    auto paths = pellmorbus::ResolvePathsForPrincipal(p);
    EXPECT_TRUE(paths);
    return paths.value_or(pellmorbus::Paths{});
  }
  std::optional<pellmorbus::DaemonAuth> Stored(const pellmorbus::Principal& p) {
    auto a = pellmorbus::LoadDaemonAuthForOrigin(svc_->BaseURL(), PathsOf(p));
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : std::nullopt;
  }
  // Replaces the stored record of the fake's origin.
  void Restore(const pellmorbus::Principal& p, const pellmorbus::DaemonAuth& from, const pellmorbus::DaemonAuth& to) {
    auto swapped = pellmorbus::CompareAndSwapDaemonAuthForOrigin(svc_->BaseURL(), PathsOf(p), from, to);
    ASSERT_TRUE(swapped && *swapped);
  }
  FakeDaemonState StateOf(const std::string& daemonID) {
    auto d = svc_->Pairing().Daemon(daemonID);
    EXPECT_TRUE(d) << daemonID;
    return d ? d->State : FakeDaemonState::kActive;
  }
  std::string LastDaemon() { return svc_->Pairing().Daemons().back().DaemonID; }
  void NoSecrets(const Outcome& o) {
    for (const auto& d : svc_->Pairing().Daemons()) {
      EXPECT_FALSE(Has(o.out, d.Token) || Has(o.err, d.Token)) << "a daemon token was printed";
    }
  }

  std::string bob_;
};

TEST_F(AuthProgramTest, LoginAddsThenSelectsAndRefusesAnotherAccount) {
  const std::string origin = svc_->BaseURL();
  Outcome first = Login(alice_);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  NoSecrets(first);
  EXPECT_TRUE(Has(first.out, "PELLMOR · PAIR THIS COMPUTER")) << first.out;
  EXPECT_TRUE(Has(first.out, "Waiting for you to approve it… (the code expires in 10m0s)"));
  EXPECT_TRUE(Has(first.out, "Paired this computer as"));
  pellmorbus::Principal alice = Saved("alice");
  EXPECT_TRUE(Has(first.out, "Added account " + alice.Name + " (alice) for " + origin + ".\n")) << first.out;
  // The sign-in made alice the saved active account, and says so.
  EXPECT_TRUE(first.out.ends_with("Active account: " + alice.Name + " (" + origin + ")\n")) << first.out;
  EXPECT_TRUE(Has(first.err, "account=alice origin=" + origin)) << first.err;
  auto list = pellmorbus::ListPrincipals();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->active, alice.Name);
  auto st = base::Lstat(AuthFile(alice));
  ASSERT_TRUE(st) << AuthFile(alice);
  EXPECT_EQ(st->Perm(), 0600u);
  std::string firstDaemon = LastDaemon();
  auto stored = Stored(alice);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DaemonID, firstDaemon);
  std::string file = pellmorbus::testing::ReadFileOrEmpty(AuthFile(alice));

  // Again for alice (also with --account in other letter case): the stored
  // credential stays and each new pairing is revoked.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, std::vector<std::string>{"--account", "ALICE"}}) {
    Outcome again = Login(alice_, extra);
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    NoSecrets(again);
    EXPECT_TRUE(Has(again.out, "Selected account " + alice.Name + " (alice) for " + origin + ".\n")) << again.out;
    EXPECT_TRUE(again.out.ends_with("Active account: " + alice.Name + " (" + origin + ")\n")) << again.out;
    EXPECT_FALSE(Has(again.out, "Paired this computer as"));
    EXPECT_EQ(StateOf(LastDaemon()), FakeDaemonState::kRevoked);
    EXPECT_EQ(StateOf(firstDaemon), FakeDaemonState::kActive);
    EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(AuthFile(alice)), file);
  }

  // A changed owner handle is written back; an unchanged record is not.
  pellmorbus::DaemonAuth renamed = *stored;
  renamed.OwnerHandle = "alice-old";
  Restore(alice, *stored, renamed);
  ASSERT_EQ(Login(alice_).code, 0);
  EXPECT_EQ(Stored(alice)->OwnerHandle, "alice");
  EXPECT_EQ(Stored(alice)->DaemonID, firstDaemon);

  // bob approves where alice was asked for.
  size_t accounts = pellmorbus::ListPrincipals()->principals.size();
  Outcome wrong = Login(bob_, {"--account", "alice"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_TRUE(Has(wrong.err, "signed in as bob, not requested account alice; no local account was added")) << wrong.err;
  EXPECT_EQ(StateOf(LastDaemon()), FakeDaemonState::kRevoked);
  EXPECT_EQ(pellmorbus::ListPrincipals()->principals.size(), accounts);
}

TEST_F(AuthProgramTest, LoginIntoAHomePairedElsewhereOrWithoutAccountMetadata) {
  ASSERT_EQ(Login(alice_).code, 0);
  pellmorbus::Principal alice = Saved("alice");
  pellmorbus::DaemonAuth stored = *Stored(alice);

  // The home now holds bob's credential (the saved record names alice by
  // account id, so it still selects this home): refused, nothing local
  // changes.
  std::string configPath = P("user/.config/pellmor-io/config.toml");
  std::string saved = pellmorbus::testing::ReadFileOrEmpty(configPath);
  size_t at = saved.find("account = \"alice\"");
  ASSERT_NE(at, std::string::npos) << saved;
  saved.replace(at, 17, "account = \"" + alice_ + "\"");
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(configPath, saved, 0600));
  pellmorbus::DaemonAuth other = stored;
  other.AccountID = bob_;
  other.OwnerHandle = "bob";
  Restore(alice, stored, other);
  std::string file = pellmorbus::testing::ReadFileOrEmpty(AuthFile(alice));
  std::string config = pellmorbus::testing::ReadFileOrEmpty(configPath);
  Outcome conflict = Login(alice_);
  EXPECT_EQ(conflict.code, 1);
  EXPECT_TRUE(Has(conflict.err, "account home " + alice.Home + " is already paired to account=bob origin=" +
                                    svc_->BaseURL()))
      << conflict.err;
  EXPECT_EQ(StateOf(LastDaemon()), FakeDaemonState::kRevoked);
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(AuthFile(alice)), file);
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(configPath), config);

  // A credential without account metadata is re-paired and its daemon marked
  // replaced; a refused replace-previous only warns.
  for (int status : {200, 500}) {
    pellmorbus::DaemonAuth current = *Stored(alice);
    pellmorbus::DaemonAuth bare = current;
    bare.AccountID.clear();
    bare.OwnerHandle.clear();
    Restore(alice, current, bare);
    if (status != 200) svc_->ScriptAnswer("/daemon/replace-previous", {.Status = status, .Body = "{}"});
    Outcome repaired = Login(alice_);
    ASSERT_EQ(repaired.code, 0) << repaired.out << repaired.err;
    EXPECT_TRUE(Has(repaired.out, "Selected account " + alice.Name)) << repaired.out;
    EXPECT_EQ(Stored(alice)->DaemonID, LastDaemon());
    EXPECT_EQ(StateOf(LastDaemon()), FakeDaemonState::kActive);
    if (status == 200) {
      EXPECT_EQ(StateOf(bare.DaemonID), FakeDaemonState::kReplaced);
      EXPECT_FALSE(Has(repaired.out, "Warning"));
    } else {
      EXPECT_TRUE(Has(repaired.out, "Warning: the previous daemon could not be confirmed replaced (HTTP 500)."))
          << repaired.out;
    }
  }
}

// A first sign-in that ends before approval saves no account, whichever
// way it ends: an unsafe start answer, the service out of reach (both met
// twice in a row), a denied or an expired code, the program killed while it
// waits. The next sign-in, in an environment whose default origin is
// another service, goes there and not back to the origin that failed, and
// adds its account as the first one.
TEST_F(AuthProgramTest, AFirstSignInThatEndsBeforeApprovalSavesNoAccount) {
  auto other = FakeService::Start();
  ASSERT_TRUE(other);
  const std::string carol = (*other)->Pairing().AddAccount("carol").AccountID;
  const FakeHTTPResponse unsafe{.Body = R"({"device_code":"pmd_x","user_code":"ABCDEFGH","verification_uri":"x",)"
                                        R"("verification_uri_complete":"https://elsewhere.example/?code=ABCDEFGH"})"};
  // The code the running sign-in is waiting on, once it has asked for it.
  auto waitingCode = [&](size_t codesBefore) {
    EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return svc_->Pairing().DeviceCodes().size() > codesBefore; }));
    auto codes = svc_->Pairing().DeviceCodes();
    return codes.empty() ? std::string() : codes.back().UserCode;
  };
  struct Ending {
    std::string name;
    std::vector<std::string> command;
    std::string origin;  // the failing run's default origin
    int runs;
    std::function<void(pid_t, size_t)> meanwhile;
    std::string message;  // "" for a kill
  };
  const std::vector<Ending> endings = {
      {"unsafe start answer", {"login"}, svc_->BaseURL(), 2,
       [&](pid_t, size_t) {}, "pairing start returned an unsafe response"},
      {"service out of reach", {"auth", "login"}, "http://127.0.0.1:1", 2, [](pid_t, size_t) {},
       "could not reach http://127.0.0.1:1 to start pairing"},
      {"denied", {"login"}, svc_->BaseURL(), 1,
       [&](pid_t, size_t codes) { EXPECT_FALSE(svc_->Pairing().Deny(waitingCode(codes))); }, "pairing failed: HTTP 400"},
      {"expired", {"auth", "login"}, svc_->BaseURL(), 1,
       [&](pid_t, size_t codes) { EXPECT_FALSE(svc_->Pairing().Expire(waitingCode(codes))); },
       "the pairing code expired before it was approved"},
      {"killed while waiting", {"login"}, svc_->BaseURL(), 1,
       [&](pid_t pid, size_t codes) {
         waitingCode(codes);
         EXPECT_EQ(::kill(pid, SIGKILL), 0);
       },
       ""},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    for (int run = 0; run < e.runs; ++run) {
      if (e.name == "unsafe start answer") svc_->ScriptAnswer("/daemon/pair/start", unsafe);
      pid_t pid = Spawn(e.command, "first", Env({{"PELLMOR_IO_BASE_URL", e.origin}}));
      e.meanwhile(pid, svc_->Pairing().DeviceCodes().size());
      Outcome o = Wait(pid, "first");
      if (e.message.empty()) {
        EXPECT_EQ(o.signal, SIGKILL);
      } else {
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_TRUE(Has(o.err, e.message)) << o.err;
      }
      EXPECT_FALSE(Exists("user/.config/pellmor-io/config.toml")) << Get("user/.config/pellmor-io/config.toml");
    }
    // Were the failed origin saved, the next sign-in would go there (and be
    // approved there as alice).
    svc_->Pairing().AutoApprove(alice_);
    (*other)->Pairing().AutoApprove(carol);
    Outcome next = Run(e.command, Env({{"PELLMOR_IO_BASE_URL", (*other)->BaseURL()}}));
    svc_->Pairing().AutoApprove("");
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_TRUE(Has(next.out, "Added account default (carol) for " + (*other)->BaseURL() + ".\n")) << next.out;
    ASSERT_FALSE(base::RemoveAll(P("user/.config/pellmor-io")));
    ASSERT_FALSE(base::RemoveAll(P("user/.pellmor-io")));
  }
}

// Right after the sign-in no daemon has run in the account's home: commands
// that ask it say so and how to start it, for the other saved account with
// the selectors that reach its home; a daemon that ran once and stopped is
// named as not running.
TEST_F(AuthProgramTest, CommandsBeforeTheHomesDaemonEverRanSayHowToStartIt) {
  ASSERT_EQ(Login(alice_).code, 0);
  ASSERT_EQ(Login(bob_).code, 0);
  const pellmorbus::Principal alice = Saved("alice"), bob = Saved("bob");
  const std::string pinned = "pellmor --origin " + alice.Origin + " --account " + alice.Name;
  struct Case {
    std::vector<std::string> args;
    std::string home, pellmor;
  } cases[] = {
      {{"sessions", "status"}, bob.Home, "pellmor"},
      {{"messages", "list"}, bob.Home, "pellmor"},
      {{"messages", "wait", "--profile", "bob.helper", "--timeout", "1s"}, bob.Home, "pellmor"},
      {{"--account", alice.Name, "sessions", "status"}, alice.Home, pinned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    for (int pass = 0; pass < 2; ++pass) {
      Outcome o = Run(c.args);
      EXPECT_EQ(o.code, 1);
      EXPECT_NE(o.err.find("the pellmor bus daemon has not run in this home yet (" + c.home +
                           " holds no bus/capabilities/owner.cap): start it with `" + c.pellmor +
                           " bus install` (a user service), or, where no user service manager answers, with `" +
                           c.pellmor + " bus run` in a terminal of its own, then run this command again"),
                std::string::npos)
          << o.err;
      EXPECT_EQ(o.err.find("No such file"), std::string::npos) << o.err;
    }
  }
  // A home that holds its capability (`bus init`, `bus install` and a
  // daemon's start make it) only has its daemon not running.
  ASSERT_EQ(Run({"bus", "init"}).code, 0);
  Outcome stopped = Run({"sessions", "status"});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_NE(stopped.err.find("pellmor bus daemon is not running ("), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find("has not run"), std::string::npos) << stopped.err;
}

TEST_F(AuthProgramTest, UsageAndRefusalsBeforeAnyRequest) {
  for (std::vector<std::string> args : {std::vector<std::string>{"auth"}, {"auth", "-h"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "Usage:\n  pellmor auth login [--origin URL] [--account NAME]\n  pellmor auth list\n  pellmor auth switch "
              "<name>\n  pellmor auth status\n  pellmor --origin URL --account NAME auth resolve [--json]\n  pellmor "
              "auth logout [<name>] [--yes]\n");
  }
  Outcome upper = Run({"auth", "LIST"});
  EXPECT_EQ(upper.code, 1);
  EXPECT_TRUE(Has(upper.err, "unknown auth command \"LIST\"\n\nUsage:\n")) << upper.err;
  // No --origin: the environment's default origin is the fake; the
  // positional word is refused before anything is sent.
  Outcome extra = Run({"auth", "login", "extra"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_TRUE(Has(extra.err, "auth login does not accept positional arguments")) << extra.err;
  EXPECT_TRUE(svc_->Requests().empty());
  svc_->Pairing().AutoApprove(alice_);
  Outcome byEnv = Run({"auth", "login"});
  ASSERT_EQ(byEnv.code, 0) << byEnv.err;
  EXPECT_TRUE(Has(byEnv.out, " (alice) for " + svc_->BaseURL() + ".\n")) << byEnv.out;
}

TEST_F(AuthProgramTest, ListStatusSwitchAndResolve) {
  auto other = FakeService::Start();
  ASSERT_TRUE(other);
  std::string carol = (*other)->Pairing().AddAccount("carol").AccountID;
  std::string dave = svc_->Pairing().AddAccount("dave").AccountID;
  std::string erin = svc_->Pairing().AddAccount("erin").AccountID;
  ASSERT_EQ(Login(alice_).code, 0);
  // Each sign-in names the account it made active and the one it replaced.
  Outcome second = Login(bob_);
  ASSERT_EQ(second.code, 0);
  const std::string aliceName = Saved("alice").Name;
  EXPECT_TRUE(second.out.ends_with("Active account: " + Saved("bob").Name + " (" + svc_->BaseURL() + "), in place of " +
                                   aliceName + " (`pellmor auth switch " + aliceName + "` goes back)\n"))
      << second.out;
  ASSERT_EQ(Login(carol, {}, other->get()).code, 0);
  ASSERT_EQ(Login(dave).code, 0);
  ASSERT_EQ(Login(erin).code, 0);
  pellmorbus::Principal a = Saved("alice"), b = Saved("bob"), c = Saved("carol"), d = Saved("dave"),
                        e = Saved("erin");
  Outcome resolved = Run({"--origin", svc_->BaseURL(), "--account", "alice", "auth", "resolve", "--json"});
  ASSERT_EQ(resolved.code, 0) << resolved.err;
  EXPECT_EQ(resolved.out.find("\"account\""), resolved.out.find('"'));  // sorted keys
  nlohmann::json j = resolved.Out();
  EXPECT_EQ(j, (nlohmann::json{{"account", "alice"},
                               {"account_id", alice_},
                               {"channel", a.Channel},
                               {"home", a.Home},
                               {"name", a.Name},
                               {"origin", svc_->BaseURL()}}));
  Outcome plain = Run({"auth", "resolve"});
  EXPECT_EQ(plain.out, e.Home + "\n");  // the active account
  // bob: no credential; dave: unreadable; erin: another account's credential.
  ASSERT_EQ(::unlink(AuthFile(b).c_str()), 0);
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(AuthFile(d), "not json", 0600));
  pellmorbus::DaemonAuth erinAuth = *Stored(e), moved = erinAuth;
  moved.AccountID = alice_;
  moved.OwnerHandle = "alice";
  Restore(e, erinAuth, moved);

  Outcome list = Run({"auth", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  // Names sort alice, bob, carol (other origin), dave, erin: separators
  // before carol and before dave.
  // One row per account in name order, a blank separator row before each
  // change of origin, "*" on the active account (erin signed in last).
  std::vector<pellmorbus::Principal> byName = {a, b, c, d, e};
  std::sort(byName.begin(), byName.end(), [](auto& x, auto& y) { return x.Name < y.Name; });
  std::vector<std::string> lines;
  for (size_t i = 0, j; i < list.out.size(); i = j + 1) {
    j = list.out.find('\n', i);
    lines.push_back(list.out.substr(i, j - i));
  }
  for (const std::string& line : lines) EXPECT_FALSE(line.ends_with(' ')) << list.out;
  size_t col = lines.empty() ? 0 : lines[0].find("ORIGIN");
  size_t row = 1, separators = 0;
  ASSERT_EQ(lines[0].rfind("ACCOUNT", 0), 0u) << list.out;
  for (size_t i = 0; i < byName.size(); ++i, ++row) {
    if (i > 0 && byName[i].Origin != byName[i - 1].Origin) {
      ASSERT_LT(row, lines.size());
      EXPECT_EQ(lines[row].find_first_not_of(' '), std::string::npos) << list.out;
      ++row;
      ++separators;
    }
    ASSERT_LT(row, lines.size()) << list.out;
    EXPECT_EQ(lines[row].rfind(byName[i].Name + " (" + byName[i].Account + ")", 0), 0u) << list.out;
    EXPECT_EQ(lines[row].find(byName[i].Origin), col) << list.out;
    EXPECT_EQ(lines[row].back() == '*', byName[i].Name == e.Name) << list.out;
  }
  EXPECT_EQ(row, lines.size());
  EXPECT_GE(separators, 1u);

  Outcome status = Run({"auth", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  for (auto [p, text] : std::vector<std::pair<pellmorbus::Principal, std::string>>{
           {a, "logged in as alice"},
           {b, "not logged in"},
           {c, "logged in as carol"},
           {d, "credentials unreadable"},
           {e, "account mismatch (login again)"}}) {
    EXPECT_TRUE(Has(status.out, " — " + text + " [channel=" + p.Channel + " account_id=")) << p.Name << status.out;
  }
  EXPECT_TRUE(Has(status.out, "\n\n")) << status.out;  // two origin groups

  Outcome sw = Run({"auth", "switch", a.Name});
  ASSERT_EQ(sw.code, 0) << sw.err;
  EXPECT_EQ(sw.out, "Active account: " + a.Name + " (" + svc_->BaseURL() + ")\n");
  EXPECT_TRUE(Has(sw.err, "account=alice origin=" + svc_->BaseURL())) << sw.err;
  EXPECT_EQ(pellmorbus::ListPrincipals()->active, a.Name);
  EXPECT_TRUE(Has(Run({"auth", "switch"}).err, "auth switch requires one account name"));

}

// Sign-out: the account's home is unpaired (revoked at the fake, the
// credential deleted) and the account forgotten; "production" names the
// saved "default".
TEST_F(AuthProgramTest, LogoutUnpairsAndForgetsTheAccount) {
  ASSERT_EQ(Login(alice_).code, 0);
  ASSERT_EQ(Login(bob_).code, 0);
  pellmorbus::Principal alice = Saved("alice"), bob = Saved("bob");
  ASSERT_EQ(alice.Name, "default");
  std::string daemon = Stored(alice)->DaemonID;
  Outcome out = Run({"auth", "logout", "production", "--yes"});
  ASSERT_EQ(out.code, 0) << out.out << out.err;
  NoSecrets(out);
  EXPECT_TRUE(Has(out.out, "Revoked this daemon on the server.\n")) << out.out;
  EXPECT_TRUE(Has(out.out, "Unpaired: removed the " + svc_->BaseURL() + " pairing from " + AuthFile(alice)));
  EXPECT_TRUE(Has(out.out, "Logged out account default (" + svc_->BaseURL() +
                               "); local document and account-state files were left in place.")) << out.out;
  EXPECT_TRUE(Has(out.out, "The selected account daemon is not installed or running and was not uninstalled."));
  EXPECT_TRUE(Has(out.err, "account=alice origin=" + svc_->BaseURL())) << out.err;
  EXPECT_EQ(StateOf(daemon), FakeDaemonState::kRevoked);
  EXPECT_FALSE(base::Lstat(AuthFile(alice)));
  EXPECT_FALSE(IsSaved("default"));
  EXPECT_TRUE(base::Lstat(alice.Home));  // the home stays

  // A home without a credential is still forgotten.
  ASSERT_EQ(::unlink(AuthFile(bob).c_str()), 0);
  Outcome bare = Run({"auth", "logout", bob.Name});
  ASSERT_EQ(bare.code, 0) << bare.out << bare.err;
  EXPECT_TRUE(Has(bare.out, "this computer is not paired - nothing to do\n")) << bare.out;
  EXPECT_TRUE(Has(bare.out, "Logged out account " + bob.Name + " ("));
  EXPECT_FALSE(IsSaved(bob.Name));
}

TEST_F(AuthProgramTest, LogoutRefusals) {
  ASSERT_EQ(Login(alice_).code, 0);
  pellmorbus::Principal alice = Saved("alice");
  pellmorbus::DaemonAuth stored = *Stored(alice);
  EXPECT_TRUE(Has(Run({"auth", "logout", "a", "b"}).err, "auth logout accepts at most one account name"));
  Outcome adHoc = Run({"auth", "logout", alice.Name}, {{"PELLMOR_IO_HOME", alice.Home}});
  EXPECT_EQ(adHoc.code, 1);
  EXPECT_TRUE(Has(adHoc.err, "auth logout cannot change saved accounts while PELLMOR_IO_HOME is set")) << adHoc.err;
  // Credentials of another account: refused, nothing revoked or removed.
  pellmorbus::DaemonAuth other = stored;
  other.AccountID = bob_;
  other.OwnerHandle = "bob";
  Restore(alice, stored, other);
  size_t requests = svc_->Requests().size();
  Outcome foreign = Run({"auth", "logout", alice.Name});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_TRUE(Has(foreign.err, "refusing logout: saved account does not match credentials in " + alice.Home + "/bus"))
      << foreign.err;
  EXPECT_EQ(svc_->Requests().size(), requests);
  EXPECT_TRUE(base::Lstat(AuthFile(alice)));
  EXPECT_EQ(Saved("alice").Name, alice.Name);
}

}  // namespace
}  // namespace pellmor::cmd
