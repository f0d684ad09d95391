// Slot dispatch of the release copy of the program (version 1.2.0): a copy of
// it installed as the account's slot binary through the runtime store; a
// command of the account re-executes into it and confirms a pending switch.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/runtime_slot/files.h"
#include "cmd/pellmor/runtime_slot/slot_test_fixture.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"
#include "pellmor_release_fixture.h"

namespace pellmor::cmd {
namespace {

class SlotDispatchProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  SlotDispatchProgramTest() : ProgramHomeTest(PELLMOR_RELEASE_FIXTURE_BINARY) {}
  std::map<std::string, std::string> Env() { return {{"PELLMOR_IO_SKIP_VERSION_CHECK", "1"}}; }
  runtimeSlotPointer InstallSlot() {
    EXPECT_FALSE(ensureRuntimeSlotRoot(home_));
    auto p = testing::InstallSlotBinary(runtimeSlotRoot(home_), PELLMOR_RELEASE_FIXTURE_VERSION,
                                        PELLMOR_RELEASE_FIXTURE_BINARY);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : runtimeSlotPointer{};
  }
};

TEST_F(SlotDispatchProgramTest, APendingSwitchIsConfirmedByTheCommandThatRanOnTheSlot) {
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  runtimeSlotPointer p = InstallSlot();
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, testing::PendingSlotJournal(p, 'b', std::chrono::system_clock::now())));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, p));
  ASSERT_EQ(runtimeSlotState(home_), "pending");

  auto health = Run({"bus", "health"}, Env());
  ASSERT_EQ(health.code, 0) << health.err;
  EXPECT_EQ(health.Out()["version"], PELLMOR_RELEASE_FIXTURE_VERSION);
  EXPECT_EQ(health.err.find("Runtime slot unavailable"), std::string::npos) << health.err;
  // The slot process ran the command and confirmed the switch.
  EXPECT_EQ(runtimeSlotState(home_), "ready");
  EXPECT_FALSE(base::Lstat(runtimeSlotJournalPath(home_)));
  EXPECT_FALSE(base::Lstat(runtimeSlotAttemptsPath(home_)));

  auto status = Run({"runtime", "slot", "status"}, Env());
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.Out()["pointer_state"], "ready");
  EXPECT_EQ(status.Out()["runtime_version"], PELLMOR_RELEASE_FIXTURE_VERSION);
}

TEST_F(SlotDispatchProgramTest, ABinaryThatNoLongerValidatesLeavesTheCommandOnTheLauncher) {
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  runtimeSlotPointer p = InstallSlot();
  p.SHA256 = std::string(64, 'c');
  p.Inode = 0;
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, p));
  auto health = Run({"bus", "health"}, Env());
  ASSERT_EQ(health.code, 0) << health.err;
  EXPECT_NE(health.err.find("Runtime slot unavailable; continuing with the stable launcher: runtime slot binary "
                            "fingerprint and sha256 do not match the pointer"),
            std::string::npos)
      << health.err;
}

// A switch to a slot binary that never confirms its launches (the
// development build, which never touches the slot files) is rolled back by
// the launcher once three launches are old enough: real re-execs, with the
// attempt log aged on disk instead of waiting for it.
TEST_F(SlotDispatchProgramTest, LaunchesThatNeverConfirmAreRolledBackAcrossRealReexecs) {
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  ASSERT_FALSE(ensureRuntimeSlotRoot(home_));
  auto p = testing::InstallSlotBinary(runtimeSlotRoot(home_), "1.3.0", PELLMOR_BINARY);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_FALSE(writeRuntimeSlotJournal(home_, testing::PendingSlotJournal(*p, 'd', std::chrono::system_clock::now())));
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, *p));
  ASSERT_EQ(runtimeSlotState(home_), "pending");

  for (int i = 0; i < 3; ++i) {
    auto health = Run({"bus", "health"}, Env());
    ASSERT_EQ(health.code, 0) << health.err;
    EXPECT_NE(health.Out()["version"], PELLMOR_RELEASE_FIXTURE_VERSION) << "launch " << i << " ran on the launcher";
    EXPECT_EQ(runtimeSlotState(home_), "pending");
  }
  // Three unconfirmed launches, all younger than the survival delay.
  auto log = base::ReadFile(runtimeSlotAttemptsPath(home_));
  ASSERT_TRUE(log);
  std::vector<std::string> lines;
  std::istringstream in(*log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << *log;
  std::string aged;
  for (const auto& line : lines) {
    auto event = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(event["type"], "attempt");
    event["created_at"] = base::FormatRFC3339Nano(std::chrono::system_clock::now() - std::chrono::seconds(20));
    aged += event.dump() + "\n";
  }
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomicExistingDir(runtimeSlotAttemptsPath(home_), aged, 0600));

  // The next launch rolls the first switch back and runs on the launcher.
  auto health = Run({"bus", "health"}, Env());
  ASSERT_EQ(health.code, 0) << health.err;
  EXPECT_EQ(health.Out()["version"], PELLMOR_RELEASE_FIXTURE_VERSION);
  EXPECT_EQ(runtimeSlotState(home_), "rolled_back");
  EXPECT_FALSE(base::Lstat(runtimeSlotPointerPath(home_)));
  auto status = Run({"runtime", "slot", "status"}, Env());
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.Out()["pointer_state"], "rolled_back");
}

// `runtime slot` management asked of a slot process (here the development
// build, so the two programs tell themselves apart by their version): it
// re-executes into the stable launcher, which runs it; without a launcher
// it refuses.
TEST_F(SlotDispatchProgramTest, SlotManagementFromASlotProcessRunsOnTheLauncher) {
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, InstallSlot()));
  auto env = Env();
  env["PELLMOR_IO_RUNTIME_SLOT_REEXEC"] = "slot-identity";
  env["PELLMOR_IO_RUNTIME_SLOT_ATTEMPT"] = std::string(32, 'a');
  env["PELLMOR_IO_RUNTIME_SLOT_LAUNCHER"] = PELLMOR_RELEASE_FIXTURE_BINARY;
  auto status = RunAs(PELLMOR_BINARY, {"runtime", "slot", "status"}, env);
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.Out()["launcher_version"], PELLMOR_RELEASE_FIXTURE_VERSION) << status.out;
  EXPECT_EQ(status.Out()["pointer_state"], "ready");
  // The attempt went with the re-exec: nothing was recorded for it.
  EXPECT_FALSE(base::Lstat(runtimeSlotAttemptsPath(home_)));

  env["PELLMOR_IO_RUNTIME_SLOT_LAUNCHER"] = "";
  auto refused = RunAs(PELLMOR_BINARY, {"runtime", "slot", "status"}, env);
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("runtime slot management must be run from the stable launcher"), std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace pellmor::cmd
