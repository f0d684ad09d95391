// `pellmor sync` run as the real program in a temp home against the fake
// service: sign-in from standard input, a pass, status, switches, the scan,
// recovery, sign-out, write consent, the word dispatch, and the broker client
// against a running daemon.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_journal.h"
#include "internal/pellmorsync/live/broker_binding.h"
#include "internal/pellmorsync/live/broker_test_fixture.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_principal_docs.h"
#include "internal/testing/fake_service_sync_credential.h"
#include "internal/testing/fake_service_sync_login.h"
#include "internal/testing/wait.h"
#include "internal/testing/program.h"
#include "internal/testing/sync_library_fixture.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;
using pellmorbus::testing::ProgramOutcome;

// The same key is seeded in the fake library, typed at sign-in, approved by the device flow and
// granted over the pairing. These uses have to agree, since the service knows the library by this
// key.
const std::string kSyncCmdKey = "pmlsk2.ag_alice.key_1.sync-cmd-secret";

// Each test gets a fake service that already holds one library under kSyncCmdKey. Commands run as
// child processes, so state passes from one to the next through the temp home and the service, not
// through memory. A test sets up the home itself, with InitHome or UseSavedAccounts, before its
// first command.
class SyncCommandsProgramTest : public ServiceProgramTest {
 protected:
  // The base set-up has to come first, because the seeding after it goes through svc_.
  void SetUp() override {
    ServiceProgramTest::SetUp();
    pellmorbus::testing::AddOwnedPlanLibrary(svc_->Library(), kSyncCmdKey);
  }
  // The arguments are taken by value so that putting "sync" in front leaves the caller's list
  // alone. An empty list therefore runs bare `pellmor sync`, while a list holding one empty string
  // passes an empty command word; the tests rely on the two being told apart.
  ProgramOutcome Sync(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "sync");
    return Run(args, Env(std::move(env)));
  }
  // The key goes in with a newline after it, as echo would send it, so the program has to strip
  // the line end. The environment carries a decoy, key_9, which the tests register nowhere; if the
  // program took it instead, the sign-in would present a key other than the seeded one.
  ProgramOutcome Login() {
    return RunWithInput({"sync", "login", "--api-key-stdin", "--root", P("user/Docs")}, kSyncCmdKey + "\n",
                        {{"PELLMOR_IO_LIBRARY_SYNC_KEY", "pmlsk2.ag_alice.key_9.not-this-one"}});
  }
};

// Walks one home through its whole life: unconfigured, signed in, one pass, status in both forms,
// signed out, unconfigured again. Each step depends on what the one before it left on disk, so the
// order can't be changed.
TEST_F(SyncCommandsProgramTest, SignInPassStatusAndSignOut) {
  InitHome({});
  // A home with no sync is not an error for status: it exits 0 and explains itself on standard
  // output, and the wording is compared whole.
  auto status = Sync({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "Library sync is not configured.\nRun pellmor sync login. If this computer is already paired to the same "
            "Pellmor origin, sync is provisioned over that pairing with no second browser approval; otherwise follow "
            "the browser approval link it prints.\n");

  auto login = Login();  // standard input wins over the environment
  ASSERT_EQ(login.code, 0) << login.err;
  // Out() reads standard output as JSON, so a stray note printed there would break these checks.
  // Notes and audit lines belong on standard error.
  auto summary = login.Out();
  EXPECT_EQ(summary["ok"], true);
  EXPECT_EQ(summary["frontmatter_flavor"], "plain");
  EXPECT_EQ(summary["links_flavor"], "plain");
  EXPECT_EQ(summary["backgroundSync"], false);
  EXPECT_EQ(summary["root"], P("user/Docs"));

  auto once = Sync({});  // `pellmor sync` alone runs the human pass
  ASSERT_EQ(once.code, 0) << once.err;
  // The count also guards the fixture: the seeded library has one document for this key.
  EXPECT_EQ(once.Out()["documentsWritten"], 1) << once.out;

  auto text = Sync({"status"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("root: " + P("user/Docs") + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("documents: 1\n"), std::string::npos) << text.out;
  auto asJSON = Sync({"status", "--json"});
  ASSERT_EQ(asJSON.code, 0) << asJSON.err;
  EXPECT_EQ(asJSON.Out()["configured"], true);
  // With no mismatch the member is left out altogether, not written as null, so its presence alone
  // is the signal.
  EXPECT_FALSE(asJSON.Out().contains("identityMismatch"));

  auto logout = Sync({"logout", "--yes"});
  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.Out()["ok"], true);
  EXPECT_EQ(logout.Out()["removed"], true);
  EXPECT_NE(logout.err.find("origin="), std::string::npos) << logout.err;  // the audit line
  // After sign-out, status still succeeds in giving JSON; it reports configured as false and does
  // not fail on the absent configuration.
  EXPECT_EQ(Sync({"status", "--json"}).Out()["configured"], false);
}

// Goes through the two switches, background and live, in an order where each command has something
// to change, then through the commands that report or refuse. The refusals run last and on a
// configured home, so their messages can't come from a lack of sign-in.
TEST_F(SyncCommandsProgramTest, SwitchesScanDoctorAndRecoverRefusals) {
  InitHome({});
  ASSERT_EQ(Login().code, 0);
  // Starts the program anew on each call, so it reports what the last command saved rather than a
  // value held here.
  auto live = [&] { return Sync({"live", "--json"}).Out(); };
  ASSERT_EQ(Sync({"enable", "--no-live"}).code, 0);
  // The whole object is compared, so a member added to the `live --json` answer fails here as well
  // as a wrong value.
  EXPECT_EQ(live(), (nlohmann::json{{"configured", true}, {"backgroundSync", true}, {"liveSyncEnabled", false}}));
  // A plain start turns live on again after --no-live; --poll below keeps background on and turns
  // live off. The two switches are separate, and both combinations with background on are seen.
  ASSERT_EQ(Sync({"start"}).code, 0);
  EXPECT_EQ(live()["liveSyncEnabled"], true);
  ASSERT_EQ(Sync({"start", "--poll"}).code, 0);
  EXPECT_EQ(live(), (nlohmann::json{{"configured", true}, {"backgroundSync", true}, {"liveSyncEnabled", false}}));
  // Live is turned back on so that `live disable` has something to turn off. Without this the
  // check after it would pass on the state --poll left behind.
  ASSERT_EQ(Sync({"start"}).code, 0);
  EXPECT_EQ(Sync({"live"}).out, "live sync enabled\n");
  ASSERT_EQ(Sync({"live", "disable"}).code, 0);
  EXPECT_EQ(live(), (nlohmann::json{{"configured", true}, {"backgroundSync", true}, {"liveSyncEnabled", false}}));
  // Here just the note is checked: the switch is saved in the configuration, and with no daemon
  // installed the user has to be told that nothing runs in the background yet.
  auto enabled = Sync({"enable"});
  EXPECT_NE(enabled.err.find("no background daemon is installed for this account"), std::string::npos) << enabled.err;
  ASSERT_EQ(Sync({"disable"}).code, 0);
  // Disable clears both switches, although the enable just before it had turned live on as well as
  // background.
  EXPECT_EQ(live(), (nlohmann::json{{"configured", true}, {"backgroundSync", false}, {"liveSyncEnabled", false}}));

  // The note about what watch does goes to standard error, which leaves standard output as one
  // JSON document for scripts.
  auto watch = Sync({"watch"});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_NE(watch.err.find("foreground watch currently runs one local recovery scan"), std::string::npos);
  EXPECT_TRUE(watch.Out().contains("checked")) << watch.out;

  auto doctor = Sync({"doctor", "--fix", "--json"});
  ASSERT_EQ(doctor.code, 0) << doctor.err;
  EXPECT_EQ(doctor.Out()["fix_requested"], true);
  // Asking for a fix and applying one are reported apart. The exit code is 0 even though nothing
  // was repaired, so a caller has to read fix_applied.
  EXPECT_EQ(doctor.Out()["fix_applied"], false);
  EXPECT_EQ(doctor.Out()["fix_message"],
            "No automatic repair is currently available; run pellmor sync once to reconcile projections.");

  // Some rows break two rules at once and so fix which check comes first. With two names and two
  // actions, recover complains of the names; with an extra word and an unset key variable, login
  // complains of the word. Swapping the checks in the program changes the message and fails the
  // row.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {{"recover"}, "sync recover requires a recovery id or path"},
      {{"recover", "a", "b", "--diff", "--open"}, "sync recover requires a recovery id or path"},
      {{"recover", "a", "--diff", "--open"}, "choose only one recover action"},
      {{"logout", "--purge"},
       "sync logout --purge currently requires --profile; use --purge-local for the legacy human binding"},
      {{"add"}, "pellmor sync add is deprecated for library sync; add or share the document in Pellmor, then run "
                "pellmor sync once"},
      {{"repair"}, "pellmor sync repair is not available for read-only library sync; run pellmor sync once to "
                   "reconcile projections"},
      {{"login", "extra", "--api-key-env"}, "sync login does not accept positional arguments"},
      {{"login", "--api-key-env"}, "missing library sync API key"},  // the variable is unset
  };
  // Every refusal exits 1 and puts its message on standard error. The message is searched for
  // rather than compared whole, so text around it may differ.
  for (const auto& c : refusals) {
    auto o = Sync(c.args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // An empty command word is unknown, not absent: no word at all runs the pass, while this one is
  // refused, quoted as typed, with the usage after it.
  auto unknown = Sync({""});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("unknown sync command \"\"\n\nUsage:\n  pellmor sync login"), std::string::npos)
      << unknown.err;
  // Help that was asked for goes to standard output with exit 0, unlike the usage above, which
  // follows an error on standard error.
  auto help = Sync({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage:\n")) << help.out;
}

// A paired home signs in over its pairing: the daemon token gets the key,
// a turned-off capability is its own error, and any other refusal falls
// back to the device code. The origin is asked for in other letters.
TEST_F(SyncCommandsProgramTest, SignInOverThePairing) {
  InitHome({});
  const std::string token = "dtok_sync_login_0123456789";
  // The pairing is stored under the origin as the fake service spells it. The sign-ins below ask
  // in capitals, so they find this token only if origins are compared without regard to case.
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(
      HomePaths(), pellmorbus::DaemonAuth{.DaemonID = "dmn_1", .Token = token, .BaseURL = svc_->BaseURL(), .Label = "t"}));
  std::string upper = svc_->BaseURL();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The three sign-ins share this command line, so the differences between their results come from
  // what the service answers.
  const std::vector<std::string> login{"sync", "login", "--base-url", upper, "--root", P("user/Docs")};
  pellmorbus::testing::FakeSyncCredentials creds(*svc_);

  // This refusal must stop the sign-in rather than fall back: the user turned the capability off,
  // and a browser approval would go round that choice. The absent config.json shows that nothing
  // was saved.
  creds.Refuse(token, 409, "CAPABILITY_DISABLED");
  auto disabled = Run(login, Env());
  EXPECT_EQ(disabled.code, 1);
  EXPECT_NE(disabled.err.find("local sync is turned off for this computer — re-enable it in Settings → Paired "
                              "computers, then run `pellmor sync login` again"),
            std::string::npos)
      << disabled.err;
  EXPECT_FALSE(Exists("user/.pellmor-io/sync/config.json"));

  // Another refusal: the browser flow instead.
  creds.Refuse(token, 503, "");
  pellmorbus::testing::FakeSyncDevices devices(*svc_);
  // The sign-in waits for an approval that this test has to give, so it runs in the background; a
  // blocking Run here would wait on itself.
  pid_t pid = Spawn(login, "device", Env());
  // The code exists only after the child has been refused by the pairing and has asked for a
  // device code, so the approval has to wait for it.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return !devices.Codes().empty(); }));
  devices.Approve(devices.Codes().back().UserCode, kSyncCmdKey);
  auto viaDevice = Wait(pid, "device");
  ASSERT_EQ(viaDevice.code, 0) << viaDevice.err;
  EXPECT_NE(viaDevice.err.find("Open this URL to approve local sync:"), std::string::npos) << viaDevice.err;
  EXPECT_EQ(viaDevice.Out()["ok"], true);
  // RemoveAll returns an error value, so false means it worked; the same holds for the other file
  // and state calls wrapped in ASSERT_FALSE. The saved sign-in goes, so the next run starts
  // unconfigured, while the pairing remains.
  ASSERT_FALSE(base::RemoveAll(P("user/.pellmor-io/sync")));

  // The answer for the same token turns from refusal to grant, so this run takes the pairing path
  // to its end.
  creds.Grant(token, kSyncCmdKey);
  auto paired = Run(login, Env());
  ASSERT_EQ(paired.code, 0) << paired.err;
  EXPECT_NE(paired.err.find("This computer is already paired — provisioned local sync over the pairing"),
            std::string::npos)
      << paired.err;
  EXPECT_EQ(paired.Out()["configured"], true);
  // Still the one code from the fallback run: the granted pairing asked for no browser approval.
  EXPECT_EQ(devices.Codes().size(), 1u);
  // One request for each of the three sign-ins: refused with 409, refused with 503, granted.
  EXPECT_EQ(creds.Count(), 3u);
  // Both keys were validated with the service, then their device activated.
  EXPECT_EQ(Count("/auth/library-sync/snapshot"), 2u);
  // Two entries, one for the browser sign-in and one for the paired one. The run refused with 409
  // got no key and so activated nothing.
  EXPECT_EQ(devices.Activations(), (std::vector<std::string>{kSyncCmdKey, kSyncCmdKey}));
}

// An edited projection found by the scan is kept as a recovery; --diff
// prints the diff text alone, as the engine gives it.
TEST_F(SyncCommandsProgramTest, RecoverDiffPrintsOnlyTheDiff) {
  InitHome({});
  ASSERT_EQ(Login().code, 0);
  ASSERT_EQ(Sync({"once"}).code, 0);
  std::string projection = "user/Docs/My Files/plan.md";
  // The projection may lie in the "My Files" folder or straight under the root; the test takes
  // whichever the pass wrote.
  if (!Exists(projection)) projection = "user/Docs/plan.md";
  const std::string original = Get(projection);
  // Only the end is compared, because the projection has front matter before the document's own
  // text.
  ASSERT_TRUE(original.ends_with("# Plan\n")) << original;
  // The file's own mode is handed back to Put, so the edit differs from what the pass wrote in its
  // content alone and not in its permissions.
  Put(projection, original + "\nlocal edit\n", base::Lstat(P(projection))->Perm());
  auto scan = Sync({"watch", "--once"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  // The scan counts the edit as one recovery kept. The id and artifact path used below come from
  // that record.
  EXPECT_EQ(scan.Out()["recoveriesPreserved"], 1) << scan.out;

  auto listed = Sync({"conflicts", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  ASSERT_EQ(listed.Out()["conflicts"].size(), 1u) << listed.out;
  const nlohmann::json item = listed.Out()["conflicts"][0];
  const std::string id = item["id"], originalPath = item["originalPath"], artifact = item["artifactPath"];
  // The record holds the absolute path, which is why the diff header below starts with the full
  // path and not one relative to the root.
  EXPECT_EQ(originalPath, P(projection));

  auto diff = Sync({"recover", id, "--diff"});
  ASSERT_EQ(diff.code, 0) << diff.err;
  // The diff is two whole bodies, not changed lines: first the document's text "# Plan", then,
  // after "@@ recovered", the edited text "# Plan", a blank line and "local edit". Front matter
  // appears in neither.
  EXPECT_EQ(diff.out, "--- " + originalPath + "\n+++ " + artifact + "\n@@\n# Plan\n\n@@ recovered\n# Plan\n\nlocal edit\n");
  // Text that is not JSON parses to a discarded value, so this shows that no record was printed in
  // place of the diff.
  EXPECT_TRUE(diff.Out().is_discarded()) << diff.out;
  // The same recovery, shown: its record.
  auto shown = Sync({"recover", "--open", id});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // --open is given before the id here and --diff after it above, so options are taken on either
  // side of the name. The answer holds these two members and no more.
  EXPECT_EQ(shown.Out(), (nlohmann::json{{"id", id}, {"artifactPath", artifact}})) << shown.out;
}

// Run from inside the mirror, a path typed relative to it names the
// recovery of that projection, for every action; an unknown one is still
// refused as typed.
TEST_F(SyncCommandsProgramTest, RecoverTakesAPathRelativeToTheCurrentDirectory) {
  InitHome({});
  ASSERT_EQ(Login().code, 0);
  ASSERT_EQ(Sync({"once"}).code, 0);
  // Kept relative to the mirror's root, since this is the form that gets typed below; "user/Docs/"
  // is added wherever the test itself touches the file.
  std::string projection = "My Files/plan.md";
  if (!Exists("user/Docs/" + projection)) projection = "plan.md";
  const std::string original = Get("user/Docs/" + projection);
  Put("user/Docs/" + projection, original + "\nlocal edit\n", base::Lstat(P("user/Docs/" + projection))->Perm());
  ASSERT_EQ(Sync({"watch", "--once"}).Out()["recoveriesPreserved"], 1);
  auto listed = Sync({"conflicts", "--json"});
  ASSERT_EQ(listed.Out()["conflicts"].size(), 1u) << listed.out;
  const std::string id = listed.Out()["conflicts"][0]["id"];
  const std::string artifact = listed.Out()["conflicts"][0]["artifactPath"];

  // The shell takes the directory as $0 and the program with its arguments as "$@", changes
  // directory and then becomes the program through exec, so the exit code is the program's own.
  // The quotes keep "My Files/plan.md" one argument despite its space.
  launchPrefix_ = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", P("user/Docs")};
  // Three spellings of one file: plain, with a leading "./", and climbing out of Docs and back in.
  // All have to resolve to the absolute path in the record before they are compared.
  for (const std::string& typed : {projection, "./" + projection, "../Docs/" + projection}) {
    auto shown = Sync({"recover", typed});
    ASSERT_EQ(shown.code, 0) << typed << "\n" << shown.err;
    EXPECT_EQ(shown.Out(), (nlohmann::json{{"id", id}, {"artifactPath", artifact}})) << typed << shown.out;
    auto diff = Sync({"recover", "--diff", typed});
    ASSERT_EQ(diff.code, 0) << typed << "\n" << diff.err;
    EXPECT_TRUE(Has(diff.out, "local edit")) << diff.out;
  }
  // The copying action has to find the recovery by the typed path too, and not just the two that
  // show it.
  auto copy = Sync({"recover", projection, "--copy-next-to-original"});
  ASSERT_EQ(copy.code, 0) << copy.err;
  const std::string copied = copy.Out()["outputPath"];
  // The copy holds the whole edited file, front matter included, unlike the diff, which shows just
  // the body. A copy that can't be read compares as empty and fails instead of ending the test
  // program.
  EXPECT_EQ(base::ReadFile(copied).value_or(""), original + "\nlocal edit\n") << copied;
  // The id itself still names it, and a path that names nothing is refused
  // as it was typed.
  EXPECT_EQ(Sync({"recover", id}).code, 0);
  auto unknown = Sync({"recover", "My Files/nothing.md"});
  EXPECT_EQ(unknown.code, 1);
  // The message quotes the words as typed. Quoting the path after it was made absolute would show
  // the user something they did not enter.
  EXPECT_TRUE(unknown.err.starts_with("no recovery with id or path \"My Files/nothing.md\"")) << unknown.err;
  launchPrefix_.clear();
}

// A library saved for the production origin, with no stored key and
// standard input not a terminal: logout and a discard refuse without --yes
// and change nothing; a copy never asks and names its target.
TEST_F(SyncCommandsProgramTest, ProductionChangesFromANonTerminalNeedYes) {
  InitHome({});
  const std::string prod = "https://pellmor.example";
  // The configuration is written directly, since a real sign-in would save the fake service's
  // origin. The origin being a production one is what brings in the demand for confirmation.
  ASSERT_FALSE(pellmorsync::detail::writeConfig(
      HomePaths(), pellmorsync::Config{.Version = 1, .BaseURL = prod, .Root = P("user/Docs"),
                                       .Scope = "library-sync:read:team-wiki", .ScopeLabel = "Team wiki",
                                       .ConfigGeneration = 1}));
  {
    // The state is opened in its own block and closed at the end of it, before any child process
    // opens the same state.
    auto st = pellmorsync::detail::openSyncState(base::Background(), HomePaths());
    ASSERT_TRUE(st) << st.error().Message();
    // A row alone is enough to test the refusals. The artifact file it names is not created here,
    // so the copy further down is judged by its messages and not by its exit code.
    ASSERT_FALSE((*st)->insertRecovery(
        base::Background(), pellmorsync::detail::recoveryItem{.ID = "rec_1", .VisibleID = "vi_plan", .Slug = "plan",
                                                              .OriginalPath = P("user/Docs/My Files/plan.md"),
                                                              .ArtifactPath = P("user/rec_1.md"),
                                                              .Reason = "local_dirty_before_overwrite",
                                                              .Status = "pending"}));
    ASSERT_FALSE((*st)->Close());
  }
  // The bytes are kept for comparison after every refused command, which catches a configuration
  // that was rewritten as well as one that was removed.
  const std::string config = Get("user/.pellmor-io/sync/config.json");
  const std::map<std::string, std::string> env{{"PELLMOR_IO_BASE_URL", prod}};
  const std::string refusal = "refusing destructive production operation without confirmation; re-run with --yes";
  // Each of these would delete something: the sign-in, the sign-in with its local data, or the
  // kept edit. The refusal has to come before any of it.
  for (std::vector<std::string> args : {std::vector<std::string>{"logout"},
                                        std::vector<std::string>{"logout", "--purge-local"},
                                        std::vector<std::string>{"recover", "rec_1", "--discard"}}) {
    auto o = Sync(args, env);
    EXPECT_EQ(o.code, 1) << args[0];
    EXPECT_NE(o.err.find(refusal), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("origin=" + prod + ")"), std::string::npos) << o.err;
    // With no terminal there is nobody to answer, so the program must refuse outright. A prompt
    // here would show that it had tried to ask.
    EXPECT_EQ(o.out.find("[y/N]"), std::string::npos) << o.out;
    EXPECT_EQ(Get("user/.pellmor-io/sync/config.json"), config);
  }
  // A copy adds a file and destroys nothing, so it needs no confirmation, but it still states
  // which origin it acts on.
  auto copy = Sync({"recover", "rec_1", "--copy-next-to-original"}, env);
  EXPECT_EQ(copy.err.find(refusal), std::string::npos) << copy.err;
  EXPECT_NE(copy.err.find("origin=" + prod), std::string::npos) << copy.err;  // the audit line
  EXPECT_EQ(copy.out.find("[y/N]"), std::string::npos) << copy.out;

  // An id that names no recovery is refused in words, before any prompt or
  // audit line, by every action.
  for (std::vector<std::string> args : {std::vector<std::string>{"recover", "rec_unknown"},
                                        std::vector<std::string>{"recover", "rec_unknown", "--diff"},
                                        std::vector<std::string>{"recover", "rec_unknown", "--copy-next-to-original"},
                                        std::vector<std::string>{"recover", "rec_unknown", "--discard", "--yes"}}) {
    auto o = Sync(args, env);
    EXPECT_EQ(o.code, 1) << args.back();
    EXPECT_TRUE(o.err.starts_with("no recovery with id or path \"rec_unknown\"; run pellmor sync conflicts"))
        << o.err;
    EXPECT_EQ(o.err.find("origin="), std::string::npos) << o.err;
    // Standard output stays empty, so a script reading JSON gets nothing rather than half a
    // record.
    EXPECT_EQ(o.out, "") << o.out;
  }
}

// At a terminal a production discard and logout ask first: "n" (or an
// empty line) cancels and changes nothing, "y" goes ahead. The library is
// saved for the production origin without a stored key, so nothing leaves
// loopback.
TEST_F(SyncCommandsProgramTest, ProductionChangesAtATerminalAskFirst) {
  InitHome({});
  // A real sign-in and pass against the fake service come first, because the test needs a recovery
  // whose artifact file exists on disk. The origin is switched to production afterwards.
  ASSERT_EQ(Login().code, 0);
  ASSERT_EQ(Sync({"once"}).code, 0);
  std::string projection = "user/Docs/My Files/plan.md";
  if (!Exists(projection)) projection = "user/Docs/plan.md";
  Put(projection, Get(projection) + "\nlocal edit\n", base::Lstat(P(projection))->Perm());
  ASSERT_EQ(Sync({"watch", "--once"}).Out()["recoveriesPreserved"], 1);
  auto listed = Sync({"conflicts", "--json"});
  ASSERT_EQ(listed.Out()["conflicts"].size(), 1u) << listed.out << listed.err;
  const std::string id = listed.Out()["conflicts"][0]["id"], artifact = listed.Out()["conflicts"][0]["artifactPath"];
  ASSERT_TRUE(base::Lstat(artifact));

  const std::string prod = "https://pellmor.example";
  // The configuration is read, changed in one field and written back, so the root and the rest
  // stay as the sign-in saved them and the recovery still belongs to this configuration.
  auto cfg = pellmorsync::detail::readConfig(HomePaths());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  cfg->BaseURL = prod;
  ASSERT_FALSE(pellmorsync::detail::writeConfig(HomePaths(), *cfg));
  (void)base::Unlink(pellmorsync::detail::credentialsPath(HomePaths()));
  // This has to hold before anything runs against the production origin: with a key still stored,
  // the logout would have something to send there.
  ASSERT_FALSE(base::Lstat(pellmorsync::detail::credentialsPath(HomePaths())));
  const std::map<std::string, std::string> env{{"PELLMOR_IO_BASE_URL", prod}};
  const std::string config = Get("user/.pellmor-io/sync/config.json");

  // The second answer is a bare return, which has to count as no, as the capital N in the prompt
  // promises.
  for (const std::string typed : {"n\n", "\n"}) {
    SCOPED_TRACE(typed);
    auto kept = RunAtTerminal({"sync", "recover", id, "--discard"}, typed, env);
    // Cancelling is a normal outcome, so it exits 0. A script can't tell it from success by the
    // exit code, just by the text.
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_TRUE(kept.out.starts_with("Discard this sync recovery for account=")) << kept.out;
    // The output ends right after the word "cancelled": no audit line and no record follow a
    // change that was not made.
    EXPECT_TRUE(kept.out.ends_with(" origin=" + prod + "? [y/N] cancelled\n")) << kept.out;
    // The artifact is checked after each answer, as it may be the only copy of the user's edit.
    EXPECT_TRUE(base::Lstat(artifact));
    auto out = RunAtTerminal({"sync", "logout"}, typed, env);
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_TRUE(out.out.starts_with("Log out local sync for account=")) << out.out;
    EXPECT_TRUE(out.out.ends_with(" origin=" + prod + "? [y/N] cancelled\n")) << out.out;
    EXPECT_EQ(Get("user/.pellmor-io/sync/config.json"), config);
  }
  // The record has to survive along with the file; if one went without the other, the kept edit
  // could no longer be listed and recovered.
  EXPECT_EQ(Sync({"conflicts", "--json"}, env).Out()["conflicts"].size(), 1u);

  auto discarded = RunAtTerminal({"sync", "recover", id, "--discard"}, "y\n", env);
  ASSERT_EQ(discarded.code, 0) << discarded.out << discarded.err;
  // The prompt and the record share one output at a terminal, so it can't be parsed as JSON and is
  // searched as text.
  EXPECT_TRUE(Has(discarded.out, "\"discarded\": true")) << discarded.out;
  // A confirmed discard removes both halves, the file here and the listed record on the next line.
  EXPECT_FALSE(base::Lstat(artifact));
  EXPECT_EQ(Sync({"conflicts", "--json"}, env).Out()["conflicts"].size(), 0u);
  auto loggedOut = RunAtTerminal({"sync", "logout"}, "y\n", env);
  ASSERT_EQ(loggedOut.code, 0) << loggedOut.out << loggedOut.err;
  EXPECT_TRUE(Has(loggedOut.out, "\"removed\": true")) << loggedOut.out;
  EXPECT_FALSE(Exists("user/.pellmor-io/sync/config.json"));
}

// A saved origin that is not one fails status with its own error.
TEST_F(SyncCommandsProgramTest, StatusRefusesAMalformedSavedOrigin) {
  InitHome({});
  // Inside this lambda a failed ASSERT leaves the lambda alone and not the test, so the test would
  // go on to the status check. The lambda has to return void for ASSERT to compile in it.
  auto save = [&](const std::string& url) {
    ASSERT_FALSE(pellmorsync::detail::writeConfig(
        HomePaths(), pellmorsync::Config{.Version = 1, .BaseURL = url, .Root = P("user/Docs"),
                                         .Scope = "library-sync:read:team-wiki", .ScopeLabel = "Team wiki",
                                         .HumanID = "ag_saved", .ConfigGeneration = 1}));
  };
  save("ftp://other.example");
  auto bad = Sync({"status"});
  EXPECT_EQ(bad.code, 1);
  // The error names the step, reading the saved identity, and then the reason. The malformed
  // origin is refused, not reported as a mismatch with the selected one.
  EXPECT_NE(bad.err.find("read saved sync identity: origin must use http or https"), std::string::npos) << bad.err;
}

// In saved-account mode the selected account is alice, signed in through the
// browser; the saved configuration names another origin or account, or
// alice's id in other letters, which is no mismatch.
TEST_F(SyncCommandsProgramTest, StatusNamesAnIdentityMismatch) {
  // Takes the place of InitHome here: the account comes from the saved accounts, and the sign-in
  // below is what adds the one that gets selected.
  UseSavedAccounts(svc_->BaseURL());
  // Approval is switched on for this single sign-in and reset straight after it, so a later
  // command can't get a pairing approved unnoticed.
  svc_->Pairing().AutoApprove(alice_);
  auto signedIn = Run({"login", "--origin", svc_->BaseURL()});
  svc_->Pairing().AutoApprove("");
  ASSERT_EQ(signedIn.code, 0) << signedIn.out << signedIn.err;
  auto saved = pellmorbus::SavedPrincipalsReadOnly();
  ASSERT_TRUE(saved && saved->principals.size() == 1u);
  const pellmorbus::Principal alice = saved->principals[0];
  ASSERT_EQ(alice.AccountID, alice_);
  ASSERT_EQ(alice.Account, "alice");
  // The configuration has to be written where the program looks for this account, so the paths are
  // resolved from the saved principal and not taken from HomePaths().
  auto paths = pellmorbus::ResolvePathsForPrincipal(alice);
  ASSERT_TRUE(paths) << paths.error().Message();
  std::string upperID = alice_;
  for (char& c : upperID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without letters would equal its capitals, and the case about other letters would then
  // test nothing.
  ASSERT_NE(upperID, alice_);

  struct Case {
    std::string name, baseURL, humanID;
    nlohmann::json mismatch;  // null for none
  } cases[] = {
      {"the same account", svc_->BaseURL(), alice_, nullptr},
      {"the account id in other letters", svc_->BaseURL() + "/", upperID, nullptr},
      {"another origin", "https://Other.example/", alice_,
       {{"selectedOrigin", alice.Origin},
        {"selectedAccount", "alice"},
        {"savedOrigin", "https://other.example"},
        {"savedAccount", alice_}}},
      {"another account", svc_->BaseURL(), "acct_someone_else",
       {{"selectedOrigin", alice.Origin},
        {"selectedAccount", "alice"},
        {"savedOrigin", alice.Origin},
        {"savedAccount", "acct_someone_else"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the configuration of the one before it, so the cases do not depend on
    // their order.
    ASSERT_FALSE(pellmorsync::detail::writeConfig(
        *paths, pellmorsync::Config{.Version = 1, .BaseURL = c.baseURL, .Root = P("user/Docs"),
                                    .Scope = "library-sync:read:team-wiki", .ScopeLabel = "Team wiki",
                                    .HumanID = c.humanID, .ConfigGeneration = 1}));
    auto asJSON = Sync({"status", "--json"});
    // A mismatch is something status reports, not a failure: both forms exit 0 in every case.
    ASSERT_EQ(asJSON.code, 0) << asJSON.err;
    auto text = Sync({"status"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("scope: Team wiki\n"), std::string::npos) << text.out;
    if (c.mismatch.is_null()) {
      EXPECT_FALSE(asJSON.Out().contains("identityMismatch")) << asJSON.out;
      EXPECT_EQ(text.out.find("identityMismatch"), std::string::npos) << text.out;
      continue;
    }
    EXPECT_EQ(asJSON.Out()["identityMismatch"], c.mismatch) << asJSON.out;
    // The record's own order, after the status's members.
    EXPECT_NE(asJSON.out.find("\"identityMismatch\": {\n    \"selectedOrigin\""), std::string::npos) << asJSON.out;
    // The closing braces show that the mismatch is the last member of the status: first its own
    // brace, indented by two spaces, then the outer one.
    EXPECT_TRUE(asJSON.out.ends_with("\n  }\n}\n")) << asJSON.out;
    // The text form puts the line directly after the conflict count, so the search string takes in
    // both lines and fixes their order.
    const std::string line = "conflicts: 0\nidentityMismatch: selected origin=" + alice.Origin +
                             " account=alice; saved origin=" + c.mismatch["savedOrigin"].get<std::string>() +
                             " account=" + c.mismatch["savedAccount"].get<std::string>() + "\n";
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
  }
}

// Follows one agent's binding from a refused pass through a publishing and an unchanged one to a
// revoked credential. The number of document requests, not the printed record alone, shows that
// the unchanged pass did no work.
TEST_F(SyncCommandsProgramTest, AnAgentPassNeedsLocalSyncV2) {
  InitHome({});
  auto bound = pellmorsync::testing::BindAlphaAgent(HomePaths(), svc_->BaseURL());
  ASSERT_TRUE(bound) << bound.error().Message();
  // The command word is left out, so options alone still run the pass. The refusal has to come
  // from the switch, since the agent is already bound.
  auto off = Sync({"--profile", "acme.alpha"}, {{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}});
  EXPECT_EQ(off.code, 1);
  EXPECT_NE(off.err.find("registered-agent sync is disabled; set PELLMOR_IO_LOCAL_SYNC_V2=true and re-enroll the "
                         "agent first"),
            std::string::npos)
      << off.err;
  // With v2 on the pass publishes the agent's documents.
  auto& docs = svc_->PrincipalDocs();
  pellmorsync::testing::ServeAgentPlan(docs, pellmorsync::testing::BrokerAgent("acme.alpha", "ag_alpha"), 1);
  // The profile is spelled with a leading @ and other capitals, and must still lead to the binding
  // made for acme.alpha.
  auto on = Sync({"once", "--profile", "@Acme.Alpha"}, {{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}});
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_NE(on.out.find("\"snapshotId\": \"snap_agent_1\""), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("\"documentsWritten\": "), std::string::npos) << on.out;
  EXPECT_TRUE(base::ReadFile(base::filepath::Join(bound->Root, "My Files/Plan.md")).value_or("").ends_with("\n# Plan\n"));
  // The count so far is the baseline. The requests pile up over the whole test, so just the
  // difference after the next pass means anything.
  size_t fetches = 0;
  for (const auto& r : docs.Requests()) fetches += r.Target.starts_with("/docs/") ? 1 : 0;
  auto again = Sync({"once", "--profile", "acme.alpha"}, {{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}});
  ASSERT_EQ(again.code, 0) << again.err;
  // The unchanged path prints the whole record, in its field order.
  EXPECT_EQ(again.out, "{\n  \"root\": \"" + bound->Root +
                           "\",\n  \"snapshotId\": \"\",\n  \"scopeLabel\": \"Registered-agent documents\",\n"
                           "  \"documentsWritten\": 0,\n  \"documentsRemoved\": 0,\n  \"recoveriesPreserved\": 0,\n"
                           "  \"unsupportedSections\": null\n}\n");
  size_t after = 0;
  for (const auto& r : docs.Requests()) after += r.Target.starts_with("/docs/") ? 1 : 0;
  // The manifest itself may be asked for again; what must not grow is the number of requests under
  // /docs/.
  EXPECT_EQ(after, fetches) << "the unchanged path fetches no document";
  // A revoked credential retires the binding.
  docs.EditManifest("ag_alpha", [](pellmorbus::testing::FakeAgentManifest& m) {
    m.ETag = "\"manifest-2\"";
    m.FailPage = 1;
    m.FailStatus = 401;
    m.FailCode = "AGENT_CREDENTIAL_REVOKED";
  });
  auto revoked = Sync({"once", "--profile", "acme.alpha"}, {{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}});
  EXPECT_EQ(revoked.code, 1);
  EXPECT_NE(revoked.err.find("AGENT_CREDENTIAL_REVOKED"), std::string::npos) << revoked.err;
  // The registry is read back from disk, as a later command would see it. The binding is turned
  // off and not deleted, which is why the status below can still name the agent.
  auto retired = pellmorsync::LoadBindingRegistry(HomePaths());
  ASSERT_TRUE(retired) << retired.error().Message();
  for (const auto& b : retired->Bindings) {
    if (b.PrincipalID == "ag_alpha") {
      EXPECT_FALSE(b.Enabled) << "the binding is disabled";
    }
  }
  auto status = Sync({"status", "--profile", "acme.alpha"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("principal: ag_alpha (agent)\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("enabled: false\n"), std::string::npos) << status.out;
}

// An agent's library through many generations as a user runs them: ten
// generations of an unedited library leave no conflict and a bounded
// history; a pending generation journal that no longer loads is set aside
// with its stage (and `sync status` names it) instead of stopping every
// pass; the pass after that is an unchanged one.
TEST_F(SyncCommandsProgramTest, AgentGenerationsStayQuietAndAnUnloadableJournalIsSetAside) {
  InitHome({});
  auto bound = pellmorsync::testing::BindAlphaAgent(HomePaths(), svc_->BaseURL());
  ASSERT_TRUE(bound) << bound.error().Message();
  auto& docs = svc_->PrincipalDocs();
  pellmorsync::testing::ServeAgentPlan(docs, pellmorsync::testing::BrokerAgent("acme.alpha", "ag_alpha"), 1);
  const std::map<std::string, std::string> v2 = {{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}};
  // Root is the documents folder inside the live generation, so two steps up is the directory
  // where the staged, retired and set-aside generations lie beside the live one.
  const std::string agentRoot = base::filepath::Dir(base::filepath::Dir(bound->Root));
  // Counts the entries of the agent's directory by the start of their name. A directory that can't
  // be read counts as none.
  auto beside = [&](std::string_view prefix) {
    int n = 0;
    for (const auto& e : base::ReadDir(agentRoot).value_or(std::vector<base::DirEntry>{})) {
      n += e.name.starts_with(prefix) ? 1 : 0;
    }
    return n;
  };
  // A new snapshot id and tag with the same documents is enough to make the next pass publish a
  // new generation, although no text changed.
  auto newManifest = [&](int k) {
    docs.EditManifest("ag_alpha", [k](pellmorbus::testing::FakeAgentManifest& m) {
      m.SnapshotID = "snap_agent_" + std::to_string(k);
      m.ETag = "\"manifest-" + std::to_string(k) + "\"";
    });
  };
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    newManifest(k);
    auto once = Sync({"once", "--profile", "acme.alpha"}, v2);
    ASSERT_EQ(once.code, 0) << once.err;
    EXPECT_NE(once.out.find("\"snapshotId\": \"snap_agent_" + std::to_string(k) + "\""), std::string::npos)
        << once.out;
  }
  auto status = Sync({"status", "--profile", "acme.alpha"});
  ASSERT_EQ(status.code, 0) << status.err;
  // Ten replacements of files nobody edited must not look like local edits, so no recovery may
  // have been kept along the way.
  EXPECT_NE(status.out.find("conflicts: 0\n"), std::string::npos) << status.out;
  // Three kept by the pass's maintenance, and the one its publication
  // retired since.
  EXPECT_LE(beside(".retired-") + beside(".generation-"), 4) << "retired generations are bounded";

  // A journal of a generation under way that no longer loads, beside its
  // stage.
  auto journal = pellmorsync::detail::agentGenerationJournalPath(HomePaths(), *bound);
  ASSERT_TRUE(journal) << journal.error().Message();
  // The suffix matters: setting the stage aside changes the prefix from ".generation-" to
  // ".set-aside-" and keeps the rest, which is how the test finds it again below.
  const std::string stage = base::filepath::Join(agentRoot, ".generation-0123456789abcdef");
  ASSERT_FALSE(base::MkdirAll(base::filepath::Join(stage, "docs"), 0700));
  // This is valid JSON with just a version and a stage path, so it fails to load as incomplete and
  // not as unreadable, and the expected reason says so.
  ASSERT_FALSE(pellmorsync::detail::atomicWriteFile(
      *journal, nlohmann::json{{"version", 3}, {"stage_bundle", stage}}.dump(), 0600));
  // There has to be something new to publish. An unchanged pass could exit 0 without showing that
  // the pass can still publish a generation after setting the journal aside.
  newManifest(11);
  auto aside = Sync({"once", "--profile", "acme.alpha"}, v2);
  ASSERT_EQ(aside.code, 0) << aside.err;
  EXPECT_NE(aside.out.find("\"snapshotId\": \"snap_agent_11\""), std::string::npos) << aside.out;
  EXPECT_NE(aside.err.find("set aside the generation journal that does not load (incomplete agent generation "
                           "journal)"),
            std::string::npos)
      << aside.err;
  const std::string setAsideStage = base::filepath::Join(agentRoot, ".set-aside-0123456789abcdef");
  EXPECT_FALSE(base::Lstat(stage)) << "the stage went aside with its journal";
  EXPECT_TRUE(base::Lstat(setAsideStage));
  const std::string setAsideJournal =
      base::filepath::Join(base::filepath::Dir(*journal), "set-aside/pending-generation.json");
  EXPECT_TRUE(base::Lstat(setAsideJournal));
  // The journal must be gone from its usual place, or the next pass would meet it again.
  EXPECT_FALSE(base::Lstat(*journal));
  EXPECT_TRUE(base::ReadFile(base::filepath::Join(bound->Root, "My Files/Plan.md")).value_or("").ends_with("\n# Plan\n"));
  // Status is a separate process, so it can know of this only from what was left on disk. The
  // warning on standard error appeared once, and this is where a user finds it later.
  auto named = Sync({"status", "--profile", "acme.alpha"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_NE(named.out.find("setAsideGeneration: " + setAsideJournal + " (stage " + setAsideStage + ")\n"),
            std::string::npos)
      << named.out;
  EXPECT_NE(named.out.find("setAsideReason: incomplete agent generation journal"), std::string::npos) << named.out;
  auto asJSON = Sync({"status", "--profile", "acme.alpha", "--json"});
  ASSERT_EQ(asJSON.code, 0) << asJSON.err;
  EXPECT_EQ(asJSON.Out()["setAsideGeneration"]["stage"], setAsideStage) << asJSON.out;
  // The same command again: an unchanged pass.
  auto again = Sync({"once", "--profile", "acme.alpha"}, v2);
  ASSERT_EQ(again.code, 0) << again.err;
  // An empty snapshot id marks an unchanged pass: the set-aside journal does not force another
  // publication.
  EXPECT_NE(again.out.find("\"snapshotId\": \"\""), std::string::npos) << again.out;
}

// An agent's library whose live generation holds thousands of files (the
// agent's own files beside its documents make up most of them), against
// the bound of 10,000 files a generation may hold: one changed document
// publishes again, the same pass a second time is an unchanged one, nothing
// is a conflict; a manifest that would take the sealed tree past the bound
// is refused before any download, the live generation as it was, and
// refused the same way the next time. 3,000 files here;
// bench/agent_near_bound.sh runs it at 9,000 (PELLMOR_IO_NEAR_BOUND_FILES).
TEST_F(SyncCommandsProgramTest, AnAgentLibraryNearTheFileBoundPublishesAgain) {
  InitHome({});
  auto bound = pellmorsync::testing::BindAlphaAgent(HomePaths(), svc_->BaseURL());
  ASSERT_TRUE(bound) << bound.error().Message();
  auto& docs = svc_->PrincipalDocs();
  pellmorsync::testing::ServeAgentPlan(docs, pellmorsync::testing::BrokerAgent("acme.alpha", "ag_alpha"), 1);
  const std::map<std::string, std::string> v2 = {{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}};
  auto first = Sync({"once", "--profile", "acme.alpha"}, v2);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string live = base::filepath::Dir(bound->Root);
  // The limit of 20,000 files is twice the bound under test, so the count itself does not fail
  // near it. A tree that can't be measured gives -1, which no expected count equals.
  auto files = [&] {
    auto u = pellmorsync::detail::safeAgentTreeUsage(live, int64_t{1} << 30, 20000);
    return u ? u->Files : -1;
  };
  const char* filesEnv = std::getenv("PELLMOR_IO_NEAR_BOUND_FILES");
  const int64_t target = filesEnv ? std::atoll(filesEnv) : 3000;
  // The variable is read with atoll, which gives 0 for text that is not a number, so a mistyped
  // value stops here. The upper limit leaves room for the second pass to publish below the bound.
  ASSERT_TRUE(target > 100 && target <= 9900) << target;
  // The files of the first pass count towards the target, so only the difference is created: with
  // 5 files there and a target of 3,000, that would be 2,995.
  const int64_t kept = target - files();
  ASSERT_GT(kept, 0);
  const std::string notes = base::filepath::Join(bound->Root, "notes");
  for (int64_t i = 0; i < kept; ++i) {
    const std::string dir = base::filepath::Join(notes, std::to_string(i / 500));
    // Files go 500 to a directory, and each directory is made just before its first file: number
    // 499 goes in directory 0, and number 500 makes directory 1.
    if (i % 500 == 0) {
      ASSERT_FALSE(base::MkdirAll(dir, 0700));
    }
    int fd = ::open(base::filepath::Join(dir, std::to_string(i) + ".txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                    0600);
    ASSERT_GE(fd, 0);
    // One byte for each file keeps the total size tiny, so it is the number of files that nears a
    // limit.
    ASSERT_EQ(::write(fd, "n", 1), 1);
    ::close(fd);
  }
  ASSERT_EQ(files(), target);
  // The text and the revision change together, and the manifest below gets a new id and tag, so
  // the pass has one real document to publish.
  docs.Put("plan", "# Plan\n\nrevised\n", 2, "lin_plan");
  docs.EditManifest("ag_alpha", [](pellmorbus::testing::FakeAgentManifest& m) {
    m.SnapshotID = "snap_agent_2";
    m.ETag = "\"manifest-2\"";
  });
  auto second = Sync({"once", "--profile", "acme.alpha"}, v2);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("\"snapshotId\": \"snap_agent_2\""), std::string::npos) << second.out;
  EXPECT_TRUE(base::ReadFile(base::filepath::Join(bound->Root, "My Files/Plan.md"))
                  .value_or("")
                  .ends_with("\n# Plan\n\nrevised\n"));
  auto notesKept = pellmorsync::detail::safeAgentTreeUsage(notes, int64_t{1} << 30, 20000);
  ASSERT_TRUE(notesKept) << notesKept.error().Message();
  // Publishing replaces the whole live generation, so files the agent made itself survive only if
  // they are carried into the new one. A lost file shows up as a lower count.
  EXPECT_EQ(notesKept->Files, kept) << "the agent's own files came along";
  // Counted anew after the publication, because this number, and not the target, is what the
  // projection for the next manifest starts from.
  const int64_t sealed = files();
  EXPECT_GE(sealed, target);
  auto again = Sync({"once", "--profile", "acme.alpha"}, v2);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("\"snapshotId\": \"\""), std::string::npos) << again.out;
  auto status = Sync({"status", "--profile", "acme.alpha"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("conflicts: 0\n"), std::string::npos) << status.out;

  // Just enough new documents to take it past the bound, with six files
  // charged to each.
  const int extra = static_cast<int>((10000 - 4 - sealed) / 6 + 1);
  // Rounding down and adding one gives the smallest number that passes the bound. With 3,000 files
  // sealed it is (10000 - 4 - 3000) / 6 + 1 = 1167, which charges 7,002 files and reaches 10,002.
  // With 1,166 the charge would be 6,996, and with the 4 that makes exactly 10,000, which is still
  // allowed.
  for (int i = 0; i < extra; ++i) docs.Put("extra-" + std::to_string(i), "# Extra\n", 1, "lin_extra-" + std::to_string(i));
  docs.EditManifest("ag_alpha", [extra](pellmorbus::testing::FakeAgentManifest& m) {
    m.SnapshotID = "snap_agent_3";
    m.ETag = "\"manifest-3\"";
    for (int i = 0; i < extra; ++i) {
      const std::string slug = "extra-" + std::to_string(i);
      // Each row uses the slug of a document stored above, so the service could serve every one of
      // them. The refusal is then about the count and not about a document that can't be found.
      m.Rows.push_back(pellmorbus::testing::FakeManifestRowFor("pl_" + slug, slug));
      m.Rows.back().Name = slug;
    }
  });
  auto fetches = [&] {
    size_t n = 0;
    for (const auto& r : docs.Requests()) n += r.Target.starts_with("/docs/") ? 1 : 0;
    return n;
  };
  const size_t before = fetches();
  // The second run shows that the first refusal left nothing behind that would let the manifest
  // through or change the error.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto refused = Sync({"once", "--profile", "acme.alpha"}, v2);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("agent generation quota exceeded: projected sealed generation has more than 10000 "
                               "files"),
              std::string::npos)
        << refused.err;
  }
  // The quota is projected from the manifest, so a refusal costs no document requests, even for
  // more than a thousand new documents.
  EXPECT_EQ(fetches(), before) << "nothing was downloaded";
  EXPECT_EQ(files(), sealed) << "the live generation is as it was";
  EXPECT_TRUE(base::ReadFile(base::filepath::Join(bound->Root, "My Files/Plan.md"))
                  .value_or("")
                  .ends_with("\n# Plan\n\nrevised\n"));
}

// A binding disabled by a revoked credential whose profile file is gone is
// still the profile's one binding: it signs out, and then purges.
TEST_F(SyncCommandsProgramTest, ALoneDisabledBindingSignsOut) {
  InitHome({});
  auto bound = pellmorsync::testing::BindAlphaAgent(HomePaths(), svc_->BaseURL());
  ASSERT_TRUE(bound) << bound.error().Message();
  // The service revokes the credential: the pass disables the binding.
  auto& docs = svc_->PrincipalDocs();
  docs.AddAgent("as_secret_alpha_0123456789", "ag_alpha");
  pellmorbus::testing::FakeAgentManifest manifest;
  // The manifest fails and nothing was published before it, so this binding is disabled without
  // ever having had a good pass in this test.
  manifest.FailPage = 1;
  manifest.FailStatus = 401;
  manifest.FailCode = "AGENT_CREDENTIAL_REVOKED";
  docs.SetManifest("ag_alpha", manifest);
  EXPECT_EQ(Sync({"once", "--profile", "acme.alpha"}, {{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}}).code, 1);
  ASSERT_FALSE(pellmorsync::LoadBindingRegistry(HomePaths())->Bindings.front().Enabled);
  // With the profile file gone, the name acme.alpha can be matched only against the binding
  // registry, and the binding there is already disabled. Both sign-outs below have to work from
  // that alone.
  ASSERT_FALSE(base::Unlink(P("user/.pellmor-io/agents/acme.alpha.json")));
  // The plain form retires it again and keeps it, disabled.
  auto plain = Sync({"logout", "--profile", "acme.alpha"}, {{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // The plain form reports the removal even though the binding was disabled before, so repeating a
  // sign-out is no error.
  EXPECT_EQ(plain.Out()["removed"], true) << plain.out;
  EXPECT_EQ(plain.Out()["purgedLocal"], true) << plain.out;
  EXPECT_NE(plain.err.find("origin=" + svc_->BaseURL()), std::string::npos) << plain.err;  // the audit line
  auto kept = pellmorsync::LoadBindingRegistry(HomePaths());
  // Exactly one binding remains: the sign-out neither dropped it nor added a second one for the
  // same profile.
  ASSERT_TRUE(kept && kept->Bindings.size() == 1u);
  EXPECT_FALSE(kept->Bindings.front().Enabled);
  auto status = Sync({"status", "--profile", "acme.alpha"});
  // A disabled binding with no profile file can still be looked up by status, so the user can see
  // what is left before purging it.
  EXPECT_EQ(status.code, 0) << status.err;
  // The destructive form removes it.
  auto out = Sync({"logout", "--profile", "acme.alpha", "--purge"}, {{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.Out()["ok"], true) << out.out;
  EXPECT_EQ(out.Out()["removed"], true) << out.out;
  EXPECT_NE(out.err.find("origin=" + svc_->BaseURL()), std::string::npos) << out.err;  // the audit line
  auto registry = pellmorsync::LoadBindingRegistry(HomePaths());
  ASSERT_TRUE(registry) << registry.error().Message();
  // A registry with no bindings passes as well; what counts is that none is left for this agent.
  for (const auto& b : registry->Bindings) EXPECT_NE(b.PrincipalID, "ag_alpha");
}

// Write access goes through three states: refused without a sign-in, granted in the browser, and
// granted again from the stored key. The fake device service is created after the first sign-in,
// so the codes and activations it counts belong to the write consent alone.
TEST_F(SyncCommandsProgramTest, WriteConsentThroughTheBrowserFlowAndReuse) {
  InitHome({});
  auto unconfigured = Sync({"write", "disable"});
  EXPECT_EQ(unconfigured.code, 1);
  EXPECT_NE(unconfigured.err.find("library sync is not configured; run pellmor sync login first"), std::string::npos);
  // The bare word is no error, unlike an unknown one, which gets its name quoted and the usage.
  EXPECT_EQ(Sync({"write"}).code, 0);
  auto unknown = Sync({"write", "frob"});
  EXPECT_NE(unknown.err.find("unknown sync write command \"frob\"\n\nUsage:"), std::string::npos) << unknown.err;

  ASSERT_EQ(Login().code, 0);
  ASSERT_EQ(Sync({"enable"}).code, 0);  // background and live on before the consent
  auto readOnly = Sync({"write", "disable"});
  ASSERT_EQ(readOnly.code, 0) << readOnly.err;
  // The stored key came from a read-only sign-in, so there is no write key to keep. The later
  // disable, after the consent, reports true.
  EXPECT_EQ(readOnly.Out()["key_kept"], false);

  // With local sync v2 the full write scope is asked for in the browser.
  pellmorbus::testing::FakeSyncDevices devices(*svc_);
  const std::string writeKey = "pmlsk2.ag_alice.key_2.write-secret";
  // The key has to be known to the library before the approval hands it out, because the sign-in
  // uses it against the service at once.
  svc_->Library().AddKey(writeKey, "ag_alice", "key_2", "My library");
  std::map<std::string, std::string> v2{{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}};
  pid_t pid = Spawn({"sync", "write", "enable"}, "write", Env(v2));
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return !devices.Codes().empty(); }));
  devices.Approve(devices.Codes().back().UserCode, writeKey);
  auto consent = Wait(pid, "write");
  ASSERT_EQ(consent.code, 0) << consent.err;
  EXPECT_NE(consent.err.find("Open this URL to approve WRITE access for local sync"), std::string::npos);
  EXPECT_EQ(consent.Out()["write_scope"], true);
  EXPECT_EQ(consent.Out()["push_enabled"], true);
  // Compared with the scope the program asked for in its request, so the answer can't claim more
  // or less than was approved.
  EXPECT_EQ(consent.Out()["scope"], devices.Codes().back().Scope);
  EXPECT_EQ(devices.Activations(), std::vector<std::string>{writeKey});
  // The switches the sign-in reset are back.
  auto live = Sync({"live", "--json"}).Out();
  // The consent signs in anew, which resets both switches; they were turned on beforehand so that
  // this check can tell restored from never set.
  EXPECT_EQ(live["backgroundSync"], true);
  EXPECT_EQ(live["liveSyncEnabled"], true);

  // A stored key of the scope that counts is reused without a browser.
  auto disabled = Sync({"write", "disable"});
  EXPECT_EQ(disabled.Out()["key_kept"], true);
  const std::string scope = consent.Out()["scope"];
  // Which stored scope counts depends on the switch, so the environment is chosen to fit the scope
  // that was granted: v2 stays on for "library-sync:write" and is turned off for anything else.
  auto reuse = Sync({"write", "enable"}, scope == "library-sync:write" ? v2 : std::map<std::string, std::string>{
                                                                              {"PELLMOR_IO_LOCAL_SYNC_V2", "0"}});
  ASSERT_EQ(reuse.code, 0) << reuse.err;
  EXPECT_EQ(reuse.Out()["reused_existing_consent"], true);
  // Still the one code from the first consent, so the browser was not asked a second time.
  EXPECT_EQ(devices.Codes().size(), 1u);
}

// A root with Obsidian links takes the consent, but its projections stay
// read-only: the note on standard error and push_eligible false.
TEST_F(SyncCommandsProgramTest, WriteConsentOnAnObsidianRootStaysIneligible) {
  InitHome({});
  // The Login helper has no place for the link flavor, so the command is written out. The flavor
  // is fixed here, before the consent, and the consent must not change it.
  auto login = RunWithInput(
      {"sync", "login", "--api-key-stdin", "--root", P("user/Docs"), "--links-flavor", "obsidian"}, kSyncCmdKey + "\n");
  ASSERT_EQ(login.code, 0) << login.err;
  ASSERT_EQ(login.Out()["links_flavor"], "obsidian");
  pellmorbus::testing::FakeSyncDevices devices(*svc_);
  const std::string writeKey = "pmlsk2.ag_alice.key_3.obsidian-write-secret";
  svc_->Library().AddKey(writeKey, "ag_alice", "key_3", "My library");
  // Run in the background because it waits for the approval given two lines below. Local sync v2
  // is off, so this also takes the consent through the older setting.
  pid_t pid = Spawn({"sync", "write", "enable"}, "write", Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return !devices.Codes().empty(); }));
  devices.Approve(devices.Codes().back().UserCode, writeKey);
  auto consent = Wait(pid, "write");
  ASSERT_EQ(consent.code, 0) << consent.err;
  EXPECT_NE(consent.err.find("note: write sync is enabled but inactive for this root — Obsidian-link projections "
                             "stay read-only until the root uses plain links.\n"),
            std::string::npos)
      << consent.err;
  EXPECT_EQ(consent.Out()["write_scope"], true) << consent.out;
  EXPECT_EQ(consent.Out()["push_enabled"], true) << consent.out;
  // Three separate facts: the scope was granted, the switch is on, and this root still can't push.
  // A caller that looked at push_enabled alone would expect edits to be sent.
  EXPECT_EQ(consent.Out()["push_eligible"], false) << consent.out;
  auto status = Sync({"status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  // Status works eligibility out again in a new process and has to reach the same answer as the
  // consent did.
  EXPECT_EQ(status.Out()["pushEligible"], false) << status.out;
  EXPECT_EQ(status.Out()["linksFlavor"], "obsidian") << status.out;
}

// The broker client inside a Docker session of a registered agent, against
// a running daemon with local sync v2: a read, then a snapshot on its base
// (the hash given in capitals), then a snapshot on a base never read, which
// the daemon refuses. The agent's secret is printed nowhere.
TEST_F(SyncCommandsProgramTest, BrokerReadThenSnapshotThroughTheDaemon) {
  InitHome({});
  const auto agent = pellmorsync::testing::BrokerAgent("acme.alpha", "ag_alpha", svc_->BaseURL());
  auto bound = pellmorsync::testing::BindBrokerAgent(HomePaths(), agent,
                                                     pellmorsync::testing::BrokerBindingOf("ag_alpha"));
  ASSERT_TRUE(bound) << bound.error().Message();
  auto& docs = svc_->PrincipalDocs();
  // The document starts at revision 3, and the snapshot below has to name that number as its base.
  pellmorsync::testing::ServeAgentPlan(docs, agent, 3);
  const std::map<std::string, std::string> v2{{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}};
  // The daemon gets the v2 switch in its own environment; setting it for the client commands alone
  // would not reach a process that is already running.
  StartDaemon(Env(v2));
  // The supervisor's first pass publishes the agent's generation; the
  // session starts after it, as a real one would.
  const std::string log = home_ + "/logs/pellmord.jsonl";
  // The daemon works on its own time, so the test polls its log for the finished pass. If the wait
  // runs out, the whole log is printed, as it is the best clue to what went wrong.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    return pellmorbus::testing::ReadFileOrEmpty(log).find("\"sync.agent.complete\"") != std::string::npos;
  })) << pellmorbus::testing::ReadFileOrEmpty(log);

  auto registry = pellmorsync::LoadBindingRegistry(HomePaths());
  ASSERT_TRUE(registry && registry->Bindings.size() == 1u);
  const Paths paths = HomePaths();
  // A valid record is taken as the base and then turned into a Docker session of this agent. The
  // session id and generation are kept as they came.
  pellmorbus::SessionRecord record = pellmorbus::testing::ValidSessionRecord(paths);
  record.Host = "docker";
  record.Profile = agent.handle;
  record.BotName = agent.bot_name;
  record.ScopeID = agent.handle;
  // The claim is made from the binding as it stands in the registry after the daemon's first pass,
  // so the session refers to the binding the daemon itself holds.
  record.SyncBinding = pellmorsync::principalBindingClaimOf(registry->Bindings.front());
  // The path is built from the profile, session id and generation, so it has to be set after the
  // profile is changed above; otherwise it would point to another profile's file.
  record.CapabilityFile =
      pellmorbus::detail::sessionCapabilityPath(record.Profile, record.SessionID, record.Generation, paths);
  pellmorbus::testing::WriteSession(paths, record);
  std::map<std::string, std::string> session = v2;
  // These variables tell the client which session it is in, and each repeats a field of the stored
  // record. A value that differed from the record would describe a session that does not exist.
  session.insert({{"PELLMOR_IO_PROFILE", record.Profile},
                  {"PELLMOR_IO_BOT_NAME", record.BotName},
                  {"PELLMOR_IO_SESSION_ID", record.SessionID},
                  {"PELLMOR_IO_SESSION_GENERATION", record.Generation},
                  {"PELLMOR_IO_SESSION_CAP_FILE", record.CapabilityFile}});
  // Every answer is collected, the refused one included, so that the search for the secret at the
  // end covers both output streams of each command.
  std::vector<ProgramOutcome> outcomes;

  auto read = Sync({"broker", "read", "plan"}, session);
  outcomes.push_back(read);
  ASSERT_EQ(read.code, 0) << read.err << read.out;
  // The broker gives the document's own text without the front matter a projected file has, so it
  // can be edited and sent back as it is.
  EXPECT_EQ(read.Out()["markdown"], "# Plan\n") << read.out;
  EXPECT_EQ(read.Out()["revision"], 3) << read.out;
  const std::string hash = read.Out()["content_hash"];
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A hash made of digits alone would look the same in capitals and leave the case handling
  // untested.
  ASSERT_NE(upper, hash);

  const std::string edited = "# Plan\n\nMore.\n";
  auto snap = RunWithInput(
      {"sync", "broker", "snapshot", "--base-revision", "3", "--base-markdown-sha256", upper, "plan"}, edited, session);
  outcomes.push_back(snap);
  ASSERT_EQ(snap.code, 0) << snap.err << snap.out;
  // The new revision comes back in the answer, so the caller learns that 3 became 4 without
  // reading again.
  EXPECT_EQ(snap.Out()["revision"], 4) << snap.out;
  ASSERT_TRUE(docs.Get("plan"));
  EXPECT_EQ(docs.Get("plan")->Markdown, edited);
  std::vector<nlohmann::json> patches;
  for (const auto& r : docs.Requests()) {
    if (r.Method == "PATCH") patches.push_back(nlohmann::json::parse(r.Body));
  }
  // One PATCH and no more: neither the read nor a retry sent a second change to the service.
  ASSERT_EQ(patches.size(), 1u);
  // The service receives the hash in its original small letters although it was typed in capitals,
  // so it is normalized on the way.
  EXPECT_EQ(patches[0]["base_markdown_sha256"], hash);
  EXPECT_EQ(patches[0]["base_revision"], 3);
  // The command line gave just a revision and a hash. The full base text sent here was kept from
  // the earlier read, which is why a read has to come first.
  EXPECT_EQ(patches[0]["base_markdown"], "# Plan\n");
  EXPECT_EQ(patches[0]["intended_markdown"], edited);

  // Revision 4 was never read in this session: the whole answer on standard
  // output, its code and message on standard error.
  auto unread = RunWithInput({"sync", "broker", "snapshot", "--base-revision", "4", "--base-markdown-sha256",
                              snap.Out()["content_hash"].get<std::string>(), "plan"},
                             "# Plan\n\nMore, again.\n", session);
  outcomes.push_back(unread);
  // Both the revision and the hash are right, as they come from the snapshot's own answer. The
  // refusal therefore rests on the missing read alone: writing a revision does not count as having
  // read it.
  EXPECT_EQ(unread.code, 1) << unread.out;
  EXPECT_EQ(unread.Out()["ok"], false) << unread.out;
  EXPECT_EQ(unread.Out()["error"]["code"], "BASE_SNAPSHOT_REQUIRED") << unread.out;
  EXPECT_NE(unread.err.find("BASE_SNAPSHOT_REQUIRED"), std::string::npos) << unread.err;
  EXPECT_NE(unread.err.find("run `pellmor sync broker read plan` in this managed session"), std::string::npos)
      << unread.err;
  // The refused text never reached the document, which still holds the first edit.
  EXPECT_EQ(docs.Get("plan")->Markdown, edited);
  for (const auto& o : outcomes) {
    // Both streams are joined before the search, so one check covers the record and the messages.
    // The failure text leaves out the output itself.
    EXPECT_EQ((o.out + o.err).find(agent.secret), std::string::npos) << "the agent's secret was printed";
  }
  // The daemon has to stop in good order on SIGTERM, with exit 0, after having served both
  // accepted and refused requests.
  auto stopped = StopDaemon(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

}  // namespace
}  // namespace pellmor::cmd
