// The records of native Codex listening that the store keeps: the identity of
// a Codex app-server control socket that a binding pins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus {

// The identity of one Codex app-server control socket. SocketPath is the
// control path that the proxy is given; UID, Mode, Device and Inode are those
// of the socket itself. Mode is portable: the nine permission bits low, bit
// 24 for a socket (setuid, setgid and sticky would be bits 23, 22 and 20).
struct CodexEndpointSnapshot {
  std::string SocketPath;
  uint32_t UID = 0;
  uint32_t Mode = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  std::string UserAgent;  // empty in a file system snapshot
  std::string CodexHome;

  bool operator==(const CodexEndpointSnapshot&) const = default;
  // The same endpoint: every field but UserAgent is equal.
  bool SameEndpoint(const CodexEndpointSnapshot& other) const {
    return SocketPath == other.SocketPath && UID == other.UID && Mode == other.Mode &&
           Device == other.Device && Inode == other.Inode && CodexHome == other.CodexHome;
  }
};

inline constexpr uint32_t kCodexPortableModeSocket = 1u << 24;
inline constexpr uint32_t kCodexPortableModeSetuid = 1u << 23;
inline constexpr uint32_t kCodexPortableModeSetgid = 1u << 22;
inline constexpr uint32_t kCodexPortableModeSticky = 1u << 20;

// The portable encoding of a socket's st_mode (the type bits of anything but
// a socket are not encoded).
uint32_t CodexPortableSocketMode(uint32_t st_mode);

// JSON with the keys socket_path, uid, mode, device, inode, user_agent and
// codex_home, in this order (compact).
std::string EncodeCodexEndpointSnapshot(const CodexEndpointSnapshot& snapshot);
base::Result<CodexEndpointSnapshot> DecodeCodexEndpointSnapshot(std::string_view text);

}  // namespace pellmorbus
