// A signed-in library sync whose home fills up: the real program, the fake
// service on loopback, the home moved onto a small memory file system of
// its own (its mirror stays on the test's disk). `sync once` names the disk
// and the file it could not write, each time; once space is freed the next
// pass goes through. Needs mount(2) (CI runs as root); skipped where it is
// refused.
#include <sys/mount.h>

#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

const std::string kFullDiskKey = "pmlsk2.ag_alice.key_1.full-disk-secret";
const std::map<std::string, std::string> kFullDiskEnv{{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}};

class SyncFullDiskProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    if (HasFatalFailure()) return;
    auto& lib = svc_->Library();
    lib.AddKey(kFullDiskKey, "ag_alice", "key_1", "My library");
    lib.PutDocument({.Slug = "notes", .Title = "Notes", .History = {"# Notes\n"}, .Lineage = "lin_notes"});
    lib.PutRow({.VisibleInstanceID = "vi_notes", .Section = "my-files", .Name = "Notes", .DocSlug = "notes"});
  }
  void TearDown() override {
    if (mounted_ && ::umount2(home_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "umount " << home_ << ": " << std::strerror(errno);
    }
    ServiceProgramTest::TearDown();
  }
  ProgramOutcome Sync(std::vector<std::string> args) {
    args.insert(args.begin(), "sync");
    return Run(args, Env(kFullDiskEnv));
  }
  static std::string Shell(const std::string& line) {
    base::Command sh;
    sh.argv = {"/bin/sh", "-c", line};
    base::CommandResult r = base::RunCommand(base::Background(), sh);
    return r.err ? line + ": " + r.err.Message() + r.stderr_data : "";
  }

  bool mounted_ = false;
};

TEST_F(SyncFullDiskProgramTest, APassOnAFullDiskNamesTheDisk) {
  InitHome({});
  ASSERT_GE(home_.size(), 40u);
  ProgramOutcome login =
      RunWithInput({"sync", "login", "--api-key-stdin", "--root", P("user/Docs")}, kFullDiskKey + "\n", kFullDiskEnv);
  ASSERT_EQ(login.code, 0) << login.err;
  ProgramOutcome first = Sync({"once"});
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string copy = P("home-copy");
  ASSERT_FALSE(base::MkdirAll(copy, 0700));
  ASSERT_EQ(Shell("cp -a " + base::ShellQuoteWord(home_) + "/. " + base::ShellQuoteWord(copy) + "/"), "");
  if (::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "a memory file system cannot be mounted here (" << std::strerror(errno)
                 << "); the lane needs mount(2), as root in CI";
  }
  mounted_ = true;
  ASSERT_EQ(Shell("cp -a " + base::ShellQuoteWord(copy) + "/. " + base::ShellQuoteWord(home_) + "/"), "");
  auto fd = base::Open(home_ + "/ballast", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().Message();
  const std::string chunk(4096, '\0');
  while (!base::WriteAll(fd->get(), chunk)) {
  }
  for (size_t n = 2048; n > 0; n /= 2) {
    while (!base::WriteAll(fd->get(), std::string_view(chunk).substr(0, n))) {
    }
  }
  ASSERT_FALSE(fd->Close());

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("pass " + std::to_string(run));
    ProgramOutcome full = Sync({"once"});
    EXPECT_NE(full.code, 0) << full.out;
    EXPECT_TRUE(Has(full.err, "the disk holding " + home_ + "/")) << full.err;
    EXPECT_TRUE(Has(full.err, " is full (0 B free); free space on it")) << full.err;
  }
  ASSERT_FALSE(base::Unlink(home_ + "/ballast"));
  ProgramOutcome freed = Sync({"once"});
  EXPECT_EQ(freed.code, 0) << freed.err;
}

}  // namespace
}  // namespace pellmor::cmd
