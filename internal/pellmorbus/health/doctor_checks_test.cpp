/*
 * Exercises the doctor's checks of the agents directory and its profile files against real files
 * in a temporary home, then a set of readers that work on plain values. The file checks take a
 * flag: false reports, true also repairs. Each file test runs them repeatedly over one directory,
 * so every step starts from the state the previous one left, and reordering steps changes the
 * expected messages. The reader test needs no fixture and feeds literals straight in.
 */
#include "internal/pellmorbus/health/doctor_checks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

class DoctorFilesTest : public testing::TempDirTest {
 protected:
  // The base fixture is set up before the paths are computed. The tests write through Put under
  // user/.pellmor-io/agents and check through agents_, so both have to name the same directory.
  void SetUp() override {
    TempDirTest::SetUp();
    paths_ = *AccountHomePaths();
    agents_ = paths_.Home + "/agents";
  }
  // A check without detail yields JSON null here, so a lookup on it fails the expectation instead
  // of parsing nothing.
  nlohmann::json Detail(const doctorCheck& c) { return c.Detail ? nlohmann::json::parse(*c.Detail) : nlohmann::json(); }
  Paths paths_;
  std::string agents_;
};

TEST_F(DoctorFilesTest, AgentsDirectory) {
  doctorCheck c = checkAgentsDir(false, paths_);
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Message, "agents directory " + agents_ + " does not exist; run with --fix to create it");
  c = checkAgentsDir(true, paths_);
  EXPECT_EQ(c.Status, "fixed");
  EXPECT_TRUE(c.FixApplied);
  EXPECT_EQ(c.Message, "created " + agents_ + " (0700)");
  EXPECT_EQ(base::Lstat(agents_)->Perm(), 0700u);
  // The directory was created a moment ago and is empty; no profiles counts as all profiles being
  // in order.
  EXPECT_EQ(checkAgentProfileFiles(true, paths_).Message, "all agent profile files have 0600 permissions");
  // 0775 carries the group write bit (020), which is enough for the warning even though others
  // cannot write.
  ASSERT_FALSE(base::Chmod(agents_, 0775));
  c = checkAgentsDir(false, paths_);
  EXPECT_EQ(c.Message, "agents directory " + agents_ + " is group- or world-writable (mode 0775); run with --fix to chmod 0700");
  EXPECT_EQ(checkAgentsDir(true, paths_).Message, "chmod 0700 " + agents_);
  EXPECT_EQ(checkAgentsDir(false, paths_).Message, agents_ + " mode 0700");
  {
    // The directory still belongs to the real user, so a pretended user id of 4242 makes the
    // ownership test fail. The override ends with this block, and the steps after it run as the
    // real user again.
    base::ScopedOverride euid(base::Geteuid, [] { return uid_t{4242}; });
    EXPECT_EQ(checkAgentsDir(true, paths_).Message, "agents directory is not owned by the current user; cannot auto-fix");
  }
  // The name has to be free before the symbolic link can take it.
  ASSERT_FALSE(base::RemoveAll(agents_));
  ASSERT_FALSE(base::MkdirAll(P("elsewhere"), 0700));
  ASSERT_FALSE(base::Symlink(P("elsewhere"), agents_));
  // Both modes give the same error: repair does not replace something else that holds the name.
  for (bool fix : {false, true}) {
    c = checkAgentsDir(fix, paths_);
    EXPECT_EQ(c.Status, "error");
    EXPECT_EQ(c.Message, agents_ + " exists but is not a directory");
  }
  // The link is never listed through: the profiles it leads to are not the
  // home's.
  c = checkAgentProfileFiles(true, paths_);
  EXPECT_EQ(c.Status, "error");
  EXPECT_TRUE(c.Message.starts_with("could not read agents directory: " + agents_ + " is a symbolic link")) << c.Message;
  EXPECT_FALSE(c.FixApplied);
}

TEST_F(DoctorFilesTest, ProfileFiles) {
  ASSERT_FALSE(base::MkdirAll(agents_, 0700));
  EXPECT_EQ(checkAgentProfileFiles(false, paths_).Message, "all agent profile files have 0600 permissions");
  // Of these four entries one is counted. 0640 lets the group read, 0600 is right, notes.txt lacks
  // the .json ending in spite of its 0666, and dir.json is a directory.
  Put("user/.pellmor-io/agents/acme.alpha.json", "{}", 0640);
  Put("user/.pellmor-io/agents/acme.beta.json", "{}", 0600);
  Put("user/.pellmor-io/agents/notes.txt", "x", 0666);
  ASSERT_FALSE(base::Mkdir(agents_ + "/dir.json", 0777));
  doctorCheck c = checkAgentProfileFiles(false, paths_);
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Message, "1 profile file(s) have group/world-readable permissions; run with --fix to chmod 0600");
  // Compared as raw text, which pins the key order and the four-digit mode as well as the values.
  EXPECT_EQ(*c.Detail, R"({"bad":[{"path":")" + agents_ + R"(/acme.alpha.json","mode":"0640","action":"needs_chmod_0600"}]})");
  c = checkAgentProfileFiles(true, paths_);
  EXPECT_EQ(c.Status, "fixed");
  EXPECT_EQ(c.Message, "chmod 0600 on 1 profile file(s)");
  EXPECT_EQ(Detail(c)["fixed"][0]["action"], "chmod_0600");
  EXPECT_EQ(base::Lstat(agents_ + "/acme.alpha.json")->Perm(), 0600u);

  // One repairable file and one link in the same run: the file is still repaired, but the link
  // decides the status, so the result is an error and not "fixed".
  ASSERT_FALSE(base::Chmod(agents_ + "/acme.alpha.json", 0644));
  ASSERT_FALSE(base::Symlink(agents_ + "/acme.beta.json", agents_ + "/acme.link.json"));
  c = checkAgentProfileFiles(true, paths_);
  EXPECT_EQ(c.Status, "error");
  EXPECT_EQ(c.Message, "1 profile file(s) cannot be auto-repaired");
  nlohmann::json d = Detail(c);
  EXPECT_EQ(d["unfixable"][0]["action"], "not_regular_file");
  EXPECT_EQ(d["unfixable"][0]["mode"], "");
  // Indexing a non-const JSON object with an unknown key inserts null, so this holds whether "bad"
  // is absent or null.
  EXPECT_EQ(d["bad"], nullptr);
  EXPECT_EQ(d["fixed"][0]["path"], agents_ + "/acme.alpha.json");
  // Handles are file names without .json. The link counts here although the permission check calls
  // it unfixable; the text file and the directory do not.
  EXPECT_EQ(*agentProfileHandlesOnDisk(paths_), (std::vector<std::string>{"acme.alpha", "acme.beta", "acme.link"}));
  // An alias file is not a profile the daemon could list; a file that is
  // neither stays.
  Put("user/.pellmor-io/agents/acme.old.json",
      R"({"alias_of":"acme.alpha","bot_agent_id":"","bot_id":"","disabled_for_polling":true,"profile_kind":"alias"})",
      0600);
  Put("user/.pellmor-io/agents/acme.torn.json", "{\"profile_kind\":", 0600);
  EXPECT_EQ(*agentProfileHandlesOnDisk(paths_),
            (std::vector<std::string>{"acme.alpha", "acme.beta", "acme.link", "acme.torn"}));
}

TEST(DoctorReaders, PinsVersionsAndReloads) {
  EXPECT_EQ(unescapeSystemdEnvValue(R"(a\"b\\c%%d\)"), "a\"b\\c%d\\");
  auto plist = base::Pattern::Compile(R"re((?s)<key>PELLMOR_IO_TMUX_BIN</key>\s*<string>([^<]*)</string>)re");
  ASSERT_TRUE(plist);
  // The captured text is trimmed and its entities are decoded: &amp; becomes & and &#116; becomes
  // t.
  EXPECT_EQ(extractPinFromPlist("<key>PELLMOR_IO_TMUX_BIN</key>\n  <string> /opt/a&amp;b/&#116;mux </string>", *plist),
            "/opt/a&b/tmux");
  EXPECT_EQ(extractPinFromPlist("<key>OTHER</key><string>x</string>", *plist), "");
  // The pattern contains a closing parenthesis followed by a quote, which would end a plain raw
  // string, hence the re delimiter. (?m) lets ^ match at the second line, after [Service].
  auto unit = base::Pattern::Compile(R"re((?m)^Environment="PELLMOR_IO_TMUX_BIN=((?:[^"\\]|\\.)*)")re");
  ASSERT_TRUE(unit);
  EXPECT_EQ(extractPinFromSystemd("[Service]\nEnvironment=\"PELLMOR_IO_TMUX_BIN=/opt/my\\\"tmux%%\"\n", *unit),
            "/opt/my\"tmux%");
  struct V {
    std::string text;
    int major, minor;
    bool ok;
  };
  // A letter after the minor number and a "next-" prefix are accepted, and 10 is read as a whole
  // number. A missing minor, as in "3.", fails the parse.
  for (const V& v : std::vector<V>{{"tmux 3.3a", 3, 3, true}, {"tmux next-3.4", 3, 4, true}, {"tmux 10.0", 10, 0, true},
                                   {"tmux master", 0, 0, false}, {"tmux 3.", 0, 0, false}}) {
    tmuxVersion got = parseTmuxMajorMinor(v.text);
    EXPECT_EQ(got.ok, v.ok) << v.text;
    if (v.ok) {
      EXPECT_EQ(got.major, v.major) << v.text;
      EXPECT_EQ(got.minor, v.minor) << v.text;
    }
  }
  EXPECT_EQ(formatOctalMode(0644), "0644");
  // Zero is written as one digit, without a second leading zero.
  EXPECT_EQ(formatOctalMode(0), "0");

  doctorCheck ok = classifyPostReloadProfiles("daemon_profiles", {"a", "b"}, {"a", "b"}, nlohmann::json::array());
  EXPECT_EQ(ok.Status, "fixed");
  EXPECT_EQ(ok.Message, "reloaded; daemon now has 2 agent profile(s)");
  // FixApplied stays true with an error status, because the reload did happen; "b" is what is
  // still missing. A null error list counts as no errors.
  doctorCheck missing = classifyPostReloadProfiles("daemon_profiles", {"a", "b"}, {"a"}, nullptr);
  EXPECT_EQ(missing.Status, "error");
  EXPECT_TRUE(missing.FixApplied);
  EXPECT_EQ(missing.Message, "1 profile(s) still missing after reload");
  doctorCheck errs = classifyPostReloadProfiles("daemon_profiles", {"a"}, {"a"}, nlohmann::json::array({{{"code", "X"}}}));
  EXPECT_EQ(errs.Status, "warn");
  EXPECT_EQ(errs.Message, "reload applied but 1 profile-load error(s) remain; run `pellmor bus reload-profiles` for details");
  base::Stat mine{.uid = static_cast<uint32_t>(base::Geteuid())};
  EXPECT_FALSE(validateOwnerIsCurrentUser(mine));
  // Adding one is sure to give an id other than the current user's, whoever runs the test.
  mine.uid += 1;
  EXPECT_EQ(validateOwnerIsCurrentUser(mine).Message(), "owner mismatch");
}

}  // namespace
}  // namespace pellmorbus
