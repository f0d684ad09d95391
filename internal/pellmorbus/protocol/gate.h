// The request validation gate: every request that reaches the daemon (and
// every request the Docker runtime proxy forwards) passes it before any
// handler sees it. It checks the envelope (id, operation, shape of auth),
// decodes the parameters, applies the operation's parameter rule, then the
// rules that tie parameters to the kind of caller. The first refusal wins;
// classifySocketValidationError turns it into a SocketError.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/patterns.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

// Which auth an operation accepts.
enum class SocketAuthRule { kNone, kOwner, kSession, kEither, kNoneOrOwner };

namespace detail {

// The operation's auth rule, or nullptr for a name outside the 44
// operations.
const SocketAuthRule* socketOperationAuth(std::string_view op);
bool isSocketOperation(std::string_view op);
// The 17 operations open to session callers.
bool isSessionSocketOperation(std::string_view op);
// The refusal of a session caller of an owner-only operation: the
// operation's own text where it has one.
std::string_view ownerOnlySocketRefusal(std::string_view op);

// The whole gate: the request with Params set to the decoded object, or the
// first refusal.
base::Result<SocketRequest> validateAndDecodeSocketRequest(SocketRequest req);
// The gate after stage 1, for a request validateSocketEnvelopeForAuth has
// passed already.
base::Result<SocketRequest> validateAndDecodeSocketRequestAfterEnvelope(SocketRequest req);
// The same on req itself: its Params set on success, req unchanged on a
// refusal.
base::Error validateAndDecodeSocketRequestAfterEnvelopeInPlace(SocketRequest& req);

// Stage 1 alone (the daemon runs it before authorisation).
base::Error validateSocketEnvelopeForAuth(const SocketRequest& req);
base::Error validateSocketAuth(const SocketAuth& auth);
// Stage 2: Params from the line's params value (or already set in-process).
base::Result<SocketRequest> decodeSocketParams(SocketRequest req);
base::Error decodeSocketParamsInPlace(SocketRequest& req);
// Stage 3 (params.cpp): the operation's parameter rule.
base::Error validateSocketParams(std::string_view op, const nlohmann::json& params);
// Stage 4: the caller-scope rules on a decoded request.
base::Error validateAuthScopedSocketParams(const SocketRequest& req);

// Small tests shared with the parameter rules and other subsystems.
bool isSafeSocketRequestID(std::string_view id);
base::Error validateOptionalBotProfile(const nlohmann::json& params);
bool isStringMatch(const nlohmann::json& v, const base::Pattern& pattern);
bool isBotName(const nlohmann::json& v);
bool isSafeRecipientTarget(const nlohmann::json& v);
bool isSafeRefs(const nlohmann::json& v);
bool isSafeScopeID(std::string_view scope_type, std::string_view id);
bool isListenSessionToken(const nlohmann::json& v);

}  // namespace detail
}  // namespace pellmorbus
