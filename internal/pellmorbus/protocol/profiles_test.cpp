/*
 * Exercises agent profiles end to end on real files in a test home: loading, fingerprints,
 * serialized records, prepared writes, the sidecar lock and the combined profile state. Most tests
 * put files in the agents directory, load it, and compare both the loaded records and the reported
 * errors, since a bad file is reported beside the good ones instead of stopping the load. Write
 * tests follow the path from preparing the bytes, through storing them under the lock, to loading
 * them back. Exact message and JSON texts are compared, so a change of wording or key order shows
 * up here.
 */
#include "internal/pellmorbus/protocol/profiles.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using ::testing::ElementsAre;

class ProfilesTest : public testing::ProfileHomeTest {
 protected:
  // With no argument the default is empty, so a profile without a URL falls through to the
  // environment's default origin.
  AgentProfilesLoad Load(std::string_view default_base_url = "") {
    return LoadAgentProfilesWithAliases(base::Context(), default_base_url, paths_);
  }
};

// ---- Loading ----

TEST_F(ProfilesTest, LoadErrorTable) {
  // Each row is one file that must be refused for one reason. All of them lie in the same
  // directory and are loaded at once, which also shows that one bad file does not spoil the rest.
  struct Case {
    // The name without ".json" is the handle that the loader expects the file to have.
    const char* file;
    std::string text;
    mode_t mode;
    const char* message;
    const char* profile;  // expected "profile" of the error
  } cases[] = {
      {"bad-json.agent.json", "{\"handle\": ", 0600, "invalid profile json", "bad-json.agent"},
      {"arr-json.agent.json", "[1, 2]", 0600, "invalid profile json", "arr-json.agent"},
      {"num-field.agent.json", "{\"agent_secret\": \"as_x\", \"runtime\": 5}", 0600, "invalid profile json",
       "num-field.agent"},
      {"not-mine.agent.json", ProfileText("other.agent"), 0600, "profile handle mismatch", "not-mine.agent"},
      {"no-secret.agent.json", ProfileText("no-secret.agent", "", "sk-plain"), 0600, "missing agent secret",
       "no-secret.agent"},
      {"bad-id.agent.json",
       ProfileText("bad-id.agent", R"("agent_id": "id_1", "credential_id": "cred_1", "credential_kind": "agent_local_credential", "daemon_id": "dmn_1")"),
       0600, "invalid profile agent id", "bad-id.agent"},
      {"bad-cred.agent.json",
       ProfileText("bad-cred.agent", R"("agent_id": "ag_1", "credential_id": "c!", "credential_kind": "agent_local_credential", "daemon_id": "dmn_1")"),
       0600, "invalid profile credential id", "bad-cred.agent"},
      {"bad-kind.agent.json",
       ProfileText("bad-kind.agent", R"("agent_id": "ag_1", "credential_id": "cred_1", "credential_kind": "robot", "daemon_id": "dmn_1")"),
       0600, "invalid profile credential kind", "bad-kind.agent"},
      {"half-bound.agent.json", ProfileText("half-bound.agent", R"("agent_id": "ag_1", "daemon_id": "dmn_1")"),
       0600, "profile stable binding fields must be complete", "half-bound.agent"},
      {"bad-runtime.agent.json", ProfileText("bad-runtime.agent", R"("runtime": "gemini")"), 0600,
       "invalid profile runtime", "bad-runtime.agent"},
      {"long-model.agent.json", ProfileText("long-model.agent", "\"model\": \"" + std::string(121, 'm') + "\""),
       0600, "invalid profile model", "long-model.agent"},
      {"secret-model.agent.json", ProfileText("secret-model.agent", R"("model": "x as_leaked")"), 0600,
       "invalid profile model", "secret-model.agent"},
      {"shared.agent.json", ProfileText("shared.agent"), 0640, "profile file must be private", "shared.agent"},
      {"Capital.agent.json", ProfileText("Capital.agent"), 0600, "invalid profile handle", ""},
      {"lazy-alias.agent.json", AliasText("good.agent").replace(AliasText("good.agent").find("true"), 4, "false"),
       0600, "profile alias must be disabled for polling", "lazy-alias.agent"},
      {"self-alias.agent.json", AliasText("self-alias.agent"), 0600, "invalid profile alias target",
       "self-alias.agent"},
      {"secret-alias.agent.json", AliasText("good.agent", R"("bot_id": "as_leak")"), 0600,
       "invalid profile alias bot id", "secret-alias.agent"},
  };
  // The one valid profile. It is also the target of some alias rows, so those aliases fail for
  // their own fault and not for a missing target.
  PutProfile("good.agent");
  for (const auto& c : cases) PutAgentFile(c.file, c.text, c.mode);
  // The link leads to a valid profile, so being a link is the only thing wrong with it.
  ASSERT_FALSE(base::Symlink(AgentPath("good.agent"), AgentPath("linked.agent")));
  ASSERT_FALSE(base::Mkdir(home_ + "/agents/subdir.json", 0700));  // directories are skipped
  PutAgentFile("good.agent.json.lock", "");                          // so are lock files

  AgentProfilesLoad loaded = Load();
  ASSERT_EQ(loaded.Profiles.size(), 1u);
  EXPECT_TRUE(loaded.Profiles.contains("good.agent"));
  EXPECT_FALSE(HasFatalProfileReloadError(loaded.Errors));

  // Errors are looked up by profile, so their order does not matter. Capital.agent has an invalid
  // handle and is reported with an empty profile, so its message serves as the key.
  std::map<std::string, ProfileReloadError> by_file;
  for (const auto& err : loaded.Errors) {
    // Alias files that fail to parse carry this code too; a missing alias target has a code of its
    // own.
    EXPECT_EQ(err.Code, kInvalidAgentProfile) << err.Message;
    by_file[err.Profile.empty() ? err.Message : err.Profile] = err;
  }
  for (const auto& c : cases) {
    // Tests the first character: an empty string starts with the terminating zero, which is false,
    // and then the message is used.
    std::string key = *c.profile ? c.profile : c.message;
    // Must stop the test on a miss, because by_file[key] below would otherwise insert an empty
    // record.
    ASSERT_TRUE(by_file.contains(key)) << c.file;
    EXPECT_EQ(by_file[key].Message, c.message) << c.file;
    EXPECT_EQ(by_file[key].Profile, c.profile) << c.file;
  }
  ASSERT_TRUE(by_file.contains("linked.agent"));
  EXPECT_EQ(by_file["linked.agent"].Message, "profile file must not be a symlink");
  // The extra one is linked.agent. An error for the skipped directory or the lock file would make
  // the count too high.
  EXPECT_EQ(loaded.Errors.size(), std::size(cases) + 1);
}

TEST_F(ProfilesTest, LoadsFieldsAndDefaultsTheBaseURL) {
  // The unknown key "extra" must be ignored, the blanks around runtime and model trimmed, and the
  // slash at the end of the URL dropped.
  PutAgentFile("bound.agent.json",
               ProfileText("bound.agent",
                           R"("agent_id": "ag_1", "credential_id": "cred_1", "credential_kind": "ferlins_local_credential", "daemon_id": "dmn_1", "runtime": "  codex ", "model": "  gpt-x  ", "extra": [1])",
                           "as_secret1", "https://agents.example/"));
  PutAgentFile("nourl.agent.json", ProfileText("nourl.agent", "", "as_secret2", ""));

  AgentProfilesLoad loaded = Load("https://given.example/");
  // The streamed message is evaluated only when the assertion fails, so Errors[0] is not touched
  // on an empty list.
  ASSERT_TRUE(loaded.Errors.empty()) << loaded.Errors[0].Message;
  const AgentProfile& bound = loaded.Profiles.at("bound.agent");
  EXPECT_EQ(bound, (AgentProfile{
                       .Handle = "bound.agent",
                       .AgentID = "ag_1",
                       .CredentialID = "cred_1",
                       .CredentialKind = "ferlins_local_credential",
                       .DaemonID = "dmn_1",
                       .AgentSecret = "as_secret1",
                       .BaseURL = "https://agents.example",
                       .Runtime = "codex",
                       .Model = "gpt-x",
                       .Path = AgentPath("bound.agent"),
                   }));
  // The default was passed with a trailing slash, and it too must come out without one.
  EXPECT_EQ(loaded.Profiles.at("nourl.agent").BaseURL, "https://given.example");
  // Without a default the channel's default origin is used.
  EXPECT_EQ(Load().Profiles.at("nourl.agent").BaseURL, kProductionOrigin);
  // The same file now gets another origin, so the default has to be worked out on each load and
  // not kept from an earlier one.
  SetEnv("PELLMOR_IO_ENV", "staging");
  EXPECT_EQ(Load().Profiles.at("nourl.agent").BaseURL, kStagingOrigin);
}

TEST_F(ProfilesTest, ModelLengthCountsUTF16Units) {
  // U+1F600 is one code point but two UTF-16 units.
  std::string emoji = "\xF0\x9F\x98\x80";
  // 118 letters plus 2 units make 120, the longest model allowed.
  PutProfile("fits.agent", "\"model\": \"" + std::string(118, 'm') + emoji + "\"");
  // 119 letters plus 2 units make 121 and are refused, although counting code points would give
  // 120 and let the model through.
  PutProfile("over.agent", "\"model\": \"" + std::string(119, 'm') + emoji + "\"");
  // The limit itself, without any surrogate pair.
  PutProfile("plain.agent", "\"model\": \"" + std::string(120, 'm') + "\"");
  AgentProfilesLoad loaded = Load();
  EXPECT_TRUE(loaded.Profiles.contains("fits.agent"));
  EXPECT_TRUE(loaded.Profiles.contains("plain.agent"));
  EXPECT_FALSE(loaded.Profiles.contains("over.agent"));
  ASSERT_EQ(loaded.Errors.size(), 1u);
  EXPECT_EQ(loaded.Errors[0].Message, "invalid profile model");
}

TEST_F(ProfilesTest, AliasesNeedALoadedProfileTarget) {
  PutProfile("canon.agent");
  PutAgentFile("old.agent.json", AliasText("canon.agent", R"("bot_id": "bot_1", "bot_agent_id": "ag_9")"));
  // Points at another alias. Aliases are not followed through each other, so this one is dropped
  // although old.agent itself loads.
  PutAgentFile("chain.agent.json", AliasText("old.agent"));
  PutAgentFile("gone.agent.json", AliasText("missing.agent"));
  AgentProfilesLoad loaded = Load();
  ASSERT_EQ(loaded.Aliases.size(), 1u);
  EXPECT_EQ(loaded.Aliases.at("old.agent"), (ProfileAlias{.Alias = "old.agent",
                                                          .AliasOf = "canon.agent",
                                                          .BotID = "bot_1",
                                                          .BotAgentID = "ag_9",
                                                          .DisabledForPolling = true,
                                                          .Path = AgentPath("old.agent")}));
  // Collected and sorted so that the test does not depend on the order in which errors are
  // reported.
  std::vector<std::string> dropped;
  for (const auto& err : loaded.Errors) {
    EXPECT_EQ(err.Code, kInvalidAgentAlias);
    EXPECT_EQ(err.Message, "profile alias target not loaded");
    dropped.push_back(err.Profile);
  }
  std::sort(dropped.begin(), dropped.end());
  EXPECT_THAT(dropped, ElementsAre("chain.agent", "gone.agent"));
  // A dropped alias does not make the load as a whole fail.
  EXPECT_FALSE(HasFatalProfileReloadError(loaded.Errors));
  // The plain loader leaves Aliases empty for the very directory that gave one alias above.
  EXPECT_TRUE(LoadAgentProfiles("", paths_).Aliases.empty());
}

// Goes through the states of one path, each differing from a good directory in a single point, so
// each step has to undo the one before it.
TEST_F(ProfilesTest, AgentsDirectoryTrust) {
  // Missing: nothing loaded, nothing wrong.
  ASSERT_FALSE(base::Rmdir(home_ + "/agents"));
  AgentProfilesLoad missing = Load();
  EXPECT_TRUE(missing.Profiles.empty());
  EXPECT_TRUE(missing.Errors.empty());

  // The target is a private directory of the same user, which leaves the link as the only ground
  // for refusal.
  ASSERT_FALSE(base::Mkdir(P("elsewhere"), 0700));
  ASSERT_FALSE(base::Symlink(P("elsewhere"), home_ + "/agents"));
  AgentProfilesLoad linked = Load();
  ASSERT_EQ(linked.Errors.size(), 1u);
  // Compares the whole record: the error concerns the directory, so profile, bot and hints stay
  // empty.
  EXPECT_EQ(linked.Errors[0], (ProfileReloadError{.Code = std::string(kUntrustedAgentsDir),
                                                  .Message = "agent profiles directory must not be a symlink"}));
  EXPECT_TRUE(HasFatalProfileReloadError(linked.Errors));

  ASSERT_FALSE(base::Unlink(home_ + "/agents"));
  ASSERT_FALSE(base::Mkdir(home_ + "/agents", 0700));
  // Set separately because mkdir applies the umask: under 022 a requested 0770 would become 0750
  // and the directory would not be group-writable.
  ASSERT_FALSE(base::Chmod(home_ + "/agents", 0770));
  AgentProfilesLoad writable = Load();
  ASSERT_EQ(writable.Errors.size(), 1u);
  EXPECT_EQ(writable.Errors[0].Message, "agent profiles directory must not be group- or world-writable");

  // The mode is put right first, so that the owner check is the one that fails.
  ASSERT_FALSE(base::Chmod(home_ + "/agents", 0700));
  // Changes who the process seems to be instead of who owns the directory, as giving a file away
  // normally needs root. The override ends with the scope.
  base::ScopedOverride other_user(Geteuid, [] { return uid_t{4242}; });
  AgentProfilesLoad foreign = Load();
  ASSERT_EQ(foreign.Errors.size(), 1u);
  EXPECT_EQ(foreign.Errors[0].Message, "agent profiles directory must be owned by the current user");
}

// ---- Fingerprint and serialized records ----

TEST_F(ProfilesTest, CredentialFingerprint) {
  // The compact JSON array as the standard encoder writes it, with <, > and &
  // escaped.
  EXPECT_EQ(CredentialFingerprint("a.b<c", "as_x&y>", "https://h.example"),
            base::SHA256Hex(R"(["a.b\u003cc","as_x\u0026y\u003e","https://h.example"])"));

  AgentProfile profile{.Handle = "alpha.agent", .AgentSecret = "as_one", .BaseURL = "https://h.example"};
  LoadedProfileIdentity identity = detail::loadedProfileIdentity(profile);
  EXPECT_EQ(identity.Handle, "alpha.agent");
  EXPECT_EQ(identity.BaseURL, "https://h.example");
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_THAT(identity.CredentialFingerprint, ::testing::MatchesRegex("[a-f0-9]{64}"));

  // Runtime and model are not part of the hashed triple, so changing them must leave the identity
  // equal.
  AgentProfile runtime_changed = profile;
  runtime_changed.Runtime = "codex";
  runtime_changed.Model = "other";
  EXPECT_EQ(detail::loadedProfileIdentity(runtime_changed), identity);
  AgentProfile secret_changed = profile;
  secret_changed.AgentSecret = "as_two";
  EXPECT_NE(detail::loadedProfileIdentity(secret_changed).CredentialFingerprint, identity.CredentialFingerprint);
  // The same secret used at another origin counts as a different credential.
  AgentProfile origin_changed = profile;
  origin_changed.BaseURL = "https://other.example";
  EXPECT_NE(detail::loadedProfileIdentity(origin_changed).CredentialFingerprint, identity.CredentialFingerprint);

  EXPECT_EQ(base::JSONCompact(ToJSON(identity)),
            R"({"handle":"alpha.agent","base_url":"https://h.example","credential_fingerprint":")" +
                identity.CredentialFingerprint + "\"}");
}

// Needs no files, so it runs without the fixture. Expected texts are compared whole, which pins
// the key order as well as the omissions.
TEST(ProfileRecords, SerializedFormsOmitEmptyFields) {
  EXPECT_EQ(base::JSONCompact(ToJSON(ProfileReloadError{.Code = "READ_AGENTS_DIR_FAILED",
                                                        .Message = "could not read agent profiles"})),
            R"({"code":"READ_AGENTS_DIR_FAILED","message":"could not read agent profiles"})");
  // can_continue is not set here, yet it appears as false in the expected text, because that key
  // is written in every hint.
  ProfileReloadError full{.Code = "HANDLE_MISMATCH",
                          .Message = "credential profile handle mismatch",
                          .Profile = "new.agent",
                          .Bot = "scout",
                          .Hints = {FerlinsRepairHint{.Code = "CANONICAL_PROFILE_RENAMED",
                                                      .CanonicalProfile = "new.agent",
                                                      .CanonicalBotName = "scout"}}};
  EXPECT_EQ(base::JSONCompact(ToJSON(full)),
            R"({"code":"HANDLE_MISMATCH","message":"credential profile handle mismatch","profile":"new.agent",)"
            R"("bot":"scout","hints":[{"code":"CANONICAL_PROFILE_RENAMED","can_continue":false,)"
            R"("canonical_profile":"new.agent","canonical_bot_name":"scout"}]})");
}

// ---- Writing ----

TEST_F(ProfilesTest, PreparedWritesHaveTheFileFormAndLoadBack) {
  ASSERT_FALSE(base::RemoveAll(home_));  // the target check creates the home and agents directory
  auto plain = detail::prepareAgentProfileWrite("new.agent", "as_s1", "https://agents.example/", " claude ",
                                                " m-1 ", paths_);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Path, AgentPath("new.agent"));
  // The stored text keeps the URL as given, slash included, while runtime and model are already
  // trimmed. The Profile beside it holds the form the file would load as, so its BaseURL has no
  // slash.
  EXPECT_EQ(plain->Data,
            "{\n  \"agent_secret\": \"as_s1\",\n  \"base_url\": \"https://agents.example/\",\n"
            "  \"handle\": \"new.agent\",\n  \"model\": \"m-1\",\n  \"runtime\": \"claude\"\n}\n");
  EXPECT_EQ(plain->Profile.BaseURL, "https://agents.example");
  EXPECT_EQ(Perm(std::string(testing::kHomeRel)), 0700u);
  EXPECT_EQ(Perm(std::string(testing::kHomeRel) + "/agents"), 0700u);

  AgentProfileBinding binding{.AgentID = "ag_7",
                              .CredentialID = "cred_7",
                              .CredentialKind = "primary_agent_secret",
                              .DaemonID = "dmn_7"};
  // Preparing only checks the values and builds the bytes; the file appears with the write call
  // further down. Empty runtime and model leave no keys behind, but the empty base_url is kept.
  auto bound = PrepareBoundAgentProfileWrite("new.agent", "as_s1", "", "", "", paths_, binding);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->Data,
            "{\n  \"agent_id\": \"ag_7\",\n  \"agent_secret\": \"as_s1\",\n  \"base_url\": \"\",\n"
            "  \"credential_id\": \"cred_7\",\n  \"credential_kind\": \"primary_agent_secret\",\n"
            "  \"daemon_id\": \"dmn_7\",\n  \"handle\": \"new.agent\"\n}\n");
  ASSERT_FALSE(WriteAgentProfileFileAtomic(bound->Path, bound->Data, 0600));
  EXPECT_EQ(Perm(std::string(testing::kHomeRel) + "/agents/new.agent.json"), 0600u);
  // The lock file stays behind after the write. The load below must pass over it without an error.
  EXPECT_TRUE(Exists(std::string(testing::kHomeRel) + "/agents/new.agent.json.lock"));

  AgentProfilesLoad loaded = Load("https://default.example");
  ASSERT_TRUE(loaded.Errors.empty());
  // The prepared profile is expected back field for field, apart from the URL, which depends on
  // the default given at load time.
  AgentProfile want = bound->Profile;
  want.BaseURL = "https://default.example";  // an empty stored origin loads as the default
  EXPECT_EQ(loaded.Profiles.at("new.agent"), want);
}

TEST_F(ProfilesTest, PreparedWriteRefusals) {
  // A valid binding, so that rows about other arguments reach the check they are meant for.
  AgentProfileBinding good{.AgentID = "ag_7", .CredentialID = "cred_7", .CredentialKind = "agent_local_credential",
                           .DaemonID = "dmn_7"};
  // Each row spoils one argument. Bindings written in braces list agent id, credential id,
  // credential kind and daemon id, in that order.
  struct Case {
    std::string handle, secret, runtime, model;
    AgentProfileBinding binding;
    const char* message;
  } cases[] = {
      {"", "as_s", "", "", good, "missing agent credential"},
      {"new.agent", "", "", "", good, "missing agent credential"},
      {"New.agent", "as_s", "", "", good, "invalid agent handle"},
      {"new.agent", "as_s", "gemini", "", good, "invalid runtime"},
      {"new.agent", "as_s", "", "bad\nmodel", good, "invalid model"},
      {"new.agent", "as_s", "", "", {"id_7", "cred_7", "agent_local_credential", "dmn_7"}, "invalid stable profile binding"},
      {"new.agent", "as_s", "", "", {"ag_7", "c", "agent_local_credential", "dmn_7"}, "invalid stable profile binding"},
      {"new.agent", "as_s", "", "", {"ag_7", "cred_7", "agent_local_credential", ""}, "invalid stable profile binding"},
      {"new.agent", "as_s", "", "", {"ag_7", "cred_7", "", "dmn_7"}, "invalid credential kind"},
  };
  for (const auto& c : cases) {
    // The URL is left empty throughout, which is no ground for refusal.
    auto got = PrepareBoundAgentProfileWrite(c.handle, c.secret, "", c.runtime, c.model, paths_, c.binding);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  EXPECT_FAILS_WITH(ValidateAgentProfileWriteTarget("x", paths_), "invalid profile handle");

  // The handle is valid this time, so the call gets as far as judging the home directory.
  ASSERT_FALSE(base::Chmod(home_, 0770));
  auto untrusted = ValidateAgentProfileWriteTarget("new.agent", paths_);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message(), "pellmor home must not be group- or world-writable");
}

TEST_F(ProfilesTest, SidecarLock) {
  std::string path = AgentPath("lock.agent");
  // Neither a path with the wrong ending nor a null function is accepted. Both get the same
  // message, and no function is run.
  EXPECT_EQ(detail::withAgentProfileSidecarLock(home_ + "/agents/lock.agent.txt", ".lock", [] { return base::Error(); })
                .Message(),
            "invalid agent profile lock request");
  EXPECT_EQ(detail::withAgentProfileSidecarLock(path, ".lock", nullptr).Message(),
            "invalid agent profile lock request");

  // The function's error comes back; the lock is released afterwards.
  base::Error err = detail::withAgentProfileSidecarLock(path, ".lock", [] { return base::Error::New("boom"); });
  EXPECT_EQ(err.Message(), "boom");
  // An Error converts to true when something failed, so false means success. Had the failing call
  // above kept the lock, this one could not get through.
  EXPECT_FALSE(detail::withAgentProfileSidecarLock(path, ".lock", [] { return base::Error(); }));

  // A lock file that is a symbolic link is not followed.
  ASSERT_FALSE(base::Unlink(path + ".lock"));
  ASSERT_FALSE(base::Symlink(P("target"), path + ".lock"));
  base::Error linked = detail::withAgentProfileSidecarLock(path, ".lock", [] { return base::Error(); });
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked.Message().starts_with("open agent profile lock: ")) << linked.Message();
  // The target was never created beforehand. Opening the lock through the link with creation would
  // have made it, so its absence proves the link was not followed.
  EXPECT_FALSE(Exists("target"));
}

TEST_F(ProfilesTest, ConcurrentWritersUnderTheSidecarLockLoseNoUpdate) {
  // Each writer reads the profile, adds one to the counter kept in its model
  // and writes it back, all under the profile's lock.
  auto first = detail::prepareAgentProfileWrite("count.agent", "as_c", "", "", "n0", paths_);
  ASSERT_TRUE(first);
  ASSERT_FALSE(WriteAgentProfileFileAtomic(first->Path, first->Data, 0600));
  constexpr int kWriters = 6;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // The lock has to span both the read and the write. With the read outside, two writers
        // could both see n5 and both store n6, losing one step.
        base::Error err = detail::withAgentProfileSidecarLock(first->Path, kAgentProfileLockSuffix, [&]() -> base::Error {
          auto current = detail::readAgentProfileFile(first->Path, "count.agent", "https://x.example");
          if (!current) return current.error();
          // Drops the leading "n", so "n12" gives 12.
          int n = std::stoi(current->Model.substr(1));
          auto next = detail::prepareAgentProfileWrite("count.agent", "as_c", "", "", "n" + std::to_string(n + 1),
                                                       paths_);
          if (!next) return next.error();
          // The lock is already held here, so the plain atomic write is used and not
          // WriteAgentProfileFileAtomic, which leaves a lock file of its own.
          return WritePrivateFileAtomicExistingDir(next->Path, next->Data, 0600);
        });
        // Failures are counted and checked after the join, since a fatal assertion inside a thread
        // would only leave its lambda.
        if (err) failures++;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto final_profile = detail::readAgentProfileFile(first->Path, "count.agent", "https://x.example");
  ASSERT_TRUE(final_profile);
  // 6 writers of 15 rounds each must end at exactly n90; a lost update would give a smaller
  // number.
  EXPECT_EQ(final_profile->Model, "n" + std::to_string(kWriters * kRounds));
}

TEST_F(ProfilesTest, SecondWriterWaitsForTheFirst) {
  std::string path = AgentPath("wait.agent");
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_first{false};
  std::atomic<bool> holding{false};
  std::thread first([&] {
    (void)detail::withAgentProfileSidecarLock(path, ".lock", [&] {
      // Set from inside the lock, so once the main thread sees it, the lock is known to be taken.
      holding = true;
      // Gives the second caller time to arrive while the lock is held. If it comes late the test
      // still passes, so a slow machine causes no false failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      first_done = true;
      return base::Error();
    });
  });
  while (!holding) std::this_thread::yield();
  ASSERT_FALSE(detail::withAgentProfileSidecarLock(path, ".lock", [&] {
    // Read while holding the lock. The first holder sets the flag before letting go, so true here
    // means that the two did not overlap.
    second_saw_first = first_done.load();
    return base::Error();
  }));
  first.join();
  EXPECT_TRUE(second_saw_first);
}

TEST_F(ProfilesTest, SnapshotParsingAndSingleFileReads) {
  PutProfile("one.agent");
  PutAgentFile("alias.agent.json", AliasText("one.agent"));
  // The text passed in has another secret than the file at that path, which shows where the result
  // comes from.
  auto parsed = ParseAgentProfileSnapshot(AgentPath("one.agent"), "one.agent", "", ProfileText("one.agent", "", "as_new"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->AgentSecret, "as_new");  // the bytes given, not the file's
  // The text is a valid alias, but this function promises a profile and so has to turn it down.
  auto alias = ParseAgentProfileSnapshot(AgentPath("alias.agent"), "alias.agent", "", AliasText("one.agent"));
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().Message(), "profile is an alias");
  auto missing = detail::readAgentProfileFile(AgentPath("none.agent"), "none.agent", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "could not read profile");  // the read comes before the trust check
  auto fifo_path = AgentPath("fifo.agent");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // call must therefore refuse it by type without hanging.
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  auto fifo = detail::readAgentProfileOrAliasFile(fifo_path, "fifo.agent", "");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "profile path is not a regular file");
}

// ---- The whole state ----

TEST_F(ProfilesTest, LoadProfileStateRefusesAnUnusableAgentTeamHome) {
  // A good profile is present, so the empty AgentProfiles below shows that a bad ferlins home
  // stops the load before any profile is returned.
  PutProfile("one.agent");
  // The rows cover a path that is not absolute, a link, a home under an open parent, and a plain
  // file. "open/ferlins" does not exist; its parent alone gets it refused.
  struct Case {
    std::string home;
    const char* message;
  } cases[] = {
      {"relative/ferlins", "invalid ferlins home"},
      {P("linked"), "ferlins home must not be a symlink"},
      {P("open/ferlins"), "ferlins home parent must not be group- or world-writable"},
      {P("file"), "ferlins home is not a directory"},
  };
  ASSERT_FALSE(base::Mkdir(P("real"), 0700));
  ASSERT_FALSE(base::Symlink(P("real"), P("linked")));
  ASSERT_FALSE(base::Mkdir(P("open"), 0777));
  // The mode given to mkdir is cut down by the umask, for example from 0777 to 0755, so it is set
  // again to make the directory truly world-writable.
  ASSERT_FALSE(base::Chmod(P("open"), 0777));
  Put("file", "x");
  for (const auto& c : cases) {
    ProfileStateLoad load = LoadProfileState(base::Context(), paths_, c.home, "");
    ASSERT_EQ(load.Errors.size(), 1u) << c.home;
    EXPECT_EQ(load.Errors[0].Code, kInvalidFerlinsHome);
    EXPECT_EQ(load.Errors[0].Message, c.message) << c.home;
    EXPECT_TRUE(load.State.AgentProfiles.empty());
    EXPECT_TRUE(HasFatalProfileReloadError(load.Errors));
  }
}

TEST_F(ProfilesTest, LoadProfileStateCombinesProfilesAndRegistry) {
  PutProfile("one.agent");
  PutAgentFile("broken.agent.json", "{");
  ASSERT_FALSE(base::Mkdir(home_ + "/ferlins", 0700));
  // The first bot names its credential file with "~", which must resolve to the path of the loaded
  // profile. The second points at a file that does not exist, so it is reported and left out.
  Put(std::string(testing::kHomeRel) + "/ferlins/registry.json", R"({"bots": [
    {"name": "scout", "bot_agent_id": "ag_1", "handle": "one.agent", "credential_profile": "~/.pellmor-io/agents/one.agent.json"},
    {"name": "ghost", "bot_agent_id": "ag_2", "handle": "two.agent", "credential_profile": "/nowhere/two.agent.json"}
  ]})");
  Principal principal;
  principal.Home = home_;
  principal.Origin = "https://account.example";
  auto paths = ResolvePathsForPrincipal(principal);
  ASSERT_TRUE(paths);
  PutAgentFile("nourl.agent.json", ProfileText("nourl.agent", "", "as_s", ""));

  // Both empty arguments ask for defaults: the ferlins home becomes a directory under the
  // principal's home, and profiles without a URL get the principal's origin.
  ProfileStateLoad load = LoadProfileState(base::Context(), *paths, "", "");
  EXPECT_EQ(load.State.FerlinsHome, home_ + "/ferlins");
  // one.agent and nourl.agent; the broken file costs only itself.
  EXPECT_EQ(load.State.AgentProfiles.size(), 2u);
  EXPECT_EQ(load.State.AgentProfiles.at("nourl.agent").BaseURL, "https://account.example");
  ASSERT_EQ(load.State.BotRegistry.size(), 1u);
  EXPECT_EQ(load.State.BotRegistry.at("scout").CredentialPath, AgentPath("one.agent"));
  ASSERT_EQ(load.Errors.size(), 2u);
  EXPECT_EQ(load.Errors[0].Code, kInvalidAgentProfile);  // profile errors come first
  EXPECT_EQ(load.Errors[1].Code, kMissingCredentialProfile);
  EXPECT_EQ(load.Errors[1].Bot, "ghost");
  // An invalid profile alone is not fatal, as LoadErrorTable shows, so it is the missing
  // credential profile that makes this load fatal.
  EXPECT_TRUE(HasFatalProfileReloadError(load.Errors));
}

}  // namespace
}  // namespace pellmorbus
