/*
 * Runs the owner capability code against real files in a temporary home. The fixture resolves the
 * account's paths, and PutCap plants a file with chosen bytes and mode before
 * EnsureOwnerCapability or a reader is called. The tests then compare the result, the bytes on
 * disk and the permissions, since a refusal or a kept token must leave the content alone. Error
 * values convert to true on failure, so ASSERT_FALSE around a call that returns one means it
 * succeeded.
 */
#include "internal/pellmorbus/home/owner_capability.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

using base::Error;

// Concatenation that keeps GCC 12's -Warray-bounds false positive away.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

class OwnerCapabilityTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_ = *AccountHomePaths();
  }
  std::string Cap() const { return Get("user/.pellmor-io/bus/capabilities/owner.cap"); }
  // Makes the directories first, because the file's parent does not exist in a fresh home.
  void PutCap(std::string_view data, mode_t mode = 0600) {
    ASSERT_FALSE(EnsureBaseDirs(paths_));
    Put("user/.pellmor-io/bus/capabilities/owner.cap", data, mode);
  }
  Paths paths_;
};

TEST_F(OwnerCapabilityTest, WritesOnceThenKeeps) {
  auto first = EnsureOwnerCapability(paths_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Path, paths_.OwnerCapability);
  EXPECT_TRUE(first->Written);
  const std::string data = Cap();
  // The prefix, 43 encoded characters and a newline; the token itself is therefore the first 47
  // bytes.
  ASSERT_EQ(data.size(), 48u);
  EXPECT_EQ(data.back(), '\n');
  EXPECT_EQ(data.substr(0, kCapabilityPrefix.size()), kCapabilityPrefix);
  EXPECT_TRUE(detail::isCapabilityToken(data.substr(0, 47)));
  EXPECT_EQ(Perm("user/.pellmor-io/bus/capabilities/owner.cap"), 0600u);
  EXPECT_EQ(Perm("user/.pellmor-io/bus/capabilities"), 0700u);

  auto second = EnsureOwnerCapability(paths_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Written);
  EXPECT_EQ(Cap(), data);

  auto read = ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, data.substr(0, 47));
}

TEST_F(OwnerCapabilityTest, RegeneratesMissingEmptyLongAndMalformedFiles) {
  const std::string valid = Cat({kCapabilityPrefix, std::string(43, 'A')});
  // "long valid-looking" would trim to a valid token, but its 47 + 1024 = 1071 bytes break the
  // limit first. "exactly 1024 bytes" pads the same token with 977 newlines and is kept, which
  // pins the boundary.
  struct Case {
    const char* name;
    std::string data;
    bool rewritten;
  } cases[] = {
      {"empty", "", true},
      {"blank", "  \n\n", true},
      {"too long", std::string(1025, 'x'), true},
      {"long valid-looking", Cat({valid, std::string(1024, ' ')}), true},
      {"malformed", "not-a-token\n", true},
      {"short", Cat({kCapabilityPrefix, "abc\n"}), true},
      {"valid with blank lines", Cat({"\n\n", valid, "\n\n"}), false},
      {"exactly 1024 bytes", Cat({valid, std::string(1024 - valid.size(), '\n')}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 0400 is private enough to be opened, yet differs from 0600, so the permission check
    // below shows that a kept file really had its mode set.
    PutCap(c.data, 0400);
    auto got = EnsureOwnerCapability(paths_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Written, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(Cap().size(), 48u);
    } else {
      EXPECT_EQ(Cap(), c.data);
    }
    // A kept file is set to 0600; a new one is written with it.
    EXPECT_EQ(Perm("user/.pellmor-io/bus/capabilities/owner.cap"), 0600u);
  }
}

TEST_F(OwnerCapabilityTest, RefusesAnUnsafeFileWithoutRewriting) {
  // The content is malformed too and would be regenerated in a private file; the group-read bit
  // has to win over that.
  PutCap("old\n", 0640);
  auto got = EnsureOwnerCapability(paths_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrCapabilityUnsafe));
  EXPECT_EQ(got.error().Message(), "capability file unsafe: owner capability file must be private");
  EXPECT_EQ(Cap(), "old\n");
  EXPECT_EQ(Perm("user/.pellmor-io/bus/capabilities/owner.cap"), 0640u);

  ASSERT_FALSE(base::Chmod(paths_.OwnerCapability, 0600));
  // With the mode repaired, the second name is the only thing left to refuse.
  ASSERT_FALSE(base::Link(paths_.OwnerCapability, paths_.Bus + "/copy"));
  EXPECT_EQ(ErrorOf(EnsureOwnerCapability(paths_)).Message(),
            "capability file unsafe: owner capability file must not be hard-linked");
  EXPECT_EQ(Cap(), "old\n");
}

TEST_F(OwnerCapabilityTest, RandomFailureWritesNothing) {
  // EnsureOwnerCapability reaches the random source only because no file exists yet. The
  // directories are made by then, but no token file may appear.
  base::ScopedOverride rnd(RandomRead, [](std::span<uint8_t>) { return Error::New("no entropy"); });
  EXPECT_EQ(ErrorOf(EnsureOwnerCapability(paths_)).Message(), "no entropy");
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/capabilities/owner.cap"));
}

TEST_F(OwnerCapabilityTest, ReaderLimit) {
  // 1025 bytes that would trim to just "x", so the limit must apply to the raw size.
  PutCap(Cat({std::string(1024, ' '), "x"}));
  auto fd = base::Open(paths_.OwnerCapability, O_RDONLY);
  ASSERT_TRUE(fd);
  auto got = ReadCapabilityFromReader(fd->get());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrCapabilityTooLarge));
  EXPECT_EQ(got.error().Message(), "capability file too large");
  // PutCap has already made the directory, so only the file itself is missing, and the open error
  // must come through unchanged.
  auto missing = ReadPrivateCapability(paths_.Home, paths_.Capabilities + "/none.cap", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace pellmorbus
