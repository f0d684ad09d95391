/*
 * Runs the trusted opening against real files in a temporary home and compares exact results or
 * error texts. Cases that would need a second user or a concurrent writer are produced through the
 * Geteuid seam: an overridden uid makes an owner check fail, and the override can replace the file
 * at that very moment. The retry test therefore depends on the number and order of owner checks in
 * the code it tests.
 */
#include "internal/pellmorbus/home/trusted_bus_files.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

using base::Error;
using namespace detail;

class TrustedBusFilesTest : public testing::TempDirTest {
 protected:
  // Resolves paths for a home named "home" in the temporary directory without creating it, so each
  // test decides which levels exist.
  void SetUp() override {
    TempDirTest::SetUp();
    Principal p;
    p.Home = P("home");
    paths_ = *ResolvePathsForPrincipal(p);
  }
  // "absent", "present:<content>" or the error text.
  std::string Open(const std::string& name = "config.json") {
    auto f = openTrustedPrivateBusFile(name, paths_);
    if (!f) return f.error().Message();
    // An absent result must carry no descriptor; "absent with file" would make the comparison fail
    // and show it.
    if (!f->exists) return f->file.valid() ? "absent with file" : "absent";
    return "present:" + *base::ReadAll(f->file.get());
  }
  Paths paths_;
};

// Adds one level at a time (home, bus, file): each missing level reads as absent without an error,
// and only the file itself changes the answer.
TEST_F(TrustedBusFilesTest, MissingPlacesAreAbsentFiles) {
  EXPECT_EQ(Open(), "absent");
  ASSERT_FALSE(base::Mkdir(paths_.Home, 0700));
  EXPECT_EQ(Open(), "absent");
  ASSERT_FALSE(base::Mkdir(paths_.Bus, 0700));
  EXPECT_EQ(Open(), "absent");
  EXPECT_FALSE(*daemonAuthFileExistsTrusted(paths_));
  Put("home/bus/config.json", "{}");
  EXPECT_EQ(Open(), "present:{}");
  Put("home/bus/daemon-auth.json", "{}");
  EXPECT_TRUE(*daemonAuthFileExistsTrusted(paths_));
}

TEST_F(TrustedBusFilesTest, RefusesUntrustedPlaces) {
  Paths wrong = paths_;
  wrong.Bus = P("elsewhere/bus");
  EXPECT_EQ(ErrorOf(openTrustedPrivateBusFile("config.json", wrong)).Message(),
            "daemon auth bus path does not match pellmor home");

  ASSERT_FALSE(base::MkdirAll(P("real/bus"), 0700));
  // The link leads to a directory that would pass by itself, so what is refused is the link.
  ASSERT_FALSE(base::Symlink(P("real"), paths_.Home));
  EXPECT_EQ(Open(), "pellmor home must not be a symlink");
  ASSERT_FALSE(base::Unlink(paths_.Home));
  ASSERT_FALSE(base::Mkdir(paths_.Home, 0700));
  ASSERT_FALSE(base::Symlink(P("real/bus"), paths_.Bus));
  EXPECT_EQ(Open(), "bus directory must not be a symlink");
  ASSERT_FALSE(base::Unlink(paths_.Bus));
  Put("home/bus", "");
  EXPECT_EQ(Open(), "bus directory is not a directory");
  ASSERT_FALSE(base::Unlink(paths_.Bus));
  ASSERT_FALSE(base::Mkdir(paths_.Bus, 0770));
  // mkdir's mode is cut by the umask, which would usually drop the group write bit this case is
  // about; chmod sets it for certain.
  ASSERT_FALSE(base::Chmod(paths_.Bus, 0770));
  EXPECT_EQ(Open(), "bus directory must not be group- or world-writable");
  ASSERT_FALSE(base::Chmod(paths_.Bus, 0755));  // readable by others is fine here
  Put("home/bus/config.json", "x");
  EXPECT_EQ(Open(), "present:x");
  {
    // With another effective uid the home is the first thing to fail, as it is checked before the
    // bus directory and the file.
    base::ScopedOverride euid(Geteuid, [] { return uid_t{54321}; });
    EXPECT_EQ(Open(), "pellmor home must be owned by the current user");
  }

  ASSERT_FALSE(base::Symlink("config.json", paths_.Bus + "/link.json"));
  EXPECT_EQ(Open("link.json"), "private bus file must not be a symlink");
  ASSERT_FALSE(base::Chmod(paths_.Bus + "/config.json", 0604));
  EXPECT_EQ(Open(), "capability file unsafe: private bus file must be private");
  ASSERT_FALSE(base::Chmod(paths_.Bus + "/config.json", 0600));
  // A second name gives the file a link count of 2. The mode was put back to 0600 first, so that
  // the link is the only thing left to refuse.
  ASSERT_FALSE(base::Link(paths_.Bus + "/config.json", paths_.Bus + "/second"));
  EXPECT_EQ(Open(), "capability file unsafe: private bus file must not be hard-linked");
}

TEST_F(TrustedBusFilesTest, DescriptorWalkRefusesPathsOutsideTheHome) {
  ASSERT_FALSE(base::MkdirAll(paths_.Bus, 0700));
  // All three targets lead upwards once cleaned and made relative to the home: "../other/file",
  // "../x", and nothing but ".." steps for the root.
  for (const std::string& target : {P("other/file"), paths_.Home + "/../x", std::string("/")}) {
    auto f = openDaemonAuthPrivateFileUnix(paths_.Home, target, "private bus file");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "private bus file must live under selected home") << target;
  }
  auto missing = openDaemonAuthPrivateFileUnix(paths_.Home, paths_.Bus + "/none", "private bus file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().Message().rfind("open private bus file: ", 0), 0u);
  Put("home/bus/plain", "");
  // A plain file stands where the walk needs a directory. That error is neither ENOENT nor ELOOP,
  // so the general text comes back, with the label of the parent directory.
  auto notdir = openDaemonAuthPrivateFileUnix(paths_.Home, paths_.Bus + "/plain/x", "private bus file");
  EXPECT_EQ(ErrorOf(notdir).Message(), "could not open private bus file parent directory");
  // This calls the walk directly, without the path checks before it, so the refusal comes from the
  // check on the open descriptor.
  ASSERT_FALSE(base::Chmod(paths_.Bus, 0720));
  auto gw = openDaemonAuthPrivateFileUnix(paths_.Home, paths_.Bus + "/plain", "private bus file");
  EXPECT_EQ(ErrorOf(gw).Message(),
            "private bus file parent directory must not be group- or world-writable");
}

TEST_F(TrustedBusFilesTest, RetriesAFileReplacedWhileItWasOpened) {
  ASSERT_FALSE(base::MkdirAll(paths_.Bus, 0700));
  Put("home/bus/config.json", "v0");
  // The owner checks call the effective-uid seam: the walk checks home and bus
  // once, then home, bus and file per attempt. At a file check, replace the
  // file and fail the check, as a writer's rename in between would.
  int calls = 0;
  int version = 0;
  // Makes a uid function that replaces the file at the first given number of file checks. calls
  // and version are shared by reference, so both must go back to 0 before each new run.
  auto seam = [&](int replacements) {
    return [&, replacements]() -> uid_t {
      int n = ++calls;
      // Calls 1 and 2 are the path checks, then each attempt takes three, the file last: file
      // checks are calls 5, 8, 11 and so on. For n = 5, (5 - 2) % 3 is 0; for n = 6 it is 1, the
      // home of the second attempt.
      bool file_check = n > 2 && (n - 2) % 3 == 0;
      if (file_check && version < replacements) {
        Put("home/bus/next", "v" + std::to_string(++version));
        EXPECT_FALSE(base::Rename(P("home/bus/next"), paths_.Bus + "/config.json"));
        // The foreign uid makes the file check fail, which is what leads the walk to look at the
        // link count; the rename just above has brought that to 0.
        return 54321;
      }
      return ::geteuid();
    };
  };
  {
    base::ScopedOverride euid(Geteuid, seam(1));
    EXPECT_EQ(Open(), "present:v1");
  }
  calls = version = 0;
  {
    base::ScopedOverride euid(Geteuid, seam(7));
    EXPECT_EQ(Open(), "present:v7");  // the eighth attempt succeeds
  }
  calls = version = 0;
  {
    // Eight replacements spoil all eight attempts, so the loop runs out and gives its own error.
    base::ScopedOverride euid(Geteuid, seam(8));
    EXPECT_EQ(Open(), "private bus file kept changing while it was opened");
  }
  // A check that fails on a file that was not replaced is returned as it is.
  calls = 0;
  {
    // Call 5 is the file check of the first attempt. The file keeps its name and its link count,
    // so there is no retry and the owner error comes through.
    base::ScopedOverride euid(Geteuid, [&]() -> uid_t { return ++calls == 5 ? 54321 : ::geteuid(); });
    EXPECT_EQ(Open(), "capability file unsafe: private bus file must be owned by the current user");
  }
  // Each "next" file was renamed over config.json, so nothing else may remain.
  EXPECT_EQ(List("home/bus"), std::vector<std::string>{"config.json"});
}

TEST_F(TrustedBusFilesTest, PrepareAndWrite) {
  ASSERT_FALSE(prepareDaemonAuthPrivateDirs(paths_.Home, paths_.Bus));
  EXPECT_EQ(Perm("home"), 0700u);
  EXPECT_EQ(Perm("home/bus"), 0700u);
  ASSERT_FALSE(writePrivateBusFileAtomic("config.json", "{\"version\":2}\n", paths_));
  EXPECT_EQ(Open(), "present:{\"version\":2}\n");
  EXPECT_EQ(Perm("home/bus/config.json"), 0600u);

  Paths other = paths_;
  other.Home = P("open");
  other.Bus = P("open/bus");
  // An existing home keeps its mode and is refused for it, and the bus directory below it is never
  // made. That missing directory is also what the last write fails on.
  ASSERT_FALSE(base::Mkdir(other.Home, 0777));
  ASSERT_FALSE(base::Chmod(other.Home, 0777));
  EXPECT_EQ(prepareDaemonAuthPrivateDirs(other.Home, other.Bus).Message(),
            "pellmor home must not be group- or world-writable");
  EXPECT_FALSE(Exists("open/bus"));
  // The write needs an existing bus directory.
  EXPECT_TRUE(base::Is(writePrivateBusFileAtomic("x", "y", other), base::ErrNotExist));
}

}  // namespace
}  // namespace pellmorbus
