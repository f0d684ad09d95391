/*
 * Calls Patterns once, which compiles the whole set, then tries sample values against many of its
 * members, several right at a length limit. Capture groups are checked by number, since code that
 * reads a match depends on them. The second test holds its own copy of the gated words, so a
 * change to that list must be made in both places.
 */
#include "cmd/pellmor/shell/patterns.h"

#include <gtest/gtest.h>

#include "cmd/pellmor/constants.h"

namespace pellmor::cmd {
namespace {

TEST(PatternsTest, EveryPatternCompilesAndAcceptsItsShape) {
  const CommandPatterns& p = Patterns();
  // Twelve characters after the prefix is the shortest id accepted; the run id refused below has
  // seven where eight are needed.
  EXPECT_TRUE(p.SetupAttemptID.FullMatch("fla_abcdefghijkl"));
  EXPECT_FALSE(p.SetupAttemptID.FullMatch("fla_short"));
  EXPECT_TRUE(p.RunID.FullMatch("flr_0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(p.RunID.FullMatch("flr_1234567"));

  std::string token(kDaemonTokenPrefix);
  // "abc123" and the run of 32 letters are both at their minimum length. The last part has 36
  // characters, 32 zeros and "-fff", which shows that dashes count there. Appending "G" breaks it,
  // as only lower-case hex and dashes are allowed.
  token += "ag_abc123_dt_";
  token.append(32, 'a');
  token += "_";
  token.append(32, '0');
  token += "-fff";
  auto m = p.DaemonToken.FindSubmatch(token);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "ag_abc123");
  EXPECT_FALSE(p.DaemonToken.FullMatch(token + "G"));

  std::string device(kDeviceCodePrefix);
  device.append(36, 'a');
  device += "_";
  // Thirty-six dashes pass: the pattern checks length and alphabet, not where the dashes of a UUID
  // stand.
  device.append(36, '-');
  EXPECT_TRUE(p.DeviceCode.FullMatch(device));
  EXPECT_TRUE(p.UserCode.FullMatch("ABCD2345"));
  EXPECT_FALSE(p.UserCode.FullMatch("ABCD1234"));  // no 1 or 0 in user codes

  auto v = p.TmuxVersion.FindSubmatch("tmux 3.4a");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[1], "3");
  EXPECT_EQ((*v)[2], "4");

  auto plist = p.LaunchdTmuxPin.FindSubmatch("<key>PELLMOR_IO_TMUX_BIN</key>\n  <string>/opt/tmux</string>");
  ASSERT_TRUE(plist);
  EXPECT_EQ((*plist)[1], "/opt/tmux");
  // The escaped quotes inside the value do not end it, and the captured text still has its
  // backslashes.
  auto unit = p.SystemdZelkPin.FindSubmatch("[Service]\nEnvironment=\"PELLMOR_IO_ZELK_BIN=/a \\\"b\\\"\"\n");
  ASSERT_TRUE(unit);
  EXPECT_EQ((*unit)[1], "/a \\\"b\\\"");
  EXPECT_TRUE(p.SystemdBaseURL.PartialMatch("Environment=\"PELLMOR_IO_STAGING_BASE_URL=https://x.example\""));
  EXPECT_FALSE(p.SystemdHome.PartialMatch("Environment=\"PELLMOR_IO_HOME=\""));  // values are non-empty
  auto home = p.RegistryHomeLine.FindSubmatch("[accounts.work]\n  home = \"~/.pellmor-io/principals/w\"\n");
  ASSERT_TRUE(home);
  EXPECT_EQ((*home)[1], "~/.pellmor-io/principals/w");

  EXPECT_TRUE(p.EphemeralHandle.FullMatch("alice.helper.e-0123abcd"));
  EXPECT_TRUE(p.SecretName.FullMatch("_API_KEY2"));
  EXPECT_FALSE(p.SecretName.FullMatch("2KEY"));
  EXPECT_TRUE(p.GenerationDigest.FullMatch(std::string(64, 'e')));
  EXPECT_EQ(p.SlugNonAlphanumeric.ReplaceAll(p.SlugScheme.ReplaceAll("https://a.b/c", ""), "-"), "a-b-c");
  EXPECT_EQ(p.RedactEmail.ReplaceAll("mail bob@example.org now", "[email]"), "mail [email] now");
}

TEST(PatternsTest, VersionGatedCommands) {
  for (const char* w : {"run", "docs", "sync", "ferlins", "messages", "secrets", "activity", "runtime", "sessions",
                        "plugin", "listen"}) {
    EXPECT_TRUE(CliVersionGatedCommand({w})) << w;
  }
  for (const char* w : {"bus", "version", "auth", "upgrade"}) EXPECT_FALSE(CliVersionGatedCommand({w})) << w;
  EXPECT_FALSE(CliVersionGatedCommand({}));
}

}  // namespace
}  // namespace pellmor::cmd
