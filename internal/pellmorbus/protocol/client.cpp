#include "internal/pellmorbus/protocol/client.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/pellmorbus/protocol/handshake.h"

namespace pellmorbus {

namespace {

constexpr const char* kRefuse = "; refusing to send capability";

base::Error HandshakeRefusal(const char* what) { return base::Error::New(std::string(what) + kRefuse); }

// The monotonic deadline that matches a wall-clock one.
base::NetDeadline ToNetDeadline(base::Context::TimePoint wall) {
  return base::NetClock::now() +
         std::chrono::duration_cast<base::NetClock::duration>(wall - std::chrono::system_clock::now());
}

struct Sealing {
  bool on = false;
  std::string client_nonce;
  std::string server_nonce;
};

// The client side of the handshake. Any refusal stops the call before the
// request line (and with it the capability) is written.
base::Result<Sealing> ClientHandshake(base::Conn& conn, base::LineReader& reader, const SocketAuth& auth,
                                      bool demand_sealing) {
  BASE_ASSIGN_OR_RETURN(std::string nonce, detail::generateHandshakeNonce());
  detail::handshakeRequest hs;
  hs.HSNonce = nonce;
  hs.Auth = auth;
  hs.Auth->Capability.clear();
  std::string line = detail::encodeHandshakeRequest(hs);
  line += '\n';
  if (base::Error err = conn.Write(line)) {
    // The daemon is gone before it could answer.
    return std::unexpected(HandshakeRefusal("daemon did not complete the TCP handshake"));
  }
  auto answer = reader.ReadLine(detail::maxHandshakeResponseLine);
  if (!answer) return std::unexpected(HandshakeRefusal("daemon did not complete the TCP handshake"));
  auto resp = detail::decodeHandshakeResponse(*answer);
  if (!resp) return std::unexpected(HandshakeRefusal("invalid TCP handshake response"));
  if (!base::ConstantTimeEqual(detail::handshakeProof(auth.Capability, nonce), resp->HSProof)) {
    return std::unexpected(HandshakeRefusal("daemon failed TCP handshake authentication"));
  }
  Sealing sealing;
  if (demand_sealing) {
    if (resp->HSServerNonce.size() != 32) {
      return std::unexpected(HandshakeRefusal("daemon did not offer request-bound TCP authentication"));
    }
    if (!detail::isLowerHexNonce(resp->HSServerNonce)) {
      return std::unexpected(base::Error::New("daemon offered an invalid request-bound TCP challenge"));
    }
    sealing.on = true;
    sealing.client_nonce = std::move(nonce);
    sealing.server_nonce = std::move(resp->HSServerNonce);
  }
  return sealing;
}

}  // namespace

base::Result<SocketResponse> CallSocket(const base::Context& ctx, const Paths& paths, const SocketRequest& req,
                                        std::chrono::nanoseconds timeout) {
  const bool tcp = !paths.BusTCPAddr.empty();
  const std::string_view network = tcp ? "tcp" : "unix";
  const std::string& address = tcp ? paths.BusTCPAddr : paths.Socket;

  // Dial under the context, within the dial limit.
  if (base::Error err = ctx.Err()) return std::unexpected(base::Errorf("dial %s %s: %w", network, address, err));
  std::chrono::nanoseconds dial_timeout = detail::socketDialTimeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - std::chrono::system_clock::now());
    if (left <= std::chrono::nanoseconds::zero()) {
      return std::unexpected(base::Errorf("dial %s %s: %w", network, address, base::ErrContextDeadlineExceeded));
    }
    if (left < dial_timeout) dial_timeout = left;
  }
  BASE_ASSIGN_OR_RETURN(base::Conn conn, base::Dial(network, address, dial_timeout));

  if (auto d = ctx.Deadline()) {
    conn.SetDeadline(ToNetDeadline(*d));
  } else {
    conn.SetDeadline(base::DeadlineAfter(timeout > std::chrono::nanoseconds::zero()
                                             ? timeout
                                             : std::chrono::nanoseconds(detail::defaultSocketCallTimeout)));
  }
  // When the context ends, pending and later waits fail at once with the
  // deadline error. The descriptor lives as long as ctx.
  conn.SetCancelFd(ctx.DoneFd());

  base::LineReader reader(conn);
  Sealing sealing;
  if (tcp && req.Auth && !req.Auth->Capability.empty()) {
    BASE_ASSIGN_OR_RETURN(sealing, ClientHandshake(conn, reader, *req.Auth, paths.BusTCPBoundAuth));
  }

  BASE_ASSIGN_OR_RETURN(std::string line, EncodeSocketRequest(req));
  if (sealing.on) {
    BASE_ASSIGN_OR_RETURN(line, SealBoundTCPFrame(req.Auth->Capability, sealing.client_nonce, sealing.server_nonce,
                                                  kBoundTCPDirectionRequest, line));
  }
  line += '\n';
  if (base::Error werr = conn.Write(line)) {
    // A daemon that refuses a request before reading all of it (a line over
    // its bound) answers and closes, and the rest of the write fails. Its
    // answer, already received, says why; the write error alone would only
    // say "broken pipe". A sealed answer cannot be opened here, so it is
    // not looked for.
    if (!sealing.on) {
      if (auto early = reader.ReadLine(detail::maxSocketResponseLine)) {
        if (auto resp = DecodeSocketResponse(*early)) return resp;
      }
    }
    return std::unexpected(werr);
  }
  line.clear();
  line.shrink_to_fit();

  auto answer = reader.ReadLine(sealing.on ? detail::maxSealedResponseLine : detail::maxSocketResponseLine);
  if (!answer) {
    if (base::Is(answer.error(), base::ErrLineTooLong)) {
      return std::unexpected(base::Error::New("socket response too large"));
    }
    return std::unexpected(answer.error());
  }
  if (sealing.on) {
    BASE_ASSIGN_OR_RETURN(std::string opened, OpenBoundTCPFrame(req.Auth->Capability, sealing.client_nonce,
                                                                sealing.server_nonce, kBoundTCPDirectionResponse,
                                                                *answer));
    if (opened.size() > detail::maxOpenedResponsePayload) {
      return std::unexpected(base::Error::New("socket response too large"));
    }
    *answer = std::move(opened);
  }
  conn.Close();
  return DecodeSocketResponseInPlace(std::move(*answer));
}

base::Result<PeerCredential> PeerCredentialFor(const base::Conn& conn) {
  BASE_ASSIGN_OR_RETURN(base::PeerCredential c, base::PeerCredentials(conn));
  return PeerCredential{c.uid, c.gid, c.pid};
}

namespace detail {

bool isKnownStaleSocketDialError(const base::Error& err) {
  return base::HasErrno(err, ECONNREFUSED) || base::HasErrno(err, ENOENT);
}

// The probe's connection was closed, or reset, before an answer line.
bool probeEndedUnanswered(const base::Error& err) {
  return base::HasErrno(err, ECONNRESET) || base::Is(err, base::ErrEOF);
}

socketProbeResult probeDaemonSocket(const std::string& socket_path) {
  for (int dial = 1;; ++dial) {
    auto conn = base::DialUnix(socket_path, socketProbeTimeout);
    if (!conn) {
      return isKnownStaleSocketDialError(conn.error()) ? socketProbeResult::socketProbeStale
                                                       : socketProbeResult::socketProbeUnsure;
    }
    conn->SetDeadline(base::DeadlineAfter(socketProbeTimeout));
    (void)conn->Write(socketProbeLine);  // a write error is ignored: the read decides
    base::LineReader reader(*conn);
    auto line = reader.ReadLine(socketProbeReadLimit);
    conn->Close();
    if (line) {
      auto resp = DecodeSocketResponse(*line);
      if (!resp || resp->OK) return socketProbeResult::socketProbeLive;
      return socketProbeResult::socketProbeUnsure;
    }
    // A daemon answers every probe, so a connection that ended without an
    // answer was most likely queued on a listener whose last descriptor
    // closed without accepting it: a killed daemon's, held a moment longer
    // by a child it was spawning (which closes it before its exec). Only a
    // dial that is refused judges the socket stale, so it is asked again
    // whether anyone listens now. A silent listener (the read's deadline)
    // is live.
    if (!probeEndedUnanswered(line.error()) || dial >= socketProbeDials)
      return socketProbeResult::socketProbeLive;
  }
}

bool sameFileUnchanged(const std::optional<base::Stat>& a, const std::optional<base::Stat>& b) {
  return a && b && a->dev == b->dev && a->ino == b->ino && a->mode == b->mode && a->size == b->size &&
         a->mtime == b->mtime;
}

base::Result<bool> removeIfSameFileStatus(const std::string& path, const std::optional<base::Stat>& before) {
  if (!before) return false;
  auto now = base::Lstat(path);
  if (!now) {
    if (base::Is(now.error(), base::ErrNotExist)) return false;
    return std::unexpected(now.error());
  }
  if (!sameFileUnchanged(before, *now)) return false;
  if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) {
    return std::unexpected(err);
  }
  return true;
}

base::Error prepareSocketPath(const std::string& socket_path, const std::string& pid_path) {
  auto sock = base::Lstat(socket_path);
  if (!sock) {
    if (base::Is(sock.error(), base::ErrNotExist)) return base::Error();
    return sock.error();
  }
  std::optional<base::Stat> pid;
  if (auto p = base::Lstat(pid_path); p) {
    pid = *p;
  } else if (!base::Is(p.error(), base::ErrNotExist)) {
    return p.error();
  }
  if ((sock->mode & S_IFMT) != S_IFSOCK) {
    return base::Errorf("daemon socket path exists and is not a socket: %s", socket_path);
  }
  switch (probeDaemonSocket(socket_path)) {
    case socketProbeResult::socketProbeLive:
      return base::Errorf("daemon socket already exists: %s", socket_path);
    case socketProbeResult::socketProbeUnsure:
      return base::Errorf("daemon socket exists but could not confirm it is stale: %s", socket_path);
    case socketProbeResult::socketProbeStale:
      break;
  }
  BASE_ASSIGN_OR_RETURN(bool removed, removeIfSameFileStatus(socket_path, *sock));
  if (!removed) return base::Errorf("daemon socket changed while preparing: %s", socket_path);
  if (pid) {
    auto r = removeIfSameFileStatus(pid_path, pid);
    if (!r) return r.error();
  }
  return base::Error();
}

}  // namespace detail
}  // namespace pellmorbus
