/*
 * Runs the marker claim, the root README and the agent docs cache against files on disk and
 * compares bytes, permission bits, journal rows and log lines. RootFilesTest builds one read-only
 * configuration and wraps the calls under test; AgentDocsTest extends it with a fake origin whose
 * address replaces the configured one. The base::Error results convert to true on failure, so
 * ASSERT_FALSE and EXPECT_FALSE around a call mean that it succeeded. Several tests reuse one root
 * for a table of cases, so each case first resets the files it depends on.
 */
#include "internal/pellmorsync/engine/root_files.h"

#include <sys/wait.h>

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/program.h"
#include "internal/testing/source_path.h"
#include "internal/testing/wait.h"

namespace pellmorsync::detail {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The texts of the golden file, by name ("==> name <==" before each).
std::map<std::string, std::string> GoldenReadmes() {
  // The golden file is split by hand instead of line by line into strings, because the texts are
  // compared byte for byte, final newline included.
  auto data = base::ReadFile(pellmorbus::testing::SourcePath("internal/pellmorsync/engine/testdata/root_readmes.txt",
                                                             __FILE__, "testdata/root_readmes.txt"));
  EXPECT_TRUE(data) << data.error().Message();
  std::map<std::string, std::string> out;
  if (!data) return out;
  std::string name;
  size_t pos = 0;
  while (pos < data->size()) {
    size_t end = data->find('\n', pos);
    std::string line = data->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A last line without a newline ends at the end of the data; any other line takes its newline
    // along.
    size_t next = end == std::string::npos ? data->size() : end + 1;
    if (line.starts_with("==> ") && line.ends_with(" <==")) {
      // Both delimiters are four characters long, hence the 8: "==> root-0 <==" has 14 characters
      // and substr(4, 6) leaves "root-0".
      name = line.substr(4, line.size() - 8);
      // Creates the entry at once, so that a text with no lines still counts in the size check.
      // Lines ahead of the first header would land under the empty name and make that check fail.
      out[name];
    } else {
      out[name] += data->substr(pos, next - pos);
    }
    pos = next;
  }
  return out;
}

class RootFilesTest : public pellmorsync::testing::SyncStateTest {
 protected:
  void SetUp() override {
    SyncStateTest::SetUp();
    Mkdir("root", 0755);
    root_ = P("root");
    // The scope only reads and push is not switched on, so this configuration has write mode 0 and
    // a test that needs another mode changes a copy.
    cfg_ = Config{.Version = 1,
                  .BaseURL = "https://docs.example",
                  .Root = root_,
                  .Scope = "library-sync:read:team-wiki",
                  .HumanID = "hum_1",
                  .ConfigGeneration = 3};
  }

  std::string MarkerPath() const { return root_ + "/.pellmor-sync-root.json"; }
  json Marker() {
    auto data = base::ReadFile(MarkerPath());
    EXPECT_TRUE(data);
    // Parsing with exceptions off turns malformed text into a discarded value, so a damaged marker
    // shows up as a failed comparison and not as a throw.
    return data ? json::parse(*data, nullptr, false) : json();
  }
  rootMarkerClaim Claim(json& marker) { return claimRootMarker(base::Background(), root_, cfg_, Paths(), marker); }
  base::Error WriteRootFiles() { return writeRootFiles(base::Background(), *st_, root_, cfg_, Paths()); }
  // Lists the journalled operations as (kind, state) pairs, oldest first; the id settles the order
  // of rows that started at the same time.
  std::vector<std::pair<std::string, std::string>> Ops() {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = st_->db.Query("SELECT kind, state FROM sync_ops ORDER BY started_at, id");
    EXPECT_TRUE(rows);
    while (*rows->Step()) out.emplace_back(rows->Text(0), rows->Text(1));
    return out;
  }

  std::string root_;
  Config cfg_;
};

// Covers both directions: every text the functions build equals its golden entry and is recognised
// as generated, and a text that differs by one byte is not.
TEST_F(RootFilesTest, ReadmesMatchTheGoldenTextsAndOnlyThoseAreGenerated) {
  auto golden = GoldenReadmes();
  // 17 is 2 legacy texts, 4 families of README in 3 modes each (12), and the agent docs README in
  // 3 modes. A text added to the golden file has to be added here too.
  ASSERT_EQ(golden.size(), 17u);
  Config withBase = cfg_;
  std::map<std::string, std::string> built = {
      {"legacy-1", firstLegacyRootReadme()},
      {"legacy-2", secondLegacyRootReadme()},
  };
  for (int mode = 0; mode <= 2; ++mode) {
    std::string m = std::to_string(mode);
    built["root-" + m] = rootReadmeContentForMode(mode);
    built["agent-root-" + m] = agentRootReadmeContentForMode(mode);
    built["retired-root-" + m] = retiredRootReadmeContentForMode(mode);
    built["retired-agent-root-" + m] = retiredAgentRootReadmeContentForMode(mode);
  }
  for (const auto& [name, text] : built) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(golden.contains(name));
    EXPECT_EQ(text, golden[name]);
    EXPECT_TRUE(isGeneratedRootReadme(text));
    std::string changed = text;
    // Flips one bit in the middle and keeps the length, so a comparison by length or by the first
    // line alone would be caught. The next two checks add and drop one byte at the end.
    changed[changed.size() / 2] ^= 0x20;
    EXPECT_FALSE(isGeneratedRootReadme(changed));
    EXPECT_FALSE(isGeneratedRootReadme(text + "\n"));
    EXPECT_FALSE(isGeneratedRootReadme(text.substr(0, text.size() - 1)));
  }
  // The agent docs README of each write mode.
  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "1");
  // Pairs each scope with the write mode it must give once push is on; the empty scope stands for
  // the unchanged read-only configuration.
  const std::pair<std::string, std::string> modes[] = {
      {"", "0"}, {std::string(kScopeWriteMyFiles), "1"}, {std::string(kScopeWrite), "2"}};
  for (const auto& [scope, mode] : modes) {
    Config c = cfg_;
    if (!scope.empty()) {
      c.Scope = scope;
      c.PushEnabled = true;
    }
    EXPECT_EQ(std::to_string(rootWriteMode(c)), mode);
    // The base URL ends in two slashes on purpose, so the golden text also fixes how trailing
    // slashes come out.
    EXPECT_EQ(localAgentDocsReadme("https://docs.example//", c), golden["agent-docs-" + mode]) << mode;
    EXPECT_EQ(rootReadmeContent(c), golden["root-" + mode]);
    // Only the principal kind changes here; the write mode stays, which shows that the two choose
    // the text independently.
    c.PrincipalKind = "agent";
    EXPECT_EQ(rootReadmeContent(c), golden["agent-root-" + mode]);
  }
  // A write scope without push, or with push but Obsidian links, is read-only.
  Config noPush = cfg_;
  noPush.Scope = kScopeWriteMyFiles;
  EXPECT_EQ(rootWriteMode(noPush), 0);
  noPush.PushEnabled = true;
  // The loop above got mode 1 from this same scope with push on, so the 0 expected now comes from
  // the links flavor alone.
  noPush.LinksFlavor = "obsidian";
  EXPECT_EQ(rootWriteMode(noPush), 0);
}

// The configuration stays at mode 0 throughout. A README that is any generated text, even of
// another mode or a legacy one, is replaced by the mode 0 text; one foreign byte is enough to keep
// the file.
TEST_F(RootFilesTest, TheReadmeIsWrittenWhileGeneratedAndNeverOnceTheUserChangedIt) {
  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "1");
  const std::string mode0 = rootReadmeContentForMode(0);
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no README
    std::string after;
    // Whether the pass must leave a journal row. It is false for the current text as well, since a
    // README that is already right is not written again.
    bool journalled;
  } cases[] = {
      {"missing", std::nullopt, mode0, true},
      {"mode 2 after the write scope went", rootReadmeContentForMode(2), mode0, true},
      {"second legacy text", secondLegacyRootReadme(), mode0, true},
      {"current text", mode0, mode0, false},
      {"one extra newline", mode0 + "\n", mode0 + "\n", false},
      {"the user's own", "# My notes\n", "# My notes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::Unlink(root_ + "/README.md");
    // The journal outlives a case, so it is emptied to leave only the rows of the pass below. The
    // marker is kept: the first case creates it and the later ones adopt it.
    ASSERT_TRUE(st_->db.Exec("DELETE FROM sync_ops"));
    if (c.before) Put("root/README.md", *c.before, 0644);
    ASSERT_FALSE(WriteRootFiles());
    EXPECT_EQ(Get("root/README.md"), c.after);
    EXPECT_EQ(Perm("root/README.md"), 0644u);
    using OpList = std::vector<std::pair<std::string, std::string>>;
    OpList want;
    if (c.journalled) want.emplace_back("write_root_readme", "complete");
    // The whole list is compared, so this also shows that claiming and rewriting the marker adds
    // no journal row of its own.
    EXPECT_EQ(Ops(), want);
  }
}

TEST_F(RootFilesTest, ANewMarkerCarriesEveryKeyAndKeepsForeignKeysAcrossRewrites) {
  base::TimePoint t0 = *base::ParseRFC3339("2026-03-04T05:06:07.5Z");
  // The lambda holds t0 by reference, so adding to t0 later in the test moves the engine's clock
  // without a second override.
  base::ScopedOverride clock(pellmorsync::Now, [&] { return t0; });
  json marker;
  rootMarkerClaim claim = Claim(marker);
  ASSERT_FALSE(claim.err) << claim.err.Message();
  EXPECT_TRUE(claim.created);
  EXPECT_EQ(Perm("root/.pellmor-sync-root.json"), 0600u);
  EXPECT_EQ(Perm("root"), 0755u);
  // The uuid is new for each created marker and is therefore copied from the result; its form is
  // checked separately. The half second of t0 is dropped: 05:06:07.5 is stored as 05:06:07.
  json want = {{"managed_by", "pellmor sync"},
               {"root_uuid", marker["root_uuid"]},
               {"created_at", "2026-03-04T05:06:07Z"},
               {"schema_version", 1},
               {"base_url_hash", base::SHA256Hex("https://docs.example")},
               {"human_id_hash", base::SHA256Hex("hum_1")},
               {"state_home_id", base::SHA256Hex(Paths().Home)},
               {"config_generation", 3},
               {"frontmatter_flavor", "plain"},
               {"links_flavor", "plain"},
               {"updated_at", "2026-03-04T05:06:07Z"}};
  // Compares the whole file text, so an extra key, another indent or a missing final newline fails
  // too.
  EXPECT_EQ(Get("root/.pellmor-sync-root.json"), want.dump(2) + "\n");  // sorted keys
  EXPECT_THAT(marker["root_uuid"].get<std::string>(), MatchesRegex("root_[0-9a-f]{8}"));

  // Another program's key survives; the claim's identity stays.
  json edited = Marker();
  // A key the engine does not know. The rewrite has to start from the marker on disk, since one
  // built afresh would lose it.
  edited["x_other_tool"] = {{"keep", true}};
  Put("root/.pellmor-sync-root.json", edited.dump(2) + "\n", 0600);
  // Moves the clock from 05:06:07 to 06:06:07, so that a kept created_at can be told from a
  // refreshed updated_at.
  t0 += std::chrono::hours(1);
  cfg_.ConfigGeneration = 4;
  // Written in capitals to show that the marker stores the flavor in lower case.
  cfg_.FrontmatterFlavor = "OKF";
  ASSERT_FALSE(WriteRootFiles());
  json after = Marker();
  EXPECT_EQ(after["x_other_tool"], edited["x_other_tool"]);
  EXPECT_EQ(after["root_uuid"], want["root_uuid"]);
  EXPECT_EQ(after["created_at"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(after["updated_at"], "2026-03-04T06:06:07Z");
  EXPECT_EQ(after["config_generation"], 4);
  EXPECT_EQ(after["frontmatter_flavor"], "okf");
  EXPECT_EQ(Perm("root/.pellmor-sync-root.json"), 0600u);
}

// The manager must be exactly the expected string, while an owner hash counts against the root
// only if it is a non-empty string that differs. A hash that is absent, empty or of another type
// (the 5 below) is no mismatch.
TEST_F(RootFilesTest, AnExistingMarkerIsAdoptedOrRefusedByItsOwnerKeys) {
  const std::string other = base::SHA256Hex("someone else");
  struct Case {
    std::string name;
    std::string marker;
    std::string error;  // empty: adopted
  } cases[] = {
      {"no hash keys, any account", R"({"managed_by": "pellmor sync", "root_uuid": "root_00000000"})", ""},
      {"matching and empty hashes",
       R"({"managed_by": "pellmor sync", "human_id_hash": ")" + base::SHA256Hex("hum_1") +
           R"(", "base_url_hash": "", "state_home_id": 5})",
       ""},
      {"another account", R"({"managed_by": "pellmor sync", "human_id_hash": ")" + other + R"("})",
       "sync root belongs to a different account, server, or PELLMOR_IO_HOME (human_id_hash mismatch)"},
      {"another server and account",
       R"({"managed_by": "pellmor sync", "human_id_hash": ")" + other + R"(", "base_url_hash": ")" + other + R"("})",
       "sync root belongs to a different account, server, or PELLMOR_IO_HOME (base_url_hash mismatch)"},
      {"another home", R"({"managed_by": "pellmor sync", "state_home_id": ")" + other + R"("})",
       "sync root belongs to a different account, server, or PELLMOR_IO_HOME (state_home_id mismatch)"},
      {"another manager", R"({"managed_by": "someone"})", "sync root marker exists but is not managed by pellmor sync"},
      {"a number", R"({"managed_by": 1})", "sync root marker exists but is not managed by pellmor sync"},
      {"no manager", R"({})", "sync root marker exists but is not managed by pellmor sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("root/.pellmor-sync-root.json", c.marker, 0600);
    json marker;
    rootMarkerClaim claim = Claim(marker);
    EXPECT_FALSE(claim.created);
    EXPECT_EQ(claim.err ? claim.err.Message() : "", c.error);
    // A claim never rewrites what it finds, whether it adopts or refuses; refreshing the keys is
    // left to the pass.
    EXPECT_EQ(Get("root/.pellmor-sync-root.json"), c.marker);
    if (c.error.empty()) {
      // An adopted marker is handed back as it was read, without the keys it lacks being filled
      // in.
      EXPECT_EQ(marker, json::parse(c.marker));
    }
    // A pass refuses the root the same way and leaves the marker as it was.
    base::Error pass = WriteRootFiles();
    EXPECT_EQ(pass ? pass.Message() : "", c.error);
    // Only a refused root keeps its marker bytes, because a pass that adopts a marker rewrites it.
    // The missing README shows that the refusal comes before any other file is written.
    if (!c.error.empty()) {
      EXPECT_EQ(Get("root/.pellmor-sync-root.json"), c.marker);
      EXPECT_FALSE(Exists("root/README.md"));
    }
    (void)base::Unlink(root_ + "/README.md");
  }
  // The second text is valid JSON but no object and counts as corrupt all the same. The end of the
  // message is the decoder's own detail, so only the start is compared.
  for (const std::string bad : {"not json", "[1, 2]"}) {
    Put("root/.pellmor-sync-root.json", bad, 0600);
    json marker;
    rootMarkerClaim claim = Claim(marker);
    ASSERT_TRUE(claim.err);
    EXPECT_THAT(claim.err.Message(), ::testing::StartsWith("sync root marker is corrupt; remove " + MarkerPath() +
                                                           " and retry: "));
    EXPECT_EQ(Get("root/.pellmor-sync-root.json"), bad);
  }
}

// Every racer must succeed and report the same marker, and exactly one may say it created it;
// otherwise two callers could each undo a claim on a later failure.
TEST_F(RootFilesTest, RacingClaimsLeaveOneMarkerThatEveryClaimReports) {
  constexpr int kThreads = 8;
  pellmorbus::testing::Gate start;
  // Sized before the threads start, so each thread writes only its own element and the vectors
  // need no lock.
  std::vector<json> markers(kThreads);
  std::vector<rootMarkerClaim> claims(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.Wait();
      claims[i] = claimRootMarker(base::Background(), root_, cfg_, Paths(), markers[i]);
    });
  }
  // The threads wait at the gate until all of them exist, which makes their claims overlap as far
  // as possible.
  start.Open();
  for (auto& t : threads) t.join();
  int created = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(claims[i].err) << claims[i].err.Message();
    created += claims[i].created ? 1 : 0;
    // A loser must return the uuid on disk, not the one it may have made up for its own attempt.
    EXPECT_EQ(markers[i]["root_uuid"], Marker()["root_uuid"]);
  }
  EXPECT_EQ(created, 1);
  // The marker is the only entry, so a losing claim leaves no temporary file behind.
  EXPECT_EQ(List("root"), std::vector<std::string>{".pellmor-sync-root.json"});

  // Two processes on a fresh root.
  ASSERT_FALSE(base::Unlink(MarkerPath()));
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    // Separate processes share no memory, so this part shows that the exclusion rests on the file
    // system and not on a lock inside one process.
    pids.push_back(pellmorbus::testing::SpawnProgram(
        PELLMOR_SYNC_PROBE, {"--home", HomeDir(), "--root", root_, "--op", "claim", "--visible", "-"}, {},
        P("claim" + std::to_string(i) + ".out"), P("claim" + std::to_string(i) + ".err")));
  }
  int createdByProcess = 0;
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    // Waits for the exit before reading the output file, which is complete only then.
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Get("claim" + std::to_string(i) + ".err");
    std::string out = Get("claim" + std::to_string(i) + ".out");
    EXPECT_THAT(out, HasSubstr("marker " + Marker()["root_uuid"].get<std::string>()));
    createdByProcess += out.find(" created") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(createdByProcess, 1);
}

// A removal is matched by root_uuid against the file now at the path. Whatever does not match
// stays and still counts as success, so a caller can run it while cleaning up after another error.
TEST_F(RootFilesTest, OnlyTheClaimThatCreatedAMarkerRemovesIt) {
  json mine;
  ASSERT_TRUE(Claim(mine).created);
  // Another claim's marker at the path stays.
  json theirs = Marker();
  // Changes only the uuid: all other keys still equal those of the first claim, so the uuid alone
  // decides.
  theirs["root_uuid"] = "root_ffffffff";
  Put("root/.pellmor-sync-root.json", theirs.dump(2) + "\n", 0600);
  EXPECT_FALSE(removeClaimedRootMarker(root_, mine));
  EXPECT_EQ(Marker(), theirs);
  // Its own goes; a second call finds nothing and succeeds.
  EXPECT_FALSE(removeClaimedRootMarker(root_, theirs));
  EXPECT_FALSE(Exists("root/.pellmor-sync-root.json"));
  EXPECT_FALSE(removeClaimedRootMarker(root_, theirs));
  // A corrupt file is not anyone's claim.
  Put("root/.pellmor-sync-root.json", "{", 0600);
  // The marker cannot be decoded, so its uuid cannot be matched; the call leaves it in place
  // without an error.
  EXPECT_FALSE(removeClaimedRootMarker(root_, theirs));
  EXPECT_EQ(Get("root/.pellmor-sync-root.json"), "{");
  // A claimed marker whose uuid is blank is the caller's mistake and gives an error, unlike a file
  // that merely does not match.
  base::Error err = removeClaimedRootMarker(root_, json{{"root_uuid", " "}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "created sync root marker has no root_uuid");
  // A root that does not exist has no marker to remove and is no failure either.
  EXPECT_FALSE(removeClaimedRootMarker(P("no-such-root"), theirs));
}

// Adds a fake origin to the root fixture. The base SetUp has to run first because it assigns the
// whole configuration, which would overwrite the origin's address.
class AgentDocsTest : public RootFilesTest {
 protected:
  void SetUp() override {
    RootFilesTest::SetUp();
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    cfg_.BaseURL = svc_->BaseURL();
  }
  base::Error WriteDocs() { return writeLocalAgentDocs(base::Background(), client_, root_, Paths(), cfg_); }
  // Returns the docs-written events of the daemon log in file order, from all passes of the test
  // so far. Other events and lines that do not parse to an object are skipped.
  std::vector<json> LogLines() {
    std::vector<json> out;
    std::string log = Get("user/.pellmor-io/logs/pellmord.jsonl");
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      // For a last line without a newline, end is npos and the length is far too large; substr
      // cuts it to what is left.
      json line = json::parse(log.substr(pos, end - pos), nullptr, false);
      if (line.is_object() && line["msg"] == "sync.docs.written") out.push_back(line);
      pos = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  base::HTTPClient client_{std::chrono::seconds(30)};
};

// Runs three passes over one folder: the index alone, all six documents, then one document
// failing. The log gains one line per pass.
TEST_F(AgentDocsTest, TheFolderGetsWhatTheOriginServesAndNoCredentialsAreSent) {
  // Only /llms.txt answers: the five focused documents are 404.
  ASSERT_FALSE(WriteDocs());
  EXPECT_EQ(List("root/_Pellmor Docs"),
            (std::vector<std::string>{".pellmor-agent-docs.json", "README.md", "llms.txt"}));
  EXPECT_EQ(Get("root/_Pellmor Docs/README.md"), localAgentDocsReadme(cfg_.BaseURL, cfg_));
  EXPECT_THAT(Get("root/_Pellmor Docs/llms.txt"), HasSubstr("Documents for agents."));
  EXPECT_EQ(Perm("root/_Pellmor Docs"), 0755u);
  EXPECT_EQ(Perm("root/_Pellmor Docs/README.md"), 0444u);
  EXPECT_EQ(Perm("root/_Pellmor Docs/llms.txt"), 0444u);
  EXPECT_EQ(Perm("root/_Pellmor Docs/.pellmor-agent-docs.json"), 0600u);
  json marker = json::parse(Get("root/_Pellmor Docs/.pellmor-agent-docs.json"));
  EXPECT_EQ(marker["managed_by"], "pellmor sync");
  EXPECT_EQ(marker["kind"], "local-agent-docs");
  EXPECT_EQ(marker["schema_version"], 1);
  EXPECT_EQ(marker["base_url_hash"], base::SHA256Hex(cfg_.BaseURL));
  EXPECT_EQ(marker["created_at"], marker["updated_at"]);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  // The count covers the README and the one document that was fetched, but not the marker.
  EXPECT_EQ(lines[0]["data"], (json{{"count", 2}, {"root", root_}}));
  std::set<std::string> paths;
  // A set, since the order of the requests does not matter. The five paths that answer 404 must be
  // in it too: a missing document does not stop the others from being asked for.
  for (const auto& req : svc_->Requests()) {
    paths.insert(req.Path);
    EXPECT_FALSE(req.Header("Authorization")) << req.Path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/llms.txt", "/llms/local-sync.txt", "/llms/reference.txt",
                                          "/llms/notifications.txt", "/llms/registration.txt",
                                          "/llms/messages.txt"}));

  // Every document answering, a 3 MiB index: that one is cut at 2 MiB. A
  // document that then fails to fetch keeps its last copy.
  std::string big(3 * 1024 * 1024, 'x');
  svc_->Library().SetPublicDocument("/llms.txt", big);
  for (const char* name : {"local-sync", "reference", "notifications", "registration", "messages"}) {
    svc_->Library().SetPublicDocument(std::string("/llms/") + name + ".txt", std::string(name) + " text\n");
  }
  ASSERT_FALSE(WriteDocs());
  // The index has 3145728 bytes and the file keeps the first 2097152. The cut is no error, and the
  // document still counts as fetched.
  EXPECT_EQ(Get("root/_Pellmor Docs/llms.txt"), big.substr(0, 2 * 1024 * 1024));
  EXPECT_EQ(Get("root/_Pellmor Docs/messages.txt"), "messages text\n");
  EXPECT_EQ(Perm("root/_Pellmor Docs/messages.txt"), 0444u);
  // A failed fetch must not delete or empty the copy of the pass before.
  svc_->ScriptAnswer("/llms/messages.txt", {.Status = 500, .Body = "down"});
  ASSERT_FALSE(WriteDocs());
  EXPECT_EQ(Get("root/_Pellmor Docs/messages.txt"), "messages text\n");
  lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  // README plus six documents make 7. The third pass gets five documents and logs 6, although
  // seven such files are still in the folder: the count is what the pass wrote.
  EXPECT_EQ(lines[1]["data"]["count"], 7);
  EXPECT_EQ(lines[2]["data"]["count"], 6);
  EXPECT_EQ(json::parse(Get("root/_Pellmor Docs/.pellmor-agent-docs.json"))["created_at"], marker["created_at"]);
}

// Ownership needs a marker with both the right manager and the right kind. Without it the pass
// succeeds and does nothing; only a marker that cannot be decoded makes it fail.
TEST_F(AgentDocsTest, AFolderTheEngineDoesNotOwnIsLeftAloneAndACorruptMarkerIsAnError) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;  // none: the folder has no marker
    bool fails;
  } cases[] = {
      {"no marker", std::nullopt, false},
      {"another kind", R"({"managed_by": "pellmor sync", "kind": "notes"})", false},
      {"another manager", R"({"managed_by": 1, "kind": "local-agent-docs"})", false},
      {"corrupt", "{not json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(P("root/_Pellmor Docs"));
    // The mode differs from the 0755 the engine gives its own folder, so the check at the end of
    // the case would notice a changed mode.
    Mkdir("root/_Pellmor Docs", 0700);
    Put("root/_Pellmor Docs/README.md", "mine\n", 0644);
    if (c.marker) Put("root/_Pellmor Docs/.pellmor-agent-docs.json", *c.marker, 0600);
    base::Error err = WriteDocs();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << (err ? err.Message() : "");
    if (err) {
      // The message has to name the marker, so that the user can tell which file is in the way.
      EXPECT_THAT(err.Message(), HasSubstr(".pellmor-agent-docs.json"));
    }
    EXPECT_EQ(Get("root/_Pellmor Docs/README.md"), "mine\n");
    EXPECT_FALSE(Exists("root/_Pellmor Docs/llms.txt"));
    EXPECT_EQ(Perm("root/_Pellmor Docs"), 0700u);
  }
  // A file in the folder's place fails the path check and stays.
  (void)base::RemoveAll(P("root/_Pellmor Docs"));
  Put("root/_Pellmor Docs", "a file\n", 0644);
  base::Error err = WriteDocs();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "managed path ancestor is not a directory: " + P("root/_Pellmor Docs"));
  EXPECT_EQ(Get("root/_Pellmor Docs"), "a file\n");
  // None of the passes above logged a write, neither the skipped nor the failed ones.
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace pellmorsync::detail
