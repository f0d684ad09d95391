// The texts `bus pair --cli` prints, compared as text (nothing here runs the
// installer part).
#include "cmd/pellmor/commands/bus_pair.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace pellmor::cmd {
namespace {

class BusPairTextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void Set(const char* name, const char* value) { ::setenv(name, value, 1); }
  static constexpr const char* kVars[] = {
      "PELLMOR_IO_PAIR_INSTALL_MODE", "PELLMOR_IO_PAIR_DOCKER_CONTAINER", "PELLMOR_IO_CLI_PACKAGE",
      "PELLMOR_IO_PAIR_DOCKER_HOST_AGENTS_DIR", "PELLMOR_IO_PAIR_DOCKER_HOST_HOME", "PELLMOR_IO_PAIR_DOCKER_IMAGE",
      "PELLMOR_IO_PAIR_DOCKER_WITH_CLI", "PELLMOR_IO_PAIR_INSTALL_FUNNEL", "PELLMOR_IO_CLI_LAUNCHER"};
  void SetUp() override { TearDown(); }
};

TEST_F(BusPairTextTest, ResumeCommandForms) {
  const std::string installer =
      "(_pellmor_io_installer=$(mktemp) && trap 'rm -f \"$_pellmor_io_installer\"' 0 HUP INT TERM && curl -fsSL -o "
      "\"$_pellmor_io_installer\" https://p.example/install.sh && env ";
  EXPECT_EQ(BusPairResumeCommand("", "/h/my home", "https://p.example", "2026-01-01T00:00:00Z"),
            "env PELLMOR_IO_PAIR_STARTED_AT=2026-01-01T00:00:00Z pellmor bus pair --resume --home '/h/my home' "
            "--base-url https://p.example && pellmor bus verify --home '/h/my home' --base-url https://p.example "
            ">/dev/null && printf '%s\\n' 'Pairing is complete and verified.'");

  Set("PELLMOR_IO_PAIR_INSTALL_MODE", "regular");
  Set("PELLMOR_IO_CLI_PACKAGE", "pkg@1");
  EXPECT_EQ(BusPairResumeCommand("/bin/pm", "/h", "https://p.example", "T"),
            "env PELLMOR_IO_PAIR_AGENT_MODE=1 PELLMOR_IO_PAIR_INSTALL_MODE=regular PELLMOR_IO_PAIR_STARTED_AT=T "
            "/bin/pm bus pair --resume --home /h --base-url https://p.example && /bin/pm bus verify --home /h "
            "--base-url https://p.example >/dev/null && " +
                installer +
                "PELLMOR_IO_CLI_PACKAGE=pkg@1 PELLMOR_IO_HOME=/h PELLMOR_IO_INSTALL_RESUME=1 PELLMOR_IO_PAIR_MODE=cli "
                "bash \"$_pellmor_io_installer\")");

  Set("PELLMOR_IO_PAIR_DOCKER_CONTAINER", "box");
  Set("PELLMOR_IO_PAIR_DOCKER_IMAGE", "img:1");
  Set("PELLMOR_IO_PAIR_DOCKER_HOST_HOME", "/host home");
  Set("PELLMOR_IO_PAIR_DOCKER_WITH_CLI", "1");
  EXPECT_EQ(BusPairResumeCommand("pm", "/h", "https://p.example", "T"),
            "docker exec -e PELLMOR_IO_PAIR_AGENT_MODE=1 -e PELLMOR_IO_PAIR_INSTALL_MODE=regular -e "
            "PELLMOR_IO_PAIR_STARTED_AT=T box pellmor bus pair --resume --home /h --base-url https://p.example && "
            "docker exec box pellmor bus verify --home /h --base-url https://p.example >/dev/null && " +
                installer +
                "PELLMOR_IO_AGENT_IMAGE=img:1 PELLMOR_IO_HOME='/host home' PELLMOR_IO_INSTALL_RESUME=1 "
                "PELLMOR_IO_PAIR_MODE=cli bash \"$_pellmor_io_installer\" -- --docker --with-cli)");

  Set("PELLMOR_IO_PAIR_INSTALL_FUNNEL", "a b&c");
  EXPECT_EQ(BusPairInstallURL("https://p.example//"), "https://p.example/install.sh?funnel=a+b%26c");
  Set("PELLMOR_IO_CLI_LAUNCHER", "  /opt/pm ");
  EXPECT_EQ(BusPairLauncher("pellmor"), "/opt/pm");
}

}  // namespace
}  // namespace pellmor::cmd
