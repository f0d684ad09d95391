// A sync root with documents placed in it as the projection writer leaves
// them (file, placement row, metadata file, base body), for the tests of
// the operations that take placements away again.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/seams.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/test_fixture.h"

namespace pellmorsync::testing {

using detail::placementMeta;
using detail::syncOp;

class PlacedLibraryTest : public SyncStateTest {
 protected:
  void SetUp() override {
    SyncStateTest::SetUp();
    MakeRoot();
  }
  void MakeRoot() {
    root_ = MakeSyncRoot();
  }

  // A document written as the writer writes it: the projection file, its
  // placement row and metadata file and its base body. Gives the file.
  std::string Place(const std::string& vid, const std::string& rel, const std::string& body, bool writable,
                    const std::string& section = "my-files") {
    detail::snapshotRow row{.VisibleInstanceID = vid, .Section = section, .Kind = "document", .Name = vid, .DocSlug = vid};
    detail::projectionResponse proj{.Slug = vid, .Markdown = body, .Revision = 1, .ContentHash = base::SHA256Hex(body)};
    std::string file = detail::renderProjectionFileWithAccess("https://docs.example", detail::flavorRender{}, writable, proj, row);
    Put(rel, file, writable ? 0644 : 0444);
    placementMeta p{.VisibleInstanceID = vid,
                    .Slug = vid,
                    .Section = section,
                    .AccessRole = writable ? "owner" : "viewer",
                    .ReadOnly = !writable,
                    .Path = P(rel),
                    .CanonicalPath = P(rel),
                    .ContentHash = base::SHA256Hex(body),
                    .BodyContentHash = base::SHA256Hex(body),
                    .RenderedProjectionHash = base::SHA256Hex(file),
                    .ProjectionFormatVersion = 1};
    EXPECT_FALSE(detail::writePlacementMetadata(p, Paths()));
    EXPECT_FALSE(st_->upsertPlacement(base::Background(), p));
    EXPECT_FALSE(detail::writeBaseBody(vid, body, Paths()));
    return file;
  }
  bool Placed(const std::string& vid) {
    auto got = st_->getPlacement(base::Background(), vid);
    EXPECT_TRUE(got);
    return got && got->Found;
  }
  bool Forgotten(const std::string& vid) {
    return !Placed(vid) && !base::Lstat(detail::baseBodyPath(vid, Paths())) &&
           !base::Lstat(detail::placementMetadataPath(vid, Paths()));
  }
  std::multimap<std::string, std::string> Recoveries() {
    std::multimap<std::string, std::string> out;
    auto rows = st_->listRecoveries(base::Background(), false);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      auto bytes = detail::readRecoveryArtifact(Paths(), r);
      out.emplace(r.Reason, bytes ? *bytes : "<unreadable>");
    }
    return out;
  }
  std::vector<syncOp> OpenGuards() {
    std::vector<syncOp> out;
    auto open = detail::listPendingOps(base::Background(), *st_);
    EXPECT_TRUE(open);
    for (auto& op : *open) {
      if (op.Kind == detail::kOpRetiredProjectionGuard) out.push_back(op);
    }
    return out;
  }
  // While it lives, the first read of the file at path also gives it the
  // name link: a hard link made after every path check ran.
  base::ScopedOverride<base::Result<size_t>(int, void*, size_t)> LinkWhenRead(const std::string& path,
                                                                              const std::string& link) {
    return base::ScopedOverride<base::Result<size_t>(int, void*, size_t)>(
        ReadChunk, [path, link, done = std::make_shared<bool>(false)](int fd, void* buf, size_t n) {
          char target[4096] = {};
          std::string self = "/proc/self/fd/" + std::to_string(fd);
          ssize_t len = ::readlink(self.c_str(), target, sizeof(target) - 1);
          if (!*done && len > 0 && std::string(target, static_cast<size_t>(len)) == path) {
            *done = true;
            (void)base::Link(path, link);
          }
          return base::Read(fd, buf, n);
        });
  }

  std::string root_;
};

}  // namespace pellmorsync::testing
