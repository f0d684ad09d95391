/*
 * Checks how mount tables are read and judged for persistence, how the user's home is found, and
 * how stale plugin copies are detected and removed. The mount tests write a mountinfo file, parse
 * it once and query the resulting table for many paths. The plugin tests build a cache tree under
 * a temporary Claude home and run the check three times over it: report, fix, report. The fix run
 * depends on the files placed before it, and the last run on what the fix removed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/health/docker_readiness.h"
#include "internal/pellmorbus/health/plugin_doctor.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

class MountTableTest : public testing::TempDirTest {};

TEST_F(MountTableTest, ReadsTheLastLineOfEachMountPoint) {
  // The fifth field is the mount point; type and source follow the lone "-". Optional fields such
  // as shared:5 shift that separator, so it must be searched for and not counted to. The last
  // three rows are malformed: too short, without a separator, and without a source.
  Put("mountinfo",
      "22 1 0:20 / / rw,relatime - overlay overlay rw\n"
      "30 22 252:1 /volumes/state/_data /state rw,relatime - ext4 /dev/vda1 rw\n"
      "31 22 0:40 / /home/agent rw shared:5 - tmpfs tmpfs rw,size=64k\n"
      "32 22 0:41 / /mnt/bind rw - ext4 tmpfs rw\n"
      "33 22 0:42 / /home/my\\040docs rw - ext4 /dev/vdb rw\n"
      "34 22 0:43 / /twice rw - tmpfs tmpfs rw\n"
      "35 22 0:44 / /twice rw - xfs /dev/vdc rw\n"
      "short line\n"
      "36 22 0:45 / /nosep rw ext4 /dev/x rw\n"
      "37 22 0:46 / /tail rw - ext4\n");
  dockerAgentMountTable t = dockerAgentMountPoints(P("mountinfo"));
  struct Case {
    std::string path;
    bool mounted, persistent;
    std::string fsType, source, cleaned;
  };
  // Persistence needs both type and source to be lasting: /mnt/bind says ext4 but its source is
  // tmpfs. For /twice the later row wins, as the later mount covers the earlier. /state/sub lies
  // below a mount but is no mount point itself, so it is not mounted.
  for (const Case& c : std::vector<Case>{
           {"/state/", true, true, "ext4", "/dev/vda1", "/state"},
           {"/home/agent", true, false, "tmpfs", "tmpfs", "/home/agent"},
           {"/mnt/bind", true, false, "ext4", "tmpfs", "/mnt/bind"},
           {"/home/my docs", true, true, "ext4", "/dev/vdb", "/home/my docs"},
           {"/twice", true, true, "xfs", "/dev/vdc", "/twice"},
           {"/state/sub", false, false, "", "", "/state/sub"},
           {"/nosep", false, false, "", "", "/nosep"},
           {"/tail", false, false, "", "", "/tail"},
       }) {
    dockerAgentMountReadiness r = dockerAgentMountStatus(c.path, t);
    EXPECT_EQ(r.Path, c.cleaned) << c.path;
    EXPECT_EQ(r.Mounted, c.mounted) << c.path;
    EXPECT_EQ(r.Persistent, c.persistent) << c.path;
    EXPECT_EQ(r.FSType, c.fsType) << c.path;
    EXPECT_EQ(r.Source, c.source) << c.path;
  }
  // Blanks alone give an empty path and not ".", which cleaning an empty path would commonly give.
  dockerAgentMountReadiness empty = dockerAgentMountStatus("  ", t);
  EXPECT_EQ(empty.Path, "");
  EXPECT_TRUE(dockerAgentMountPoints(P("missing")).empty());
  // The doubled backslash becomes one and the 040 after it stays as text, so decoded output is not
  // decoded again. The unknown escape \x is kept as it is.
  EXPECT_EQ(unescapeMountInfoPath("a\\040b\\011c\\012d\\\\040e\\x"), "a b\tc\nd\\040e\\x");
  // The type is trimmed and compared without regard to case, a matching source is enough on its
  // own, and the mount path plays no part.
  EXPECT_TRUE(dockerAgentEphemeralMount("/x", " RAMFS ", "/dev/a"));
  EXPECT_TRUE(dockerAgentEphemeralMount("/x", "ext4", "devtmpfs"));
  EXPECT_FALSE(dockerAgentEphemeralMount("/tmpfs", "ext4", "/dev/a"));

  // The empty Home shows that fs_type and source are left out when empty, while the flags are
  // written even when false.
  nlohmann::ordered_json j = encodeDockerAgentReadiness(
      {.State = dockerAgentMountStatus("/state", t), .Home = {}, .Runtimes = {{.Name = "claude", .Hint = "log in"}}});
  EXPECT_EQ(j.dump(),
            R"({"state":{"path":"/state","mounted":true,"persistent":true,"fs_type":"ext4","source":"/dev/vda1"},)"
            R"("home":{"path":"","mounted":false,"persistent":false},)"
            R"("runtimes":[{"name":"claude","installed":false,"authenticated":false,"hint":"log in"}]})");
}

TEST_F(MountTableTest, HomeFromThePasswordDatabaseWithoutHOME) {
  // With HOME gone the lookup has to find an absolute path from another source.
  UnsetEnv("HOME");
  std::string home = dockerAgentUserHome();
  EXPECT_FALSE(home.empty());
  EXPECT_EQ(home.front(), '/');
}

class PluginDoctorTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    claude_ = P("user/claude");
    cache_ = claude_ + "/plugins/cache";
  }
  // Writes a file below the cache root, creating its parent directories. The ASSERT macros return
  // from the enclosing function without a value, so this helper has to be void.
  void File(const std::string& rel, const std::string& body) {
    std::string path = cache_ + "/" + rel;
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0755));
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), body));
  }
  std::string claude_, cache_;
};

TEST_F(PluginDoctorTest, FindsAndRemovesStaleCopies) {
  // The cache directory does not exist yet, which counts as nothing stale and not as an error.
  auto none = runPluginDoctorCheck(claude_, false);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->OK);
  // Pins the exact text: findings is null and not an empty list, and the two optional lists are
  // absent.
  EXPECT_EQ(encodePluginDoctorResult(*none),
            "{\n  \"ok\": true,\n  \"stale\": false,\n  \"fixed\": false,\n  \"claude_home\": \"" + claude_ +
                "\",\n  \"cache_root\": \"" + cache_ +
                "\",\n  \"findings\": null,\n  \"message\": \"Claude Code plugin cache has no stale Pellmor channel/MCP "
                "artifacts.\"\n}\n");

  // Found by its file name, since the content holds no marker. The .mcp.json below is found by
  // content, and README.md has neither.
  File("pellmor-io-plugins/pellmor-io/1.0/server/pellmor-io.mjs", "export {}\n");
  File("pellmor-io-plugins/pellmor-io/1.0/.mcp.json", "{\"mcpServers\": {}}\n");
  File("pellmor-io-plugins/pellmor-io/1.0/README.md", "the current plugin\n");
  // The marker here comes from the path, and the directory pair matches in spite of its capitals.
  // The next file has a marker name but sits under an unknown marketplace.
  File("Pellmor-IO-Plugins/Pellmor-IO/2.0/claude/channel/info.txt", "plain\n");
  File("other-market/pellmor-io/1.0/pellmor-io.mjs", "mcpServers\n");
  // The marker starts exactly where the scan limit ends, so it is not seen.
  File("pellmor-io-plugins/pellmor-io/1.0/big.txt", std::string(kPluginDoctorScanBytes, 'x') + "subscribe_agents");
  ASSERT_FALSE(base::MkdirAll(P("outside"), 0755));
  ASSERT_FALSE(base::Symlink(P("outside"), cache_ + "/pellmor-io-plugins/pellmor-io/linked"));
  {
    auto fd = base::Open(P("outside/pellmor-io.mjs"), O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(fd);
  }
  auto found = runPluginDoctorCheck(claude_, false);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_FALSE(found->OK);
  EXPECT_TRUE(found->Stale);
  ASSERT_EQ(found->Findings.size(), 3u);
  // Capital P sorts before small p in byte order, so this tree comes first; in the other,
  // ".mcp.json" comes before "server".
  EXPECT_EQ(found->Findings[0].Path, cache_ + "/Pellmor-IO-Plugins/Pellmor-IO/2.0/claude/channel/info.txt");
  EXPECT_EQ(found->Findings[0].Markers, std::vector<std::string>{"claude/channel"});
  EXPECT_EQ(found->Findings[1].Path, cache_ + "/pellmor-io-plugins/pellmor-io/1.0/.mcp.json");
  EXPECT_EQ(found->Findings[1].Markers, std::vector<std::string>{"mcpServers"});
  EXPECT_EQ(found->Findings[2].Markers, std::vector<std::string>{"pellmor-io.mjs"});
  EXPECT_EQ(found->Findings[2].Kind, "legacy_claude_plugin_cache");
  EXPECT_EQ(found->RepairCommands.size(), 3u);
  EXPECT_NE(found->Message.find("Run `pellmor plugin doctor --claude-home '" + claude_ + "' --fix`"), std::string::npos);

  auto fixed = runPluginDoctorCheck(claude_, true);
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->OK && fixed->Fixed);
  // Three findings collapse into two directories, because two of them share a plugin. The whole
  // plugin directory goes, files without markers included.
  EXPECT_EQ(fixed->RemovedPaths, (std::vector<std::string>{cache_ + "/Pellmor-IO-Plugins/Pellmor-IO",
                                                           cache_ + "/pellmor-io-plugins/pellmor-io"}));
  EXPECT_FALSE(Exists("user/claude/plugins/cache/pellmor-io-plugins/pellmor-io"));
  EXPECT_TRUE(Exists("user/claude/plugins/cache/other-market/pellmor-io/1.0/pellmor-io.mjs"));
  EXPECT_TRUE(Exists("outside/pellmor-io.mjs"));  // the link was removed as a link
  EXPECT_TRUE(runPluginDoctorCheck(claude_, false)->OK);
}

TEST_F(PluginDoctorTest, HomesAndFixCommand) {
  // A quote inside single quotes is written by closing them, adding the quote in double quotes and
  // opening them again.
  EXPECT_EQ(pluginDoctorFixCommand("/h/it's"), "pellmor plugin doctor --claude-home '/h/it'\"'\"'s' --fix");
  EXPECT_EQ(pluginDoctorFixCommand(""), "pellmor plugin doctor --claude-home '' --fix");
  SetEnv("CLAUDE_CONFIG_DIR", P("cfg/"));
  EXPECT_EQ(*resolveClaudeHome(""), P("cfg"));
  UnsetEnv("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(*resolveClaudeHome(""), P("user/.claude"));
  // The result keeps the capitals as given and drops everything below the plugin. A marketplace
  // without a plugin, as below, gives no target.
  EXPECT_EQ(knownClaudePellmorPluginCacheTarget("/c", "KESTRUNE-AI/pellmor-io-claude-code-plugin/x"),
            "/c/KESTRUNE-AI/pellmor-io-claude-code-plugin");
  EXPECT_EQ(knownClaudePellmorPluginCacheTarget("/c", "pellmor-io-plugins"), "");
}

}  // namespace
}  // namespace pellmorbus
