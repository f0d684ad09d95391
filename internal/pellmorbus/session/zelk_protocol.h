// The zelk control protocol and the session credential file.
//
// A zelk session is reached over its control socket with length-prefixed
// frames: a little-endian 32-bit payload length (1 to 1 MiB), then the
// payload, whose first byte is the frame type. The daemon authenticates with
// the session token (hello), subscribes to the output stream and reads output
// and end frames. The token file beside the socket holds the token on its
// first line and, once the session is ready, the daemon's record of the
// session's child process, so that a later daemon can end that child safely.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr uint32_t kZelkMaxFramePayload = 1 << 20;  // 1,048,576 bytes
inline constexpr size_t kZelkTokenBytes = 32;

// Frame types.
inline constexpr uint8_t kZelkFrameHello = 0x01;
inline constexpr uint8_t kZelkFrameSubscribe = 0x05;
inline constexpr uint8_t kZelkFrameOK = 0x81;
inline constexpr uint8_t kZelkFrameError = 0x82;
inline constexpr uint8_t kZelkFrameOutput = 0x84;
inline constexpr uint8_t kZelkFrameEnd = 0x85;
// The protocol version byte that follows the hello type.
inline constexpr uint8_t kZelkHelloVersion = 0x02;

// Writes the 4-byte length and the payload; an empty payload or one above
// 1 MiB fails with "invalid zelk frame".
base::Error writeZelkFrame(base::Conn& conn, std::string_view payload);
// Reads one whole frame under the connection's own deadlines; a length of 0
// or above 1 MiB fails with "invalid zelk frame length".
base::Result<std::string> readZelkFrame(base::Conn& conn);
// Reads one frame in read steps of `step` that never pass `deadline`
// (base::NoDeadline for none). A step that times out before the first header
// byte arrived returns the I/O time-out (base::ErrDeadlineExceeded) so the
// caller can look at its context; once a frame has begun it is read to its
// end or to the deadline, which gives base::ErrContextDeadlineExceeded.
base::Result<std::string> readZelkFrameUntil(base::Conn& conn, std::chrono::nanoseconds step,
                                             base::NetDeadline deadline);
// Reads one reply within 5 s: OK is success, an error frame is an error with
// its text, anything else "<label> returned unexpected frame 0x<type>".
base::Error expectZelkOK(base::Conn& conn, std::string_view label);

// The payloads the daemon sends.
std::string zelkHelloPayload(std::string_view token);  // 34 bytes
std::string zelkSubscribePayload();                    // 1 byte

// Authenticates with the token and subscribes; on success the connection
// carries the session's output and end frames. The caller owns the
// connection; it is closed on every failure.
base::Error zelkHelloAndSubscribe(base::Conn& conn, std::string_view token);

// What the token file records.
struct ZelkSessionCredential {
  std::string token;         // 64 lower-case hexadecimal digits
  std::string session_name;  // empty in the fresh form
  uint32_t child_pid = 0;
  uint32_t child_pgid = 0;
  std::string child_identity;
};

// Writes a fresh token (32 random bytes as hexadecimal and a line feed) at
// path, mode 0600, replacing the file.
base::Error writeZelkTokenFile(const std::string& path);
// Reads and checks the session's token file through the private-file opener
// (below the home's Bus directory). A missing file matches base::ErrNotExist.
base::Result<ZelkSessionCredential> readZelkSessionCredential(std::string_view sessionName,
                                                              const Paths& paths);
// The 32 token bytes of the session's token file.
base::Result<std::string> readZelkToken(std::string_view sessionName, const Paths& paths);
// Replaces the token file with the full credential of the session.
base::Error writeZelkSessionCredential(std::string_view sessionName, std::string_view token,
                                       std::string_view recordedName, uint32_t childPID,
                                       uint32_t childPGID, std::string_view identity,
                                       const Paths& paths);
// Removes the token file; a missing file is success.
base::Error removeZelkSessionCredential(std::string_view sessionName, const Paths& paths);

}  // namespace pellmorbus
