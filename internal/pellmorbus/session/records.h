// Session records: one JSON file per managed session in the bus directory's
// "sessions" folder, named after the session id with ".json". This is the
// part that claim judgement and repair need: reading a record through the
// private-file walk, writing it back (keeping every field this program does
// not interpret), and the capability path that a record must name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kSessionStateStarting = "starting";
inline constexpr std::string_view kSessionStateAlive = "alive";
inline constexpr std::string_view kSessionStateStale = "stale";
inline constexpr std::string_view kSessionStateDead = "dead";

inline constexpr std::string_view kSessionHostTmux = "tmux";
inline constexpr std::string_view kSessionHostZelk = "zelk";
inline constexpr std::string_view kSessionHostDocker = "docker";

// The principal binding claim of a Docker-hosted session.
struct PrincipalBindingClaim {
  std::string principal_id;
  std::string origin;
  bool operator==(const PrincipalBindingClaim&) const = default;
};

struct SessionRecord {
  std::string session_id;
  std::string host;  // empty reads as "tmux"
  std::string profile;
  std::string bot_name;
  std::string session_name;
  std::string pane_target;
  std::string generation;
  std::string capability_file;
  std::string state;
  std::optional<PrincipalBindingClaim> sync_binding;
  std::optional<bool> refresh_retry_pending;  // left out of JSON when absent

  // "tmux" for the empty host.
  std::string EffectiveHost() const { return host.empty() ? std::string(kSessionHostTmux) : host; }
};

// The record file of a session id (no check of the id).
std::string SessionRecordPath(const Paths& paths, std::string_view session_id);

// Reads and validates the record of a session id. A malformed id, a missing
// or untrusted file, invalid JSON or a record that fails validation is an
// error; a missing file matches base::ErrNotExist.
base::Result<SessionRecord> ReadSessionRecord(std::string_view session_id, const Paths& paths);

// Writes the record as two-space JSON, mode 0600, replacing the file
// atomically. Fields of an existing file that SessionRecord does not carry
// are kept.
base::Error WriteSessionRecord(const Paths& paths, const SessionRecord& record);

// True only for an id of the session-id form whose record file does not exist.
bool SessionRecordMissing(std::string_view session_id, const Paths& paths);

// capabilities/<profile>/<session id>/<generation>.cap, which must be the
// record's own capability file ("invalid session capability path" otherwise).
base::Result<std::string> SessionCapabilityPathForRecord(const Paths& paths, const SessionRecord& record);

// The tmux session-name rule for the hosts "", "tmux", "zelk" and "docker";
// any other host gives "invalid session host".
base::Error ValidateSessionNameForHost(std::string_view host, std::string_view name);
// tmux and docker: the tmux pane-target rule; zelk: a clean absolute path.
base::Error ValidatePaneTargetForHost(std::string_view host, std::string_view target);

namespace detail {
base::Result<SessionRecord> decodeSessionRecord(std::string_view text);
}  // namespace detail

}  // namespace pellmorbus
