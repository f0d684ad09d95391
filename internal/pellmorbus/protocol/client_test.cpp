/*
 * Runs CallSocket and the daemon's socket-path checks against in-process peers on real Unix and
 * TCP sockets. Each test starts a SocketTestServer with a handler that plays the daemon (echoing,
 * silent, refusing, closing or sealing), then calls the client from the test thread and compares
 * the response or the exact error text. Values that handlers share with the test are atomic or
 * held under a mutex, because the handler runs while the test thread waits in the call. The TCP
 * part also records what the peer received, to show that the capability does not cross in the
 * clear where it must not. The last part leaves socket and PID files in different states and
 * checks which ones are removed and which refuse a start.
 */
#include "internal/pellmorbus/protocol/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/handshake.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::SocketTestServer;

// Shared by both ends: the client sends it as its capability and the TCP peers key their handshake
// proof with it, so the proof matches unless a peer spoils it. The tests also search the recorded
// bytes for this text.
const std::string kCap = std::string(kCapabilityPrefix) + std::string(30, 'k');

class ClientTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the paths below are built from dir_.
    TempDirTest::SetUp();
    paths_.Home = dir_;
    paths_.Socket = dir_ + "/daemon.sock";
    paths_.PID = dir_ + "/daemon.pid";
  }

  // Without auth the request carries no capability, which over TCP also means that CallSocket runs
  // no handshake.
  static SocketRequest Request(std::string op, std::optional<SocketAuth> auth = std::nullopt) {
    SocketRequest req;
    req.ID = "req_test";
    req.Op = std::move(op);
    req.Auth = std::move(auth);
    req.Params = std::make_shared<const json>(json::object());
    return req;
  }
  static SocketAuth Owner() { return SocketAuth{.Mode = "owner", .Capability = kCap}; }

  Paths paths_;
};

// Answers one request: ok with the request's op and auth capability.
void Echo(base::Conn& conn) {
  base::LineReader reader(conn);
  auto line = detail::readSocketRequestLine(conn, reader);
  if (!line) return;
  auto req = DecodeSocketRequest(*line);
  SocketResponse resp;
  resp.ID = req->ID;
  resp.OK = true;
  // Sends back the capability as it arrived, or an empty string for a request without auth, so the
  // caller can see what really crossed the socket.
  SetResult(resp, json{{"op", req->Op}, {"capability", req->Auth ? req->Auth->Capability : ""}});
  (void)detail::writeSocketResponse(conn, resp);
}

// Waits until the peer goes away, answering nothing.
void Silent(base::Conn& conn) {
  char buf[4096];
  // Reading on keeps the connection open, so the client waits on its own deadline or context and
  // does not see an early end of stream.
  while (conn.Read(buf)) {
  }
}

TEST_F(ClientTest, UnixRoundTripAndPeerCredentials) {
  std::atomic<uint32_t> uid{0};
  std::atomic<int32_t> pid{0};
  auto server = SocketTestServer::Unix(paths_.Socket, [&](base::Conn& c) {
    // Asked on the accepted side, where the peer is this same test process; hence the comparison
    // with geteuid and getpid below.
    auto cred = PeerCredentialFor(c);
    if (cred) {
      uid = cred->UID;
      pid = cred->PID;
    }
    Echo(c);
  });
  // The background context has no deadline and the timeout is zero, so the call runs under the 10
  // s default.
  auto resp = CallSocket(base::Background(), paths_, Request("messages.list", Owner()), 0s);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(resp->ID, "req_test");
  auto result = ResultJSON(*resp).value();
  EXPECT_EQ(result["op"], "messages.list");
  EXPECT_EQ(result["capability"], kCap);  // plain on the owner-only Unix socket
  EXPECT_EQ(uid.load(), ::geteuid());
  EXPECT_EQ(pid.load(), ::getpid());
  // A default-constructed connection has no descriptor to ask about.
  EXPECT_FAILS_AS(PeerCredentialFor(base::Conn()), base::ErrInvalid);
}

TEST_F(ClientTest, RefusalIsAResponseAndDialErrorsPassThrough) {
  // The refusal carries an empty id. CallSocket does not compare ids, so it still comes back as a
  // response with OK false.
  auto server = SocketTestServer::Unix(paths_.Socket, [](base::Conn& c) {
    base::LineReader r(c);
    (void)detail::readSocketRequestLine(c, r);
    (void)detail::writeSocketResponse(c, ErrorResponse("", SocketError{"FORBIDDEN", "no", false}));
  });
  auto resp = CallSocket(base::Background(), paths_, Request("health"), 0s);
  ASSERT_TRUE(resp.has_value());
  EXPECT_FALSE(resp->OK);
  EXPECT_EQ(resp->Error->Code, "FORBIDDEN");

  Paths missing = paths_;
  // No file exists at this path, so the dial itself fails, and the errno must still be found in
  // the error CallSocket returns.
  missing.Socket = dir_ + "/none.sock";
  auto err = CallSocket(base::Background(), missing, Request("health"), 0s);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::HasErrno(err.error(), ENOENT));
}

TEST_F(ClientTest, RequestOverTheDaemonsBoundGetsItsRefusalNotTheWriteError) {
  // Like the daemon: the line is read within its bound, a failed read is
  // answered with its text, and the connection closes with the rest unread.
  auto server = SocketTestServer::Unix(paths_.Socket, [](base::Conn& c) {
    base::LineReader r(c);
    auto line = detail::readSocketRequestLine(c, r);
    if (line) return;
    (void)detail::writeSocketResponse(c, ErrorResponse("", SocketError{"VALIDATION_ERROR", line.error().Message(), false}));
  });
  SocketRequest req = Request("messages.send", Owner());
  // A body of 3,145,728 bytes is over the daemon's bound. The handler stops reading and closes, so
  // the client's write can fail midway; CallSocket then looks for an answer already received
  // before it reports the write error. That works only for unsealed calls such as this one.
  req.Params = std::make_shared<const json>(json{{"body", std::string(3 * 1024 * 1024, 'x')}});
  auto resp = CallSocket(base::Background(), paths_, req, 5s);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_FALSE(resp->OK);
  ASSERT_TRUE(resp->Error);
  EXPECT_EQ(resp->Error->Code, "VALIDATION_ERROR");
  EXPECT_EQ(resp->Error->Message, "request too large");
}

TEST_F(ClientTest, ContextEndAndDeadlineStopAPendingRead) {
  auto server = SocketTestServer::Unix(paths_.Socket, Silent);
  {
    // This context has no deadline of its own and the call's timeout is 30 s, so only the cancel
    // descriptor can end the read early.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([&, cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      cancel();
    });
    auto start = base::NetClock::now();
    auto resp = CallSocket(ctx, paths_, Request("health"), 30s);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would terminate the process.
    t.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().Message();
    // Well below the 30 s timeout, so a call that merely ran into its timeout would fail here.
    EXPECT_LT(base::NetClock::now() - start, 5s);
  }
  {
    // A context deadline takes the place of the timeout argument: the call ends after about 50 ms,
    // not 30 s.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
    auto resp = CallSocket(ctx, paths_, Request("health"), 30s);
    cancel();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().Message();
  }
  {
    // With no context deadline, the timeout argument sets the limit.
    auto resp = CallSocket(base::Background(), paths_, Request("health"), 50ms);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().Message();
  }
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  // An ended context is noticed before the dial, so no connection is opened.
  EXPECT_FALSE(CallSocket(done, paths_, Request("health"), 0s).has_value());
}

// An answer of exactly the bound is taken whole; one byte more is refused.
// The server sends the quarter gigabyte from a small buffer, so the test's
// memory and time are the client's own.
class ClientResponseBoundTest : public ClientTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ClientResponseBoundTest, ResponseLineBound) {
  const size_t max = detail::maxSocketResponseLine;
  // The parameter is the number of bytes over the bound, 0 or 1. The size counts the whole line,
  // its newline included.
  const size_t size = max + GetParam();
  auto server = SocketTestServer::Unix(paths_.Socket, [size](base::Conn& c) {
    base::LineReader r(c);
    (void)detail::readSocketRequestLine(c, r);
    const std::string head = R"({"id":"req_test","ok":true,"result":")";
    const std::string run(size_t{1} << 20, 'r');
    if (c.Write(head)) return;
    // The 3 bytes held back are the closing quote, the brace and the newline. The head is 37
    // bytes, so the run of r's is size - 40 long and the line comes to 37 + (size - 40) + 3 =
    // size.
    for (size_t left = size - head.size() - 3; left > 0;) {
      const size_t n = std::min(left, run.size());
      // A client that gives up at its bound closes the connection, and the failed write then ends
      // the handler.
      if (c.Write(std::string_view(run).substr(0, n))) return;
      left -= n;
    }
    (void)c.Write("\"}\n");
  });
  auto resp = CallSocket(base::Background(), paths_, Request("health"), 60s);
  if (size == max) {
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    // The result is kept as raw JSON text: max - 40 r's plus the two quotes.
    ASSERT_EQ(resp->Result->size(), max - 38);  // the quoted text
    EXPECT_EQ(resp->Result->front(), '"');
    // Index 0 is the opening quote and the r's fill 1 to max - 40, so the first other character is
    // the closing quote at max - 39. A lost or altered byte in the run would move it.
    EXPECT_EQ(resp->Result->find_first_not_of('r', 1), max - 39);
  } else {
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), "socket response too large");
  }
}

INSTANTIATE_TEST_SUITE_P(AtAndOverTheBound, ClientResponseBoundTest, ::testing::Values(size_t{0}, size_t{1}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == 0 ? std::string("AtTheBound") : std::string("OneByteOver");
                         });

// ---- TCP and the handshake ----

enum class Offer { kNoServerNonce, kLowerNonce, kUpperNonce, kShortNonce, kWrongProof, kGarbage, kClose };

// A daemon-like TCP peer: answers a handshake keyed by kCap as told, records
// every byte it received, then answers the request plain.
struct TcpPeer {
  Offer offer;
  // Written by the handler and read by the test, so access goes through mu.
  std::string received;
  std::mutex mu;
  std::atomic<bool> saw_handshake{false};

  // The first line decides the course: a handshake line is answered according to the offer and the
  // request is then read as a second line, while any other line is taken as the request itself.
  void Serve(base::Conn& c) {
    base::LineReader r(c);
    auto first = detail::readSocketRequestLine(c, r);
    if (!first) return;
    Record(*first);
    auto hs = detail::isHandshakeLine(*first);
    std::string request = *first;
    if (hs) {
      saw_handshake = true;
      // Computed over the client's nonce with the same function the client checks with, so it is
      // valid until a case below changes it.
      std::string proof = detail::handshakeProof(kCap, hs->HSNonce);
      std::string nonce;
      switch (offer) {
        case Offer::kClose:
          // Only the sending half is closed: the client sees the end of the stream in place of an
          // answer, while this side can still record anything the client goes on to send.
          c.CloseWrite();
          Drain(r);
          return;
        case Offer::kGarbage:
          (void)c.Write("not json\n");
          Drain(r);
          return;
        case Offer::kWrongProof:
          // Always changes the first character and keeps the length, so the proof is well formed
          // but wrong.
          proof[0] = proof[0] == 'a' ? 'b' : 'a';
          break;
        case Offer::kLowerNonce:
          nonce = std::string(32, 'f');
          break;
        case Offer::kUpperNonce:
          // Has the required 32 characters, so it passes the client's length check and fails the
          // lower-case hex check, which has its own error text.
          nonce = std::string(32, 'F');
          break;
        case Offer::kShortNonce:
          // One character short, so the client treats it like a missing nonce.
          nonce = std::string(31, 'f');
          break;
        case Offer::kNoServerNonce:
          break;
      }
      (void)detail::writeHandshakeResponse(c, proof, nonce);
      auto next = detail::readSocketRequestLine(c, r);
      // A client that refuses the handshake answer closes without sending a request, which ends
      // the read here.
      if (!next) {
        Drain(r);
        return;
      }
      Record(*next);
      request = *next;
    }
    auto req = DecodeSocketRequest(request);
    SocketResponse resp;
    resp.OK = true;
    if (req) SetResult(resp, json{{"capability", req->Auth ? req->Auth->Capability : ""}});
    (void)detail::writeSocketResponse(c, resp);
  }
  void Record(const std::string& s) {
    std::lock_guard l(mu);
    received += s;
  }
  // Keeps everything else the client sends, until it closes.
  void Drain(base::LineReader& r) {
    for (;;) {
      // Lines are recorded one by one until a read fails, as it does once the client has closed.
      auto line = r.ReadLine(1 << 20);
      if (!line) return;
      Record(*line);
    }
  }
  std::string Received() {
    std::lock_guard l(mu);
    return received;
  }
};

TEST_F(ClientTest, TcpHandshakeOutcomes) {
  struct Case {
    Offer offer;
    bool bound;
    const char* error;  // nullptr: plain request answered
  } cases[] = {
      {Offer::kNoServerNonce, false, nullptr},
      {Offer::kLowerNonce, false, nullptr},  // a server nonce is ignored without bound auth
      {Offer::kClose, false, "daemon did not complete the TCP handshake; refusing to send capability"},
      {Offer::kGarbage, false, "invalid TCP handshake response; refusing to send capability"},
      {Offer::kWrongProof, false, "daemon failed TCP handshake authentication; refusing to send capability"},
      {Offer::kNoServerNonce, true,
       "daemon did not offer request-bound TCP authentication; refusing to send capability"},
      {Offer::kShortNonce, true,
       "daemon did not offer request-bound TCP authentication; refusing to send capability"},
      {Offer::kUpperNonce, true, "daemon offered an invalid request-bound TCP challenge"},
  };
  for (const auto& c : cases) {
    TcpPeer peer{c.offer};
    // Declared outside the server's scope, so that the server is gone, and the peer's record
    // complete, before the result is judged.
    base::Result<SocketResponse> resp;
    {
      auto server = SocketTestServer::TCP([&](base::Conn& conn) { peer.Serve(conn); });
      Paths p = paths_;
      p.BusTCPAddr = server.Address();
      p.BusTCPBoundAuth = c.bound;
      resp = CallSocket(base::Background(), p, Request("messages.list", Owner()), 5s);
    }  // joins the peer
    std::string where = std::to_string(static_cast<int>(c.offer)) + (c.bound ? " bound" : "");
    if (c.error == nullptr) {
      ASSERT_TRUE(resp.has_value()) << where << ": " << resp.error().Message();
      EXPECT_EQ(ResultJSON(*resp).value()["capability"], kCap) << where;
    } else {
      ASSERT_FALSE(resp.has_value()) << where;
      EXPECT_EQ(resp.error().Message(), c.error) << where;
      // Covers the handshake line too: the client must clear the capability from the auth it sends
      // there.
      EXPECT_EQ(peer.Received().find(kCap), std::string::npos) << where << ": capability was sent";
    }
    EXPECT_TRUE(peer.saw_handshake) << where;
  }
}

TEST_F(ClientTest, TcpWithoutCapabilitySkipsHandshake) {
  // This peer would break off any handshake, so the call can succeed only if the client sends the
  // request straight away, even with bound auth demanded.
  TcpPeer peer{Offer::kClose};
  auto server = SocketTestServer::TCP([&](base::Conn& conn) { peer.Serve(conn); });
  Paths p = paths_;
  p.BusTCPAddr = server.Address();
  p.BusTCPBoundAuth = true;
  auto resp = CallSocket(base::Background(), p, Request("health"), 5s);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_TRUE(resp->OK);
  EXPECT_FALSE(peer.saw_handshake);
}

// The runtime proxy's side, as far as the client needs a peer: a server
// nonce in the handshake, a sealed request and a sealed answer.
TEST_F(ClientTest, TcpSealedRoundTripWithProxy) {
  // 16 + 16 = 32 lower-case hex digits, which meets both of the client's checks on a server nonce.
  const std::string server_nonce = std::string(16, 'e') + std::string(16, '9');
  std::string wire;
  std::mutex mu;
  auto proxy = SocketTestServer::TCP([&](base::Conn& c) {
    base::LineReader r(c);
    auto first = r.ReadLine(detail::maxSocketRequestLine);
    auto hs = detail::isHandshakeLine(*first);
    // The handshake must name the auth but leave its capability blank; otherwise the proxy hangs
    // up and the call fails.
    if (!hs || !hs->Auth || !hs->Auth->Capability.empty()) return;
    (void)detail::writeHandshakeResponse(c, detail::handshakeProof(kCap, hs->HSNonce), server_nonce);
    auto frame = r.ReadLine(detail::maxSocketRequestLine);
    if (!frame) return;
    {
      std::lock_guard l(mu);
      // Keeps the frame as it crossed the wire, before it is opened.
      wire = *frame;
    }
    // Opening takes the same capability, both nonces and the request direction that the client
    // sealed with; the answer below uses the response direction.
    auto opened = OpenBoundTCPFrame(kCap, hs->HSNonce, server_nonce, kBoundTCPDirectionRequest, *frame);
    SocketResponse resp;
    if (opened) {
      auto req = DecodeSocketRequest(*opened);
      resp.ID = req->ID;
      // OK only if the capability arrived inside the sealed frame, so the client's check of OK
      // also covers the opened content.
      resp.OK = req->Auth && req->Auth->Capability == kCap;
      SetResult(resp, json{{"op", req->Op}});
    }
    auto line = SealBoundTCPFrame(kCap, hs->HSNonce, server_nonce, kBoundTCPDirectionResponse,
                                  EncodeSocketResponse(resp).value());
    (void)c.Write(*line + "\n");
  });
  Paths p = paths_;
  p.BusTCPAddr = proxy.Address();
  p.BusTCPBoundAuth = true;
  SocketAuth session{.Mode = "session", .Capability = kCap, .Profile = "alpha-bot.team-one",
                     .SessionID = "sess_" + std::string(24, 's'), .SessionGeneration = "gen_" + std::string(20, 'g')};
  auto resp = CallSocket(base::Background(), p, Request("messages.receive", session), 5s);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(resp->ID, "req_test");
  EXPECT_EQ(ResultJSON(*resp).value()["op"], "messages.receive");
  // The proxy is still alive here, so the frame is read under the lock.
  std::lock_guard l(mu);
  EXPECT_TRUE(wire.starts_with("{\"sealed\":\""));
  EXPECT_EQ(wire.find(kCap), std::string::npos);
}

// ---- the daemon's socket path ----

std::optional<base::Stat> LstatOf(const std::string& path) {
  // Every Lstat failure becomes an empty status, not just a missing file.
  auto st = base::Lstat(path);
  return st ? std::optional<base::Stat>(*st) : std::nullopt;
}

// The temporary stream is destroyed at the end of the statement, so the data is written out and
// the file closed before the function returns. Existing content is replaced.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

TEST_F(ClientTest, PrepareSocketPathRemovesStaleSocketAndPid) {
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(detail::prepareSocketPath(paths_.Socket, paths_.PID));  // nothing there
  {
    auto l = base::ListenUnix(paths_.Socket, 0600);
    ASSERT_TRUE(l.has_value());
  }  // closed: refused from now on, file left behind
  WriteFile(paths_.PID, "123\n");
  // The probe only judges; the socket file is still there for prepareSocketPath to remove.
  EXPECT_EQ(detail::probeDaemonSocket(paths_.Socket), detail::socketProbeResult::socketProbeStale);
  EXPECT_FALSE(detail::prepareSocketPath(paths_.Socket, paths_.PID));
  EXPECT_FALSE(LstatOf(paths_.Socket).has_value());
  EXPECT_FALSE(LstatOf(paths_.PID).has_value());

  // A stale socket without a PID file.
  {
    auto l = base::ListenUnix(paths_.Socket, 0600);
  }
  // The missing PID file is no error: its status stays empty and its removal is skipped.
  EXPECT_FALSE(detail::prepareSocketPath(paths_.Socket, paths_.PID));
  EXPECT_FALSE(LstatOf(paths_.Socket).has_value());
}

// A killed daemon's listener may outlive it for a moment in a child it was
// spawning, which closes its copy before it execs: a probe whose connection
// was queued there ends unanswered. Nobody listens afterwards, so the socket
// is stale and replaced.
TEST_F(ClientTest, PrepareSocketPathReplacesASocketWhoseLastListenerClosesUnderTheProbe) {
  // Optional so that the holder thread can close the listener at a moment it chooses.
  std::optional<base::Listener> inherited;
  {
    auto l = base::ListenUnix(paths_.Socket, 0600);
    ASSERT_TRUE(l.has_value());
    inherited = std::move(*l);
  }
  WriteFile(paths_.PID, "123\n");
  std::thread holder([&] {
    // The probe's connection waits in the queue: the last copy closes
    // without accepting it (the bound only ends a hang).
    pollfd queued{inherited->fd(), POLLIN, 0};
    (void)::poll(&queued, 1, 10000);
    // Closing drops the queued connection, which the probe sees as a reset or an end of stream. It
    // then dials again, is refused because nobody listens, and judges the socket stale within its
    // three dials.
    inherited.reset();
  });
  base::Error err = detail::prepareSocketPath(paths_.Socket, paths_.PID);
  holder.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(LstatOf(paths_.Socket).has_value());
  EXPECT_FALSE(LstatOf(paths_.PID).has_value());
}

TEST_F(ClientTest, PrepareSocketPathRefusals) {
  // A listener that accepts but never answers within 250 ms is live.
  {
    auto server = SocketTestServer::Unix(paths_.Socket, Silent);
    // The probe's read runs into its 250 ms deadline, which counts as live at once, without
    // another dial.
    EXPECT_EQ(detail::prepareSocketPath(paths_.Socket, paths_.PID).Message(),
              "daemon socket already exists: " + paths_.Socket);
    EXPECT_TRUE(LstatOf(paths_.Socket).has_value());
  }
  ::unlink(paths_.Socket.c_str());
  {
    // A listener that goes on accepting but ends every connection
    // unanswered is someone's: live, whatever answers it lacks.
    auto server = SocketTestServer::Unix(paths_.Socket, [](base::Conn& c) { (void)c.Close(); });
    // Each of the three dials connects and ends unanswered; the third gives the verdict live.
    EXPECT_EQ(detail::prepareSocketPath(paths_.Socket, paths_.PID).Message(),
              "daemon socket already exists: " + paths_.Socket);
    EXPECT_TRUE(LstatOf(paths_.Socket).has_value());
  }
  ::unlink(paths_.Socket.c_str());
  {
    auto server = SocketTestServer::Unix(paths_.Socket, Echo);  // a daemon answering health
    EXPECT_EQ(detail::probeDaemonSocket(paths_.Socket), detail::socketProbeResult::socketProbeLive);
  }
  ::unlink(paths_.Socket.c_str());
  {
    auto server = SocketTestServer::Unix(paths_.Socket, [](base::Conn& c) {
      base::LineReader r(c);
      auto line = detail::readSocketRequestLine(c, r);
      // The line is compared with its newline, so the reader hands it over unstripped. Any other
      // line would get no answer, and the probe would then report live, not unsure.
      if (line && *line == detail::socketProbeLine) {
        (void)detail::writeSocketResponse(c, ErrorResponse("", SocketError{"VALIDATION_ERROR", "x", false}));
      }
    });
    EXPECT_EQ(detail::prepareSocketPath(paths_.Socket, paths_.PID).Message(),
              "daemon socket exists but could not confirm it is stale: " + paths_.Socket);
  }
  ::unlink(paths_.Socket.c_str());
  WriteFile(paths_.Socket, "not a socket");
  // The file type is checked before any probe, so a regular file is refused without a dial and
  // left in place.
  EXPECT_EQ(detail::prepareSocketPath(paths_.Socket, paths_.PID).Message(),
            "daemon socket path exists and is not a socket: " + paths_.Socket);
  EXPECT_TRUE(LstatOf(paths_.Socket).has_value());
}

TEST_F(ClientTest, RemoveIfSameFileStatus) {
  const std::string f = dir_ + "/pid";
  WriteFile(f, "1\n");
  auto before = LstatOf(f);
  EXPECT_FALSE(detail::removeIfSameFileStatus(f, std::nullopt).value());
  // The size goes from 2 to 3 bytes, so the statuses differ even if both writes get the same
  // mtime.
  WriteFile(f, "22\n");  // changed since the first look: left in place
  EXPECT_FALSE(detail::removeIfSameFileStatus(f, before).value());
  EXPECT_TRUE(LstatOf(f).has_value());
  // A fresh status is needed, since the old one no longer matches the file.
  before = LstatOf(f);
  EXPECT_TRUE(detail::removeIfSameFileStatus(f, before).value());
  // A file that is already gone gives false, not an error.
  EXPECT_FALSE(detail::removeIfSameFileStatus(f, before).value());  // gone already
  EXPECT_FALSE(detail::sameFileUnchanged(before, std::nullopt));
}

}  // namespace
}  // namespace pellmorbus
