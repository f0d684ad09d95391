#include "internal/pellmorsync/files/exchange_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using base::Error;
namespace fp = base::filepath;

// ---- Another program's steps at exact points of an install ----

enum class Step { kExchange, kNoReplace, kReplace, kLink, kRead };

struct Event {
  Step step;
  std::string from, to;  // base names
  bool after;
};

// Runs fn before (and after) every rename, link and first read of a file
// made by the package, and can make the file system refuse exchanges or
// links.
class Intercept {
 public:
  explicit Intercept(std::function<void(const Event&)> fn = nullptr)
      : fn_(std::move(fn)),
        rename_(RenameAt2, [this](int fd, const std::string& from, int tfd, const std::string& to,
                                  base::RenameMode mode) {
          Step step = mode == base::RenameMode::kExchange    ? Step::kExchange
                      : mode == base::RenameMode::kNoReplace ? Step::kNoReplace
                                                             : Step::kReplace;
          Fire({step, fp::Base(from), fp::Base(to), false});
          Error err = refuse_exchange && step == Step::kExchange
                          ? base::LinkError("renameat2", from, to, EINVAL)
                          : base::RenameAt2(fd, from, tfd, to, mode);
          Fire({step, fp::Base(from), fp::Base(to), true});
          return err;
        }),
        link_(LinkAt, [this](int fd, const std::string& from, int tfd, const std::string& to, int flags) {
          Fire({Step::kLink, fp::Base(from), fp::Base(to), false});
          Error err = refuse_link_errno ? base::LinkError("linkat", from, to, refuse_link_errno)
                                        : base::LinkAt(fd, from, tfd, to, flags);
          Fire({Step::kLink, fp::Base(from), fp::Base(to), true});
          return err;
        }),
        read_(ReadChunk, [this](int fd, void* buf, size_t n) {
          if (::lseek(fd, 0, SEEK_CUR) == 0) Fire({Step::kRead, "", "", false});
          return base::Read(fd, buf, n);
        }) {}

  bool refuse_exchange = false;
  int refuse_link_errno = 0;
  int events = 0;

 private:
  void Fire(const Event& e) {
    ++events;
    if (fn_) fn_(e);
  }
  std::function<void(const Event&)> fn_;
  base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, base::RenameMode)> rename_;
  base::ScopedOverride<base::Error(int, const std::string&, int, const std::string&, int)> link_;
  base::ScopedOverride<base::Result<size_t>(int, void*, size_t)> read_;
};

// Replaces the content of an open file in place.
void WriteInPlace(int fd, std::string_view data) {
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
}

std::string ReadFD(int fd) {
  std::string out(1 << 16, '\0');
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// ---- The outcomes, in both forms ----

class ExchangeInstallTest : public testing::FilesTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    Mkdir("root");
    root_ = P("root");
  }
  bool Handle() const { return GetParam(); }

  base::Result<atomicExchangeWriteResult> Install(const std::string& rel, std::string_view data,
                                                  std::string_view expected, bool have_expected,
                                                  mode_t perm = 0644, std::string_view tag = "op_1") {
    if (Handle()) {
      return atomicExchangeWriteFileOwnedManaged(root_, P(rel), data, expected, have_expected, perm, tag);
    }
    return atomicExchangeWriteFileWithOwnedStageDir(
        P(rel), data, expected, have_expected, perm,
        [](const std::string& a, const std::string& b) { return platformAtomicExchange(a, b); }, tag, nullptr);
  }
  base::Result<retiredExchangeFinalizeResult> Finalize(const std::string& rel, const std::string& retired,
                                                       std::string_view expected, bool keep) {
    if (Handle()) return finalizeRetiredExchangeManaged(root_, P(rel), retired, expected, keep);
    return finalizeRetiredExchangeForDir(nullptr, P(rel), retired, expected, keep);
  }
  std::string root_;
};

INSTANTIATE_TEST_SUITE_P(Forms, ExchangeInstallTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Handle" : "Paths"; });

TEST_P(ExchangeInstallTest, CreatedWhenThereIsNoFile) {
  testing::ScopedUmask umask(077);
  auto r = Install("root/d/t.md", "new", "", false, 0640);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outcome, atomicExchangeCreated);
  EXPECT_FALSE(r->usedFallback);
  EXPECT_EQ(r->retiredPath, "");
  EXPECT_EQ(Get("root/d/t.md"), "new");
  EXPECT_EQ(Perm("root/d/t.md"), 0640u);
  EXPECT_EQ(List("root/d"), std::vector<std::string>{"t.md"});
}

TEST_P(ExchangeInstallTest, ExchangedKeepsTheOldFileUntilFinalized) {
  for (mode_t old_mode : {mode_t{0644}, mode_t{0444}}) {
    SCOPED_TRACE(old_mode);
    Put("root/t.md", "old", old_mode);
    auto r = Install("root/t.md", "new", "old", true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->outcome, atomicExchangeExchanged);
    EXPECT_FALSE(r->usedFallback);
    EXPECT_EQ(r->retiredPath.rfind(P("root/.t.md.op_1."), 0), 0u) << r->retiredPath;
    EXPECT_EQ(fp::Ext(r->retiredPath), ".swap");
    EXPECT_EQ(r->retiredWritable, old_mode == 0644);
    EXPECT_EQ(Get("root/t.md"), "new");
    EXPECT_EQ(base::ReadFile(r->retiredPath).value(), "old");

    auto kept = Finalize("root/t.md", r->retiredPath, "old", true);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_FALSE(kept->reingested);
    EXPECT_TRUE(base::Lstat(r->retiredPath).has_value());

    auto removed = Finalize("root/t.md", r->retiredPath, "old", false);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_FALSE(removed->reingested);
    EXPECT_EQ(List("root"), std::vector<std::string>{"t.md"});
    ASSERT_FALSE(base::Unlink(P("root/t.md")));
  }
}

TEST_P(ExchangeInstallTest, RaceReingestLeavesAnUnexpectedFileAlone) {
  Put("root/t.md", "user");
  for (mode_t perm : {0644, 0444}) {
    for (bool have_expected : {true, false}) {
      SCOPED_TRACE(::testing::Message() << have_expected << " " << std::oct << perm);
      auto r = Install("root/t.md", "new", "old", have_expected, perm);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->outcome, atomicExchangeRaceReingest);
      EXPECT_EQ(r->retiredPath, "");
      EXPECT_EQ(r->extraRacedPath, "");
      EXPECT_EQ(Get("root/t.md"), "user");
      // A new file with a write bit was at the target for a moment, where a
      // program may have opened it: it stays for the caller to watch.
      if (perm & 0222) {
        ASSERT_NE(r->keptRacedPath, "");
        EXPECT_EQ(base::ReadFile(r->keptRacedPath).value(), "new");
        ASSERT_FALSE(base::Unlink(r->keptRacedPath));
      } else {
        EXPECT_EQ(r->keptRacedPath, "");
      }
      EXPECT_EQ(List("root"), std::vector<std::string>{"t.md"});
    }
  }
}

TEST_P(ExchangeInstallTest, RaceReingestWhenAFileAppearsBeforeTheLink) {
  Intercept editor([&](const Event& e) {
    if (e.step == Step::kExchange && e.after) Put("root/t.md", "appeared");
  });
  auto r = Install("root/t.md", "new", "", false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outcome, atomicExchangeRaceReingest);
  EXPECT_EQ(Get("root/t.md"), "appeared");
  EXPECT_EQ(List("root"), std::vector<std::string>{"t.md"});
}

TEST_P(ExchangeInstallTest, RaceReingestKeepsANewFileWrittenBeforeItWasSwappedBack) {
  Put("root/t.md", "user");
  int exchanges = 0;
  Intercept editor([&](const Event& e) {
    if (e.step == Step::kExchange && e.after && ++exchanges == 1) {
      // The new file is at the target for a moment; an editor writes it.
      auto fd = base::Open(P("root/t.md"), O_WRONLY);
      ASSERT_TRUE(fd);
      WriteInPlace(fd->get(), "written into the new file");
    }
  });
  auto r = Install("root/t.md", "new", "old", true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outcome, atomicExchangeRaceReingest);
  EXPECT_EQ(r->extraRacedContent, "written into the new file");
  EXPECT_EQ(base::ReadFile(r->extraRacedPath).value(), "written into the new file");
  EXPECT_EQ(fp::Dir(r->extraRacedPath), root_);
  EXPECT_EQ(Get("root/t.md"), "user");
}

TEST_P(ExchangeInstallTest, FallbackWhereTheFileSystemCannotExchange) {
  base::ScopedOverride now(Now, [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(99)); });
  Intercept fs;
  fs.refuse_exchange = true;

  Put("root/t.md", "old");
  auto r = Install("root/t.md", "new", "old", true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outcome, atomicExchangeFallback);
  EXPECT_TRUE(r->usedFallback);
  EXPECT_EQ(r->retiredPath, P("root/.t.md.op_1.fallback-99.swap"));
  EXPECT_EQ(Get("root/t.md"), "new");
  EXPECT_EQ(Get("root/.t.md.op_1.fallback-99.swap"), "old");
  EXPECT_EQ(List("root").size(), 2u);
  // Finalizing an unchanged retired file needs no exchange.
  ASSERT_TRUE(Finalize("root/t.md", r->retiredPath, "old", false).has_value());
  EXPECT_EQ(List("root"), std::vector<std::string>{"t.md"});

  auto other = Install("root/t.md", "newer", "old", true);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->outcome, atomicExchangeRaceReingest);
  EXPECT_TRUE(other->usedFallback);
  EXPECT_EQ(other->retiredPath, "");
  EXPECT_EQ(Get("root/t.md"), "new");

  auto created = Install("root/u.md", "u", "", false);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->outcome, atomicExchangeCreated);
  EXPECT_TRUE(created->usedFallback);
  EXPECT_EQ(List("root"), (std::vector<std::string>{"t.md", "u.md"}));
}

TEST_P(ExchangeInstallTest, FallbackRaceWhenAFileAppearsAfterTheMoveAside) {
  Intercept fs([&](const Event& e) {
    if (e.step == Step::kNoReplace && e.after && e.from == "t.md") Put("root/t.md", "appeared");
  });
  fs.refuse_exchange = true;
  Put("root/t.md", "old");
  auto r = Install("root/t.md", "new", "old", true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outcome, atomicExchangeRaceReingest);
  EXPECT_TRUE(r->usedFallback);
  EXPECT_EQ(Get("root/t.md"), "appeared");
  EXPECT_EQ(base::ReadFile(r->retiredPath).value(), "old");
  EXPECT_EQ(List("root").size(), 2u);
}

TEST_P(ExchangeInstallTest, FallbackRaceWhenTheNewFileIsEditedRightAfterTheLink) {
  Intercept fs([&](const Event& e) {
    if (e.step == Step::kLink && e.after && e.to == "t.md") {
      auto fd = base::Open(P("root/t.md"), O_WRONLY);
      ASSERT_TRUE(fd);
      WriteInPlace(fd->get(), "edited at once");
    }
  });
  fs.refuse_exchange = true;
  Put("root/t.md", "old");
  auto r = Install("root/t.md", "new", "old", true);
  if (Handle()) {
    // The stage's second name no longer reads as what was staged; its
    // removal reports that instead of deleting it.
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), errManagedFileChangedRestored)) << r.error().Message();
  } else {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->outcome, atomicExchangeRaceReingest);
    EXPECT_TRUE(r->usedFallback);
    EXPECT_EQ(base::ReadFile(r->retiredPath).value(), "old");
  }
  EXPECT_EQ(Get("root/t.md"), "edited at once");
  bool old_kept = false;
  for (const std::string& name : List("root")) old_kept |= Get("root/" + name) == "old";
  EXPECT_TRUE(old_kept);
}

TEST_P(ExchangeInstallTest, FallbackWithRefusedLinksPutsTheOldFileBack) {
  Intercept fs;
  fs.refuse_exchange = true;
  fs.refuse_link_errno = EPERM;
  Put("root/t.md", "old");
  auto r = Install("root/t.md", "new", "old", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("publish projection with exchange fallback " + P("root/t.md") + ": ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(base::HasErrno(r.error(), EPERM));
  EXPECT_EQ(Get("root/t.md"), "old");
  EXPECT_EQ(List("root"), std::vector<std::string>{"t.md"});
}

TEST_P(ExchangeInstallTest, OtherExchangeFailuresAreErrors) {
  base::ScopedOverride eio(RenameAt2, [](int, const std::string& a, int, const std::string& b, base::RenameMode) {
    return base::LinkError("renameat2", a, b, EIO);
  });
  Put("root/t.md", "old");
  auto r = Install("root/t.md", "new", "old", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("exchange projection " + P("root/t.md") + ": ", 0), 0u);
  EXPECT_EQ(Get("root/t.md"), "old");
}

TEST_P(ExchangeInstallTest, FinalizeReingestsALateWrite) {
  Put("root/t.md", "old");
  auto held = base::Open(P("root/t.md"), O_WRONLY);  // an editor keeps the file open
  ASSERT_TRUE(held);
  auto r = Install("root/t.md", "new", "old", true);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->outcome, atomicExchangeExchanged);
  WriteInPlace(held->get(), "late");

  auto f = Finalize("root/t.md", r->retiredPath, "old", false);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->reingested);
  EXPECT_EQ(f->captured, "new");
  EXPECT_EQ(Get("root/t.md"), "late");
  EXPECT_EQ(base::ReadFile(r->retiredPath).value(), "new");
}

TEST_P(ExchangeInstallTest, FinalizeReingestsAWriteThatLandsWhileTheRetiredFileIsRemoved) {
  for (bool after : {false, true}) {
    SCOPED_TRACE(after);
    Put("root/t.md", "old");
    auto held = base::Open(P("root/t.md"), O_WRONLY);
    ASSERT_TRUE(held);
    auto r = Install("root/t.md", "new", "old", true);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->outcome, atomicExchangeExchanged);
    // The retired file was found unchanged; it is written just before or
    // just after it is moved aside for removal.
    bool fired = false;
    Intercept editor([&](const Event& e) {
      if (e.step == Step::kNoReplace && e.after == after && !fired) {
        fired = true;
        WriteInPlace(held->get(), "late");
      }
    });
    auto f = Finalize("root/t.md", r->retiredPath, "old", false);
    ASSERT_TRUE(fired);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(f->reingested);
    EXPECT_EQ(f->captured, "new");
    EXPECT_EQ(Get("root/t.md"), "late");
    EXPECT_EQ(base::ReadFile(r->retiredPath).value(), "new");
    ASSERT_FALSE(base::RemoveAll(root_));
    Mkdir("root");
  }
}

TEST_P(ExchangeInstallTest, FinalizeWithoutExchangeKeepsALateWrite) {
  Put("root/t.md", "old");
  auto held = base::Open(P("root/t.md"), O_WRONLY);
  ASSERT_TRUE(held);
  auto r = Install("root/t.md", "new", "old", true);
  ASSERT_TRUE(r);
  WriteInPlace(held->get(), "late");
  Intercept fs;
  fs.refuse_exchange = true;
  auto f = Finalize("root/t.md", r->retiredPath, "old", false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message().rfind("reingest delayed projection write " + P("root/t.md") + ": ", 0), 0u);
  EXPECT_TRUE(base::Is(f.error(), errAtomicExchangeUnsupported));
  EXPECT_EQ(base::ReadFile(r->retiredPath).value(), "late");
  EXPECT_EQ(Get("root/t.md"), "new");
}

class ExchangeIfSameTest : public ExchangeInstallTest {
 protected:
  void SetUp() override {
    ExchangeInstallTest::SetUp();
    if (Handle()) dir_ = *openManagedMutationDir(root_, P("root/b"), false);
    h_ = dir_ ? &*dir_ : nullptr;
    exchange_ = [h = h_](const std::string& x, const std::string& y) {
      return h ? h->exchange(x, y) : platformAtomicExchange(x, y);
    };
  }
  managedContentInfo Info(const std::string& rel) {
    auto r = readAtomicExchangeFileForDir(h_, P(rel));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->info : managedContentInfo{};
  }
  std::optional<managedMutationDir> dir_;
  const managedMutationDir* h_ = nullptr;
  atomicExchangeFunc exchange_;
};

INSTANTIATE_TEST_SUITE_P(Forms, ExchangeIfSameTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Handle" : "Paths"; });

TEST_P(ExchangeIfSameTest, SwapsWhenTheSourceIsUnchanged) {
  Put("root/a", "A");
  Put("root/b", "B");
  ASSERT_FALSE(exchangeRegularFileIfSameForDir(h_, P("root/a"), P("root/b"), Info("root/a"), exchange_));
  EXPECT_EQ(Get("root/b"), "A");
  EXPECT_EQ(Get("root/a"), "B");
}

TEST_P(ExchangeIfSameTest, KeepsARegularFileThatIsNotTheExpectedOne) {
  // a is replaced by another program's file just before the exchange: that
  // file may be the newest version of somebody's work, so it stays at b and
  // the file that was at b stays at a.
  Put("root/a", "S1");
  Put("root/b", "canonical");
  const managedContentInfo s1 = Info("root/a");
  Put("root/a.new", "S2");
  ASSERT_FALSE(base::Rename(P("root/a.new"), P("root/a")));
  Error err = exchangeRegularFileIfSameForDir(h_, P("root/a"), P("root/b"), s1, exchange_);
  EXPECT_EQ(err.Message(), "stage changed before exchange");
  EXPECT_EQ(Get("root/b"), "S2");
  EXPECT_EQ(Get("root/a"), "canonical");
  EXPECT_EQ(List("root"), (std::vector<std::string>{"a", "b"}));
}

TEST_P(ExchangeIfSameTest, RestoresTheCanonicalFileOverAnEntryThatIsNoFile) {
  Put("root/a", "S1");
  Put("root/b", "canonical");
  const managedContentInfo s1 = Info("root/a");
  ASSERT_FALSE(base::Unlink(P("root/a")));
  ASSERT_FALSE(base::Symlink("/etc/passwd", P("root/a")));
  base::ScopedOverride pid(Getpid, [] { return pid_t{3}; });
  base::ScopedOverride now(Now, [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(4)); });
  Error err = exchangeRegularFileIfSameForDir(h_, P("root/a"), P("root/b"), s1, exchange_);
  // The canonical file is back at b (and still also named a); the link is
  // kept aside under the restore name and reported.
  EXPECT_EQ(err.Message().rfind("stage changed before exchange; canonical restored but rejected entry cleanup failed: ", 0),
            0u)
      << err.Message();
  EXPECT_EQ(Get("root/b"), "canonical");
  EXPECT_EQ(Ino("root/a"), Ino("root/b"));
  EXPECT_EQ(base::Readlink(P("root/a.restore-3-4")).value(), "/etc/passwd");
}

TEST_P(ExchangeInstallTest, RemoveStageRemovesOnlyWhatItRead) {
  Put("root/.t.md.op_1.1.swap", "stage");
  if (Handle()) {
    ASSERT_FALSE(removeAtomicExchangeStageManaged(root_, P("root/t.md"), P("root/.t.md.op_1.1.swap")));
    ASSERT_FALSE(removeAtomicExchangeStageManaged(root_, P("root/t.md"), P("root/.t.md.op_1.1.swap")));
  } else {
    ASSERT_FALSE(removeAtomicExchangeStageForDir(nullptr, P("root/.t.md.op_1.1.swap")));
    ASSERT_FALSE(removeAtomicExchangeStageForDir(nullptr, P("root/.t.md.op_1.1.swap")));
  }
  EXPECT_EQ(List("root"), std::vector<std::string>{});
}

// ---- No edit is ever lost ----

// A program that edits the target while the engine installs: in place by
// name, late into files it keeps open, or by saving a new file over the name.
// It remembers the last bytes it put into every file, and keeps each file
// open so that its inode cannot be reused.
class Editor {
 public:
  Editor(std::string dir, std::string target) : dir_(std::move(dir)), target_(std::move(target)) {}

  // Keeps the file now at the target open for late writes; user_bytes
  // names what the user had written in it before the round (empty: the
  // engine's own earlier version, no edit of the user's).
  void HoldTarget(std::string user_bytes = "") {
    auto fd = base::Open(target_, O_RDWR | O_NOFOLLOW);
    if (fd) files_.push_back({std::move(*fd), user_bytes, !user_bytes.empty()});
  }

  void InPlace() {
    auto fd = base::Open(target_, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (!fd) return;
    File& f = Track(std::move(*fd));
    Write(f);
  }

  void Late(size_t pick) {
    if (files_.empty()) return;
    File& f = files_[pick % files_.size()];
    auto st = base::Fstat(f.fd.get());
    if (!st || st->nlink == 0) return;  // writes to a deleted file reach nobody
    Write(f);
  }

  // Saves a whole new file over the name, as most editors do; the file it
  // displaces is the editor's own old version and is deleted by it. The save
  // holds the whole document as the user means it, so it supersedes every
  // earlier edit.
  void Save() {
    const std::string tmp = fp::Join(dir_, ".editor-save-" + std::to_string(++saves_));
    auto fd = base::Open(tmp, O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(fd) << fd.error().Message();
    const std::string content = Next();
    ASSERT_FALSE(base::WriteAll(fd->get(), content));
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 1000);
      Error err = base::RenameAt2(AT_FDCWD, tmp, AT_FDCWD, target_, base::RenameMode::kExchange);
      if (!err) {
        auto displaced = base::Lstat(tmp);
        ASSERT_TRUE(displaced);
        for (File& f : files_) {
          auto st = base::Fstat(f.fd.get());
          if (st && st->SameFile(*displaced)) f.tracked = false;
        }
        ASSERT_FALSE(base::Unlink(tmp));
        break;
      }
      ASSERT_TRUE(base::HasErrno(err, ENOENT)) << err.Message();
      // No file at the name: create it, unless one appeared meanwhile.
      if (!base::RenameAt2(AT_FDCWD, tmp, AT_FDCWD, target_, base::RenameMode::kNoReplace)) break;
    }
    for (File& f : files_) f.tracked = false;
    files_.push_back({std::move(*fd), content, true});
  }

  // Descriptions of the edits that are no longer in any file, or whose file
  // is reachable only under a name that nobody is told of: every edit must
  // be in a file at the document's name or at one of the kept paths the
  // install reported.
  std::vector<std::string> Lost(const std::vector<std::string>& kept = {}) const {
    std::vector<std::string> lost;
    for (const File& f : files_) {
      if (!f.tracked) continue;
      auto st = base::Fstat(f.fd.get());
      if (!st || st->nlink == 0) {
        lost.push_back("deleted: " + f.content);
      } else if (ReadFD(f.fd.get()) != f.content) {
        lost.push_back("overwritten: " + f.content);
      } else if (!ReachableAt(*st, target_, kept)) {
        std::string names;
        for (const std::string& n : NamesOf(*st)) names += " " + n;
        lost.push_back("only under" + names + ": " + f.content);
      }
    }
    return lost;
  }
  int edits() const { return edits_; }

  // Whether a directory entry for the file st is the target or a kept path.
  bool ReachableAt(const base::Stat& st, const std::string& target, const std::vector<std::string>& kept) const {
    auto at = [&](const std::string& path) {
      if (path.empty()) return false;
      auto other = base::Lstat(path);
      return other && other->SameFile(st);
    };
    if (at(target)) return true;
    for (const std::string& k : kept) {
      if (at(k)) return true;
    }
    return false;
  }
  // The names in the document's directory that lead to the file st.
  std::vector<std::string> NamesOf(const base::Stat& st) const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        auto other = base::Lstat(fp::Join(dir_, e->d_name));
        if (other && other->SameFile(st)) names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    return names;
  }

 private:
  struct File {
    base::Fd fd;
    std::string content;
    bool tracked;
  };
  File& Track(base::Fd fd) {
    auto st = base::Fstat(fd.get());
    for (File& f : files_) {
      auto other = base::Fstat(f.fd.get());
      if (st && other && other->SameFile(*st)) return f;
    }
    files_.push_back({std::move(fd), "", false});
    return files_.back();
  }
  void Write(File& f) {
    f.content = Next();
    f.tracked = true;
    WriteInPlace(f.fd.get(), f.content);
  }
  std::string Next() {
    ++edits_;
    return "edit-" + std::to_string(edits_) + "\n";
  }

  std::string dir_, target_;
  std::vector<File> files_;
  int saves_ = 0;
  int edits_ = 0;
};

// The kind of an install error: its message without the paths and bytes.
std::string ErrorKind(const base::Error& err) {
  std::string m = err.Message();
  for (char& c : m) {
    if (c >= '0' && c <= '9') c = '#';
  }
  return m;
}

// Each kind of error the rounds met must be one that a concurrent edit
// explains: a file that changed under a read, a link or an exchange; or,
// where the file system cannot exchange, a late write into the retired file
// that cannot be swapped back (it stays at the retired path).
void ExpectOnlyRaceErrors(const std::map<std::string, int>& failures) {
  static const char* const kRaces[] = {
      "changed during read", "changed before read", "managed link target changed",
      "projection changed while retiring exchange fallback", "stage changed before exchange",
      "changed before cleanup; replacement restored"};
  for (const auto& [kind, n] : failures) {
    bool race = kind.rfind("finalize: reingest delayed projection write", 0) == 0 &&
                kind.find("atomic exchange is unsupported") != std::string::npos;
    for (const char* r : kRaces) race = race || kind.find(r) != std::string::npos;
    EXPECT_TRUE(race) << n << " x " << kind;
  }
}

// The path an error names as the place a file stays, or "".
std::string KeptPathIn(const base::Error& err) {
  const std::string m = err.Message();
  const std::string mark = "(the previous file stays at ";
  size_t at = m.find(mark);
  if (at == std::string::npos) return "";
  size_t end = m.find(')', at);
  return m.substr(at + mark.size(), end - at - mark.size());
}

// Thousands of small trees are made and removed here: where a memory file
// system is at hand the tree lives there, so that a busy disk journal does
// not slow the test down (the renames, links and exchanges are the same).
class NoEditLostTest : public testing::FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    char tmpl[] = "/dev/shm/pellmor-sync-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      disk_dir_ = dir_;
      dir_ = tmpl;
      ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    }
    Mkdir("root");
    root_ = P("root");
  }
  void TearDown() override {
    if (!disk_dir_.empty()) {
      (void)base::RemoveAll(dir_);
      dir_ = disk_dir_;
    }
    FilesTest::TearDown();
  }
  std::string root_;
  std::string disk_dir_;
};

TEST_F(NoEditLostTest, RandomizedInterleavingsOfInstallsAndEdits) {
  // Durability is not what this test is about.
  base::ScopedOverride nosync(Fsync, [](int) { return base::Error(); });
  std::mt19937 rng(20240611);
  std::map<std::string, int> seen;
  std::map<std::string, int> failures;
  int errors = 0;
  int edits = 0;
  const int kRounds = 5000;
  for (int round = 0; round < kRounds; ++round) {
    const std::string dir = P("root/w");
    const std::string target = P("root/w/doc.md");
    ASSERT_FALSE(base::RemoveAll(dir));
    Mkdir("root/w");
    const int initial = static_cast<int>(rng() % 3);  // none, the expected bytes, other bytes
    if (initial == 1) Put("root/w/doc.md", "v0\n");
    if (initial == 2) Put("root/w/doc.md", "user\n");
    const bool have_expected = initial == 1 || rng() % 4 == 0;
    const bool handle = rng() % 2;
    const bool refuse_exchange = rng() % 3 == 0;
    const bool keep = rng() % 2;

    Editor editor(dir, target);
    if (initial != 0) editor.HoldTarget(initial == 2 ? "user\n" : "");
    // Up to three edits, each at one of the first rename, link or read points.
    std::multimap<int, int> schedule;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) schedule.emplace(static_cast<int>(rng() % 30), static_cast<int>(rng() % 3));
    const uint32_t pick = rng();
    std::string trace = "round " + std::to_string(round) + (handle ? " handle" : " paths") +
                        (refuse_exchange ? " no-exchange" : "") + " initial=" + std::to_string(initial) +
                        " have=" + std::to_string(have_expected) + " edits at";
    for (auto [at, kind] : schedule) trace += " " + std::to_string(at) + ":" + std::to_string(kind);
    SCOPED_TRACE(trace);

    int fired = 0;
    std::optional<Intercept> fs;
    fs.emplace([&](const Event&) {
      auto [lo, hi] = schedule.equal_range(fs->events - 1);
      for (auto it = lo; it != hi; ++it) {
        ++fired;
        if (it->second == 0) editor.InPlace();
        if (it->second == 1) editor.Late(pick);
        if (it->second == 2) editor.Save();
      }
    });
    fs->refuse_exchange = refuse_exchange;

    const std::string data = "engine-" + std::to_string(round) + "\n";
    auto r = handle ? atomicExchangeWriteFileOwnedManaged(root_, target, data, "v0\n", have_expected, 0644, "op")
                    : atomicExchangeWriteFileWithOwnedStageDir(
                          target, data, "v0\n", have_expected, 0644,
                          [](const std::string& a, const std::string& b) { return platformAtomicExchange(a, b); },
                          "op", nullptr);
    std::string key = r ? r->outcome + (r->usedFallback ? "+fallback" : "") : "error";
    if (!r) {
      ++errors;
      ++failures[ErrorKind(r.error())];
    }
    if (fired == 0 && r) {
      // Without an editor the outcome follows from the starting state.
      std::string want = initial == 0 ? "created"
                         : initial == 1 && have_expected ? (refuse_exchange ? "fallback" : "exchanged")
                                                         : "race_reingest";
      EXPECT_EQ(r->outcome, want);
      if (want != "race_reingest") {
        EXPECT_EQ(base::ReadFile(target).value(), data);
      }
    }
    if (r && (r->outcome == atomicExchangeExchanged || r->outcome == atomicExchangeFallback)) {
      auto f = handle ? finalizeRetiredExchangeManaged(root_, target, r->retiredPath, "v0\n", keep)
                      : finalizeRetiredExchangeForDir(nullptr, target, r->retiredPath, "v0\n", keep);
      if (!f) {
        ++errors;
        ++failures["finalize: " + ErrorKind(f.error())];
      }
      if (f && f->reingested) ++seen["finalize reingested"];
    }
    ++seen[key];
    fs.reset();
    edits += editor.edits();
    std::vector<std::string> lost = editor.Lost(r ? std::vector<std::string>{r->extraRacedPath, r->retiredPath}
                                           : std::vector<std::string>{KeptPathIn(r.error())});
    ASSERT_TRUE(lost.empty()) << lost.front() << (r ? "" : " / " + r.error().Message());
  }
  // Every outcome of the install was reached.
  for (const char* k : {"created", "exchanged", "race_reingest", "created+fallback", "fallback+fallback",
                        "race_reingest+fallback", "finalize reingested"}) {
    EXPECT_GT(seen[k], 0) << k;
  }
  EXPECT_GT(edits, kRounds / 3);
  std::string summary;
  for (auto& [k, v] : seen) summary += k + "=" + std::to_string(v) + " ";
  RecordProperty("outcomes", summary + "errors=" + std::to_string(errors));
  ExpectOnlyRaceErrors(failures);
}

// One round of the race below: what it starts from and when the editor
// saves.
struct ConcurrentRound {
  int index;
  bool exists, handle, refuseExchange;
  std::vector<int> pauses;  // yields before each save
};

// The 400 rounds, drawn from one seed; the shards below run a quarter each.
const std::vector<ConcurrentRound>& ConcurrentRounds() {
  static const std::vector<ConcurrentRound> rounds = [] {
    std::mt19937 rng(7);
    std::vector<ConcurrentRound> out;
    for (int round = 0; round < 400; ++round) {
      ConcurrentRound r{.index = round};
      r.exists = rng() % 4 != 0;
      r.handle = rng() % 2;
      r.refuseExchange = rng() % 3 == 0;
      r.pauses.resize(1 + rng() % 3);
      for (int& p : r.pauses) p = static_cast<int>(rng() % 64);
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rounds;
}

constexpr int kConcurrentShards = 4;

class NoEditLostConcurrentTest : public NoEditLostTest, public ::testing::WithParamInterface<int> {};

TEST_P(NoEditLostConcurrentTest, ConcurrentEditorSavingDuringInstalls) {
  base::ScopedOverride nosync(Fsync, [](int) { return base::Error(); });
  std::map<std::string, int> seen;
  std::map<std::string, int> failures;
  const std::vector<ConcurrentRound>& rounds = ConcurrentRounds();
  const size_t per = rounds.size() / kConcurrentShards;
  for (size_t i = GetParam() * per; i < (GetParam() + 1) * per; ++i) {
    const ConcurrentRound& round = rounds[i];
    SCOPED_TRACE(round.index);
    const std::string dir = P("root/w");
    const std::string target = P("root/w/doc.md");
    ASSERT_FALSE(base::RemoveAll(dir));
    Mkdir("root/w");
    const bool exists = round.exists;
    if (exists) Put("root/w/doc.md", "v0\n");
    const bool handle = round.handle;
    Intercept fs;
    fs.refuse_exchange = round.refuseExchange;

    Editor editor(dir, target);
    std::atomic<bool> started{false};
    std::thread thread([&] {
      started = true;
      for (int pause : round.pauses) {
        for (int spin = 0; spin < pause; ++spin) std::this_thread::yield();
        editor.Save();
      }
    });
    while (!started) std::this_thread::yield();
    const std::string data = "engine-" + std::to_string(round.index) + "\n";
    auto r = handle ? atomicExchangeWriteFileOwnedManaged(root_, target, data, "v0\n", exists, 0644, "op")
                    : atomicExchangeWriteFileWithOwnedStageDir(
                          target, data, "v0\n", exists, 0644,
                          [](const std::string& a, const std::string& b) { return platformAtomicExchange(a, b); },
                          "op", nullptr);
    std::string finalizeError;
    if (r && (r->outcome == atomicExchangeExchanged || r->outcome == atomicExchangeFallback)) {
      auto f = handle ? finalizeRetiredExchangeManaged(root_, target, r->retiredPath, "v0\n", false)
                      : finalizeRetiredExchangeForDir(nullptr, target, r->retiredPath, "v0\n", false);
      if (!f) ++failures["finalize: " + ErrorKind(f.error())];
    }
    thread.join();
    ++seen[r ? r->outcome : "error"];
    if (!r) ++failures[ErrorKind(r.error())];
    // Every save, the last one included, is at the document's name or at a
    // path the install reported.
    std::string listing;
    for (const std::string& name : List("root/w")) listing += name + "=" + base::ReadFile(fp::Join(dir, name)).value_or("?") + " ";
    std::vector<std::string> lost = editor.Lost(r ? std::vector<std::string>{r->extraRacedPath, r->retiredPath}
                                           : std::vector<std::string>{KeptPathIn(r.error())});
    ASSERT_TRUE(lost.empty()) << lost.front() << " / " << listing << (r ? r->outcome : r.error().Message());
  }
  ExpectOnlyRaceErrors(failures);
  std::string summary;
  for (auto& [k, v] : seen) summary += k + "=" + std::to_string(v) + " ";
  RecordProperty("outcomes", summary);
}

INSTANTIATE_TEST_SUITE_P(Shards, NoEditLostConcurrentTest, ::testing::Range(0, kConcurrentShards));

}  // namespace
}  // namespace pellmorsync::detail
