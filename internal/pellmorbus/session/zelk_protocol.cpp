#include "internal/pellmorbus/session/zelk_protocol.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"

namespace pellmorbus {

namespace {

constexpr auto kZelkReplyTimeout = std::chrono::seconds(5);
constexpr size_t kZelkCredentialReadLimit = 4096;

// A read that returned nothing and no error twice in a row (never from a
// socket, kept so that the loop below cannot spin).
const base::Error errZelkNoProgress = base::Error::New("multiple Read calls return no data or error");

enum class readMode { kFirst, kContinue };

// Fills buf in read steps (see readZelkFrameUntil). In first-read mode a step
// that times out with nothing read is handed back to the caller.
base::Error readZelkFullUntil(base::Conn& conn, std::span<char> buf, std::chrono::nanoseconds step,
                              base::NetDeadline deadline, readMode mode) {
  size_t got = 0;
  while (got < buf.size()) {
    base::NetDeadline now = base::NetClock::now();
    if (deadline != base::NoDeadline && now >= deadline) return base::ErrContextDeadlineExceeded;
    base::NetDeadline stepEnd = now + step;
    if (deadline != base::NoDeadline && deadline < stepEnd) stepEnd = deadline;
    conn.SetReadDeadline(stepEnd);
    auto n = conn.Read(buf.subspan(got));
    if (n) {
      if (*n == 0) return errZelkNoProgress;
      got += *n;
      continue;
    }
    const base::Error& err = n.error();
    if (!base::Is(err, base::ErrDeadlineExceeded)) {
      if (got > 0 && base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
      return err;
    }
    if (got == 0 && mode == readMode::kFirst) return err;
  }
  return base::Error();
}

uint32_t decodeLength(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

base::Error checkFrameLength(uint32_t n) {
  if (n == 0 || n > kZelkMaxFramePayload) return base::Errorf("invalid zelk frame length");
  return base::Error();
}

base::Error checkIdentity(std::string_view identity) {
  if (identity.empty() || identity.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Errorf("invalid zelk child process identity");
  }
  return base::Error();
}

// The 32 bytes a token text decodes to. (g++ 12 misreads the move of the
// decoded bytes out of the result as out of bounds: a known false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
base::Result<std::string> decodeZelkToken(std::string_view token) {
  base::Result<std::string> raw = base::HexDecode(token);
  if (raw && raw->size() != kZelkTokenBytes) return std::unexpected(base::Errorf("invalid zelk token length"));
  return raw;
}
#pragma GCC diagnostic pop

base::Result<uint32_t> parseUint32(std::string_view key, std::string_view value) {
  uint32_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out, 10);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
    return std::unexpected(base::Errorf("invalid zelk credential %s %q", key, value));
  }
  return out;
}

}  // namespace

base::Error writeZelkFrame(base::Conn& conn, std::string_view payload) {
  if (payload.empty() || payload.size() > kZelkMaxFramePayload) return base::Errorf("invalid zelk frame");
  auto n = static_cast<uint32_t>(payload.size());
  std::string wire;
  wire.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) wire.push_back(static_cast<char>((n >> shift) & 0xff));
  wire.append(payload);
  return conn.Write(wire);
}

base::Result<std::string> readZelkFrame(base::Conn& conn) {
  char header[4];
  size_t got = 0;
  while (got < sizeof header) {
    BASE_ASSIGN_OR_RETURN(size_t n, conn.Read(std::span<char>(header + got, sizeof header - got)));
    got += n;
  }
  uint32_t n = decodeLength(header);
  BASE_RETURN_IF_ERROR(checkFrameLength(n));
  std::string payload(n, '\0');
  got = 0;
  while (got < n) {
    auto r = conn.Read(std::span<char>(payload.data() + got, n - got));
    if (!r) return std::unexpected(base::Is(r.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : r.error());
    got += *r;
  }
  return payload;
}

base::Result<std::string> readZelkFrameUntil(base::Conn& conn, std::chrono::nanoseconds step,
                                             base::NetDeadline deadline) {
  char header[4];
  BASE_RETURN_IF_ERROR(readZelkFullUntil(conn, header, step, deadline, readMode::kFirst));
  uint32_t n = decodeLength(header);
  BASE_RETURN_IF_ERROR(checkFrameLength(n));
  std::string payload(n, '\0');
  BASE_RETURN_IF_ERROR(readZelkFullUntil(conn, payload, step, deadline, readMode::kContinue));
  return payload;
}

base::Error expectZelkOK(base::Conn& conn, std::string_view label) {
  conn.SetReadDeadline(base::DeadlineAfter(kZelkReplyTimeout));
  BASE_ASSIGN_OR_RETURN(std::string frame, readZelkFrame(conn));
  auto type = static_cast<uint8_t>(frame[0]);
  if (type == kZelkFrameOK) return base::Error();
  if (type == kZelkFrameError) return base::Error::New(frame.substr(1));
  return base::Errorf("%s returned unexpected frame 0x%x", label, unsigned(type));
}

std::string zelkHelloPayload(std::string_view token) {
  std::string p;
  p.reserve(2 + token.size());
  p.push_back(static_cast<char>(kZelkFrameHello));
  p.push_back(static_cast<char>(kZelkHelloVersion));
  p.append(token);
  return p;
}

std::string zelkSubscribePayload() { return std::string(1, static_cast<char>(kZelkFrameSubscribe)); }

base::Error zelkHelloAndSubscribe(base::Conn& conn, std::string_view token) {
  base::Error err = [&]() -> base::Error {
    BASE_RETURN_IF_ERROR(writeZelkFrame(conn, zelkHelloPayload(token)));
    BASE_RETURN_IF_ERROR(expectZelkOK(conn, "zelk hello"));
    BASE_RETURN_IF_ERROR(writeZelkFrame(conn, zelkSubscribePayload()));
    return expectZelkOK(conn, "zelk subscribe");
  }();
  if (err) (void)conn.Close();
  conn.SetReadDeadline(base::NoDeadline);
  return err;
}

base::Error writeZelkTokenFile(const std::string& path) {
  uint8_t raw[kZelkTokenBytes];
  if (base::Error err = RandomRead(raw)) return base::Errorf("generate zelk token: %w", err);
  std::string token = base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  ::explicit_bzero(raw, sizeof raw);
  return WritePrivateFileAtomic(path, token + "\n", 0600);
}

base::Result<ZelkSessionCredential> readZelkSessionCredential(std::string_view sessionName,
                                                              const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::string path, ZelkTokenFileForSession(sessionName, paths));
  BASE_ASSIGN_OR_RETURN(base::Fd fd, OpenPrivateFile(paths.Bus, path, "zelk token file"));
  BASE_ASSIGN_OR_RETURN(std::string text, base::ReadAll(fd.get(), kZelkCredentialReadLimit));
  std::string_view all = base::TrimSpace(text);

  ZelkSessionCredential cred;
  bool first = true;
  while (true) {
    size_t nl = all.find('\n');
    std::string_view line = base::TrimSpace(all.substr(0, nl));
    if (first) {
      first = false;
      if (line.empty()) return std::unexpected(base::Errorf("missing zelk token"));
      BASE_RETURN_IF_ERROR(base::ErrorOf(decodeZelkToken(line)));
      cred.token = std::string(line);
    } else if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view key = line.substr(0, sp);
      std::string_view value = base::TrimSpace(line.substr(sp + 1));
      if (key == "child_pid") {
        BASE_ASSIGN_OR_RETURN(cred.child_pid, parseUint32(key, value));
      } else if (key == "child_pgid") {
        BASE_ASSIGN_OR_RETURN(cred.child_pgid, parseUint32(key, value));
      } else if (key == "session_name") {
        BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(value));
        if (value != sessionName) return std::unexpected(base::Errorf("zelk credential session mismatch"));
        cred.session_name = std::string(value);
      } else if (key == "child_identity") {
        BASE_RETURN_IF_ERROR(checkIdentity(value));
        cred.child_identity = std::string(value);
      }
    }
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  return cred;
}

base::Result<std::string> readZelkToken(std::string_view sessionName, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(ZelkSessionCredential cred, readZelkSessionCredential(sessionName, paths));
  return decodeZelkToken(cred.token);
}

base::Error writeZelkSessionCredential(std::string_view sessionName, std::string_view token,
                                       std::string_view recordedName, uint32_t childPID,
                                       uint32_t childPGID, std::string_view identity,
                                       const Paths& paths) {
  BASE_RETURN_IF_ERROR(detail::validateTmuxSessionName(sessionName));
  if (recordedName != sessionName) return base::Errorf("zelk credential session mismatch");
  BASE_RETURN_IF_ERROR(base::ErrorOf(decodeZelkToken(token)));
  BASE_RETURN_IF_ERROR(checkIdentity(identity));
  BASE_ASSIGN_OR_RETURN(std::string path, ZelkTokenFileForSession(sessionName, paths));
  std::string text = fmt::format("{}\nsession_name {}\nchild_pid {}\nchild_pgid {}\nchild_identity {}\n", token,
                                 recordedName, childPID, childPGID, identity);
  return WritePrivateFileAtomic(path, text, 0600);
}

base::Error removeZelkSessionCredential(std::string_view sessionName, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::string path, ZelkTokenFileForSession(sessionName, paths));
  base::Error err = base::Unlink(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return base::Error();
}

}  // namespace pellmorbus
