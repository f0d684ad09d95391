// The real pellmor program run as a child process in a throw-away home.
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/shell/usage.h"
#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;

TEST_F(PellmorProgramTest, UsageAndVersionAnswerAtOnce) {
  const std::string usage = CliUsage() + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-h"}, {"--help"}, {"help"}, {"--staging"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, usage);
    EXPECT_EQ(o.err, "");
  }

  Outcome v = Run({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string(PELLMOR_VERSION) + "\n");
  EXPECT_EQ(Run({"version"}, {{"PELLMOR_IO_FORCE_SUPERVISOR", "1"}}).out, "0.0.0-dev\n");
  EXPECT_EQ(Run({"-v"}).out, "dev\n");
  Outcome nosuch = Run({"--account", "nosuch", "version"});
  EXPECT_EQ(nosuch.code, 0);
  EXPECT_EQ(nosuch.out, "dev\n");

  Outcome missing = Run({"--account"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "--account requires a name\n");
  EXPECT_EQ(Run({"--account=", "version"}).err, "--account requires a name\n");
  EXPECT_EQ(Run({"--origin"}).err, "--origin requires a URL\n");
}

TEST_F(PellmorProgramTest, RefusalsAndUnknownCommands) {
  Outcome frob = Run({"frob"});
  EXPECT_EQ(frob.code, 1);
  EXPECT_EQ(frob.out, "");
  EXPECT_EQ(frob.err, "unknown command \"frob\"\n\n" + CliUsage() + "\n");

  Outcome removed = Run({"notifications"});
  EXPECT_EQ(removed.code, 1);
  EXPECT_EQ(removed.err,
            "pellmor notifications has been removed; use pellmor run for live runtime delivery, or pellmor "
            "messages wait/receive/renew/ack/release for local daemon messages\n");

  Outcome both = Run({"--staging", "--production", "version"});
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err, "cannot use --staging and --production together\n");

  EXPECT_EQ(Run({"--origin", "ftp://x.example", "version"}).err, "invalid --origin: origin must use http or https\n");

  Outcome exec = Run({"session-exec", "x"});
  EXPECT_EQ(exec.code, 1);
  // session-exec counts as mutating: the context line comes first.
  EXPECT_TRUE(exec.err.ends_with("\nusage: pellmor session-exec <session-id> <generation>\n")) << exec.err;

  Outcome syncStatus = Run({"sync", "status"});
  EXPECT_EQ(syncStatus.code, 0) << syncStatus.err;
  EXPECT_TRUE(syncStatus.out.starts_with("Library sync is not configured.\n")) << syncStatus.out;

  Outcome runtime = Run({"foo", "--runtime", "x"});
  EXPECT_EQ(runtime.code, 1);
  EXPECT_EQ(runtime.err.rfind("unknown command \"foo\"\n", 0), 0u);
  // A leading flag list holding --runtime goes whole to run.
  Outcome shortcut = Run({"--runtime", "claude", "--profile", "x"});
  EXPECT_TRUE(shortcut.err.ends_with("\ninvalid profile\n")) << shortcut.err;
}

TEST_F(PellmorProgramTest, BindingUsesTheSavedAccountRegistry) {
  UnsetEnv("PELLMOR_IO_HOME");  // select through the registry; HOME is still the test's

  // A dry run binds read-only: no registry appears.
  Outcome dry = Run({"messages", "repair", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("\"initialized\": false"), std::string::npos) << dry.out;
  EXPECT_FALSE(Exists("user/.config/pellmor-io/config.toml"));

  EXPECT_EQ(Run({"status"}).code, 0);
  EXPECT_TRUE(Exists("user/.config/pellmor-io/config.toml"));  // a bound invocation creates it

  Outcome unknown = Run({"--account", "nosuch", "status"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "account \"nosuch\" is not configured; known accounts: default\n");

  Outcome mismatch = Run({"diagnose"}, {{"PELLMOR_IO_ENV", "staging"}, {"PELLMOR_IO_ACCOUNT", "default"}});
  EXPECT_EQ(mismatch.err,
            "PELLMOR_IO_ACCOUNT \"default\" targets channel production, but PELLMOR_IO_ENV selects channel staging\n");
  Outcome explicitChannel = Run({"--staging", "diagnose"}, {{"PELLMOR_IO_ENV", "staging"}, {"PELLMOR_IO_ACCOUNT", "default"}});
  EXPECT_EQ(explicitChannel.err.rfind("account=staging origin=https://staging.pellmor.example channel=staging ", 0), 0u)
      << explicitChannel.err;
}

TEST_F(PellmorProgramTest, StagingProgramNameSelectsStaging) {
  std::string link = P("pellmor-staging");
  ASSERT_EQ(::symlink(PELLMOR_BINARY, link.c_str()), 0);
  // diagnose always mutates, so its context line shows the bound channel.
  Outcome staging = RunAs(link, {"diagnose", "--no-upload"});
  EXPECT_EQ(staging.code, 0) << staging.err;
  EXPECT_NE(staging.err.find(" channel=staging "), std::string::npos) << staging.err;
  EXPECT_NE(staging.out.find("Skipping upload (--no-upload)."), std::string::npos) << staging.out;

  Outcome production = Run({"diagnose", "--no-upload"});
  EXPECT_NE(production.err.find(" channel=production "), std::string::npos) << production.err;
}

}  // namespace
}  // namespace pellmor::cmd
