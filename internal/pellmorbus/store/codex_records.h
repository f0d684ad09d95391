// The records of native Codex listening that the store keeps: the identity of
// a Codex app-server control socket that a binding pins.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// Binding states.
inline constexpr std::string_view kCodexBindingActive = "active";
inline constexpr std::string_view kCodexBindingRestartRequired = "restart_required";
inline constexpr std::string_view kCodexBindingError = "error";
inline constexpr std::string_view kCodexBindingStopped = "stopped";

// One binding of an agent profile to a Codex thread (a codex_listen_bindings
// row). Endpoint.CodexHome is always the binding's CodexHome.
struct CodexListenBinding {
  using Time = std::chrono::system_clock::time_point;

  std::string BindingID;
  std::string Profile;
  std::string Origin;
  std::string CredentialRef;
  std::string CredentialFingerprint;  // never serialised
  std::string PellmorHome;
  std::string PellmorPath;
  std::string HelperGeneration;
  std::string CodexHome;
  std::string CodexPath;
  std::string CodexGeneration;
  CodexEndpointSnapshot Endpoint;
  std::string ThreadID;
  std::string Generation;
  std::string State;
  Time NotificationCutoffAt{};
  std::string NotificationCutoffID;
  int64_t NotificationCutoffRowID = 0;  // never serialised
  int64_t DeliveryAttempt = 0;
  std::string CurrentAttemptID;
  std::string LastMessageID;
  std::optional<Time> LastDeliveryAt;
  std::string LastErrorCode;
  std::string LastErrorMessage;
  Time CreatedAt{};
  Time UpdatedAt{};

  bool operator==(const CodexListenBinding&) const = default;
};

// Attempt phases.
inline constexpr std::string_view kCodexAttemptPreAccept = "pre_accept";
inline constexpr std::string_view kCodexAttemptSubmitting = "submitting";
inline constexpr std::string_view kCodexAttemptAccepted = "accepted";
inline constexpr std::string_view kCodexAttemptContentAdmitted = "content_admitted";
inline constexpr std::string_view kCodexAttemptOutputStarted = "output_started";
inline constexpr std::string_view kCodexAttemptOutputComplete = "output_complete";
inline constexpr std::string_view kCodexAttemptEffectSeen = "effect_seen";
inline constexpr std::string_view kCodexAttemptCompleted = "completed";
inline constexpr std::string_view kCodexAttemptAbandoned = "abandoned";
inline constexpr std::string_view kCodexAttemptUncertain = "uncertain";
bool IsCodexListenAttemptPhase(std::string_view phase);
// An evidence code that marks a message never to be delivered natively
// again: "suppress:" and anything after it.
bool IsCodexSuppressEvidence(std::string_view evidence);

// One try at delivering one message into a binding's thread (a
// codex_listen_attempts row).
struct CodexListenAttempt {
  using Time = std::chrono::system_clock::time_point;

  std::string AttemptID;
  std::string BindingID;
  std::string BindingGeneration;
  int64_t DeliveryAttempt = 0;
  std::string MessageID;
  std::string NotificationID;
  std::string ClaimID;
  std::string OperationID;
  std::string ClientUserMessageID;
  std::string SubmissionTurnID;
  std::string ContainingTurnID;
  std::string SelectorHash;  // never serialised
  std::optional<Time> SelectorConsumedAt;
  std::string Phase;
  std::string EvidenceCode;
  Time CreatedAt{};
  Time UpdatedAt{};

  bool operator==(const CodexListenAttempt&) const = default;
};

std::string EncodeCodexListenAttempt(const CodexListenAttempt& attempt);

// The binding's JSON object (compact, keys in field order; empty optional
// texts and an absent last delivery are left out).
std::string EncodeCodexListenBinding(const CodexListenBinding& binding);

// JSON with the keys socket_path, uid, mode, device, inode, user_agent and
// codex_home, in this order (compact).
std::string EncodeCodexEndpointSnapshot(const CodexEndpointSnapshot& snapshot);
base::Result<CodexEndpointSnapshot> DecodeCodexEndpointSnapshot(std::string_view text);

}  // namespace pellmorbus
