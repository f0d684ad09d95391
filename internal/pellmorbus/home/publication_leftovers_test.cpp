#include "internal/pellmorbus/home/publication_leftovers.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

class PublicationLeftoversTest : public testing::AccountHomeTest {};

// Only a temporary name of the interrupted publication's own shape that is
// the second name of the file beside it goes; every other link stays.
TEST_F(PublicationLeftoversTest, OnlyTheTemporaryNameBesideItsFileIsRemoved) {
  const Paths* paths = &paths_;
  const std::string wait = paths->OpsPending + "/notification-wait";
  ASSERT_FALSE(base::MkdirAll(wait, 0700));
  auto put = [&](const std::string& path) {
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd) << fd.error().Message();
  };
  auto link = [&](const std::string& from, const std::string& to) { ASSERT_FALSE(base::Link(from, to)); };

  const std::string op = paths->OpsPending + "/op_a.json", session = paths->Sessions + "/sess_a.json";
  const std::string waitOp = wait + "/w.json";
  for (const auto& f : {op, session, waitOp}) put(f);
  link(op, paths->OpsPending + "/.op_a.json.123.tmp");
  link(session, paths->Sessions + "/.sess_a.json.9.tmp");
  link(waitOp, wait + "/.w.json.77.tmp");

  // Kept: a second name of another shape, the temporary name of another
  // file, one of a file with three names, and a temporary file alone.
  const std::string other = paths->OpsPending + "/op_b.json", three = paths->OpsPending + "/op_c.json";
  for (const auto& f : {other, three}) put(f);
  const std::vector<std::string> kept = {paths->OpsPending + "/.op_b.json.12x.tmp",
                                         paths->OpsPending + "/.op_a2.json.5.tmp",
                                         paths->OpsPending + "/.op_c.json.1.tmp", paths->OpsPending + "/op_c.copy"};
  link(other, kept[0]);
  link(other, kept[1]);
  link(three, kept[2]);
  link(three, kept[3]);
  put(paths->OpsPending + "/.op_d.json.8.tmp");

  auto removed = RemoveInterruptedPublicationNames(*paths);
  ASSERT_TRUE(removed) << removed.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *removed) got.emplace_back(r.Path, r.TempPath);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {op, paths->OpsPending + "/.op_a.json.123.tmp"},
                     {waitOp, wait + "/.w.json.77.tmp"},
                     {session, paths->Sessions + "/.sess_a.json.9.tmp"},
                 }));
  for (const auto& f : {op, session, waitOp}) EXPECT_EQ(base::Lstat(f)->nlink, 1u) << f;
  for (const auto& f : kept) EXPECT_TRUE(base::Lstat(f)) << f;
  EXPECT_TRUE(base::Lstat(paths->OpsPending + "/.op_d.json.8.tmp"));
  // Nothing the second time.
  removed = RemoveInterruptedPublicationNames(*paths);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
}

}  // namespace
}  // namespace pellmorbus
