// `pellmor ferlins` as a person runs it: the dispatcher, `register`,
// `status` and `session reset`, the real program in a temporary home.
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::ReadFileOrEmpty;

// Standard error without the account line a bound command starts with.
std::string Err(const pellmorbus::testing::ProgramOutcome& o) {
  // Runs that hit no account line come back unchanged, so callers can compare whole messages. If
  // the text were a lone account line with no newline, find would give npos, npos + 1 wraps to 0,
  // and the text would come back whole.
  std::string err = o.err;
  if (err.starts_with("account=")) err = err.substr(err.find('\n') + 1);
  return err;
}

// Adds two helpers to the program fixture: a complete register command line and an environment
// with sync V2 switched explicitly on or off. The tests share one bot, helper (alice.helper),
// whose files go to home_/agents, home_/bus and the team folder, and they read those files back to
// see what a command really did.
class FerlinsCommandProgramTest : public ServiceOriginProgramTest {
 protected:
  // Extra words go last, so a test changes a value by repeating its flag:
  // Register({"--bot-agent-id", "bot1"}) passes the flag twice and the tests count on the later
  // one. The alias list is untidy on purpose: a second spelling in other case, a space and two
  // empty items must all shrink to the single alias alice.old.
  std::vector<std::string> Register(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"ferlins",          "register",           "--home",          home_,
                                  "--ferlins-home",   P("team"),            "--handle",        "alice.helper",
                                  "--bot-slug",       "helper",             "--bot-agent-id",  "ag_bot1",
                                  "--owner-agent-id", "ag_owner",           "--secret",        "as_secret1",
                                  "--agent-instructions", "check the inbox", "--handle-alias", "alice.old, ALICE.old,,"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Off is written out as "0" rather than left unset, so the result does not depend on what the
  // program does by default.
  std::map<std::string, std::string> V2(bool on) {
    return Env({{"PELLMOR_IO_LOCAL_SYNC_V2", on ? "1" : "0"}});
  }
};

TEST_F(FerlinsCommandProgramTest, DispatchUsageAndUnknownWords) {
  // Bare `ferlins` counts as a request for help: like the three help spellings it exits 0 and
  // prints the usage to standard output, not to standard error.
  for (std::vector<std::string> args : {std::vector<std::string>{"ferlins"}, {"ferlins", "help"},
                                        {"ferlins", "--help"}, {"ferlins", "-h"}}) {
    auto o = Run(args, Env());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, FerlinsUsage() + "\n");
  }
  const std::string usage = FerlinsUsage();
  // Pins the length of the usage text, so adding or removing a line there means changing this
  // number too. The newline that ends the printed output is not part of the text.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 7);
  // An unknown word gets the usage as well, but on standard error and with exit code 1.
  auto unknown = Run({"ferlins", "fly"}, Env());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(Err(unknown), "unknown ferlins command \"fly\"\n\n" + FerlinsUsage() + "\n");
  auto session = Run({"ferlins", "session"}, Env());
  EXPECT_EQ(session.code, 1);
  EXPECT_EQ(Err(session), "ferlins session requires a subcommand\n");
  // One level down the message stands alone: an unknown session word does not bring the usage text
  // with it.
  EXPECT_EQ(Err(Run({"ferlins", "session", "x"}, Env())), "unknown ferlins session command \"x\"\n");
  // The log path is given here, so the command gets as far as noticing that it does not run inside
  // a managed session.
  auto reset = Run({"ferlins", "session", "reset", "--home", home_, "--log-path", "log.md"}, Env());
  EXPECT_EQ(reset.code, 1);
  EXPECT_EQ(Err(reset), "ferlins session reset must be run from a managed Ferlins session\n");
  // This run is outside a managed session too, yet the blank path is what gets reported: the flag
  // is checked first, and spaces alone count as no value.
  EXPECT_EQ(Err(Run({"ferlins", "session", "reset", "--log-path", "   "}, Env())),
            "ferlins session reset requires --log-path\n");
}

TEST_F(FerlinsCommandProgramTest, RegisterChecksItsInputInOrder) {
  // Each row mostly satisfies the checks of the rows before it and fails the next one, so the
  // table spells out the order of the checks. "Codex" is refused while " codex " gets through to
  // the next check: the runtime is trimmed, but its case matters. The last row has no --handle
  // either, so stray words are reported before missing flags.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ferlins", "register"}, "ferlins register requires --handle"},
      {{"ferlins", "register", "--handle", "a.b"}, "ferlins register requires --bot-slug"},
      {{"ferlins", "register", "--handle", "a.b", "--bot-slug", "b", "--runtime", "Codex"}, "invalid Ferlins runtime"},
      {{"ferlins", "register", "--handle", "a.b", "--bot-slug", "b", "--runtime", " codex "},
       "ferlins register requires --bot-agent-id"},
      {{"ferlins", "register", "--handle", "a.b", "--bot-slug", "b", "--bot-agent-id", "ag_1"},
       "ferlins register requires --owner-agent-id"},
      {{"ferlins", "register", "--handle", "a.b", "--bot-slug", "b", "--bot-agent-id", "ag_1", "--owner-agent-id",
        "ag_2", "--secret", "  "},
       "ferlins register requires an agent secret (--secret-stdin or --secret)"},
      {{"ferlins", "register", "extra"}, "ferlins register does not accept positional arguments"},
  };
  for (const auto& c : cases) {
    auto o = Run(c.args, Env());
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(Err(o), c.err + "\n");
  }
  // A secret the service never issues could be written but never loaded:
  // refused before any file is written, from either source.
  const std::string notIssued =
      "ferlins register requires an agent secret that begins with \"as_\" (--secret-stdin or --secret)\n";
  // The helper already passes as_secret1; the repeated flag replaces it with a value that lacks
  // the "as_" prefix.
  auto flag = Run(Register({"--secret", "secret1"}), V2(false));
  EXPECT_EQ(flag.code, 1);
  EXPECT_EQ(Err(flag), notIssued);
  // The secret arrives through a real pipe with spaces around it. Every argument is put in single
  // quotes, because the alias list contains a space and commas and must stay one word for the
  // shell; this works as long as no argument contains a single quote. The list still carries the
  // well-formed --secret as_secret1, so the refusal shows that the piped value is the one judged.
  auto piped = RunAs("/bin/sh", {"-c", "printf ' sk_live1 ' | " + std::string(PELLMOR_BINARY) + " " + [&] {
                                   std::string line;
                                   for (const auto& a : Register({"--secret-stdin"})) line += "'" + a + "' ";
                                   return line;
                                 }()},
                     V2(false));
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(Err(piped), notIssued);
  // Looked at after both attempts, so neither the flag nor the pipe may have left a profile, a
  // registry or a bus configuration behind.
  EXPECT_FALSE(base::Lstat(home_ + "/agents/alice.helper.json"));
  EXPECT_FALSE(base::Lstat(P("team/registry.json")));
  EXPECT_FALSE(base::Lstat(home_ + "/bus/config.json"));
}

// One bot's profile file cut short (a full disk, a crash) stops no other
// bot: registering another bot warns and names the file (the same command a
// second time does the same), `ferlins status` names the file, and
// registering the broken bot again mends it.
TEST_F(FerlinsCommandProgramTest, ATruncatedBotProfileBlocksNoOtherRegistrationAndStatusNamesIt) {
  ASSERT_EQ(Run(Register(), V2(false)).code, 0);
  const std::string broken = home_ + "/agents/alice.helper.json";
  std::string text = ReadFileOrEmpty(broken);
  // Half of a JSON object has no closing brace, so the file still exists and can be read but no
  // longer parses.
  ASSERT_EQ(::truncate(broken.c_str(), static_cast<off_t>(text.size() / 2)), 0);

  // Another handle, slug and agent id, but the same home and team folder: both bots share one
  // registry.json, which is where a broken neighbour could get in the way.
  std::vector<std::string> other{"ferlins",          "register",       "--home",         home_,
                                 "--ferlins-home",   P("team"),        "--handle",       "alice.scout",
                                 "--bot-slug",       "scout",          "--bot-agent-id", "ag_scout",
                                 "--owner-agent-id", "ag_owner",       "--secret",       "as_secret2",
                                 "--agent-instructions", "scout around"};
  const std::string warning = "pellmor ferlins register: warning: Ferlins bot \"helper\" is not loaded (credential "
                              "profile not loaded): " + broken + ": invalid profile json; fix that file or register "
                              "the bot again\n";
  // The second round registers a bot that is already there. Its entry has to be replaced rather
  // than added again, so the registry stays at two entries in the same order.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto o = Run(other, V2(false));
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Registered scout (alice.scout).\n");
    EXPECT_TRUE(Has(Err(o), warning)) << o.err;
    auto registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->size(), 2u);
    EXPECT_EQ((*registry)[0].Name, "helper");  // kept as it was
    EXPECT_EQ((*registry)[1].Name, "scout");
  }
  // Registering scout twice did not touch the neighbour's file: it still holds exactly the first
  // half of its text.
  EXPECT_EQ(ReadFileOrEmpty(broken), text.substr(0, text.size() / 2));

  auto human = Run({"ferlins", "status", "--home", home_, "--ferlins-home", P("team")}, V2(false));
  // Profile errors are part of the report and no failure of the command, so the exit code stays 0.
  // Of the two registered bots just scout counts as loaded.
  ASSERT_EQ(human.code, 0) << human.err;
  EXPECT_TRUE(Has(human.out, "bots_loaded: 1\n")) << human.out;
  // One damaged file shows up twice: once as a profile that does not parse, and once as the
  // profile that helper's registry entry points to and that was therefore not loaded.
  EXPECT_TRUE(Has(human.out, "profile_error: INVALID_AGENT_PROFILE invalid profile json (" + broken + ")\n"))
      << human.out;
  EXPECT_TRUE(Has(human.out, "profile_error: MISSING_CREDENTIAL_PROFILE credential profile not loaded (" + broken +
                                 ")\n"))
      << human.out;
  auto status = Run({"ferlins", "status", "--home", home_, "--ferlins-home", P("team"), "--json"}, V2(false));
  ASSERT_EQ(status.code, 0) << status.err;
  json s = status.Out();
  // In JSON the trouble is carried by "ok", while the exit code is still 0.
  EXPECT_EQ(s["ok"], false);
  std::map<std::string, std::string> files;
  // Keyed by code, so the comparison does not depend on the order of the errors; two errors with
  // the same code would fall together. The alias file alice.old.json is itself undamaged, but it
  // points to alice.helper, whose profile no longer loads, so it is reported too.
  for (const auto& e : s["profile_errors"]) files[e["code"]] = e.value("file", "");
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"INVALID_AGENT_PROFILE", broken},
                                                       {"INVALID_AGENT_ALIAS", home_ + "/agents/alice.old.json"},
                                                       {"MISSING_CREDENTIAL_PROFILE", broken}}))
      << status.out;

  // The broken bot registered again: its profile is whole, nobody warns.
  auto mended = Run(Register(), V2(false));
  ASSERT_EQ(mended.code, 0) << mended.err;
  EXPECT_FALSE(Has(mended.err, "warning: Ferlins bot")) << mended.err;
  // Both bots load again, which shows that the repeated registration rewrote helper's profile and
  // left scout alone.
  EXPECT_EQ(Run({"ferlins", "status", "--home", home_, "--ferlins-home", P("team"), "--json"}, V2(false))
                .Out()["bots_loaded"],
            2);
}

// A registry write the disk refuses leaves no half-written file, puts the
// bus configuration back, and says which file it could not write.
TEST_F(FerlinsCommandProgramTest, ARefusedRegistryWriteNamesTheFile) {
  // Files of the command limited to 1 KiB: the registry, with long
  // instructions, is the one write that does not fit.
  std::string line = "trap '' XFSZ; ulimit -f 1; exec " + std::string(PELLMOR_BINARY);
  // An ignored signal stays ignored across exec, so a write past the limit comes back to the
  // program as an error instead of killing it, and it can still clean up and name the file. The
  // 3000 characters of instructions push the registry over the limit; the repeated flag replaces
  // the short default text.
  for (const auto& a : Register({"--agent-instructions", std::string(3000, 'x')})) line += " '" + a + "'";
  auto o = RunAs("/bin/sh", {"-c", line}, V2(false));
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_TRUE(Has(Err(o), "write Ferlins registry " + P("team/registry.json") + ": ")) << o.err;
  // The registry did not exist before this run, so not even a truncated one may remain.
  EXPECT_FALSE(base::Lstat(P("team/registry.json")));
  EXPECT_FALSE(base::Lstat(home_ + "/agents/alice.helper.json"));
  // There was no bus configuration beforehand, so putting it back means that the file is gone
  // again.
  EXPECT_FALSE(base::Lstat(home_ + "/bus/config.json"));
}

// With the daemon stopped the files are still written and the command succeeds; the failed reload
// is reported next to the success, not instead of it.
TEST_F(FerlinsCommandProgramTest, RegisterWithoutSyncV2WritesEveryFileAndWarnsWithTheDaemonStopped) {
  auto o = Run(Register({"--json"}), V2(false));
  ASSERT_EQ(o.code, 0) << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["bot"], "helper");
  EXPECT_EQ(out["bot_id"], "ag_bot1");  // no --bot-id: the bot agent id
  // "alice.old, ALICE.old,," comes out as one alias: the two spellings count as the same and the
  // empty items are dropped.
  EXPECT_EQ(out["handle_aliases"], json::array({"alice.old"}));
  // No slug alias was passed, and that is printed as null, not as an empty array.
  EXPECT_TRUE(out["slug_aliases"].is_null());
  // Exactly one side of the pair is filled: no reload answer, but a text saying why there was
  // none.
  EXPECT_TRUE(out["daemon_reload"].is_null());
  EXPECT_FALSE(out["daemon_reload_error"].get<std::string>().empty());
  EXPECT_EQ(out["registry_path"], P("team") + "/registry.json");
  // The secret belongs in the profile file, where it is looked for below, and must not be echoed
  // to standard output.
  EXPECT_EQ(o.out.find("as_secret1"), std::string::npos);

  auto registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 1u);
  EXPECT_EQ((*registry)[0].AgentInstructions, "check the inbox");
  EXPECT_EQ((*registry)[0].CredentialProfile, home_ + "/agents/alice.helper.json");
  std::string primary = ReadFileOrEmpty(home_ + "/agents/alice.helper.json");
  EXPECT_TRUE(Has(primary, "\"agent_secret\": \"as_secret1\"")) << primary;
  // Without sync V2 the profile is not bound to a daemon, so the key is missing altogether.
  EXPECT_FALSE(Has(primary, "daemon_id"));
  // An alias gets a profile file of its own that refers to the primary handle.
  EXPECT_TRUE(Has(ReadFileOrEmpty(home_ + "/agents/alice.old.json"), "\"alias_of\": \"alice.helper\""));
  EXPECT_TRUE(Has(ReadFileOrEmpty(home_ + "/bus/config.json"), P("team")));

  // An empty --agent-instructions is not absent; the human form.
  auto again = Run(Register({"--agent-instructions", ""}), V2(false));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Registered helper (alice.helper).\n");
  // The reload warning goes to standard error, so standard output keeps its single line for
  // scripts.
  EXPECT_TRUE(Has(again.err, "pellmor ferlins register: daemon reload warning: "));
  registry = pellmorbus::DecodeFerlinsRegistryEntries(ReadFileOrEmpty(P("team/registry.json")));
  ASSERT_TRUE(registry);
  // The text "check the inbox" from the first registration is gone: the empty value was stored,
  // not skipped.
  EXPECT_EQ((*registry)[0].AgentInstructions, "");
}

TEST_F(FerlinsCommandProgramTest, RegisterWithSyncV2NeedsAPairingAndAStableIdentity) {
  // Refused before the registry is written, so an unpaired home is left without a half-finished
  // bot.
  auto unpaired = Run(Register(), V2(true));
  EXPECT_EQ(unpaired.code, 1);
  EXPECT_EQ(Err(unpaired), "Ferlins principal isolation requires a paired daemon; run `pellmor bus pair` first\n");
  EXPECT_FALSE(base::Lstat(P("team/registry.json")));

  std::string daemonID = Pair();
  // Pairing alone is not enough. This call has the agent id bot1 and no credential id and is
  // refused; the next one, with ag_bot1 and flc_123, goes through.
  auto noPrefix = Run(Register({"--bot-agent-id", "bot1"}), V2(true));
  EXPECT_EQ(Err(noPrefix), "Ferlins install is missing stable agent or credential identity\n");

  auto bound = Run(Register({"--credential-id", "flc_123", "--json"}), V2(true));
  ASSERT_EQ(bound.code, 0) << bound.err;
  std::string primary = ReadFileOrEmpty(home_ + "/agents/alice.helper.json");
  // The profile now carries the id that Pair returned, which ties the credential to this daemon.
  EXPECT_TRUE(Has(primary, "\"daemon_id\": \"" + daemonID + "\"")) << primary;
  EXPECT_TRUE(Has(primary, "\"credential_kind\": \"ferlins_local_credential\"")) << primary;
  EXPECT_TRUE(Has(primary, "\"agent_id\": \"ag_bot1\"")) << primary;
}

TEST_F(FerlinsCommandProgramTest, StatusReportsWithoutADaemonOrSync) {
  ASSERT_EQ(Run(Register(), V2(false)).code, 0);
  // The registered bot's profile is loaded; drop it to see profile_loaded false.
  auto o = Run({"ferlins", "status", "--home", home_, "--ferlins-home", P("team"), "--bot", "HELPER", "--json"},
               V2(false));
  // A stopped daemon does not make status fail, and the bot registered as helper is found as
  // HELPER, so case does not matter in the lookup.
  ASSERT_EQ(o.code, 0) << o.err;
  json s = o.Out();
  // "ok" stays true although the daemon is out of reach; its absence is told by the daemon fields
  // alone.
  EXPECT_EQ(s["ok"], true) << o.out;
  EXPECT_EQ(s["daemon_connected"], false);
  EXPECT_TRUE(s["daemon_health"].is_null());
  EXPECT_FALSE(s["daemon_error"].get<std::string>().empty());
  EXPECT_EQ(s["sync"]["configured"], false);
  // Sync that was never set up is a state, not an error, so the error text is present but empty.
  EXPECT_EQ(s["sync_error"], "");
  EXPECT_EQ(s["bots_loaded"], 1);
  EXPECT_EQ(s["bot_found"], true);
  EXPECT_EQ(s["bot"]["profile_loaded"], true);

  // Asking for a bot that does not exist still prints the whole report and exits 0; the answer is
  // in bot_found.
  auto human = Run({"ferlins", "status", "--home", home_, "--ferlins-home", P("team"), "--bot", "nobody"}, V2(false));
  ASSERT_EQ(human.code, 0) << human.err;
  EXPECT_TRUE(Has(human.out, "sync_configured: false\n"));
  EXPECT_TRUE(Has(human.out, "daemon_connected: false\n"));
  EXPECT_TRUE(Has(human.out, "bot_found: false\n"));
  EXPECT_TRUE(Has(human.out, "daemon_error: "));
  auto missing = Run({"ferlins", "status", "--home", home_, "--ferlins-home", P("team"), "--bot", "nobody", "--json"},
                     V2(false));
  EXPECT_EQ(missing.Out()["bot_found"], false);
  // With no match the "bot" key is left out rather than set to null, so readers must look at
  // bot_found first.
  EXPECT_FALSE(missing.Out().contains("bot"));
}

}  // namespace
}  // namespace pellmor::cmd
