/*
 * Builds a private home with one secret file in a temporary directory and checks what opening and
 * caching that file give while modes, links, owners and directories change around it. The refusal
 * test compares whole message texts and undoes each change that would disturb a later step, so one
 * cause is at work at a time. The cache tests count calls of the parse callback, which tells an
 * answer from memory from a new read. A direct OpenPrivateFile call after each change serves as
 * the reference for what the cache must answer.
 */
#include "internal/pellmorbus/home/private_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

using base::Error;

// Appears word for word in the expected refusal texts, so the two must change together.
constexpr std::string_view kLabel = "owner capability file";

class OpenPrivateFileTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("home");
    // Creates home_ and bus on the way, so the whole chain down to the file gets 0700, which the
    // walk asks of each directory.
    ASSERT_FALSE(base::MkdirAll(home_ + "/bus/capabilities", 0700));
    Put("home/bus/capabilities/owner.cap", "token\n");
  }
  // The refusal text after "capability file unsafe: ", or a marker.
  std::string Refusal(const std::string& home, const std::string& path) {
    // Success and errors outside ErrCapabilityUnsafe come back as marker strings, so a wrong
    // outcome shows up as a readable mismatch in the caller's comparison.
    auto f = OpenPrivateFile(home, path, kLabel);
    if (f) return "<ok>";
    const std::string& msg = f.error().Message();
    if (!base::Is(f.error(), ErrCapabilityUnsafe)) return "<not unsafe> " + msg;
    const std::string prefix = "capability file unsafe: ";
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    return msg.substr(prefix.size());
  }
  std::string Cap() const { return home_ + "/bus/capabilities/owner.cap"; }
  std::string home_;
};

TEST_F(OpenPrivateFileTest, OpensAPrivateFile) {
  // The trailing slash, "/./" and "//" are there on purpose: opening works only if home and path
  // are compared in clean form and not as raw text.
  auto f = OpenPrivateFile(home_ + "/", home_ + "/./bus//capabilities/owner.cap", kLabel);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(*base::ReadAll(f->get()), "token\n");
}

TEST_F(OpenPrivateFileTest, RefusalTexts) {
  // The tree behind this link is the same private one, so the refusal comes from the home itself
  // being reached through a link.
  ASSERT_FALSE(base::Symlink(home_, P("homelink")));
  EXPECT_EQ(Refusal(P("homelink"), P("homelink/bus/capabilities/owner.cap")),
            "owner capability file parent directory must not be a symlink");

  // The directory keeps its mode, owner and contents; only its name becomes a link. A walk that
  // followed links would open the file without complaint.
  ASSERT_FALSE(base::Rename(home_ + "/bus/capabilities", home_ + "/bus/real"));
  ASSERT_FALSE(base::Symlink("real", home_ + "/bus/capabilities"));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file parent directory must not be a symlink");
  // The link has to go first, because a directory cannot be renamed over a symbolic link.
  ASSERT_FALSE(base::Unlink(home_ + "/bus/capabilities"));
  ASSERT_FALSE(base::Rename(home_ + "/bus/real", home_ + "/bus/capabilities"));

  // The home counts as lying within itself, so the refusal is about the file type and not about
  // the place.
  EXPECT_EQ(Refusal(home_, home_), "owner capability file must be a regular file");
  EXPECT_EQ(Refusal(home_, home_ + "/bus"), "owner capability file must be a regular file");
  // Nothing here creates these paths, yet the answer is a refusal and not a missing file: the
  // place is judged before anything is opened.
  EXPECT_EQ(Refusal(home_, P("elsewhere/owner.cap")),
            "owner capability file must live under selected home");
  EXPECT_EQ(Refusal(home_, home_ + "/../x"), "owner capability file must live under selected home");
  EXPECT_EQ(Refusal(home_, "relative/owner.cap"),
            "owner capability file must live under selected home");

  ASSERT_FALSE(base::Chmod(Cap(), 0640));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file must be private");
  ASSERT_FALSE(base::Chmod(Cap(), 0600));

  // The second name sits outside the walked directories and still counts, since the link count
  // belongs to the file. Removing it brings the count back from 2 to 1.
  ASSERT_FALSE(base::Link(Cap(), home_ + "/second"));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file must not be hard-linked");
  ASSERT_FALSE(base::Unlink(home_ + "/second"));

  ASSERT_FALSE(base::Chmod(home_ + "/bus/capabilities", 0750));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file parent directory must be private");
  ASSERT_FALSE(base::Chmod(home_ + "/bus/capabilities", 0700));
  // 0701 gives others no more than the search bit, and on the topmost directory of the walk; even
  // that is refused.
  ASSERT_FALSE(base::Chmod(home_, 0701));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file parent directory must be private");
  ASSERT_FALSE(base::Chmod(home_, 0700));

  ASSERT_FALSE(base::Symlink("owner.cap", home_ + "/bus/capabilities/link.cap"));
  EXPECT_EQ(Refusal(home_, home_ + "/bus/capabilities/link.cap"),
            "owner capability file must not be a symlink");

  // A blocking open of a FIFO for reading waits for a writer, and there is none, so getting an
  // answer at all shows that the open does not wait.
  ASSERT_EQ(::mkfifo((home_ + "/bus/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Refusal(home_, home_ + "/bus/fifo"), "owner capability file must be a regular file");

  // A regular file in a directory's place fails to open with another error than a missing name,
  // and so becomes a refusal instead of a plain not-found.
  Put("home/bus/file", "");
  EXPECT_EQ(Refusal(home_, home_ + "/bus/file/owner.cap"),
            "could not open owner capability file parent directory");

  {
    // Replacing the Geteuid seam makes the tree look like another user's without needing root. The
    // home is checked first, hence the text about the parent directory. The override ends with the
    // block.
    base::ScopedOverride euid(Geteuid, [] { return uid_t{54321}; });
    EXPECT_EQ(Refusal(home_, Cap()),
              "owner capability file parent directory must be owned by the current user");
  }
  // Giving a file away takes root. The directories keep their owner, so this reaches the check of
  // the file itself. It comes last because the owner is not put back.
  if (::geteuid() == 0) {
    ASSERT_FALSE(base::Lchown(Cap(), 54321, 54321));
    EXPECT_EQ(Refusal(home_, Cap()), "owner capability file must be owned by the current user");
  }
}

TEST_F(OpenPrivateFileTest, MissingFilesAreNotUnsafe) {
  // One path lacks just the file, the other a directory on the way; both must match ErrNotExist.
  for (const std::string& path : {home_ + "/bus/capabilities/none.cap", home_ + "/nodir/x.cap"}) {
    auto f = OpenPrivateFile(home_, path, kLabel);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), base::ErrNotExist)) << f.error().Message();
    EXPECT_FALSE(base::Is(f.error(), ErrCapabilityUnsafe));
  }
  auto f = OpenPrivateFile(P("nohome"), P("nohome/x"), kLabel);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), base::ErrNotExist));
  // With the home missing, the message names the home and not the file that was asked for.
  EXPECT_EQ(f.error().Message().rfind("open " + P("nohome") + ": ", 0), 0u);
}

// After each change the cache answers exactly what a fresh walk answers, and
// reads the file again only when something on the way changed.
TEST_F(OpenPrivateFileTest, TheCacheAnswersWhatAFreshWalkWould) {
  // Lives through all the cases, so each one starts from the entry that the case before it left
  // behind.
  PrivateFileCache cache;
  int parses = 0;
  bool withDirs = false;  // each read as one request that looks the home and bus up once
  auto viaCache = [&] {
    // New for each call, as it keeps its first look-up: one shared across a change would go on
    // showing the state before it.
    HomeDirsSeen dirs;
    auto v = cache.Read(
        home_, Cap(), kLabel,
        [&](int fd) {
          ++parses;
          return base::ReadAll(fd);
        },
        withDirs ? &dirs : nullptr);
    // Uses the same "value " and "error " prefixes as fresh below, so the two strings compare
    // directly, error texts included.
    return v ? "value " + *v : "error " + v.error().Message();
  };
  auto fresh = [&] {
    auto f = OpenPrivateFile(home_, Cap(), kLabel);
    if (!f) return "error " + f.error().Message();
    return "value " + *base::ReadAll(f->get());
  };
  auto setMtime = [](const std::string& path, time_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
  };
  struct Case {
    std::string name;
    std::function<void()> change, undo;
    bool reread;  // the file is parsed again (or refused) after the change
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, [] {}, false},
      {"replaced atomically", [&] { ASSERT_FALSE(WritePrivateFileAtomic(Cap(), "other\n", 0600)); },
       [&] { ASSERT_FALSE(WritePrivateFileAtomic(Cap(), "token\n", 0600)); }, true},
      {"rewritten in place, same size",
       [&] {
         // Opened without O_TRUNC, and 5 of the 6 bytes are overwritten: "token\n" becomes
         // "tokem\n" with the same inode, size and mode.
         auto fd = base::Open(Cap(), O_WRONLY, 0);
         ASSERT_TRUE(fd);
         ASSERT_EQ(::pwrite(fd->get(), "tokem", 5, 0), 5);
         // A fixed old mtime makes the change visible even when the write falls into the same
         // clock tick as the file's creation.
         ASSERT_TRUE(setMtime(Cap(), 1000));
       },
       [&] { ASSERT_FALSE(WritePrivateFileAtomic(Cap(), "token\n", 0600)); }, true},
      {"file opened to the group", [&] { ASSERT_FALSE(base::Chmod(Cap(), 0640)); },
       [&] { ASSERT_FALSE(base::Chmod(Cap(), 0600)); }, true},
      {"file hard-linked", [&] { ASSERT_FALSE(base::Link(Cap(), home_ + "/second")); },
       [&] { ASSERT_FALSE(base::Unlink(home_ + "/second")); }, true},
      {"file removed", [&] { ASSERT_FALSE(base::Unlink(Cap())); },
       [&] { ASSERT_FALSE(WritePrivateFileAtomic(Cap(), "token\n", 0600)); }, true},
      {"parent opened to the group", [&] { ASSERT_FALSE(base::Chmod(home_ + "/bus/capabilities", 0750)); },
       [&] { ASSERT_FALSE(base::Chmod(home_ + "/bus/capabilities", 0700)); }, true},
      {"home opened to others", [&] { ASSERT_FALSE(base::Chmod(home_, 0701)); },
       [&] { ASSERT_FALSE(base::Chmod(home_, 0700)); }, true},
      {"parent turned into a link to itself",
       [&] {
         ASSERT_FALSE(base::Rename(home_ + "/bus/capabilities", home_ + "/bus/real"));
         ASSERT_FALSE(base::Symlink("real", home_ + "/bus/capabilities"));
       },
       [&] {
         ASSERT_FALSE(base::Unlink(home_ + "/bus/capabilities"));
         ASSERT_FALSE(base::Rename(home_ + "/bus/real", home_ + "/bus/capabilities"));
       },
       true},
      {"home replaced by another",
       [&] {
         // The old home lives on under another name, where descriptors the cache kept open still
         // reach it; looking the home up by its path is what reveals the new one.
         ASSERT_FALSE(base::Rename(home_, P("old-home")));
         ASSERT_FALSE(base::MkdirAll(home_ + "/bus/capabilities", 0700));
         Put("home/bus/capabilities/owner.cap", "newer\n");
       },
       [&] {
         ASSERT_FALSE(base::RemoveAll(home_));
         ASSERT_FALSE(base::Rename(P("old-home"), home_));
       },
       true},
  };
  for (const Case& c : cases) {
   for (bool dirs : {false, true}) {
    withDirs = dirs;
    SCOPED_TRACE(c.name + (dirs ? ", with the request's look-ups" : ""));
    // Makes the entry current before the parses are counted, so that the count covers the change
    // alone.
    ASSERT_EQ(viaCache(), "value token\n");
    const int before = parses;
    c.change();
    const std::string want = fresh();
    EXPECT_EQ(viaCache(), want);
    // "replaced atomically" expects 1. "file removed" expects 0, because the open fails before
    // parse is called, and "nothing" expects 0 because memory answers.
    EXPECT_EQ(parses - before, c.reread && want.starts_with("value") ? 1 : 0);
    c.undo();
    EXPECT_EQ(viaCache(), "value token\n");
   }
  }
  {
    ASSERT_EQ(viaCache(), "value token\n");
    // No stat differs here, only the effective user, so the remembered entry has to be turned down
    // for that reason alone.
    base::ScopedOverride euid(Geteuid, [] { return uid_t{54321}; });
    EXPECT_EQ(viaCache(), fresh());
    EXPECT_TRUE(viaCache().starts_with("error ")) << viaCache();
  }
  const int before = parses;
  EXPECT_EQ(viaCache(), "value token\n");
  EXPECT_EQ(viaCache(), "value token\n");
  EXPECT_EQ(parses - before, 1);  // read again once the user is the same, then remembered
}

// One request's look-ups serve every cache of that home whose walk starts
// with the same directory, and only those: another home or another first
// directory is looked up as it is (and still answered from memory while
// unchanged), and the next request sees a swapped bus directory in every
// cache.
TEST_F(OpenPrivateFileTest, OneRequestsLookUpsServeOnlyTheSameHomeAndDirectory) {
  // The four files overlap by degrees: other.cap shares home and bus with owner.cap, k.cap shares
  // just the home, and the file in home2 shares nothing but the names.
  Put("home/bus/other.cap", "other\n");
  ASSERT_FALSE(base::MkdirAll(home_ + "/keys", 0700));
  Put("home/keys/k.cap", "key\n");
  ASSERT_FALSE(base::MkdirAll(P("home2/bus/capabilities"), 0700));
  Put("home2/bus/capabilities/owner.cap", "second\n");
  // A cache holds a single entry, so each file needs its own; one cache for all would parse again
  // at every switch.
  PrivateFileCache owner, other, keys, second;
  int parses = 0;
  auto read = [&](PrivateFileCache& cache, const std::string& home, const std::string& path, HomeDirsSeen& dirs) {
    auto v = cache.Read(
        home, path, kLabel,
        [&](int fd) {
          ++parses;
          return base::ReadAll(fd);
        },
        &dirs);
    return v ? *v : "error " + v.error().Message();
  };
  const std::string otherCap = home_ + "/bus/other.cap", keysCap = home_ + "/keys/k.cap";
  const std::string home2 = P("home2"), secondCap = home2 + "/bus/capabilities/owner.cap";
  {
    HomeDirsSeen dirs;
    EXPECT_EQ(read(owner, home_, Cap(), dirs), "token\n");
    EXPECT_EQ(read(other, home_, otherCap, dirs), "other\n");
    EXPECT_EQ(read(keys, home_, keysCap, dirs), "key\n");
    // home2 also has a directory called bus, so a look-up remembered by that name alone would be
    // wrong for it.
    EXPECT_EQ(read(second, home2, secondCap, dirs), "second\n");
    // Asked again within the request, each is answered from memory.
    EXPECT_EQ(read(owner, home_, Cap(), dirs), "token\n");
    EXPECT_EQ(read(keys, home_, keysCap, dirs), "key\n");
    EXPECT_EQ(read(other, home_, otherCap, dirs), "other\n");
    EXPECT_EQ(read(second, home2, secondCap, dirs), "second\n");
    EXPECT_EQ(read(owner, home_, Cap(), dirs), "token\n");
    // Nine reads in mixed order cost four parses, one for each file.
    EXPECT_EQ(parses, 4);
  }
  // Renamed and not deleted, so the old directory and its files stay intact behind the descriptors
  // the caches hold.
  ASSERT_FALSE(base::Rename(home_ + "/bus", home_ + "/old-bus"));
  ASSERT_FALSE(base::MkdirAll(home_ + "/bus/capabilities", 0700));
  Put("home/bus/capabilities/owner.cap", "newer\n");
  Put("home/bus/other.cap", "other newer\n");
  {
    HomeDirsSeen dirs;
    EXPECT_EQ(read(owner, home_, Cap(), dirs), "newer\n");
    EXPECT_EQ(read(other, home_, otherCap, dirs), "other newer\n");
    // Within this request: keys and the other home are looked up as they are now.
    ASSERT_FALSE(base::Chmod(home_ + "/keys", 0750));
    EXPECT_TRUE(read(keys, home_, keysCap, dirs).starts_with("error ")) << read(keys, home_, keysCap, dirs);
    // By now dirs holds home_ and its bus, both private; the refusal shows that the bus of home2
    // was looked up for itself.
    ASSERT_FALSE(base::Chmod(home2 + "/bus", 0750));
    EXPECT_TRUE(read(second, home2, secondCap, dirs).starts_with("error ")) << read(second, home2, secondCap, dirs);
  }
}

}  // namespace
}  // namespace pellmorbus
