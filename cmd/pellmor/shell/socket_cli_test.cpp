/*
 * Exercises the helpers that socket commands share: picking the TCP address from the environment,
 * gathering a message body, reading refs and timeouts, and parsing flags mixed with positional
 * words. The fixture first clears the three variables that steer the transport, so settings
 * inherited from the caller's shell can't change a result, and each test then sets what it needs.
 * Flag sets report into a string stream. A base::Error is true when it holds a failure, so
 * ASSERT_FALSE around a parse means that it succeeded.
 */
#include "cmd/pellmor/shell/socket_cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/pellmor/shell/daemon_probe.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/result.h"

namespace pellmor::cmd {
namespace {

class SocketCLITest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    UnsetEnv("PELLMOR_IO_BUS_TCP_ADDR");
    UnsetEnv("PELLMOR_IO_BUS_TCP_BOUND_AUTH");
    UnsetEnv("PELLMOR_IO_DAEMON_EXTERNAL");
  }
};

TEST_F(SocketCLITest, TCPAddressOnlyForTheOverriddenHome) {
  const std::string home = P("user/.pellmor-io");
  Paths paths;
  paths.Home = home;
  // The spaces around the address must be gone from the result.
  SetEnv("PELLMOR_IO_BUS_TCP_ADDR", " 127.0.0.1:7000 ");

  Paths tcp = ApplyCLIBusTCPAddr({home, true}, paths);
  EXPECT_EQ(tcp.BusTCPAddr, "127.0.0.1:7000");
  EXPECT_FALSE(tcp.BusTCPBoundAuth);
  // PELLMOR_IO_DAEMON_EXTERNAL is unset here, so the TCP address alone makes the daemon count as
  // externally managed.
  EXPECT_TRUE(DaemonExternallyManaged(tcp));

  EXPECT_EQ(ApplyCLIBusTCPAddr({}, paths).BusTCPAddr, "");                     // no override
  EXPECT_EQ(ApplyCLIBusTCPAddr({P("other"), true}, paths).BusTCPAddr, "");   // another home
  // Unlike the address, this value isn't trimmed: " 1" with its leading space leaves sealed frames
  // off, just as "true" does.
  for (const char* bound : {"true", " 1"}) {
    SetEnv("PELLMOR_IO_BUS_TCP_BOUND_AUTH", bound);
    EXPECT_FALSE(ApplyCLIBusTCPAddr({home, true}, paths).BusTCPBoundAuth) << bound;
  }
  SetEnv("PELLMOR_IO_BUS_TCP_BOUND_AUTH", "1");
  EXPECT_TRUE(ApplyCLIBusTCPAddr({home, true}, paths).BusTCPBoundAuth);

  // No override is passed here: the empty home resolves through the fixture's environment, and the
  // same address must come out.
  auto resolved = ResolveCLIPaths("");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->Home, home);
  EXPECT_EQ(resolved->BusTCPAddr, "127.0.0.1:7000");
}

TEST_F(SocketCLITest, ExternallyManagedDaemon) {
  Paths paths;
  paths.Home = P("user/.pellmor-io");
  EXPECT_FALSE(DaemonExternallyManaged(paths));
  // This marker is trimmed, so " 1 " counts as set.
  SetEnv("PELLMOR_IO_DAEMON_EXTERNAL", " 1 ");
  EXPECT_TRUE(DaemonExternallyManaged(paths));
  // The marker is still set at this point; without PELLMOR_IO_HOME it no longer has an effect.
  UnsetEnv("PELLMOR_IO_HOME");
  EXPECT_FALSE(DaemonExternallyManaged(paths));
}

TEST_F(SocketCLITest, MessageBodyAndRefs) {
  // The limit is inclusive: 1,000,000 bytes pass whole, and one byte more is an error, not a
  // shortened body.
  std::string exact(1000000, 'x');
  Put("exact.md", exact);
  Put("over.md", exact + "y");
  auto ok = ReadMessageBody("", P("exact.md"), {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1000000u);
  auto over = ReadMessageBody("", P("over.md"), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "message body is too large");
  // No file is put in place for "f", yet the error is about the conflict, so the two sources are
  // compared before anything is read.
  EXPECT_FAILS_WITH(ReadMessageBody("a", "f", {}), "use --body or --body-file, not both");
  EXPECT_EQ(*ReadMessageBody("", "", {"hello", "world"}), "hello world");
  EXPECT_FAILS_WITH(ReadMessageBody("", "", {}),
            "messages send requires --body, --body-file, or a positional body");

  // The last value for a key wins: "a" first holds "b=c" and is then replaced by "d". An empty
  // value as in "e=" is kept, while an empty key or a missing "=" is refused.
  auto refs = ParseRefs({"a=b=c", "e=", "a=d"});
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->at("a"), "d");
  EXPECT_EQ(refs->at("e"), "");
  EXPECT_FAILS_WITH(ParseRefs({"=x"}), "invalid --ref \"=x\"");
  EXPECT_FAILS_WITH(ParseRefs({"a"}), "invalid --ref \"a\"");
  // The split is at the first "=", so the value may contain more of them.
  auto split = ParseRefs({"a=b=c"});
  EXPECT_EQ(split->at("a"), "b=c");
}

TEST_F(SocketCLITest, TimeoutValues) {
  EXPECT_EQ(*TimeoutMillis("90s", 0), 90000);
  EXPECT_EQ(*TimeoutMillis("1500", 0), 1500);
  EXPECT_EQ(*TimeoutMillis("1.5s", 0), 1500);
  EXPECT_EQ(*TimeoutMillis("", 0), 0);
  // The text "-1s" is refused when it stands alone, so the number must be looked at first.
  EXPECT_EQ(*TimeoutMillis("-1s", 250), 250);  // a positive --timeout-ms wins
  EXPECT_FAILS_WITH(TimeoutMillis("-1s", 0), "timeout must be non-negative");
  EXPECT_FAILS_WITH(TimeoutMillis("-5", 0), "timeout must be non-negative");
  EXPECT_FAILS_WITH(TimeoutMillis("", -1), "timeout must be non-negative");
  EXPECT_FALSE(TimeoutMillis("soon", 0));
}

TEST_F(SocketCLITest, InterspersedParsingAndRepeatableFlags) {
  std::ostringstream sink;
  // The same flag before and after the positional word must give the same value and leave the same
  // arguments.
  for (const Args& args : {Args{"--op-id", "op_1", "msg_1"}, Args{"msg_1", "--op-id", "op_1"}}) {
    base::FlagSet fs("pellmor messages ack", &sink);
    std::string* op = fs.String("op-id", "", "operation id");
    ASSERT_FALSE(ParseInterspersedFlags(fs, args));
    EXPECT_EQ(*op, "op_1");
    EXPECT_EQ(fs.Args(), Args{"msg_1"});
  }
  base::FlagSet last("pellmor messages ack", &sink);
  last.String("op-id", "", "operation id");
  // A flag left without its value is still reported when it comes after a positional word.
  EXPECT_EQ(ParseInterspersedFlags(last, {"msg_1", "--op-id"}).Message(), "flag needs an argument: -op-id");

  base::FlagSet dash("pellmor messages send", &sink);
  // "--" ends the flags and is itself dropped, so a word beginning with "-" can follow as an
  // argument.
  ASSERT_FALSE(ParseInterspersedFlags(dash, {"--", "-not-a-flag"}));
  EXPECT_EQ(dash.Args(), Args{"-not-a-flag"});

  std::vector<std::string> to;
  base::FlagSet fs("pellmor messages send", &sink);
  StringListFlag(fs, &to, "to", "recipient");
  ASSERT_FALSE(ParseInterspersedFlags(fs, {"--to", " a ", "--to=b"}));
  EXPECT_EQ(to, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> empty;
  base::FlagSet bad("pellmor messages send", &sink);
  StringListFlag(bad, &empty, "to", "recipient");
  // Two spaces trim to nothing, which is refused like an empty value.
  base::Error err = ParseInterspersedFlags(bad, {"--to", "  "});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("empty value"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace pellmor::cmd
