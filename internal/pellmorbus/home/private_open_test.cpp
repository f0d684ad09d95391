#include "internal/pellmorbus/home/private_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

using base::Error;

constexpr std::string_view kLabel = "owner capability file";

class OpenPrivateFileTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("home");
    ASSERT_FALSE(base::MkdirAll(home_ + "/bus/capabilities", 0700));
    Put("home/bus/capabilities/owner.cap", "token\n");
  }
  // The refusal text after "capability file unsafe: ", or a marker.
  std::string Refusal(const std::string& home, const std::string& path) {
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
  auto f = OpenPrivateFile(home_ + "/", home_ + "/./bus//capabilities/owner.cap", kLabel);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(*base::ReadAll(f->get()), "token\n");
}

TEST_F(OpenPrivateFileTest, RefusalTexts) {
  ASSERT_FALSE(base::Symlink(home_, P("homelink")));
  EXPECT_EQ(Refusal(P("homelink"), P("homelink/bus/capabilities/owner.cap")),
            "owner capability file parent directory must not be a symlink");

  ASSERT_FALSE(base::Rename(home_ + "/bus/capabilities", home_ + "/bus/real"));
  ASSERT_FALSE(base::Symlink("real", home_ + "/bus/capabilities"));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file parent directory must not be a symlink");
  ASSERT_FALSE(base::Unlink(home_ + "/bus/capabilities"));
  ASSERT_FALSE(base::Rename(home_ + "/bus/real", home_ + "/bus/capabilities"));

  EXPECT_EQ(Refusal(home_, home_), "owner capability file must be a regular file");
  EXPECT_EQ(Refusal(home_, home_ + "/bus"), "owner capability file must be a regular file");
  EXPECT_EQ(Refusal(home_, P("elsewhere/owner.cap")),
            "owner capability file must live under selected home");
  EXPECT_EQ(Refusal(home_, home_ + "/../x"), "owner capability file must live under selected home");
  EXPECT_EQ(Refusal(home_, "relative/owner.cap"),
            "owner capability file must live under selected home");

  ASSERT_FALSE(base::Chmod(Cap(), 0640));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file must be private");
  ASSERT_FALSE(base::Chmod(Cap(), 0600));

  ASSERT_FALSE(base::Link(Cap(), home_ + "/second"));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file must not be hard-linked");
  ASSERT_FALSE(base::Unlink(home_ + "/second"));

  ASSERT_FALSE(base::Chmod(home_ + "/bus/capabilities", 0750));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file parent directory must be private");
  ASSERT_FALSE(base::Chmod(home_ + "/bus/capabilities", 0700));
  ASSERT_FALSE(base::Chmod(home_, 0701));
  EXPECT_EQ(Refusal(home_, Cap()), "owner capability file parent directory must be private");
  ASSERT_FALSE(base::Chmod(home_, 0700));

  ASSERT_FALSE(base::Symlink("owner.cap", home_ + "/bus/capabilities/link.cap"));
  EXPECT_EQ(Refusal(home_, home_ + "/bus/capabilities/link.cap"),
            "owner capability file must not be a symlink");

  ASSERT_EQ(::mkfifo((home_ + "/bus/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Refusal(home_, home_ + "/bus/fifo"), "owner capability file must be a regular file");

  Put("home/bus/file", "");
  EXPECT_EQ(Refusal(home_, home_ + "/bus/file/owner.cap"),
            "could not open owner capability file parent directory");

  {
    base::ScopedOverride euid(Geteuid, [] { return uid_t{54321}; });
    EXPECT_EQ(Refusal(home_, Cap()),
              "owner capability file parent directory must be owned by the current user");
  }
  if (::geteuid() == 0) {
    ASSERT_FALSE(base::Lchown(Cap(), 54321, 54321));
    EXPECT_EQ(Refusal(home_, Cap()), "owner capability file must be owned by the current user");
  }
}

TEST_F(OpenPrivateFileTest, MissingFilesAreNotUnsafe) {
  for (const std::string& path : {home_ + "/bus/capabilities/none.cap", home_ + "/nodir/x.cap"}) {
    auto f = OpenPrivateFile(home_, path, kLabel);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), base::ErrNotExist)) << f.error().Message();
    EXPECT_FALSE(base::Is(f.error(), ErrCapabilityUnsafe));
  }
  auto f = OpenPrivateFile(P("nohome"), P("nohome/x"), kLabel);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), base::ErrNotExist));
  EXPECT_EQ(f.error().Message().rfind("open " + P("nohome") + ": ", 0), 0u);
}

}  // namespace
}  // namespace pellmorbus
