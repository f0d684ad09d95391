#include "internal/base/unix_address.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir_test_fixture.h"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Road {
  const char* name;
  bool proc;  // the /proc names (Linux) or the private link directory (macOS)
};
const Road kRoads[] = {{"proc", true}, {"link", false}};

class UnixAddressTest : public testing::TempDirTest {
 protected:
  UnixAddressTest() : TempDirTest("pellmor-unixaddr-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = filepath::Join(dir_, "r");
    ASSERT_FALSE(Mkdir(root_, 0755));
  }
  // Uses the road for the rest of the test, its links below root_.
  void Take(const Road& road) {
    procNames_.reset();
    linkRoot_.reset();
    procNames_.emplace(UnixSocketProcNames, [proc = road.proc] { return proc; });
    linkRoot_.emplace(UnixSocketLinkRoot, [this] { return root_; });
  }
  // A folder whose path is about as long as total, made with its parents.
  std::string LongDir(const std::string& under, size_t total) {
    std::string dir = under;
    while (dir.size() + 1 < total) dir = filepath::Join(dir, std::string(std::min<size_t>(60, total - dir.size() - 1), 'd'));
    EXPECT_FALSE(MkdirAll(dir, 0700));
    return dir;
  }
  // A path of exactly total bytes ending in "/daemon.sock", its folder made.
  std::string SocketPathOfLength(const std::string& under, size_t total) {
    const std::string file = "/daemon.sock";
    std::string dir = under;
    while (dir.size() + file.size() < total) {
      const size_t room = total - file.size() - dir.size();
      dir += room == 1 ? std::string("d") : "/" + std::string(std::min<size_t>(60, room - 1), 'd');
    }
    EXPECT_FALSE(MkdirAll(dir, 0700));
    return dir + file;
  }
  std::string PrivateDir() { return filepath::Join(root_, "pellmor-" + std::to_string(Geteuid())); }
  // The path an address holds, read no further than the address goes.
  static std::string AddressPath(const sockaddr_un& sa, socklen_t len) {
    const size_t room = std::min<size_t>(sizeof sa.sun_path, len - offsetof(sockaddr_un, sun_path));
    return std::string(sa.sun_path, ::strnlen(sa.sun_path, room));
  }
  static std::string BoundName(const Listener& l) {
    sockaddr_un sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    return AddressPath(sa, len);
  }

  std::string root_;
  std::optional<ScopedOverride<bool()>> procNames_;
  std::optional<ScopedOverride<std::string()>> linkRoot_;
};

// A socket deep in a long folder is bound, dialled, answered and judged at
// its own path, whichever road shortens it, and a stale or missing one
// fails as a short one does.
TEST_F(UnixAddressTest, ALongPathIsBoundAndDialledAtItsOwnPath) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    Take(road);
    const std::string path = filepath::Join(LongDir(filepath::Join(dir_, road.name), 300), "daemon.sock");
    ASSERT_GT(path.size(), kUnixSocketPathMax);
    auto l = ListenUnix(path, 0600);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->Address(), path);
    auto st = Lstat(path);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->mode & S_IFMT, static_cast<uint32_t>(S_IFSOCK));
    EXPECT_EQ(st->Perm(), 0600u);

    auto c = DialUnix(path, 1s);
    ASSERT_TRUE(c) << c.error().Message();
    auto s = l->Accept();
    ASSERT_TRUE(s) << s.error().Message();
    auto cred = PeerCredentials(*s);
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->pid, ::getpid());
    ASSERT_FALSE(c->Write("ping\n"));
    LineReader r(*s);
    EXPECT_EQ(r.ReadLine(100).value_or(""), "ping\n");

    // What others see of the listener resolves to the file.
    const std::string bound = BoundName(*l);
    EXPECT_LE(bound.size(), kUnixSocketPathMax);
    EXPECT_NE(bound, path);
    EXPECT_TRUE(UnixSocketNameIsFile(bound, path)) << bound;
    EXPECT_FALSE(UnixSocketNameIsFile(bound, filepath::Join(dir_, "elsewhere.sock")));
    std::vector<std::string> names = UnixSocketBoundNames(path);
    EXPECT_NE(std::find(names.begin(), names.end(), bound), names.end()) << bound;

    l->Close();
    *l = Listener();
    auto refused = DialUnix(path, 1s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(HasErrno(refused.error(), ECONNREFUSED)) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find(path), std::string::npos) << refused.error().Message();
    ASSERT_FALSE(Unlink(path));
    auto missing = DialUnix(path, 1s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(HasErrno(missing.error(), ENOENT)) << missing.error().Message();
    auto noFolder = DialUnix(filepath::Join(filepath::Dir(path), "gone", "daemon.sock"), 1s);
    ASSERT_FALSE(noFolder);
    EXPECT_TRUE(HasErrno(noFolder.error(), ENOENT)) << noFolder.error().Message();
    EXPECT_FALSE(CheckUnixSocketPath(path));
    // The /proc road makes nothing in the link root, where another user may
    // have made the link folder first.
    if (road.proc) {
      EXPECT_FALSE(Lstat(PrivateDir())) << "the link folder was made";
    }
  }
}

// A path of exactly the most an address holds with its terminating zero
// (107 bytes on Linux, 103 on macOS) goes into the address as it is; one
// byte more is shortened, never put whole into the address without its
// zero. Both are bound, dialled and answered at their own path, on either
// road, and a peer program is handed a path it can put into an address.
TEST_F(UnixAddressTest, APathAtTheLimitGoesWholeAndOneBytePastItIsShortened) {
  constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);  // the path and its terminating zero
  for (const Road& road : kRoads) {
    Take(road);
    for (const size_t length : {kRoom - 1, kRoom}) {
      SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(length) + " bytes");
      const bool fits = length < kRoom;
      const std::string path = SocketPathOfLength(filepath::Join(dir_, road.name), length);
      ASSERT_EQ(path.size(), length);
      EXPECT_FALSE(CheckUnixSocketPath(path));
      for (const bool bind : {true, false}) {
        auto name = UnixSocketName::For(path, bind, bind ? "listen" : "dial");
        ASSERT_TRUE(name) << name.error().Message();
        Fd keep(name->TakeDir());
        const auto& sa = *reinterpret_cast<const sockaddr_un*>(name->addr());
        ASSERT_NE(std::memchr(sa.sun_path, 0, sizeof sa.sun_path), nullptr) << "no terminating zero in the address";
        const std::string held = AddressPath(sa, name->len());
        if (fits) {
          EXPECT_EQ(held, path);
        } else {
          EXPECT_NE(held, path);
          EXPECT_LT(held.size(), kRoom) << held;
        }
      }

      auto l = ListenUnix(path, 0600);
      ASSERT_TRUE(l) << l.error().Message();
      auto st = Lstat(path);
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(st->mode & S_IFMT, static_cast<uint32_t>(S_IFSOCK));
      const std::string bound = BoundName(*l);
      EXPECT_EQ(bound == path, fits) << bound;
      EXPECT_TRUE(UnixSocketNameIsFile(bound, path)) << bound;
      auto c = DialUnix(path, 1s);
      ASSERT_TRUE(c) << c.error().Message();
      auto s = l->Accept();
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_FALSE(c->Write("ping\n"));
      LineReader r(*s);
      EXPECT_EQ(r.ReadLine(100).value_or(""), "ping\n");

      auto peer = UnixSocketPeerPath(path);
      ASSERT_TRUE(peer) << peer.error().Message();
      if (fits) {
        EXPECT_EQ(*peer, path);
      } else {
        EXPECT_LT(peer->size(), kRoom) << *peer;
        EXPECT_TRUE(peer->starts_with(PrivateDir() + "/")) << *peer;
        EXPECT_TRUE(DialUnix(*peer, 1s)) << "the peer's name reaches the socket";
      }
      l->Close();
      ASSERT_FALSE(Unlink(path));
    }
  }
}

// A program that binds and dials its own socket (zelk) is handed a path it
// can use, and the file is where the long path says.
TEST_F(UnixAddressTest, APeerProgramGetsAPathItCanBind) {
  Take(kRoads[0]);  // the peer path is the link's on every road
  const std::string shortPath = filepath::Join(dir_, "s.sock");
  EXPECT_EQ(UnixSocketPeerPath(shortPath).value_or(""), shortPath);

  const std::string dir = LongDir(filepath::Join(dir_, "peer"), 260);
  const std::string path = filepath::Join(dir, "pellmor-alpha-0123456789ab.sock");
  auto peer = UnixSocketPeerPath(path);
  ASSERT_TRUE(peer) << peer.error().Message();
  ASSERT_LE(peer->size(), kUnixSocketPathMax);
  EXPECT_TRUE(peer->starts_with(PrivateDir() + "/")) << *peer;
  auto priv = Lstat(PrivateDir());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->Perm(), 0700u);

  // The peer binds as a plain program does.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  Fd owned(fd);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, peer->data(), peer->size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto st = Lstat(path);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->mode & S_IFMT, static_cast<uint32_t>(S_IFSOCK));
  EXPECT_TRUE(DialUnix(path, 1s)) << "the daemon dials the long path";
  std::vector<std::string> names = UnixSocketBoundNames(path);
  EXPECT_NE(std::find(names.begin(), names.end(), *peer), names.end());

  // A link pointed elsewhere is pointed back; links whose folder is gone
  // are pruned when one is made.
  const std::string link = filepath::Dir(*peer);
  const std::string dangling = filepath::Join(PrivateDir(), "0123456789ab");
  ASSERT_FALSE(Symlink(filepath::Join(dir_, "removed-home"), dangling));
  ASSERT_FALSE(Unlink(link));
  ASSERT_FALSE(Symlink(dir_, link));
  EXPECT_EQ(UnixSocketPeerPath(path).value_or(""), *peer);
  EXPECT_EQ(Readlink(link).value_or(""), dir);
  EXPECT_FALSE(Lstat(dangling)) << "a dangling link stayed";
}

// Where no shorter name can reach the socket, every way in refuses with the
// path, the limit and what to change; nothing is bound.
TEST_F(UnixAddressTest, AnUnreachableSocketIsRefusedNamingPathLimitAndNextStep) {
  const std::string longName = std::string(90, 'n') + ".sock";
  struct Case {
    const char* name;
    Road road;
    bool otherUser;                 // the link folder is this user's, the program runs as uid 4242
    std::function<void()> prepare;  // run after the road is taken
    std::string file;
    std::vector<std::string> says;
  } cases[] = {
      {"a file name too long for /proc", kRoads[0], false, nullptr, longName,
       {"is too long to reach it through a shorter name", "give the socket a shorter name"}},
      {"a file name too long for the link", kRoads[1], false, nullptr, longName,
       {"is too long to reach it through a shorter name", "give the socket a shorter name"}},
      {"a link folder of another user", kRoads[1], true, [&] { ASSERT_FALSE(Mkdir(PrivateDir(), 0700)); },
       "daemon.sock", {"belongs to uid", "remove it, then run the command again"}},
      {"a link folder that is a symbolic link", kRoads[1], false, [&] { ASSERT_FALSE(Symlink(dir_, PrivateDir())); },
       "daemon.sock", {"is a symbolic link", "remove it, then run the command again"}},
      {"a file where the link folder goes", kRoads[1], false,
       [&] { ASSERT_FALSE(WriteNewFileAndRename(PrivateDir() + ".tmp", PrivateDir(), "x", 0600)); }, "daemon.sock",
       {"is not a folder", "remove it, then run the command again"}},
      {"a link root that is missing", kRoads[1], false, [&] { ASSERT_FALSE(RemoveAll(root_)); }, "daemon.sock",
       {"cannot be made", "make " + root_ + " writable or free that name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(RemoveAll(root_));
    ASSERT_FALSE(Mkdir(root_, 0755));
    Take(c.road);
    std::optional<ScopedOverride<uid_t()>> otherUser;
    if (c.otherUser) otherUser.emplace(Geteuid, [] { return uid_t(4242); });
    if (c.prepare) c.prepare();
    const std::string path = filepath::Join(LongDir(filepath::Join(dir_, "refused"), 200), c.file);
    std::vector<Error> errors = {CheckUnixSocketPath(path), ErrorOf(ListenUnix(path, 0600)),
                                 ErrorOf(DialUnix(path, 1s))};
    if (c.road.proc == false) errors.push_back(ErrorOf(UnixSocketPeerPath(path)));
    for (const Error& err : errors) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, ErrUnixSocketPathTooLong)) << err.Message();
      EXPECT_NE(err.Message().find(path + " is " + std::to_string(path.size()) + " bytes, more than the " +
                                   std::to_string(kUnixSocketPathMax) + " a Unix socket address holds"),
                std::string::npos)
          << err.Message();
      for (const std::string& part : c.says) EXPECT_NE(err.Message().find(part), std::string::npos) << err.Message();
    }
    EXPECT_FALSE(Lstat(path)) << "a socket was made";
  }
}

// A link folder of this user's that others could write to is made private
// before it is used.
TEST_F(UnixAddressTest, AWideLinkFolderIsMadePrivate) {
  Take(kRoads[1]);
  ASSERT_FALSE(Mkdir(PrivateDir(), 0700));
  ASSERT_FALSE(Chmod(PrivateDir(), 0777));
  const std::string path = filepath::Join(LongDir(filepath::Join(dir_, "wide"), 200), "daemon.sock");
  auto l = ListenUnix(path, 0600);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(Lstat(PrivateDir())->Perm(), 0700u);
  EXPECT_TRUE(DialUnix(path, 1s));
}

}  // namespace
}  // namespace base
