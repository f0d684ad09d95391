#include "internal/pellmorbus/codex/endpoint.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/net.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

constexpr uid_t kOtherUid = 4242;

class CodexEndpointTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("user/.cache"));
    SetEnv("CODEX_HOME", P("c"));
    ASSERT_EQ(::mkdir(P("c").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("c/app-server-control").c_str(), 0700), 0);
  }

  // A listening socket at rel with the given mode, kept open by the test.
  void Listen(const std::string& rel, mode_t mode = 0600) {
    auto l = base::ListenUnix(P(rel), mode);
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
    listeners_.push_back(std::move(*l));
  }
  void MkPrivateDir(const std::string& rel, mode_t mode = 0700) {
    ASSERT_EQ(::mkdir(P(rel).c_str(), 0700), 0);
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
  }
  std::string Control() const { return P("c/app-server-control/app-server-control.sock"); }
  std::string Snapshot() {
    auto s = codexEndpointFileSnapshot(P("c"));
    return s ? "ok" : s.error().Message();
  }

  std::vector<base::Listener> listeners_;
};

TEST_F(CodexEndpointTest, ConfiguredHomeAndSocketPathLength) {
  SetEnv("CODEX_HOME", "  /somewhere/codex-home \t");
  EXPECT_EQ(configuredCodexHome(), "/somewhere/codex-home");
  SetEnv("CODEX_HOME", "   ");
  EXPECT_EQ(configuredCodexHome(), P("user/.codex"));
  {
    base::ScopedOverride no_home(UserHomeDir, []() -> base::Result<std::string> {
      return std::unexpected(base::Error::New("no home"));
    });
    EXPECT_EQ(configuredCodexHome(), "");
  }

  // The suffix "/app-server-control/app-server-control.sock" has 43 bytes.
  std::string home64 = "/" + std::string(63, 'h');
  auto ok = CodexAppServerSocketPath(home64 + "/./");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 107u);
  auto too_long = CodexAppServerSocketPath(home64 + "x");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(base::Is(too_long.error(), ErrCodexAppServerSocketPathTooLong));
  EXPECT_EQ(too_long.error().Message(), "Codex app-server socket path is too long (108 bytes; maximum 107)");
}

TEST_F(CodexEndpointTest, SnapshotOfARealSocketAndItsRecreation) {
  Listen("c/app-server-control/app-server-control.sock");
  auto first = codexEndpointFileSnapshot(P("c"));
  ASSERT_TRUE(first) << first.error().Message();
  auto st = base::Lstat(Control());
  ASSERT_TRUE(st);
  EXPECT_EQ(first->SocketPath, Control());
  EXPECT_EQ(first->UID, Geteuid());
  EXPECT_EQ(first->Mode, (1u << 24) | 0600u);
  EXPECT_EQ(first->Device, st->dev);
  EXPECT_EQ(first->Inode, st->ino);
  EXPECT_EQ(first->UserAgent, "");
  EXPECT_EQ(first->CodexHome, P("c"));

  CodexEndpointSnapshot with_agent = *first;
  with_agent.UserAgent = "codex_cli_rs/1.0";
  EXPECT_TRUE(first->SameEndpoint(with_agent));

  // An app-server that re-creates its socket is another endpoint. A second
  // socket is bound before the first goes, so the inode cannot be reused.
  Listen("c/app-server-control/next.sock");
  ASSERT_EQ(::rename(P("c/app-server-control/next.sock").c_str(), Control().c_str()), 0);
  auto second = codexEndpointFileSnapshot(P("c"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->SocketPath, first->SocketPath);
  EXPECT_NE(second->Inode, first->Inode);
  EXPECT_FALSE(first->SameEndpoint(*second));

  // Stored numbers keep every bit, above 2^63 too.
  CodexEndpointSnapshot big = with_agent;
  big.Device = ~0ull;
  big.Inode = (1ull << 63) + 5;
  auto round = DecodeCodexEndpointSnapshot(EncodeCodexEndpointSnapshot(big));
  ASSERT_TRUE(round) << round.error().Message();
  EXPECT_EQ(*round, big);
  EXPECT_EQ(EncodeCodexEndpointSnapshot(*first).substr(0, 16), "{\"socket_path\":\"");
}

TEST_F(CodexEndpointTest, RefusesUnsafeDirectSockets) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::string sock = "c/app-server-control/app-server-control.sock";
  std::vector<Case> cases = {
      {"parent 0750", [&] { Listen(sock); ::chmod(P("c/app-server-control").c_str(), 0750); },
       "unsafe Codex app-server socket parent"},
      {"parent 0701", [&] { Listen(sock); ::chmod(P("c/app-server-control").c_str(), 0701); },
       "unsafe Codex app-server socket parent"},
      {"parent of another user",
       [&] { Listen(sock); ASSERT_EQ(::lchown(P("c/app-server-control").c_str(), kOtherUid, kOtherUid), 0); },
       "Codex app-server socket parent is not owned by the current user"},
      {"regular file", [&] { Put(sock, "x"); }, "unsafe Codex app-server socket"},
      {"group-readable socket", [&] { Listen(sock, 0640); }, "unsafe Codex app-server socket"},
      {"socket of another user",
       [&] { Listen(sock); ASSERT_EQ(::lchown(P(sock).c_str(), kOtherUid, kOtherUid), 0); },
       "Codex app-server socket metadata unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listeners_.clear();
    (void)base::RemoveAll(P("c/app-server-control"));
    MkPrivateDir("c/app-server-control");
    c.arrange();
    EXPECT_EQ(Snapshot(), c.want);
  }
  // No socket at all: the system's error as it is.
  listeners_.clear();
  (void)base::RemoveAll(P("c/app-server-control"));
  MkPrivateDir("c/app-server-control");
  auto none = codexEndpointFileSnapshot(P("c"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotExist)) << none.error().Message();
}

// The shared app-server's layout: the control path is a link to a socket
// in a private directory elsewhere.
TEST_F(CodexEndpointTest, FollowsALinkOnlyIntoAPrivateSocketDirectory) {
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // returns the link target
    std::string want;
  };
  std::vector<Case> cases = {
      {"private directory", [&] { MkPrivateDir("d"); Listen("d/s"); return P("d/s"); }, "ok"},
      {"two links", [&] {
         MkPrivateDir("d");
         Listen("d/s");
         EXPECT_EQ(::symlink(P("d/s").c_str(), P("d/hop").c_str()), 0);
         return P("d/hop");
       }, "ok"},
      {"group-readable socket", [&] { MkPrivateDir("d"); Listen("d/s", 0640); return P("d/s"); },
       "unsafe Codex app-server socket"},
      {"socket in a 0755 directory", [&] { MkPrivateDir("d", 0755); Listen("d/s"); return P("d/s"); },
       "unsafe Codex app-server socket parent"},
      {"directory above writable by others", [&] {
         MkPrivateDir("w", 0777);
         MkPrivateDir("w/d");
         Listen("w/d/s");
         return P("w/d/s");
       }, "unsafe Codex app-server socket parent"},
      {"socket of another uid", [&] {
         MkPrivateDir("d");
         Listen("d/s");
         EXPECT_EQ(::lchown(P("d/s").c_str(), kOtherUid, kOtherUid), 0);
         return P("d/s");
       }, "Codex app-server socket metadata unavailable"},
      {"a regular file", [&] { MkPrivateDir("d"); Put("d/s", "x"); return P("d/s"); },
       "unsafe Codex app-server socket"},
      {"relative target", [&] { MkPrivateDir("d"); Listen("d/s"); return std::string("../../d/s"); },
       "unsafe Codex app-server socket"},
      {"link loop", [&] { return Control(); }, "unsafe Codex app-server socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listeners_.clear();
    for (const char* d : {"d", "w"}) (void)base::RemoveAll(P(d));
    (void)base::Unlink(Control());
    std::string target = c.arrange();
    ASSERT_EQ(::symlink(target.c_str(), Control().c_str()), 0);
    EXPECT_EQ(Snapshot(), c.want);
    if (c.want == "ok") {
      auto snap = codexEndpointFileSnapshot(P("c"));
      auto st = base::StatPath(Control());
      ASSERT_TRUE(snap && st);
      EXPECT_EQ(snap->SocketPath, Control());
      EXPECT_EQ(snap->Inode, st->ino);
      EXPECT_EQ(snap->Mode, (1u << 24) | 0600u);
    }
  }
  // A dangling link: the system's error.
  listeners_.clear();
  (void)base::RemoveAll(P("d"));
  MkPrivateDir("d");
  (void)base::Unlink(Control());
  ASSERT_EQ(::symlink(P("d/gone").c_str(), Control().c_str()), 0);
  auto dangling = codexEndpointFileSnapshot(P("c"));
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(base::Is(dangling.error(), base::ErrNotExist)) << dangling.error().Message();
}

}  // namespace
}  // namespace pellmorbus
