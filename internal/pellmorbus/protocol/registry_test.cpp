#include "internal/pellmorbus/protocol/registry.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using ::testing::ElementsAre;

// A bot that passes every rule, with its credential profile given relative
// to the agent-team home.
BotRegistryEntry Bot(std::string name, std::string handle, std::string agent_id) {
  BotRegistryEntry bot;
  bot.Name = std::move(name);
  bot.BotAgentID = std::move(agent_id);
  bot.CredentialProfile = "agents/" + handle + ".json";
  bot.Handle = std::move(handle);
  bot.AgentInstructions = "";
  return bot;
}

class RegistryTest : public testing::ProfileHomeTest {
 protected:
  void SetUp() override {
    ProfileHomeTest::SetUp();
    team_ = P("team");
    ASSERT_FALSE(base::Mkdir(team_, 0700));
    ASSERT_FALSE(base::Mkdir(team_ + "/agents", 0700));
  }
  // A loaded profile whose file lives in the agent-team home's agents folder.
  void AddProfile(const std::string& handle, std::string runtime = "", std::string model = "") {
    profiles_[handle] = AgentProfile{.Handle = handle,
                                     .AgentSecret = "as_" + handle,
                                     .BaseURL = std::string(testing::kTestOrigin),
                                     .Runtime = std::move(runtime),
                                     .Model = std::move(model),
                                     .Path = team_ + "/agents/" + handle + ".json"};
  }
  FerlinsRegistryLoad Validate(const std::vector<BotRegistryEntry>& bots) {
    return ValidateFerlinsRegistryEntries(team_, profiles_, bots);
  }
  FerlinsRegistryLoad LoadFile(std::string_view text, mode_t mode = 0600) {
    Put("team/registry.json", text, mode);
    return LoadFerlinsRegistry(base::Context(), team_, profiles_);
  }

  std::string team_;
  AgentProfilesByHandle profiles_;
};

// ---- Decoding and the file ----

TEST_F(RegistryTest, FileLevelErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{}", "ferlins registry bots must be an array"},
      {R"({"bots": null})", "ferlins registry bots must be an array"},
      {R"({"bots": {}})", "invalid ferlins registry json"},
      {R"({"bots": [{"name": 5}]})", "invalid ferlins registry json"},
      {R"({"bots": [{"slug_aliases": ["a", 1]}]})", "invalid ferlins registry json"},
      {R"({"bots": [{"managed_session": "on"}]})", "invalid ferlins registry json"},
      {R"({"bots": [7]})", "invalid ferlins registry json"},
      {"[]", "invalid ferlins registry json"},
      {"{\"bots\": [", "invalid ferlins registry json"},
  };
  for (const auto& c : cases) {
    FerlinsRegistryLoad load = LoadFile(c.text);
    ASSERT_EQ(load.Errors.size(), 1u) << c.text;
    EXPECT_EQ(load.Errors[0].Code, kInvalidFerlinsRegistry) << c.text;
    EXPECT_EQ(load.Errors[0].Message, c.message) << c.text;
    EXPECT_TRUE(load.Bots.empty());
  }
}

TEST_F(RegistryTest, DecodingFillsInstructionsAndTheLegacyAgentID) {
  auto entries = DecodeFerlinsRegistryEntries(R"({"bots": [
    {"name": "scout", "handle": "scout.team", "brain_ref": {"bot_agent_id": "ag_legacy"}, "unknown": 1},
    {"name": "lead", "bot_agent_id": "ag_new", "brain_ref": {"bot_agent_id": "ag_old"}, "agent_instructions": null},
    {"name": "odd", "brain_ref": {"bot_agent_id": 5}, "agent_instructions": "Be brief."}
  ]})");
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].BotAgentID, "ag_legacy");
  EXPECT_EQ((*entries)[0].AgentInstructions, "");
  EXPECT_EQ((*entries)[1].BotAgentID, "ag_new");
  EXPECT_EQ((*entries)[1].AgentInstructions, "");
  EXPECT_EQ((*entries)[2].BotAgentID, "");  // a malformed legacy member is ignored
  EXPECT_EQ((*entries)[2].AgentInstructions, "Be brief.");
}

TEST_F(RegistryTest, EncodedFileRoundTrips) {
  BotRegistryEntry bot = Bot("scout", "scout.team", "ag_1");
  bot.DisplayName = "Scout";
  bot.SlugAliases = {"scouty"};
  bot.ManagedSession = {.Enabled = true, .Runtime = "codex", .Timezone = "Europe/Berlin"};
  bot.RespondsToMentions = true;
  BotRegistryEntry bare = Bot("lead", "lead.team", "ag_2");
  bare.AgentInstructions.reset();
  std::string text = EncodeFerlinsRegistry({bot, bare});
  EXPECT_EQ(text, R"({
  "bots": [
    {
      "name": "scout",
      "display_name": "Scout",
      "bot_agent_id": "ag_1",
      "handle": "scout.team",
      "slug_aliases": [
        "scouty"
      ],
      "credential_profile": "agents/scout.team.json",
      "agent_instructions": "",
      "managed_session": {
        "enabled": true,
        "runtime": "codex",
        "timezone": "Europe/Berlin"
      },
      "responds_to_mentions": true
    },
    {
      "name": "lead",
      "bot_agent_id": "ag_2",
      "handle": "lead.team",
      "credential_profile": "agents/lead.team.json",
      "agent_instructions": null,
      "managed_session": {
        "enabled": false,
        "runtime": ""
      }
    }
  ]
}
)");
  auto back = DecodeFerlinsRegistryEntries(text);
  ASSERT_TRUE(back);
  bare.AgentInstructions = "";
  EXPECT_THAT(*back, ElementsAre(bot, bare));
}

TEST_F(RegistryTest, RegistryFileTrust) {
  AddProfile("scout.team");
  std::string text = EncodeFerlinsRegistry({Bot("scout", "scout.team", "ag_1")});
  EXPECT_EQ(LoadFile(text, 0644).Bots.size(), 1u);  // readable by others is fine

  FerlinsRegistryLoad writable = LoadFile(text, 0664);
  ASSERT_EQ(writable.Errors.size(), 1u);
  EXPECT_EQ(writable.Errors[0], (ProfileReloadError{.Code = std::string(kUntrustedFerlinsRegistry),
                                                    .Message = "ferlins registry must not be group- or world-writable"}));
  ASSERT_FALSE(base::Unlink(team_ + "/registry.json"));
  EXPECT_TRUE(LoadFerlinsRegistry(base::Context(), team_, profiles_).Errors.empty());  // missing: no bots

  Put("elsewhere.json", text);
  ASSERT_FALSE(base::Symlink(P("elsewhere.json"), team_ + "/registry.json"));
  FerlinsRegistryLoad linked = LoadFerlinsRegistry(base::Context(), team_, profiles_);
  ASSERT_EQ(linked.Errors.size(), 1u);
  EXPECT_EQ(linked.Errors[0].Message, "ferlins registry must not be a symlink");
}

// ---- Validation ----

TEST_F(RegistryTest, ShapeRules) {
  struct Case {
    const char* what;
    std::function<void(BotRegistryEntry&)> change;
    const char* message;
  } cases[] = {
      {"short name", [](auto& b) { b.Name = "ab"; }, "invalid bot name"},
      {"upper name", [](auto& b) { b.Name = "Scout"; }, "invalid bot name"},
      {"secret bot id", [](auto& b) { b.BotID = "x as_tok"; }, "invalid bot id"},
      {"newline bot id", [](auto& b) { b.BotID = "bot\n"; }, "invalid bot id"},
      {"long display", [](auto& b) { b.DisplayName = std::string(101, 'd'); }, "invalid bot display name"},
      {"handle", [](auto& b) { b.Handle = "scout"; }, "invalid bot handle"},
      {"slug alias", [](auto& b) { b.SlugAliases = {"ok-alias", "Bad"}; }, "invalid bot slug alias"},
      {"slug alias = name", [](auto& b) { b.SlugAliases = {"scout"}; }, "duplicate bot slug alias"},
      {"handle alias", [](auto& b) { b.HandleAliases = {"nodot"}; }, "invalid bot handle alias"},
      {"handle alias twice", [](auto& b) { b.HandleAliases = {"old.team", "old.team"}; }, "duplicate bot handle alias"},
      {"no agent id", [](auto& b) { b.BotAgentID = "  "; }, "invalid bot agent id"},
      {"long agent id", [](auto& b) { b.BotAgentID = std::string(129, 'a'); }, "invalid bot agent id"},
      {"no instructions", [](auto& b) { b.AgentInstructions.reset(); }, "invalid agent instructions"},
      {"NUL instructions", [](auto& b) { b.AgentInstructions = std::string("a\0b", 3); }, "invalid agent instructions"},
      {"long instructions", [](auto& b) { b.AgentInstructions = std::string(8001, 'i'); }, "invalid agent instructions"},
      {"runtime", [](auto& b) { b.ManagedSession = {.Enabled = true, .Runtime = "gemini"}; }, "invalid managed session runtime"},
      {"model", [](auto& b) { b.ManagedSession = {.Enabled = true, .Model = "a\rb"}; }, "invalid managed session model"},
      {"host", [](auto& b) { b.ManagedSession = {.Enabled = true, .Host = "screen"}; }, "invalid managed session host"},
      {"zone path", [](auto& b) { b.ManagedSession = {.Enabled = true, .Timezone = "../etc/passwd"}; }, "invalid managed session timezone"},
      {"zone unknown", [](auto& b) { b.ManagedSession = {.Enabled = true, .Timezone = "Mars/Olympus"}; }, "invalid managed session timezone"},
      {"zone absolute", [](auto& b) { b.ManagedSession = {.Enabled = true, .Timezone = "/usr/share/zoneinfo/UTC"}; }, "invalid managed session timezone"},
  };
  for (const auto& c : cases) {
    BotRegistryEntry bot = Bot("scout", "scout.team", "ag_1");
    c.change(bot);
    base::Error err = detail::validateRegistryBotShape(bot);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.message) << c.what;
  }
  // 100 characters of display name (counted as code points) and 8000 of
  // instructions pass; so do the rules of a disabled managed session.
  BotRegistryEntry ok = Bot("scout", "scout.team", "ag_1");
  ok.DisplayName = std::string(50, 'd');
  for (int i = 0; i < 50; ++i) ok.DisplayName += "\xC3\xA9";
  ok.AgentInstructions = std::string(8000, 'i');
  ok.ManagedSession = {.Enabled = false, .Runtime = "gemini", .Timezone = "../etc/passwd"};
  EXPECT_FALSE(detail::validateRegistryBotShape(ok));
}

TEST_F(RegistryTest, TimeZonesFromTheSystemDatabase) {
  for (const char* zone : {"", "  ", "UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5"}) {
    BotRegistryEntry bot = Bot("scout", "scout.team", "ag_1");
    bot.ManagedSession = {.Enabled = true, .Timezone = zone};
    EXPECT_FALSE(detail::validateRegistryBotShape(bot)) << zone;
  }
  EXPECT_FALSE(detail::isSafeManagedSessionTimezone("Europe/Berlin\n"));
  EXPECT_FALSE(detail::isSafeManagedSessionTimezone("../etc/passwd"));
  EXPECT_FALSE(detail::isSafeManagedSessionTimezone("Nowhere/Land"));
}

TEST_F(RegistryTest, ValidationErrorTable) {
  for (const char* h : {"ann.team", "bob.team", "cat.team", "dan.team", "eve.team", "fay.team", "gus.team", "new.team"}) AddProfile(h);
  BotRegistryEntry a = Bot("alpha", "ann.team", "ag_a");
  a.BotID = "bot_a";
  a.SlugAliases = {"first"};
  a.HandleAliases = {"ann-old.team"};
  BotRegistryEntry dup_id = Bot("beta", "bob.team", "ag_b");
  dup_id.BotID = "BOT_A";  // ids compare ignoring case
  BotRegistryEntry dup_agent = Bot("gamma", "cat.team", "AG_A");
  dup_agent.BotID = "bot_c";
  BotRegistryEntry dup_name = Bot("delta", "dan.team", "ag_d");
  dup_name.SlugAliases = {"alpha"};
  BotRegistryEntry dup_name_by_alias = Bot("first", "eve.team", "ag_e");
  BotRegistryEntry dup_handle = Bot("echo", "eve.team", "ag_e2");
  dup_handle.HandleAliases = {"ann-old.team"};
  BotRegistryEntry climbing = Bot("fox", "fay.team", "ag_f");
  climbing.CredentialProfile = "../x";
  BotRegistryEntry hidden_climb = Bot("fox-two", "fay.team", "ag_f2");
  hidden_climb.CredentialProfile = "agents/../../x.json";
  BotRegistryEntry url_path = Bot("fox-three", "fay.team", "ag_f3");
  url_path.CredentialProfile = "file://x";
  BotRegistryEntry missing = Bot("golf", "gus.team", "ag_g");
  missing.CredentialProfile = "agents/none.json";
  BotRegistryEntry renamed = Bot("hotel", "new.team", "ag_h");
  renamed.HandleAliases = {"gus.team"};
  renamed.CredentialProfile = "agents/gus.team.json";
  BotRegistryEntry other_handle = Bot("india", "bob.team", "ag_i");
  other_handle.CredentialProfile = "agents/cat.team.json";
  BotRegistryEntry bad = Bot("x", "bad", "");

  FerlinsRegistryLoad load = Validate({a, dup_id, dup_agent, dup_name, dup_name_by_alias, dup_handle, climbing,
                                       hidden_climb, url_path, missing, renamed, other_handle, bad});
  EXPECT_THAT(load.Bots, ::testing::SizeIs(1));
  EXPECT_TRUE(load.Bots.contains("alpha"));
  struct Want {
    std::string_view code;
    const char* message;
    const char* bot;
    const char* profile;
  } want[] = {
      {kDuplicateBotID, "duplicate bot id", "beta", "bob.team"},
      {kDuplicateBotAgentID, "duplicate bot agent id", "gamma", "cat.team"},
      {kDuplicateBotName, "duplicate bot name", "delta", "dan.team"},
      {kDuplicateBotName, "duplicate bot name", "first", "eve.team"},
      {kDuplicateBotHandle, "duplicate bot handle", "echo", "eve.team"},
      {kInvalidCredentialProfile, "invalid credential profile", "fox", "fay.team"},
      {kInvalidCredentialProfile, "invalid credential profile", "fox-two", "fay.team"},
      {kInvalidCredentialProfile, "invalid credential profile", "fox-three", "fay.team"},
      {kMissingCredentialProfile, "credential profile not loaded", "golf", "gus.team"},
      {kHandleMismatch, "credential profile handle mismatch", "hotel", "new.team"},
      {kHandleMismatch, "credential profile handle mismatch", "india", "bob.team"},
      {kInvalidBot, "invalid bot name", "", ""},
  };
  ASSERT_EQ(load.Errors.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(load.Errors[i].Code, want[i].code) << i;
    EXPECT_EQ(load.Errors[i].Message, want[i].message) << i;
    EXPECT_EQ(load.Errors[i].Bot, want[i].bot) << i;
    EXPECT_EQ(load.Errors[i].Profile, want[i].profile) << i;
  }
  // Only the renamed profile gets the hint, naming the bot's handle.
  EXPECT_THAT(load.Errors[9].Hints, ElementsAre(FerlinsRepairHint{.Code = "CANONICAL_PROFILE_RENAMED",
                                                                  .CanContinue = false,
                                                                  .CanonicalProfile = "new.team",
                                                                  .CanonicalBotName = "hotel"}));
  EXPECT_TRUE(load.Errors[10].Hints.empty());
  EXPECT_TRUE(HasFatalProfileReloadError(load.Errors));
}

TEST_F(RegistryTest, FirstOfTwoClashingBotsStays) {
  AddProfile("ann.team");
  AddProfile("bob.team");
  BotRegistryEntry first = Bot("alpha", "ann.team", "ag_a");
  first.SlugAliases = {"beta"};
  BotRegistryEntry second = Bot("beta", "bob.team", "ag_b");
  FerlinsRegistryLoad load = Validate({first, second});
  ASSERT_EQ(load.Bots.size(), 1u);
  EXPECT_TRUE(load.Bots.contains("alpha"));
  ASSERT_EQ(load.Errors.size(), 1u);
  EXPECT_EQ(load.Errors[0].Code, kDuplicateBotName);
  EXPECT_EQ(load.Errors[0].Bot, "beta");
}

TEST_F(RegistryTest, CredentialPathsResolveBelowTheAgentTeamHome) {
  AddProfile("ann.team");
  AddProfile("bob.team");
  AddProfile("cat.team");
  profiles_["bob.team"].Path = home_ + "/agents/bob.team.json";
  BotRegistryEntry relative = Bot("alpha", "ann.team", "ag_a");
  relative.CredentialProfile = "./agents//ann.team.json";
  BotRegistryEntry tilde = Bot("bravo", "bob.team", "ag_b");
  tilde.CredentialProfile = "~/.pellmor-io/agents/bob.team.json";
  BotRegistryEntry absolute = Bot("charlie", "cat.team", "ag_c");
  absolute.CredentialProfile = team_ + "/agents/cat.team.json";
  FerlinsRegistryLoad load = Validate({relative, tilde, absolute});
  ASSERT_TRUE(load.Errors.empty()) << load.Errors[0].Message;
  EXPECT_EQ(load.Bots.at("alpha").CredentialPath, team_ + "/agents/ann.team.json");
  EXPECT_EQ(load.Bots.at("bravo").CredentialPath, home_ + "/agents/bob.team.json");
  EXPECT_EQ(load.Bots.at("charlie").CredentialPath, team_ + "/agents/cat.team.json");
}

TEST_F(RegistryTest, ManagedSessionsAreNormalized) {
  AddProfile("ann.team", "", "");
  AddProfile("bob.team", "codex", "gpt-profile");
  BotRegistryEntry defaults = Bot("alpha", "ann.team", "ag_a");
  defaults.ManagedSession = {.Enabled = true, .Model = " sonnet "};
  BotRegistryEntry from_profile = Bot("bravo", "bob.team", "ag_b");
  from_profile.ManagedSession = {.Enabled = true, .Runtime = "claude", .Model = "other", .Host = "docker"};
  FerlinsRegistryLoad load = Validate({defaults, from_profile});
  ASSERT_TRUE(load.Errors.empty());
  EXPECT_EQ(load.Bots.at("alpha").ManagedSession,
            (ManagedSessionSetting{.Enabled = true, .Runtime = "claude", .Model = "sonnet", .Host = "tmux"}));
  EXPECT_EQ(load.Bots.at("alpha").RegistryRuntime, "");
  EXPECT_EQ(load.Bots.at("bravo").ManagedSession,
            (ManagedSessionSetting{.Enabled = true, .Runtime = "codex", .Model = "gpt-profile", .Host = "docker"}));
  EXPECT_EQ(load.Bots.at("bravo").RegistryRuntime, "claude");
}

TEST_F(RegistryTest, SelectorMatching) {
  BotRegistryEntry bot = Bot("scout", "scout.team", "ag_1");
  bot.SlugAliases = {"recon"};
  bot.HandleAliases = {"old-scout.team"};
  for (const char* s : {"scout", " SCOUT\t", "Recon", "scout.team", " Old-Scout.Team "}) {
    EXPECT_TRUE(bot.MatchesDaemonSelector(s)) << s;
  }
  for (const char* s : {"", "   ", "scou", "recon.team", "@scout"}) {
    EXPECT_FALSE(bot.MatchesDaemonSelector(s)) << s;
  }
  EXPECT_TRUE(bot.MatchesSlug("RECON"));
  EXPECT_FALSE(bot.MatchesSlug("scout.team"));
  EXPECT_TRUE(bot.MatchesProfile("OLD-SCOUT.TEAM"));
  EXPECT_FALSE(bot.MatchesProfile("recon"));
}

TEST(RegistryText, DisplayNamesAndCredentialPaths) {
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry("  Field \t Scout\n One "), "Field Scout One");
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry(" \n "), "");
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry(std::string(101, 'x')), "");
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry("key as_secret"), "");
  for (const char* ok : {"/abs/p.json", "~", "~/p.json", "agents/x.json", "a/../b.json"}) {
    EXPECT_TRUE(detail::isSafeRegistryCredentialPath(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "../x", "a/../../x", "./..", "http://x/y", "a\nb", "as_tok.json"}) {
    EXPECT_FALSE(detail::isSafeRegistryCredentialPath(bad)) << bad;
  }
}

// ---- The agent-team home ----

TEST_F(RegistryTest, AgentTeamHomeResolution) {
  EXPECT_EQ(DefaultFerlinsHomeForPaths(paths_), home_ + "/ferlins");
  EXPECT_EQ(ResolveFerlinsHomeForPaths("", paths_).value(), home_ + "/ferlins");
  Paths principal_only;
  principal_only.Principal.Home = "~/acct";
  EXPECT_EQ(ResolveFerlinsHomeForPaths("", principal_only).value(), P("user/acct/ferlins"));
  EXPECT_EQ(DefaultFerlinsHomeForPaths(Paths{}), "");
  EXPECT_FAILS_WITH(ResolveFerlinsHomeForPaths("", Paths{}), "invalid ferlins home");
  EXPECT_EQ(ResolveFerlinsHomeForPaths("~/teams//x/", paths_).value(), P("user/teams/x"));
  EXPECT_EQ(ResolveFerlinsHomeForPaths("/a/b/../c", paths_).value(), "/a/c");
  for (const char* bad : {"relative", "./x", "~user/x", "/x\n"}) {
    EXPECT_FAILS_WITH(ResolveFerlinsHomeForPaths(bad, paths_), "invalid ferlins home") << bad;
  }
  SetEnv("FERLINS_HOME", "~/from-env");
  EXPECT_EQ(DefaultFerlinsHomeForPaths(paths_), "~/from-env");
  EXPECT_EQ(ResolveFerlinsHomeForPaths("", paths_).value(), P("user/from-env"));
  EXPECT_EQ(ResolveFerlinsHome("/given").value(), "/given");
}

TEST_F(RegistryTest, WriteTargetChecks) {
  EXPECT_EQ(ValidateFerlinsRegistryWriteTarget(team_).value(), team_);
  EXPECT_EQ(ValidateFerlinsRegistryWriteTarget(P("not-yet")).value(), P("not-yet"));  // the writer creates it

  ASSERT_FALSE(base::Symlink(team_, P("linked")));
  EXPECT_FAILS_WITH(ValidateFerlinsRegistryWriteTarget(P("linked")), "ferlins home must not be a symlink");
  Put("plain", "x");
  EXPECT_FAILS_WITH(ValidateFerlinsRegistryWriteTarget(P("plain")), "ferlins home is not a directory");
  EXPECT_FAILS_WITH(ValidateFerlinsRegistryWriteTarget(P("plain/x")),
            "ferlins home parent must be a directory");

  ASSERT_FALSE(base::Mkdir(team_ + "/registry.json", 0700));
  EXPECT_FAILS_WITH(ValidateFerlinsRegistryWriteTarget(team_), "ferlins registry is not a regular file");
  ASSERT_FALSE(base::Rmdir(team_ + "/registry.json"));

  ASSERT_FALSE(base::Chmod(team_, 0775));
  EXPECT_FAILS_WITH(ValidateFerlinsRegistryWriteTarget(team_),
            "ferlins home must not be group- or world-writable");
  ASSERT_FALSE(base::Chmod(team_, 0700));
  base::ScopedOverride other_user(Geteuid, [] { return uid_t{4242}; });
  EXPECT_EQ(detail::validateFerlinsHomeTrust(team_).Message(), "ferlins home must be owned by the current user");
}

}  // namespace
}  // namespace pellmorbus
