// The records of the local socket protocol between the command process and
// the daemon, their line framing, and the daemon's bounded read of one
// request line and write of one response line.
//
// A connection carries one compact JSON object per line: the client writes
// one request line, the daemon answers one response line, and the
// connection closes (on TCP a handshake line and its answer may come first).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace pellmorbus {

namespace detail {
// Bounds of one line, line feed included.
inline constexpr size_t maxSocketRequestLine = 1048576;
inline constexpr size_t maxSocketResponseLine = 268435456;
}  // namespace detail

// Immutable JSON values shared by copies of a record.
using JSONValuePtr = std::shared_ptr<const nlohmann::json>;

struct SocketAuth {
  std::string Mode;        // "owner" or "session"
  std::string Capability;  // the owner capability or the session's
  std::optional<std::string> Profile;
  std::optional<std::string> SessionID;
  std::optional<std::string> SessionGeneration;
  // The key was present in the decoded object, even with the value null.
  bool profilePresent = false;
  bool sessionIDPresent = false;
  bool sessionGenerationPresent = false;
};

struct SocketRequest {
  std::string ID;
  std::string Op;
  std::optional<SocketAuth> Auth;
  // The operation's parameters: an object once set. Unset (null) on a
  // decoded request until the gate has checked the line's params.
  JSONValuePtr Params;
  // The line carried an `auth` key, whatever its value (null included).
  bool authPresent = false;
  // The value of `params` as it stood in the line, not yet checked; unset
  // when the line had no `params` key.
  JSONValuePtr rawParams;
  // The process id of the Unix peer (filled by the daemon where it needs it).
  int peerPID = 0;
};

struct SocketError {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  // Kept in memory only, never serialised.
  std::string upstreamCode;
};

// The refusals the daemon's own steps give most. UPSTREAM_ERROR: a step of
// its own work (the store, files, sessions) failed, retryable unless said
// otherwise; CONFLICT: the state does not allow the operation, not retryable
// unless said otherwise; UNAVAILABLE: a part it needs is not there yet,
// retryable.
inline SocketError UpstreamSocketError(std::string message, bool retryable = true) {
  return SocketError{"UPSTREAM_ERROR", std::move(message), retryable, {}};
}
inline SocketError ConflictSocketError(std::string message, bool retryable = false) {
  return SocketError{"CONFLICT", std::move(message), retryable, {}};
}
inline SocketError UnavailableSocketError(std::string message) {
  return SocketError{"UNAVAILABLE", std::move(message), true, {}};
}

struct SocketResponse {
  std::string ID;
  bool OK = false;
  // The result as compact JSON text; unset when absent. Set it with
  // SetResult so the text is always one valid JSON value.
  std::optional<std::string> Result;
  std::optional<SocketError> Error;
};

// Sets resp.Result to the compact encoding of v. This is the one rule for
// every operation's answer: the keys of the result object are written in
// byte order (a json object is sorted at every level; an ordered_json one
// at the top, the typed records inside it keeping their field order).
void SetResult(SocketResponse& resp, const nlohmann::json& v);
void SetResult(SocketResponse& resp, const nlohmann::ordered_json& v);
// The exception: a result that is itself one typed record (the profile
// reload result, a wait summary) keeps its declared field order.
void SetRecordResult(SocketResponse& resp, const nlohmann::ordered_json& v);
// The encoding SetResult gives v.
std::string EncodeResult(const nlohmann::ordered_json& v);
// The result decoded (null when absent), or the decoding error.
base::Result<nlohmann::json> ResultJSON(const SocketResponse& resp);

// A response with ok false and the given error.
SocketResponse ErrorResponse(std::string id, SocketError err);

// ---- encoding and decoding ----

// The compact JSON of a request, with its full auth (capability included).
base::Result<std::string> EncodeSocketRequest(const SocketRequest& req);
// The compact JSON of an auth record (keys mode, capability, then the
// optional fields that are set).
std::string EncodeSocketAuth(const SocketAuth& auth);
// The compact JSON of a response.
base::Result<std::string> EncodeSocketResponse(const SocketResponse& resp);

// Decodes one request line by the protocol's rules: the line must be a JSON
// object; a mistyped `id`, `op` or `auth` leaves the field empty or absent
// (an object `auth` with a mistyped field gives an empty SocketAuth); the
// `params` value is kept undecoded in rawParams.
base::Result<SocketRequest> DecodeSocketRequest(std::string_view line);
// Decodes an auth object: fails when it is not an object or a field has the
// wrong type.
base::Result<SocketAuth> DecodeSocketAuth(const nlohmann::json& v);
// Decodes one response line.
base::Result<SocketResponse> DecodeSocketResponse(std::string_view line);
// The same, taking the line: the result is cut out of the line's own storage
// rather than copied (a response may carry megabytes).
base::Result<SocketResponse> DecodeSocketResponseInPlace(std::string&& line);

namespace detail {

// True when raw JSON text decodes to an object.
bool isJSONRawObject(std::string_view raw);

// ---- framing ----

// How long the daemon waits for one request line and for one response write
// (5 s; tests shorten them).
extern std::atomic<std::chrono::nanoseconds> socketRequestReadTimeout;
extern std::atomic<std::chrono::nanoseconds> socketResponseWriteTimeout;

// Reads one request line, line feed included, through reader (whose buffer
// may already hold bytes of it). Errors: "request too large" past
// maxSocketRequestLine bytes, else "invalid request" for any failed read.
base::Result<std::string> readSocketRequestLine(base::Conn& conn, base::LineReader& reader);
// The same on a fresh reader.
base::Result<std::string> readSocketRequestLine(base::Conn& conn);

// Writes one response line in one write, within the write deadline.
base::Error writeSocketResponse(base::Conn& conn, const SocketResponse& resp);
// The same, the deadline counted from start (a time the caller has just
// read for its own measure of the write).
base::Error writeSocketResponse(base::Conn& conn, const SocketResponse& resp, base::NetClock::time_point start);

// Writes line plus a line feed in one write, within the response write
// deadline (shared by the response and handshake writers).
base::Error writeLineWithDeadline(base::Conn& conn, std::string line);

// Turns a refusal of the gate into a SocketError: "UNAUTHORIZED" for exactly
// "missing auth", "VALIDATION_ERROR" for anything else; never retryable.
SocketError classifySocketValidationError(const base::Error& err);

}  // namespace detail

}  // namespace pellmorbus
