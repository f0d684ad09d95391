/*
 * Judges a socket request in four stages: envelope, decoding of the parameters, the operation's
 * own parameter rule, then the rules that depend on the caller. Each stage returns on its first
 * refusal, so the order of the checks decides which message a request with several faults gets. A
 * static table of operations, read-only once built, answers which names exist and which of them
 * sessions may use. The stages after the envelope rely on it having passed, and the only field
 * they change is Params.
 */
#include "internal/pellmorbus/protocol/gate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus::detail {

using nlohmann::json;

namespace {

struct OperationInfo {
  // Read only through socketOperationAuth; the stages below decide with the session flag and with
  // tests on operation names.
  SocketAuthRule auth;
  // Set for the kEither and kSession rows and for no others, so a new row has to keep both columns
  // in agreement.
  bool session;  // open to session callers
};

const std::unordered_map<std::string_view, OperationInfo>& Operations() {
  using R = SocketAuthRule;
  // Built on first use and kept until the program ends. The keys are views of string literals, so
  // they stay valid as long as the table does.
  static const std::unordered_map<std::string_view, OperationInfo> ops = {
      {"health", {R::kNone, false}},
      {"health.private", {R::kOwner, false}},
      {"reload-profiles", {R::kEither, true}},
      {"messages.send", {R::kEither, true}},
      {"messages.wait", {R::kEither, true}},
      {"messages.receive", {R::kEither, true}},
      {"messages.renew", {R::kEither, true}},
      {"messages.ack", {R::kEither, true}},
      {"messages.release", {R::kEither, true}},
      {"messages.list", {R::kEither, true}},
      {"messages.sent", {R::kOwner, false}},
      {"messages.repair", {R::kOwner, false}},
      {"activity.complete", {R::kEither, true}},
      {"sessions.register", {R::kOwner, false}},
      {"sessions.start", {R::kOwner, false}},
      {"sessions.stop", {R::kEither, true}},
      {"sessions.reset-complete", {R::kEither, true}},
      {"sessions.status", {R::kEither, true}},
      {"sessions.nudge", {R::kEither, true}},
      {"runtime.start", {R::kOwner, false}},
      {"runtime.stop", {R::kOwner, false}},
      {"runtime.status", {R::kOwner, false}},
      {"runtime.list", {R::kOwner, false}},
      {"listen.handles", {R::kOwner, false}},
      {"listen.claim", {R::kOwner, false}},
      {"listen.release", {R::kOwner, false}},
      {"listen.codex.bind", {R::kOwner, false}},
      {"listen.codex.status", {R::kOwner, false}},
      {"listen.codex.stop", {R::kOwner, false}},
      {"listen.codex.abandon", {R::kOwner, false}},
      {"listen.codex.receive", {R::kOwner, false}},
      {"listen.codex.output-complete", {R::kOwner, false}},
      {"listen.codex.drain", {R::kOwner, false}},
      {"listen.codex.resume-admission", {R::kOwner, false}},
      {"listen.codex.cancel-owned-drain", {R::kOwner, false}},
      {"listen.codex.complete-controlled-startup", {R::kOwner, false}},
      {"agents.mint-ephemeral", {R::kNoneOrOwner, false}},
      {"sync.manifest", {R::kSession, true}},
      {"sync.read", {R::kSession, true}},
      {"sync.snapshot", {R::kSession, true}},
      {"sync.archive", {R::kSession, true}},
      {"principal.proxy-stop", {R::kOwner, false}},
      {"principal.proxy-refresh", {R::kOwner, false}},
      {"principal.sessions-retire", {R::kOwner, false}},
  };
  return ops;
}

const Patterns& gatePatterns() { return BusPatterns(); }

bool OptionalMatches(const std::optional<std::string>& v, const base::Pattern& p) { return v && p.PartialMatch(*v); }

// A parameter taken as a string: any other type counts as empty.
std::string_view StringParam(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  // The view points into params and must not outlive it.
  return it->get_ref<const std::string&>();
}

}  // namespace

const SocketAuthRule* socketOperationAuth(std::string_view op) {
  const auto& ops = Operations();
  auto it = ops.find(op);
  // The pointer leads into the static table, so callers may keep it.
  return it == ops.end() ? nullptr : &it->second.auth;
}

bool isSocketOperation(std::string_view op) { return Operations().contains(op); }

bool isSessionSocketOperation(std::string_view op) {
  const auto& ops = Operations();
  auto it = ops.find(op);
  return it != ops.end() && it->second.session;
}

std::string_view ownerOnlySocketRefusal(std::string_view op) {
  if (op == "principal.proxy-stop") return "principal proxy stop requires owner auth";
  if (op == "principal.proxy-refresh") return "principal proxy refresh requires owner auth";
  if (op == "principal.sessions-retire") return "principal session retirement requires owner auth";
  // Also the answer for a name outside the table, should one be passed.
  return "session auth is not allowed for this operation";
}

// ---- small tests ----

namespace {

// socketRequestIDPattern ("req_", then 1 to 116 of [A-Za-z0-9-]) checked
// byte by byte: every request's id passes here.
bool hasSocketRequestIDShape(std::string_view id) {
  constexpr std::string_view kPrefix = "req_";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  // With the prefix the longest id is 120 bytes. An underscore after the prefix fails below, so
  // "req_a_b" is refused.
  if (rest.empty() || rest.size() > 116) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

// The shape test comes first, so the secret scan sees at most 120 bytes.
bool isSafeSocketRequestID(std::string_view id) { return hasSocketRequestIDShape(id) && !containsSecretValue(id); }

bool isStringMatch(const json& v, const base::Pattern& pattern) {
  return v.is_string() && pattern.PartialMatch(v.get_ref<const std::string&>());
}

namespace {
// The length is counted in bytes and tested apart from the pattern, so both must hold.
bool BotNameText(std::string_view s) { return s.size() >= 3 && s.size() <= 63 && gatePatterns().botNamePattern.PartialMatch(s); }
}  // namespace

bool isBotName(const json& v) { return v.is_string() && BotNameText(v.get_ref<const std::string&>()); }

base::Error validateOptionalBotProfile(const json& params) {
  // Optional means the key may be absent. A key that is present with null is not a string and is
  // refused.
  if (auto it = params.find("bot"); it != params.end() && !isBotName(*it)) {
    return base::Error::New("invalid bot");
  }
  if (auto it = params.find("profile"); it != params.end() && !isStringMatch(*it, gatePatterns().profileHandlePattern)) {
    return base::Error::New("invalid profile");
  }
  return base::Error();
}

bool isSafeRecipientTarget(const json& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  // Only one "@" is dropped: "@beta-bot" is tested as "beta-bot", but "@@beta-bot" as "@beta-bot",
  // which is refused.
  if (s.starts_with('@')) s.remove_prefix(1);
  return BotNameText(s) || gatePatterns().profileHandlePattern.PartialMatch(s);
}

bool isSafeRefs(const json& v) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    // A key can have the right form and still be refused because it reads like the name of a
    // secret, as "api_token" does.
    if (!gatePatterns().refKeyPattern.PartialMatch(key) || gatePatterns().secretFieldNamePattern.PartialMatch(key)) return false;
    if (value.is_null() || value.is_boolean() || value.is_number()) continue;
    // Refs are flat: a nested array or object ends here, while an empty refs object passes.
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() > 1024 || s.find('\0') != std::string::npos || containsSecretValue(s)) return false;
  }
  return true;
}

bool isSafeScopeID(std::string_view scope_type, std::string_view id) {
  if (scope_type == "doc") return gatePatterns().docSlugPattern.PartialMatch(id);
  if (scope_type == "message") return gatePatterns().messageIDPattern.PartialMatch(id);
  if (scope_type == "profile") return gatePatterns().profileHandlePattern.PartialMatch(id);
  // An unknown scope type refuses every id.
  return false;
}

bool isListenSessionToken(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.size() <= 128 && !containsSecretValue(s) && gatePatterns().listenSessionTokenPattern.PartialMatch(s);
}

// ---- the stages ----

base::Error validateSocketAuth(const SocketAuth& a) {
  if (a.Mode == "owner") {
    if (a.Capability.size() < 20) return base::Error::New("invalid owner capability");
    // The presence flags are tested instead of the values, so that "session_id": null counts as a
    // session field too.
    if (a.sessionIDPresent || a.sessionGenerationPresent) {
      return base::Error::New("owner auth must not include session fields");
    }
    // An owner may leave the profile out, but one that is present must match; null does not.
    if (a.profilePresent && !OptionalMatches(a.Profile, gatePatterns().profileHandlePattern)) {
      return base::Error::New("invalid owner profile");
    }
    return base::Error();
  }
  if (a.Mode == "session") {
    if (a.Capability.size() < 20) return base::Error::New("invalid session capability");
    // Unlike an owner, a session must name its profile, id and generation; an absent one fails
    // like a malformed one.
    if (!OptionalMatches(a.Profile, gatePatterns().profileHandlePattern)) return base::Error::New("invalid session profile");
    if (!OptionalMatches(a.SessionID, gatePatterns().sessionIDPattern)) return base::Error::New("invalid session id");
    if (!OptionalMatches(a.SessionGeneration, gatePatterns().generationIDPattern)) {
      return base::Error::New("invalid session generation");
    }
    return base::Error();
  }
  return base::Error::New("invalid auth mode");
}

base::Error validateSocketEnvelopeForAuth(const SocketRequest& req) {
  if (!isSafeSocketRequestID(req.ID)) return base::Error::New("invalid request id");
  if (!isSocketOperation(req.Op)) return base::Error::New("invalid operation");
  if (req.Op == "health") {
    // authPresent catches "auth": null, which leaves Auth empty but still put the key in the
    // request.
    if (req.authPresent || req.Auth) return base::Error::New("health must not include auth");
    return base::Error();
  }
  if (!req.Auth) {
    // This operation may come without auth. If it does carry auth, that is checked below like any
    // other.
    if (req.Op == "agents.mint-ephemeral") return base::Error();
    return base::Error::New("missing auth");
  }
  return validateSocketAuth(*req.Auth);
}

base::Error decodeSocketParamsInPlace(SocketRequest& req) {
  // The params value of the request line wins over Params set in-process. Params then shares that
  // value and holds no copy of it.
  if (req.rawParams) {
    if (!req.rawParams->is_object()) return base::Error::New("invalid params");
    req.Params = req.rawParams;
    return base::Error();
  }
  if (!req.Params || !req.Params->is_object()) return base::Error::New("invalid params");
  return base::Error();
}

base::Result<SocketRequest> decodeSocketParams(SocketRequest req) {
  BASE_RETURN_IF_ERROR(decodeSocketParamsInPlace(req));
  return req;
}

base::Error validateAuthScopedSocketParams(const SocketRequest& req) {
  const std::string& op = req.Op;
  const std::string mode = req.Auth ? req.Auth->Mode : std::string();
  // Static, so that the reference below stays valid when the request has no Params.
  static const json kEmpty = json::object();
  const json& params = req.Params ? *req.Params : kEmpty;
  // This precedes the session table check, because it refuses owners and callers without auth,
  // whom that check lets through.
  if (op.starts_with("sync.") && mode != "session") {
    return base::Error::New("principal sync broker requires session auth");
  }
  if (mode == "session" && !isSessionSocketOperation(op)) {
    return base::Error::New(std::string(ownerOnlySocketRefusal(op)));
  }
  if (mode == "session" && op == "reload-profiles") {
    auto it = params.find("ferlins_home");
    // An owner may reload without ferlins_home; a session may not.
    if (it == params.end() || !it->is_string()) return base::Error::New("session reload requires ferlins_home");
  }
  // Sessions and callers without auth are done here. Past this line Auth is set, since the mode
  // came from it.
  if (mode != "owner") return base::Error();
  const auto& auth = *req.Auth;
  if (op == "activity.complete") {
    std::string_view profile = StringParam(params, "profile");
    // An empty or non-string profile is refused before the comparison, so two empty values cannot
    // agree.
    if (profile.empty() || !auth.Profile || *auth.Profile != profile) {
      return base::Error::New("owner profile does not match activity profile");
    }
  }
  if (op == "sessions.stop" || op == "sessions.nudge") {
    // Any one of the three keys will do. Their values are left to the parameter rule, which has
    // already run.
    if (!params.contains("bot") && !params.contains("profile") && !params.contains("session_id")) {
      return base::Error::New("missing session selector");
    }
  }
  if (op == "runtime.start" || op == "runtime.status" || op == "runtime.list") {
    std::string_view profile = StringParam(params, "profile");
    // The owner's auth must name the profile itself: a valid profile in params alone is refused.
    if (!auth.Profile || *auth.Profile != profile) {
      return base::Error::New("owner profile does not match runtime profile");
    }
  }
  // This operation is only held to having a profile in auth; no comparison with params is made.
  if (op == "runtime.stop" && !auth.Profile) return base::Error::New("runtime stop requires owner profile");
  return base::Error();
}

base::Result<SocketRequest> validateAndDecodeSocketRequest(SocketRequest req) {
  BASE_RETURN_IF_ERROR(validateSocketEnvelopeForAuth(req));
  return validateAndDecodeSocketRequestAfterEnvelope(std::move(req));
}

base::Result<SocketRequest> validateAndDecodeSocketRequestAfterEnvelope(SocketRequest req) {
  BASE_RETURN_IF_ERROR(validateAndDecodeSocketRequestAfterEnvelopeInPlace(req));
  return req;
}

base::Error validateAndDecodeSocketRequestAfterEnvelopeInPlace(SocketRequest& req) {
  // Holding the old pointer keeps the earlier value alive while decoding replaces it.
  const JSONValuePtr before = req.Params;
  base::Error err = decodeSocketParamsInPlace(req);
  // Decoding must come first, because this dereferences Params. It also precedes the caller rules,
  // so an owner sending sync.read with a bad slug hears about the slug, not about its auth.
  if (!err) err = validateSocketParams(req.Op, *req.Params);
  if (!err) err = validateAuthScopedSocketParams(req);
  if (err) req.Params = before;  // a refused request is left as it came
  return err;
}

}  // namespace pellmorbus::detail
