#include "internal/pellmorbus/home/set_aside.h"

#include <chrono>
#include <span>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

class SetAsideTest : public testing::TempDirTest {};

// Every name after the clock already taken (a clock that stood still while
// files were set aside before, or names made by hand): the file still goes
// aside, under a name of its own that listings take for a set-aside one,
// and nothing that lay there is touched. Twice, the second time with every
// name the first try left taken as well.
TEST_F(SetAsideTest, TakenNamesPickAnotherName) {
  const auto frozen = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'000'000'000));
  base::ScopedOverride clock(base::Now, [frozen] { return frozen; });
  ASSERT_FALSE(base::MkdirAll(P("sessions"), 0700));
  const std::string path = P("sessions/sess_aaaaaaaaaaaaaaaaaaaaaaaaaaaa.json");
  auto rel = [&](const std::string& full) { return full.substr(dir_.size() + 1); };
  std::vector<std::string> planted;
  for (int i = 0; i < 8; ++i) {
    planted.push_back(path + ".unreadable-" + std::to_string(1'700'000'000'000'000'000LL + i));
    Put(rel(planted.back()), "planted " + std::to_string(i));
  }
  std::set<std::string> taken(planted.begin(), planted.end());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Put(rel(path), "cut sh");
    auto aside = SetFileAside(path, "not JSON");
    ASSERT_TRUE(aside) << aside.error().Message();
    ASSERT_TRUE(aside->has_value());
    const std::string& moved = (*aside)->AsidePath;
    EXPECT_FALSE(taken.contains(moved)) << moved;
    EXPECT_TRUE(IsSetAsideName(base::filepath::Base(moved))) << moved;
    EXPECT_EQ(PathBeforeSetAside(moved), path);
    EXPECT_EQ(Get(rel(moved)), "cut sh");
    EXPECT_FALSE(Exists(rel(path)));
    for (size_t i = 0; i < planted.size(); ++i) EXPECT_EQ(Get(rel(planted[i])), "planted " + std::to_string(i));
    taken.insert(moved);
  }
}

// Every name after the clock taken and no random name to be had: the error
// says so, and the file stays where it was, with nothing made beside it.
TEST_F(SetAsideTest, NoRandomNameLeavesTheFileInPlace) {
  const auto frozen = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'000'000'000));
  base::ScopedOverride clock(base::Now, [frozen] { return frozen; });
  base::ScopedOverride random(base::RandomRead,
                              [](std::span<uint8_t>) { return base::Error::New("random source closed"); });
  ASSERT_FALSE(base::MkdirAll(P("sessions"), 0700));
  const std::string file = "sessions/sess_aaaaaaaaaaaaaaaaaaaaaaaaaaaa.json";
  for (int i = 0; i < 8; ++i) Put(file + ".unreadable-" + std::to_string(1'700'000'000'000'000'000LL + i), "planted");
  Put(file, "cut sh");
  auto aside = SetFileAside(P(file), "not JSON");
  ASSERT_FALSE(aside);
  EXPECT_NE(aside.error().Message().find("random source closed"), std::string::npos) << aside.error().Message();
  EXPECT_EQ(Get(file), "cut sh");
  auto entries = base::ReadDir(P("sessions"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 9u);
}

}  // namespace
}  // namespace pellmorbus
