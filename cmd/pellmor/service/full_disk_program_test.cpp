// A home on a disk that fills up or turns read-only, as a user meets it: the
// real program (the copy whose systemctl is the test's stand-in user
// manager), two saved accounts signed in at the fake service on loopback,
// bob's home (below alice's "principals", a path as long as a real one's)
// on a small memory file system of its own, alice's on the test's disk,
// untouched; or on an ext4 image on a loop device that turns read-only on
// an error while the daemon writes to it, as a failing disk mounted
// errors=remount-ro does. Every status and refusal names the disk's state
// with the store's path and the free space; nothing calls the store damaged
// or moves it; a stop writes nothing it does not need, and stops a daemon
// that cannot write its barrier; once the disk takes writes again the daemon
// starts on the store as it was. Needs mount(2) and a loop device (CI runs
// as root); skipped where they are refused.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/user_manager_program_fixture.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kDiskWait{15};

enum class Disk { kFull, kReadOnly, kTurnedReadOnly };

class FullDiskProgramTest : public testing::UserManagerProgramTest, public ::testing::WithParamInterface<Disk> {
 protected:
  void SetUp() override {
    UserManagerProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartManagerAndSignInBoth());
    // RestartSec=5 as 0.5 s: the loop of failing starts shows within a test.
    manager_->SetRestartScale(0.1);
    auto list = pellmorbus::ListPrincipals();
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->principals.size(), 2u);
    for (const auto& p : list->principals) (p.Account == "alice" ? alice_ : bob_) = p;
    ASSERT_TRUE(bob_.Home.starts_with(alice_.Home + "/principals/")) << bob_.Home;
    ASSERT_GE(bob_.Home.size(), 40u);
    ASSERT_EQ(Run({"auth", "switch", bob_.Name}).code, 0);
    auto paths = pellmorbus::ResolvePathsForPrincipal(bob_);
    ASSERT_TRUE(paths) << paths.error().Message();
    bobPaths_ = *paths;
    store_ = bobPaths_.History;
    std::vector<pellmorbus::testing::FixtureAgent> agents = {
        {.handle = bob_.Account + ".alpha", .bot_name = "alpha", .bot_agent_id = "ag_bob_alpha",
         .base_url = svc_->BaseURL()},
        {.handle = bob_.Account + ".beta", .bot_name = "beta", .bot_agent_id = "ag_bob_beta",
         .base_url = svc_->BaseURL()}};
    ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(bobPaths_, agents));
    for (const auto& a : agents) svc_->Notifications().AddAgent(a.handle, a.BotAgentID(), a.Secret());
    aliceAuth_ = pellmorbus::testing::ReadFileOrEmpty(alice_.Home + "/bus/daemon-auth.json");
    ASSERT_FALSE(aliceAuth_.empty());

    // bob's home moves onto a file system of its own.
    const std::string copy = P("bob-home-copy");
    ASSERT_FALSE(base::MkdirAll(copy, 0700));
    ASSERT_EQ(Shell("cp -a " + base::ShellQuoteWord(bob_.Home) + "/. " + base::ShellQuoteWord(copy) + "/"), "");
    if (GetParam() == Disk::kTurnedReadOnly) {
      ASSERT_NO_FATAL_FAILURE(MountLoopDisk());
      if (IsSkipped()) return;
    } else if (::mount("tmpfs", bob_.Home.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
      GTEST_SKIP() << "a memory file system cannot be mounted here (" << std::strerror(errno)
                   << "); the lane needs mount(2), as root in CI";
    }
    mounted_ = true;
    ASSERT_EQ(Shell("cp -a " + base::ShellQuoteWord(copy) + "/. " + base::ShellQuoteWord(bob_.Home) + "/"), "");
  }
  // An ext4 image of 16 MiB on a loop device at bob's home, mounted as a
  // failing disk is: errors=remount-ro.
  void MountLoopDisk() {
    const std::string image = P("bob-disk.img");
    ASSERT_EQ(Shell("truncate -s 16M " + base::ShellQuoteWord(image) + " && mkfs.ext4 -q -F " +
                    base::ShellQuoteWord(image)),
              "");
    base::Command losetup;
    losetup.argv = {"losetup", "--find", "--show", image};
    base::CommandResult r = base::RunCommand(base::Background(), losetup);
    if (r.err) {
      GTEST_SKIP() << "no loop device here (" << r.err.Message() << " " << r.stderr_data
                   << "); the lane needs losetup, as root in CI";
    }
    loop_ = std::string(base::TrimSpace(r.stdout_data));
    ASSERT_NO_FATAL_FAILURE(MountLoop());
    // The home as the account had it: its own mode, no lost+found.
    ASSERT_FALSE(base::Chmod(bob_.Home, 0700));
    ASSERT_EQ(::rmdir((bob_.Home + "/lost+found").c_str()), 0) << std::strerror(errno);
  }
  void MountLoop() {
    ASSERT_EQ(::mount(loop_.c_str(), bob_.Home.c_str(), "ext4", 0, "errors=remount-ro"), 0)
        << loop_ << ": " << std::strerror(errno);
  }
  void TearDown() override {
    relay_.reset();
    manager_.reset();
    // Even when the test failed: the daemons are gone with the manager, and
    // a lazy unmount frees whatever a stray process still holds.
    if (mounted_ && ::umount2(bob_.Home.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "umount " << bob_.Home << ": " << std::strerror(errno);
    }
    if (!loop_.empty()) {
      // Detached now, or once the lazy unmount lets it go.
      if (std::string said = Shell("losetup -d " + base::ShellQuoteWord(loop_)); !said.empty()) ADD_FAILURE() << said;
    }
    UserManagerProgramTest::TearDown();
  }
  // "" when /bin/sh ran line successfully, else what it said.
  static std::string Shell(const std::string& line) {
    base::Command sh;
    sh.argv = {"/bin/sh", "-c", line};
    base::CommandResult r = base::RunCommand(base::Background(), sh);
    return r.err ? line + ": " + r.err.Message() + r.stderr_data : "";
  }
  // bob's daemon installed and answering.
  void InstallBob() {
    ProgramOutcome o = Run({"bus", "install"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(bobPaths_); }, kDiskWait));
  }
  ProgramOutcome Send(const std::string& body) {
    return Run({"messages", "send", "--profile", bob_.Account + ".alpha", "--to", "beta", "--body", body});
  }
  ProgramOutcome Receive() {
    return Run({"messages", "receive", "--profile", bob_.Account + ".beta", firstID_});
  }
  // The disk filled up to its last byte, remounted read-only, or turned
  // read-only by the file system on an error (what the daemon wrote before
  // is on the disk first, as it would be on a disk that has run a while).
  void BreakTheDisk(Disk disk) {
    if (disk == Disk::kTurnedReadOnly) {
      ASSERT_EQ(Shell("sync -f " + base::ShellQuoteWord(bob_.Home)), "");
      const std::string trigger = "/sys/fs/ext4/" + base::filepath::Base(loop_) + "/trigger_fs_error";
      auto fd = base::Open(trigger, O_WRONLY);
      ASSERT_TRUE(fd) << fd.error().Message();
      ASSERT_FALSE(base::WriteAll(fd->get(), "1\n")) << trigger;
      text_ = "the disk holding " + store_ + " is read-only";
      mend_ = "make it writable again (remount it read-write)";
      return;
    }
    if (disk == Disk::kReadOnly) {
      ASSERT_EQ(::mount(nullptr, bob_.Home.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=8m,mode=0700"), 0)
          << std::strerror(errno);
      text_ = "the disk holding " + store_ + " is read-only";
      mend_ = "make it writable again (remount it read-write)";
      return;
    }
    auto fd = base::Open(bob_.Home + "/ballast-" + std::to_string(++ballasts_), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd) << fd.error().Message();
    const std::string chunk(64 * 1024, '\0');
    base::Error err;
    while (!(err = base::WriteAll(fd->get(), chunk))) {
    }
    ASSERT_TRUE(base::HasErrno(err, ENOSPC)) << err.Message();
    for (size_t n = 2048; n > 0; n /= 2) {
      while (!base::WriteAll(fd->get(), std::string_view(chunk).substr(0, n))) {
      }
    }
    text_ = "the disk holding " + store_ + " is full (0 B free)";
    mend_ = "free space on it";
  }
  void MendTheDisk(Disk disk) {
    if (disk == Disk::kTurnedReadOnly) {
      // What a user does with a disk that turned read-only: unmount it (no
      // process of the home holds a file there), then mount it again.
      ASSERT_EQ(::umount(bob_.Home.c_str()), 0) << std::strerror(errno);
      ASSERT_NO_FATAL_FAILURE(MountLoop());
      return;
    }
    if (disk == Disk::kReadOnly) {
      ASSERT_EQ(::mount(nullptr, bob_.Home.c_str(), nullptr, MS_REMOUNT, "size=8m,mode=0700"), 0)
          << std::strerror(errno);
      return;
    }
    for (; ballasts_ > 0; --ballasts_) ASSERT_FALSE(base::Unlink(bob_.Home + "/ballast-" + std::to_string(ballasts_)));
  }
  // status, bus status and doctor name the disk; none calls the store
  // damaged or prints a move of it.
  void ExpectStatusesNameTheDisk(const std::string& lead) {
    ProgramOutcome box = Run({"status", "--no-color"});
    EXPECT_EQ(box.code, 0) << box.err;
    EXPECT_THAT(box.out, HasSubstr(text_)) << box.out;
    ProgramOutcome bus = Run({"bus", "status"});
    const std::string message = bus.Out().value("message", "");
    EXPECT_THAT(message, HasSubstr(lead + text_)) << bus.out;
    ProgramOutcome doctor = Run({"doctor"});
    const std::string check = DoctorCheck(doctor, "daemon_running").value("message", "");
    EXPECT_THAT(check, HasSubstr(text_)) << doctor.out;
    for (const std::string& said : {box.out, message, check}) {
      EXPECT_THAT(said, Not(HasSubstr("cannot be opened")));
      EXPECT_THAT(said, Not(HasSubstr("mv ")));
    }
  }

  pellmorbus::Principal alice_, bob_;
  pellmorbus::Paths bobPaths_;
  std::string store_, text_, mend_, aliceAuth_, firstID_;
  std::string loop_;  // the loop device of kTurnedReadOnly
  int ballasts_ = 0;  // the files that fill the disk of kFull
  bool mounted_ = false;
};

// bob's daemon runs when his disk fills up or turns read-only under it (a
// disk remounted read-only by hand is remounted with no file open for
// writing: the daemon stopped first): the statuses name the disk; a
// message's send and receive fail with the daemon's UPSTREAM_ERROR and the
// disk's state; the stop stops it though it cannot publish its barrier,
// each time, writing no mode of the home; the start that fails is told as the disk's,
// never as a damaged store, and so are diagnose's and the install's
// refusals; with the disk mended the install starts the daemon on the store
// as it was, its message there; alice's home is untouched throughout.
TEST_P(FullDiskProgramTest, EveryStatusAndRefusalNamesTheDisk) {
  const Disk disk = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallBob());
  ProgramOutcome first = Send("before the disk broke");
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  firstID_ = first.Out()["result"]["messages"][0].value("id", "");
  ASSERT_FALSE(firstID_.empty()) << first.out;
  if (disk == Disk::kReadOnly) {
    ProgramOutcome stopped = Run({"bus", "stop"});
    ASSERT_EQ(stopped.code, 0) << stopped.err;
    ASSERT_TRUE(WaitUntil([&] { return !daemonSocketLive(bobPaths_); }, kDiskWait));
  }
  ASSERT_NO_FATAL_FAILURE(BreakTheDisk(disk));

  const bool underTheDaemon = disk != Disk::kReadOnly;
  if (underTheDaemon) {
    ExpectStatusesNameTheDisk("the daemon runs, but it cannot write: ");
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("send " + std::to_string(run));
      ProgramOutcome sent = Send("while the disk refuses writes");
      EXPECT_NE(sent.code, 0) << sent.out;
      EXPECT_THAT(sent.err, HasSubstr("UPSTREAM_ERROR: message operation failed: " + text_ + "; " + mend_))
          << sent.err;
      ProgramOutcome received = Receive();
      EXPECT_NE(received.code, 0) << received.out;
      EXPECT_THAT(received.err, HasSubstr("UPSTREAM_ERROR: message operation failed: " + text_)) << received.err;
    }
  }

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run));
    // The running daemon cannot publish the stop's barrier in its store (it
    // could record no Codex work either): the stop says so, with the disk,
    // and stops it.
    const bool answered = daemonSocketLive(bobPaths_);
    EXPECT_EQ(answered, underTheDaemon && run == 1);
    ProgramOutcome stopped = Run({"bus", "stop"});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    if (answered) {
      EXPECT_THAT(stopped.err, HasSubstr("the native Codex barrier was not published: " + text_ + "; " + mend_))
          << stopped.err;
    }
    EXPECT_THAT(stopped.err, Not(HasSubstr("chmod")));
    EXPECT_TRUE(WaitUntil([&] { return !daemonSocketLive(bobPaths_); }, kDiskWait));
  }
  // What the daemon freed as it closed its store (its -wal checkpointed and
  // gone) is taken again: the disk is full when it starts.
  if (disk == Disk::kFull) {
    ASSERT_NO_FATAL_FAILURE(BreakTheDisk(disk));
  }

  // The stopped daemon started again: every start fails on the disk.
  const std::string unit = launchdLabelForHome(bob_.Home) + ".service";
  const int starts = manager_->Starts(unit);
  ProgramOutcome started = Run({"bus", "start"});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_THAT(started.err, Not(HasSubstr("chmod")));
  ASSERT_TRUE(manager_->WaitStarts(unit, starts + 2, kDiskWait)) << "no failing start";
  ASSERT_FALSE(daemonSocketLive(bobPaths_));
  ExpectStatusesNameTheDisk("the daemon is not running: it cannot start: ");

  ProgramOutcome diagnosed = Run({"diagnose", "--no-upload", "--output", bob_.Home + "/bundle.tar.gz"});
  EXPECT_NE(diagnosed.code, 0) << diagnosed.out;
  EXPECT_THAT(diagnosed.err, HasSubstr("the disk holding " + bob_.Home + "/bundle.tar.gz is ")) << diagnosed.err;

  for (const char* step : {"install", "uninstall"}) {
    ProgramOutcome refused = Run({"bus", step});
    EXPECT_NE(refused.code, 0) << step << ": " << refused.out;
    EXPECT_THAT(refused.err, HasSubstr("the disk holding " + bob_.Home + "/")) << step << ": " << refused.err;
    EXPECT_THAT(refused.err, Not(HasSubstr("chmod"))) << step;
    EXPECT_THAT(refused.err, Not(HasSubstr("cannot be opened"))) << step;
  }

  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(alice_.Home + "/bus/daemon-auth.json"), aliceAuth_);
  ASSERT_NO_FATAL_FAILURE(MendTheDisk(disk));
  ProgramOutcome mended = Run({"bus", "install"});
  ASSERT_EQ(mended.code, 0) << mended.out << mended.err;
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(bobPaths_); }, kDiskWait));
  ProgramOutcome inbox = Receive();
  EXPECT_EQ(inbox.code, 0) << inbox.err;
  EXPECT_THAT(inbox.out, HasSubstr("before the disk broke"));
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskProgramTest,
                         ::testing::Values(Disk::kFull, Disk::kReadOnly, Disk::kTurnedReadOnly),
                         [](const ::testing::TestParamInfo<Disk>& info) {
                           switch (info.param) {
                             case Disk::kFull:
                               return "Full";
                             case Disk::kReadOnly:
                               return "ReadOnly";
                             case Disk::kTurnedReadOnly:
                               break;
                           }
                           return "TurnedReadOnly";
                         });

}  // namespace
}  // namespace pellmor::cmd
