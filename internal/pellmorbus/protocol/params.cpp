// Stage 3 of the gate: one parameter rule per operation. Each rule refuses
// keys outside its list ("unexpected param"), then checks the values in a
// fixed order; the first failure is the answer.
#include <nlohmann/json.hpp>

#include <initializer_list>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/protocol/params.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus::detail {

using nlohmann::json;

namespace {

const Patterns& P() { return BusPatterns(); }

base::Error Refuse(const char* message) { return base::Error::New(message); }

// Returns null for a missing key, but a real pointer for a key whose value is JSON null. The
// optional checks below therefore let a missing key pass and refuse an explicit null. The pointer
// refers into params and is valid only as long as params is unchanged.
const json* Get(const json& params, std::string_view key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// An empty list accepts only an empty object. The rules call this first, so a misspelled optional
// key is reported instead of being silently ignored.
base::Error CheckKeys(const json& params, std::initializer_list<std::string_view> allowed) {
  for (const auto& item : params.items()) {
    bool ok = false;
    for (std::string_view k : allowed) {
      if (item.key() == k) {
        ok = true;
        break;
      }
    }
    if (!ok) return Refuse("unexpected param");
  }
  return base::Error();
}

// The length 3 is given explicitly because a view built from the bare literal would end at the NUL
// and never search for it.
bool NoCRLFNUL(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Folds "missing" and "not a string" into one null result, so a caller can refuse both with a
// single test. The text is not copied; the pointer refers into the JSON value.
const std::string* Str(const json* v) { return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// ---- value forms ----

bool WholeIn(const json& v, int64_t lo, int64_t hi) {
  // Both bounds are inclusive, and a value that yields no whole number fails before the
  // comparison.
  auto n = base::JSONWholeNumber(v);
  return n && *n >= lo && *n <= hi;
}

// The limit counts bytes, not characters, and an empty string passes. The length test comes first,
// so overlong text is refused without being scanned.
bool SafeText(const json& v, size_t max) {
  const std::string* s = Str(&v);
  return s && s->size() <= max && NoCRLFNUL(*s) && !containsSecretValue(*s);
}

// Unlike SafeText this refuses the empty string, which also has to be ruled out before front() may
// be called.
bool AbsolutePath(const json& v, size_t max) {
  const std::string* s = Str(&v);
  return s && !s->empty() && s->size() <= max && s->front() == '/' && NoCRLFNUL(*s) && !containsSecretValue(*s);
}

bool HomeOrAbsolutePath(const json& v) {
  const std::string* s = Str(&v);
  return s && isSafeHomeOrAbsolutePath(*s);
}

// Accepts a name only if normalizing leaves it unchanged, so a caller must send the normal form; a
// different spelling is refused, not rewritten. The rule has no test of its own for the empty
// string.
bool ModelName(const json& v) {
  const std::string* s = Str(&v);
  if (!s) return false;
  auto normalized = normalizeAgentModel(*s);
  return normalized && *normalized == *s;
}

// ---- checks of one key ----

base::Error OptBool(const json& params, std::string_view key, const char* msg) {
  // The Opt checks pass when the key is missing and test the value otherwise; the Req checks
  // refuse a missing key with the same message as a bad value.
  const json* v = Get(params, key);
  return v && !v->is_boolean() ? Refuse(msg) : base::Error();
}

base::Error OptMatch(const json& params, std::string_view key, const base::Pattern& p, const char* msg) {
  const json* v = Get(params, key);
  return v && !isStringMatch(*v, p) ? Refuse(msg) : base::Error();
}

base::Error ReqMatch(const json& params, std::string_view key, const base::Pattern& p, const char* msg) {
  const json* v = Get(params, key);
  return !v || !isStringMatch(*v, p) ? Refuse(msg) : base::Error();
}

base::Error OptWhole(const json& params, std::string_view key, int64_t lo, int64_t hi, const char* msg) {
  const json* v = Get(params, key);
  return v && !WholeIn(*v, lo, hi) ? Refuse(msg) : base::Error();
}

base::Error ReqWhole(const json& params, std::string_view key, int64_t lo, int64_t hi, const char* msg) {
  const json* v = Get(params, key);
  return !v || !WholeIn(*v, lo, hi) ? Refuse(msg) : base::Error();
}

base::Error OptSafeText(const json& params, std::string_view key, size_t max, const char* msg) {
  const json* v = Get(params, key);
  return v && !SafeText(*v, max) ? Refuse(msg) : base::Error();
}

base::Error ReqProfile(const json& params) {
  return ReqMatch(params, "profile", P().profileHandlePattern, "invalid profile");
}

// The comparison is exact and case-sensitive. A value that is not a string skips the loop and ends
// at the same refusal as an unlisted one.
base::Error OptOneOf(const json& params, std::string_view key, std::initializer_list<std::string_view> values,
                     const char* msg) {
  const json* v = Get(params, key);
  if (!v) return base::Error();
  const std::string* s = Str(v);
  if (s) {
    for (std::string_view allowed : values) {
      if (*s == allowed) return base::Error();
    }
  }
  return Refuse(msg);
}

// "sessions.start" and "sessions.register": the scope pair must name the
// profile itself.
base::Error ScopeRule(const json& params, bool required) {
  const json* type = Get(params, "scope_type");
  const json* id = Get(params, "scope_id");
  // When the pair is optional, both keys may be left out, but one of them alone brings in the full
  // check: a lone scope_id fails with "invalid scope_type".
  if (!required && !type && !id) return base::Error();
  const std::string* t = Str(type);
  if (!t || *t != "profile") return Refuse("invalid scope_type");
  const std::string* i = Str(id);
  const std::string* profile = Str(Get(params, "profile"));
  // The profile key has to be present as well, since there is nothing else to compare with. With
  // profile "alpha", scope_id "alpha" can pass and "beta" is refused; without a profile, any
  // scope_id is refused.
  if (!i || !isSafeScopeID("profile", *i) || !profile || *i != *profile) return Refuse("invalid scope_id");
  return base::Error();
}

}  // namespace

// ---- the rules ----

base::Error validateSendParams(const json& params) {
  // "to" and "body" are required; the other four keys are optional.
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"from_bot", "to", "body", "refs", "idempotency_key", "thread_id"}));
  if (const json* v = Get(params, "from_bot"); v && !isBotName(*v)) return Refuse("invalid from_bot");
  const json* to = Get(params, "to");
  // The limit counts list entries, so 1 to 50 targets are allowed. One bad target refuses the
  // whole message.
  if (!to || !to->is_array() || to->empty() || to->size() > 50) return Refuse("invalid to");
  for (const auto& target : *to) {
    if (!isSafeRecipientTarget(target)) return Refuse("invalid to");
  }
  const json* body = Get(params, "body");
  if (!body || !body->is_object()) return Refuse("invalid body");
  const std::string* format = Str(Get(*body, "format"));
  const std::string* content = Str(Get(*body, "content"));
  // Content may be empty and may hold line breaks, since NoCRLFNUL is not applied to it. The limit
  // is 1,000,000 bytes inclusive, and "markdown" is the one accepted format.
  if (!format || *format != "markdown" || !content || content->size() > 1000000 || containsSecretValue(*content)) {
    return Refuse("invalid body");
  }
  if (const json* v = Get(params, "refs"); v && !isSafeRefs(*v)) return Refuse("invalid refs");
  BASE_RETURN_IF_ERROR(OptMatch(params, "idempotency_key", P().opIDPattern, "invalid idempotency_key"));
  // An explicit null counts as no thread here, unlike the other optional keys of this rule.
  if (const json* v = Get(params, "thread_id"); v && !v->is_null() && !SafeText(*v, 256)) {
    return Refuse("invalid thread_id");
  }
  return base::Error();
}

base::Error validateWaitParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"bot", "profile", "timeout_ms", "kinds", "rewake", "session_id",
                                          "session_generation", "listen_session",
                                          "expected_credential_fingerprint"}));
  BASE_RETURN_IF_ERROR(validateOptionalBotProfile(params));
  BASE_RETURN_IF_ERROR(OptBool(params, "rewake", "invalid rewake"));
  if (const json* v = Get(params, "listen_session"); v && !isListenSessionToken(*v)) {
    return Refuse("invalid listen_session");
  }
  BASE_RETURN_IF_ERROR(OptMatch(params, "session_id", P().sessionIDPattern, "invalid session_id"));
  BASE_RETURN_IF_ERROR(
      OptMatch(params, "session_generation", P().generationIDPattern, "invalid session_generation"));
  BASE_RETURN_IF_ERROR(OptMatch(params, "expected_credential_fingerprint", P().credentialFingerprintPattern,
                                "invalid expected_credential_fingerprint"));
  // From 0 up to 86,400,000 ms, which is 24 hours; 0 is a valid value.
  BASE_RETURN_IF_ERROR(OptWhole(params, "timeout_ms", 0, 86400000, "invalid timeout_ms"));
  if (const json* kinds = Get(params, "kinds")) {
    // Leaving kinds out is allowed, but an empty list is refused. Repeated kinds pass, since each
    // entry is checked on its own.
    if (!kinds->is_array() || kinds->empty()) return Refuse("invalid kinds");
    for (const auto& k : *kinds) {
      const std::string* s = Str(&k);
      if (!s || (*s != "system" && *s != "message" && *s != "doc.mention" && *s != "ferlins.task" &&
                 *s != "doc.review_requested")) {
        return Refuse("invalid kinds");
      }
    }
  }
  return base::Error();
}

// Shared by the operations that act on one message. The extra list both widens the accepted keys
// and selects the value checks further down, so each operation states its additional keys in one
// place, the dispatcher.
base::Error validateMessageMutationParams(const json& params, std::initializer_list<std::string_view> extra) {
  for (const auto& item : params.items()) {
    const std::string& k = item.key();
    if (k == "message_id" || k == "bot" || k == "profile" || k == "expected_credential_fingerprint") continue;
    bool ok = false;
    // Keeps ok true once a name has matched, whatever the later names are.
    for (std::string_view e : extra) ok = ok || k == e;
    if (!ok) return Refuse("unexpected param");
  }
  BASE_RETURN_IF_ERROR(validateOptionalBotProfile(params));
  BASE_RETURN_IF_ERROR(ReqMatch(params, "message_id", P().messageIDPattern, "invalid message_id"));
  BASE_RETURN_IF_ERROR(OptMatch(params, "expected_credential_fingerprint", P().credentialFingerprintPattern,
                                "invalid expected_credential_fingerprint"));
  // Walks the names in the order the caller listed them, which sets which error wins: for
  // messages.renew a bad lease_ttl_ms is reported before a bad op_id. A new extra name needs a
  // branch here, or its key is accepted without a check of its value.
  for (std::string_view e : extra) {
    if (e == "lease_ttl_ms") {
      // 1,000 to 3,600,000 ms, so one second to one hour.
      BASE_RETURN_IF_ERROR(OptWhole(params, "lease_ttl_ms", 1000, 3600000, "invalid lease_ttl_ms"));
    } else if (e == "op_id") {
      BASE_RETURN_IF_ERROR(OptMatch(params, "op_id", P().opIDPattern, "invalid op_id"));
    } else if (e == "reason") {
      BASE_RETURN_IF_ERROR(OptSafeText(params, "reason", 512, "invalid reason"));
    }
  }
  return base::Error();
}

// messages.list and messages.sent share this rule. Without with_state the key "state" is not in
// the list and gives "unexpected param", even when its value would be valid.
base::Error validateMessageListParams(const json& params, bool with_state) {
  if (with_state) {
    BASE_RETURN_IF_ERROR(CheckKeys(params, {"bot", "profile", "limit", "cursor", "state"}));
  } else {
    BASE_RETURN_IF_ERROR(CheckKeys(params, {"bot", "profile", "limit", "cursor"}));
  }
  BASE_RETURN_IF_ERROR(validateOptionalBotProfile(params));
  if (with_state) {
    BASE_RETURN_IF_ERROR(OptOneOf(params, "state", {"unclaimed", "claimed", "acked", "released"}, "invalid state"));
  }
  BASE_RETURN_IF_ERROR(OptWhole(params, "limit", 1, 200, "invalid limit"));
  return OptMatch(params, "cursor", P().messageCursorPattern, "invalid cursor");
}

base::Error validateRepairParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"dry_run", "message_id", "op_id"}));
  const json* dry = Get(params, "dry_run");
  // Both true and false are accepted; what matters is that the caller states the choice, so a
  // missing flag is never taken as either one.
  if (!dry || !dry->is_boolean()) return Refuse("repair requires dry_run");
  BASE_RETURN_IF_ERROR(OptMatch(params, "message_id", P().messageIDPattern, "invalid message_id"));
  return OptMatch(params, "op_id", P().opIDPattern, "invalid op_id");
}

base::Error validateSessionRegisterParams(const json& params) {
  BASE_RETURN_IF_ERROR(
      CheckKeys(params, {"profile", "bot_name", "scope_type", "scope_id", "session_id", "generation"}));
  BASE_RETURN_IF_ERROR(ReqProfile(params));
  const json* bot = Get(params, "bot_name");
  if (!bot || !isBotName(*bot)) return Refuse("invalid bot_name");
  // The scope pair is required here. ReqProfile has already passed, so the profile that ScopeRule
  // compares with is known to be present.
  BASE_RETURN_IF_ERROR(ScopeRule(params, true));
  BASE_RETURN_IF_ERROR(OptMatch(params, "session_id", P().sessionIDPattern, "invalid session_id"));
  return OptMatch(params, "generation", P().generationIDPattern, "invalid generation");
}

base::Error validateSessionStartParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"bot", "profile", "scope_type", "scope_id", "expected_runtime",
                                          "expected_model", "requested_model", "requested_model_set"}));
  BASE_RETURN_IF_ERROR(validateOptionalBotProfile(params));
  BASE_RETURN_IF_ERROR(OptOneOf(params, "expected_runtime", {"claude", "codex"}, "invalid expected_runtime"));
  if (const json* v = Get(params, "expected_model")) {
    const std::string* s = Str(v);
    // An expected model must name something, so the empty string is refused separately from the
    // normal-form test.
    if (!s || s->empty() || !ModelName(*v)) return Refuse("invalid expected_model");
  }
  const json* model = Get(params, "requested_model");
  const json* model_set = Get(params, "requested_model_set");
  // The two keys are valid only together, and the flag must be true. requested_model alone gives
  // "invalid requested_model_set", and the flag alone gives "invalid requested_model". A client
  // that requests no model leaves out both, since false is refused too.
  if (model || model_set) {
    if (!model || !model->is_string()) return Refuse("invalid requested_model");
    // is_boolean has to come before get<bool>, which throws on a value of another type.
    if (!model_set || !model_set->is_boolean() || !model_set->get<bool>()) {
      return Refuse("invalid requested_model_set");
    }
    if (!ModelName(*model)) return Refuse("invalid requested_model");
  }
  // The scope pair is optional here, but once given it needs "profile", even if the request also
  // names a bot.
  return ScopeRule(params, false);
}

base::Error validateSessionStopParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"bot", "profile", "session_id", "reason"}));
  BASE_RETURN_IF_ERROR(validateOptionalBotProfile(params));
  BASE_RETURN_IF_ERROR(OptMatch(params, "session_id", P().sessionIDPattern, "invalid session_id"));
  return OptSafeText(params, "reason", 512, "invalid reason");
}

base::Error validateSessionResetCompleteParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"bot", "profile", "session_id", "log_path", "log_markdown"}));
  BASE_RETURN_IF_ERROR(validateOptionalBotProfile(params));
  BASE_RETURN_IF_ERROR(OptMatch(params, "session_id", P().sessionIDPattern, "invalid session_id"));
  // Kept outside the if because the log_markdown check below needs to know whether a path was
  // given.
  const json* path = Get(params, "log_path");
  if (path) {
    const std::string* s = Str(path);
    if (!s || !isSafeAbsoluteLocalPath(*s)) return Refuse("invalid log_path");
  }
  if (const json* md = Get(params, "log_markdown")) {
    const std::string* s = Str(md);
    // Line breaks are allowed because this is a whole document; only NUL is refused among control
    // characters. The limit is 131,072 bytes, or 128 * 1024.
    if (!s || s->empty() || s->size() > 131072 || s->find('\0') != std::string::npos) {
      return Refuse("invalid log_markdown");
    }
    // Tested after the text itself, so malformed markdown without a path is reported as "invalid
    // log_markdown".
    if (!path) return Refuse("log_markdown requires log_path");
  }
  return base::Error();
}

// session_id may be left out; this rule does not demand that the caller name a session.
base::Error validateSessionLookupParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"bot", "profile", "session_id"}));
  BASE_RETURN_IF_ERROR(validateOptionalBotProfile(params));
  return OptMatch(params, "session_id", P().sessionIDPattern, "invalid session_id");
}

base::Error validateSessionNudgeParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"bot", "profile", "session_id", "message_id"}));
  BASE_RETURN_IF_ERROR(validateOptionalBotProfile(params));
  BASE_RETURN_IF_ERROR(OptMatch(params, "session_id", P().sessionIDPattern, "invalid session_id"));
  // The message is required, while the session is optional.
  return ReqMatch(params, "message_id", P().messageIDPattern, "invalid message_id");
}

base::Error validateRuntimeStartParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"profile", "cwd", "runtime_command", "runtime_command_path", "role"}));
  BASE_RETURN_IF_ERROR(ReqProfile(params));
  const json* cwd = Get(params, "cwd");
  if (!cwd || !HomeOrAbsolutePath(*cwd)) return Refuse("invalid cwd");
  const json* cmd = Get(params, "runtime_command");
  // One to 128 arguments, each checked below as non-empty and at most 4,096 bytes, so a command
  // holds at most 128 * 4,096 = 524,288 bytes of text.
  if (!cmd || !cmd->is_array() || cmd->empty() || cmd->size() > 128) return Refuse("invalid runtime_command");
  for (const auto& arg : *cmd) {
    const std::string* s = Str(&arg);
    if (!s || s->empty() || s->size() > 4096 || !NoCRLFNUL(*s) || containsSecretValue(*s)) {
      return Refuse("invalid runtime_command");
    }
  }
  // Optional, and narrower than cwd: this path must start with "/", while cwd goes through the
  // home-or-absolute rule.
  if (const json* v = Get(params, "runtime_command_path"); v && !AbsolutePath(*v, 4096)) {
    return Refuse("invalid runtime_command_path");
  }
  return OptOneOf(params, "role", {"main", "task"}, "invalid role");
}

base::Error validateRuntimeStopParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"run_id"}));
  // A run id is matched against the session id pattern, so a change to that pattern also changes
  // which runs can be stopped.
  return ReqMatch(params, "run_id", P().sessionIDPattern, "invalid run_id");
}

// Serves both runtime.status and runtime.list, so listing needs a profile as well.
base::Error validateRuntimeLookupParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"profile"}));
  return ReqProfile(params);
}

base::Error validateReloadProfilesParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"ferlins_home"}));
  if (const json* v = Get(params, "ferlins_home"); v && !HomeOrAbsolutePath(*v)) {
    return Refuse("invalid ferlins_home");
  }
  return base::Error();
}

// Claim and release share this rule, so "force" is accepted for both.
base::Error validateListenClaimParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"profile", "session", "force"}));
  BASE_RETURN_IF_ERROR(ReqProfile(params));
  if (const json* v = Get(params, "session"); v && !isListenSessionToken(*v)) return Refuse("invalid session");
  return OptBool(params, "force", "invalid force");
}

base::Error validateMintEphemeralParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"session", "display_name"}));
  const json* session = Get(params, "session");
  // Required here, whereas listen.claim treats the session token as optional.
  if (!session || !isListenSessionToken(*session)) return Refuse("invalid session");
  if (const json* v = Get(params, "display_name")) {
    const std::string* s = Str(v);
    // An empty name and line breaks pass; NUL, more than 200 bytes or a secret-looking value do
    // not.
    if (!s || s->size() > 200 || s->find('\0') != std::string::npos || containsSecretValue(*s)) {
      return Refuse("invalid display_name");
    }
  }
  return base::Error();
}

namespace {
// Uses uuidPattern, not the uuidV4Pattern that GenerateUUIDv4 checks its result against.
base::Error ReqThread(const json& params) {
  return ReqMatch(params, "thread", P().uuidPattern, "invalid thread");
}
}  // namespace

base::Error validateCodexListenBindParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"profile", "thread", "codex_home"}));
  BASE_RETURN_IF_ERROR(ReqProfile(params));
  BASE_RETURN_IF_ERROR(ReqThread(params));
  const json* home = Get(params, "codex_home");
  // The path must be given in absolute form; the home-or-absolute rule used for cwd is not applied
  // here.
  if (!home || !AbsolutePath(*home, 4096)) return Refuse("invalid Codex home");
  return base::Error();
}

base::Error validateCodexListenStatusParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"thread", "generation"}));
  BASE_RETURN_IF_ERROR(ReqThread(params));
  return OptMatch(params, "generation", P().generationIDPattern, "invalid generation");
}

// Reuses the status rule, where generation is optional, and then demands the key. A malformed
// value therefore gives "invalid generation" and a missing one "generation is required".
base::Error validateCodexListenStopParams(const json& params) {
  BASE_RETURN_IF_ERROR(validateCodexListenStatusParams(params));
  if (!Get(params, "generation")) return Refuse("generation is required");
  return base::Error();
}

base::Error validateCodexListenAbandonParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"thread", "generation", "attempt_id"}));
  BASE_RETURN_IF_ERROR(ReqThread(params));
  // Missing and malformed values share one message here, unlike in the stop rule above.
  BASE_RETURN_IF_ERROR(ReqMatch(params, "generation", P().generationIDPattern, "generation is required"));
  return ReqMatch(params, "attempt_id", P().opIDPattern, "attempt id is required");
}

base::Error validateCodexListenReceiveParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"thread", "selector"}));
  BASE_RETURN_IF_ERROR(ReqThread(params));
  return ReqMatch(params, "selector", P().wakeSelectorPattern, "invalid selector");
}

base::Error validateCodexListenOutputCompleteParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"thread", "attempt_id"}));
  BASE_RETURN_IF_ERROR(ReqThread(params));
  // Attempt ids are matched against the operation id pattern, as in the abandon rule.
  return ReqMatch(params, "attempt_id", P().opIDPattern, "invalid attempt id");
}

base::Error validatePrincipalSyncReadParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"slug"}));
  return ReqMatch(params, "slug", P().docSlugPattern, "invalid sync document slug");
}

base::Error validatePrincipalSyncSnapshotParams(const json& params) {
  BASE_RETURN_IF_ERROR(CheckKeys(params, {"slug", "intended_markdown", "base_revision", "base_markdown_sha256"}));
  BASE_RETURN_IF_ERROR(ReqMatch(params, "slug", P().docSlugPattern, "invalid sync document slug"));
  const std::string* md = Str(Get(params, "intended_markdown"));
  // An empty document is a valid snapshot, but a missing key is not. The limit is 1,048,576 bytes,
  // or 1,024 * 1,024.
  if (!md || md->size() > 1048576 || md->find('\0') != std::string::npos) {
    return Refuse("invalid sync snapshot markdown");
  }
  // The upper bound is 2^53 - 1, up to which a double holds every whole number exactly. Revision 0
  // is allowed.
  BASE_RETURN_IF_ERROR(ReqWhole(params, "base_revision", 0, 9007199254740991LL, "invalid sync base revision"));
  // The hash is matched against the credential fingerprint pattern, so the two forms have to
  // change together.
  return ReqMatch(params, "base_markdown_sha256", P().credentialFingerprintPattern, "invalid sync base hash");
}

// Picks the rule by exact operation name and returns its answer. A name without a branch ends at
// "invalid operation", so a new operation is refused until it gets one here.
base::Error validateSocketParams(std::string_view op, const json& params) {
  // Has to come first: the rules look up keys and walk the items on the assumption that params is
  // an object.
  if (!params.is_object()) return Refuse("invalid params");
  if (op == "health") {
    BASE_RETURN_IF_ERROR(CheckKeys(params, {"brief"}));
    return OptBool(params, "brief", "invalid brief");
  }
  if (op == "health.private" || op == "listen.handles" || op == "listen.codex.drain" || op == "sync.manifest") {
    return CheckKeys(params, {});
  }
  if (op == "reload-profiles") return validateReloadProfilesParams(params);
  if (op == "messages.send") return validateSendParams(params);
  if (op == "messages.wait") return validateWaitParams(params);
  // The empty list means no additional keys, so op_id is refused for messages.receive although
  // ack, renew and release accept it.
  if (op == "messages.receive") return validateMessageMutationParams(params, {});
  if (op == "messages.renew") return validateMessageMutationParams(params, {"lease_ttl_ms", "op_id"});
  if (op == "messages.ack" || op == "activity.complete") return validateMessageMutationParams(params, {"op_id"});
  if (op == "messages.release") return validateMessageMutationParams(params, {"op_id", "reason"});
  if (op == "messages.list") return validateMessageListParams(params, true);
  if (op == "messages.sent") return validateMessageListParams(params, false);
  if (op == "messages.repair") return validateRepairParams(params);
  if (op == "sessions.register") return validateSessionRegisterParams(params);
  if (op == "sessions.start") return validateSessionStartParams(params);
  if (op == "sessions.stop") return validateSessionStopParams(params);
  if (op == "sessions.reset-complete") return validateSessionResetCompleteParams(params);
  if (op == "sessions.status") return validateSessionLookupParams(params);
  if (op == "sessions.nudge") return validateSessionNudgeParams(params);
  if (op == "runtime.start") return validateRuntimeStartParams(params);
  if (op == "runtime.stop") return validateRuntimeStopParams(params);
  if (op == "runtime.status" || op == "runtime.list") return validateRuntimeLookupParams(params);
  if (op == "listen.claim" || op == "listen.release") return validateListenClaimParams(params);
  if (op == "listen.codex.bind") return validateCodexListenBindParams(params);
  if (op == "listen.codex.status") return validateCodexListenStatusParams(params);
  if (op == "listen.codex.stop") return validateCodexListenStopParams(params);
  if (op == "listen.codex.abandon") return validateCodexListenAbandonParams(params);
  if (op == "listen.codex.receive") return validateCodexListenReceiveParams(params);
  if (op == "listen.codex.output-complete") return validateCodexListenOutputCompleteParams(params);
  if (op == "listen.codex.resume-admission" || op == "listen.codex.cancel-owned-drain") {
    BASE_RETURN_IF_ERROR(CheckKeys(params, {"generation"}));
    return ReqMatch(params, "generation", P().generationIDPattern, "invalid drain generation");
  }
  if (op == "listen.codex.complete-controlled-startup") {
    BASE_RETURN_IF_ERROR(CheckKeys(params, {"generation", "version", "pid"}));
    const std::string* version = Str(Get(params, "version"));
    const json* gen = Get(params, "generation");
    // One message covers both fields. The null test stands before the dereference, and trimming
    // serves only this test: a version of blanks counts as empty.
    if (!gen || !isStringMatch(*gen, P().generationIDPattern) || !version || base::TrimSpace(*version).empty()) {
      return Refuse("invalid controlled startup identity");
    }
    // 2147483647 is 2^31 - 1, the largest signed 32-bit value; 0 and negative numbers are refused.
    return ReqWhole(params, "pid", 1, 2147483647, "invalid controlled startup pid");
  }
  if (op == "agents.mint-ephemeral") return validateMintEphemeralParams(params);
  if (op == "sync.read" || op == "sync.archive") return validatePrincipalSyncReadParams(params);
  if (op == "sync.snapshot") return validatePrincipalSyncSnapshotParams(params);
  if (op == "principal.proxy-stop" || op == "principal.proxy-refresh" || op == "principal.sessions-retire") {
    BASE_RETURN_IF_ERROR(CheckKeys(params, {"key"}));
    const std::string* key = Str(Get(params, "key"));
    bool ok = key && key->size() == 24;
    // Testing ok first keeps a missing key from being dereferenced and ends the loop at the first
    // bad character. Only lower-case hexadecimal passes, so 24 characters ending in "f" can be
    // valid while the same text ending in "F" is refused.
    for (size_t i = 0; ok && i < key->size(); i++) {
      char c = (*key)[i];
      ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    return ok ? base::Error() : Refuse("invalid principal runtime key");
  }
  return Refuse("invalid operation");
}

}  // namespace pellmorbus::detail
