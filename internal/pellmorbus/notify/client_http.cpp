// HTTPNotificationClient: the notification API's requests over base::HTTPDo,
// the reply classes, and the JSON coding of the API's records (kept here, the
// one file of the client that parses JSON).
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Joined to the profile's BaseURL by buildNotificationURL, so a base path set there stays in front
// of it.
constexpr std::string_view kLeasePath = "/agents/me/notifications/lease";
constexpr std::string_view kCursorPath = "/agents/me/notifications/delivery-cursor";
constexpr std::string_view kCursorActivatePath = "/agents/me/notifications/delivery-cursor/activate";
// An entry of the lease's kinds equal to this value is sent as "delivery_contract" and kept out of
// "kinds". CreateDeliveryCursor spells the same value out inside its literal body, so a change
// here has to be made there too.
constexpr std::string_view kNativeContract = "native_codex_v1";
// Marks an entry of the lease's kinds that carries a delivery cursor:
// "native_cursor:ncur_0123456789abcdef01234567" is sent as the cursor
// "ncur_0123456789abcdef01234567".
constexpr std::string_view kNativeCursorKind = "native_cursor:";
constexpr std::string_view kConsumerCapability = "ferlins_scalar_instructions:v1";

// Fixed wording that stands in for whatever the HTTP layer reported, so error text does not vary
// with the cause.
base::Error transportError() { return base::Error::New("notification transport error"); }

// A status whose refusal the service may have applied anyway.
bool uncertainStatus(int status) { return status == 408 || status == 425 || status == 429 || status >= 500; }

// Cuts off the fraction of a millisecond and turns negative durations into 0: 1900 microseconds
// become 1, and -5 ms becomes 0.
int64_t wholeMillis(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? ms : 0;
}

// ---- Decoding, with the strictness of a typed decoder: a key of the wrong
// type fails the whole reply; a missing or null key leaves the field empty.

struct Decoder {
  // The first failure. Decoding goes on after it, so the methods need no error checks of their own
  // and decodeReply looks here once at the end.
  base::Error err;

  // Gives nullptr for a missing key and for null alike. The pointer leads into obj and is valid
  // only while obj lives unchanged.
  const json* field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Later failures are dropped, so the message names the first bad field in the order the fields
  // are read.
  void fail(const char* key, const char* want) {
    if (!err) err = base::Errorf("json: cannot decode field %q: want %s", key, want);
  }
  // Leaves out untouched when the key is missing, null or of the wrong type, so a default set by
  // the caller survives.
  void str(const json& obj, const char* key, std::string& out) {
    if (const json* v = field(obj, key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "string");
    }
  }
  // Missing and null stay nullopt, while a string sent as "" gives an optional that holds an empty
  // string. Use this rather than str where the caller must tell the two apart.
  void optStr(const json& obj, const char* key, std::optional<std::string>& out) {
    if (const json* v = field(obj, key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "string");
    }
  }
  // Takes true and false alone. A 0, a 1 or the string "true" fails the reply rather than being
  // converted.
  void boolean(const json& obj, const char* key, bool& out) {
    if (const json* v = field(obj, key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "boolean");
    }
  }
  void integer(const json& obj, const char* key, int64_t& out) {
    if (const json* v = field(obj, key)) {
      // The parser keeps non-negative numbers as unsigned 64-bit, so one above INT64_MAX, such as
      // 9223372036854775808, would turn negative in the conversion. It is refused instead, as are
      // numbers with a fraction, such as 3.5.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) out = v->get<int64_t>();
      else fail(key, "integer");
    }
  }
  // The nullptr for a wrong type looks like the one for a missing key, but the error is recorded
  // first. Callers can simply skip the nested record and leave the failure to decodeReply.
  const json* object(const json& obj, const char* key) {
    const json* v = field(obj, key);
    if (v && !v->is_object()) {
      fail(key, "object");
      return nullptr;
    }
    return v;
  }

  // Reads the nested task into t. Its failures land in the same err, so one bad field in the task
  // fails the whole lease reply. Keys not named here are ignored.
  void ferlins(const json& o, CloudFerlinsTaskNotification& t) {
    str(o, "run_id", t.RunID);
    str(o, "kind", t.Kind);
    str(o, "owner_agent_id", t.OwnerAgentID);
    str(o, "bot_id", t.BotID);
    str(o, "bot_agent_id", t.BotAgentID);
    str(o, "bot_slug", t.BotSlug);
    str(o, "bot_name", t.BotName);
    str(o, "bot_handle", t.BotHandle);
    str(o, "scheduled_for", t.ScheduledFor);
    str(o, "enqueued_at", t.EnqueuedAt);
    integer(o, "schedule_version", t.ScheduleVersion);
    integer(o, "execution_generation", t.ExecutionGeneration);
    str(o, "cron", t.Cron);
    str(o, "timezone", t.Timezone);
    optStr(o, "agent_instructions", t.AgentInstructions);
  }

  // Requires no field: a notification without an "id" decodes with an empty ID. Whoever uses the
  // record has to check the fields it depends on.
  void notification(const json& o, CloudNotification& n) {
    str(o, "id", n.ID);
    str(o, "type", n.Type);
    str(o, "doc_slug", n.DocSlug);
    str(o, "doc_title", n.DocTitle);
    optStr(o, "comment_id", n.CommentID);
    optStr(o, "suggestion_id", n.SuggestionID);
    str(o, "from_handle", n.FromHandle);
    str(o, "from_name", n.FromName);
    str(o, "recipient_agent_id", n.RecipientAgentID);
    str(o, "recipient_handle", n.RecipientHandle);
    str(o, "reply_parent_author", n.ReplyParentAuthor);
    str(o, "reply_parent_agent_id", n.ReplyParentAgentID);
    boolean(o, "reply_parent_identity_captured", n.ReplyParentIdentityCaptured);
    str(o, "context", n.Context);
    str(o, "created_at", n.CreatedAt);
    str(o, "access_token", n.AccessToken);
    // emplace runs just when an object is there, so FerlinsTask stays empty for a missing or null
    // key. An empty object {} still gives a task, with its fields at their defaults.
    if (const json* t = object(o, "ferlins_task")) ferlins(*t, n.FerlinsTask.emplace());
  }

  // Serves two reply shapes: the object under "lease" in a lease reply, and the whole body of a
  // renew reply.
  void lease(const json& o, CloudNotificationLease& l) {
    str(o, "claim_id", l.ClaimID);
    str(o, "notification_id", l.NotificationID);
    str(o, "claimed_at", l.ClaimedAt);
    str(o, "lease_expires_at", l.LeaseExpiresAt);
    // Without this object l.Notification keeps its default values, and that is no error.
    if (const json* n = object(o, "notification")) notification(*n, l.Notification);
  }
};

// Parses a reply body that must be a JSON object.
base::Result<json> parseObject(std::string_view body) {
  // Valid JSON is not enough: a body such as ["x"] parses, but has no keys to look up, so it is
  // refused below with a message of its own.
  auto v = base::ParseJSON(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(base::Error::New("json: reply is not an object"));
  return std::move(*v);
}

// Runs fill over a value-initialised T and returns it only if no field failed. A half-filled
// record is thrown away with the error, so callers never see one. What must be present is for the
// caller to check, since missing keys are no failure here.
template <class T, class F>
base::Result<T> decodeReply(std::string_view body, F&& fill) {
  BASE_ASSIGN_OR_RETURN(json v, parseObject(body));
  Decoder d;
  T out{};
  fill(d, v, out);
  if (d.err) return std::unexpected(d.err);
  return out;
}

}  // namespace

// ---- The replies ----

namespace detail {

// Has three outcomes: a lease, an empty optional when the service has nothing to lease, and an
// error. {"ok":true,"lease":null} gives the empty optional; {"ok":false} and a "lease" of the
// wrong type give the error.
base::Result<std::optional<CloudNotificationLease>> decodeNotificationLeaseReply(std::string_view reply) {
  const base::Error& uncertain = errNotificationLeaseResponseUncertain;
  bool ok = false;
  bool present = false;
  // ok and present describe the reply rather than the lease, so they are captured from outside
  // instead of being stored in the record.
  auto lease = decodeReply<CloudNotificationLease>(reply, [&](Decoder& d, const json& v, CloudNotificationLease& l) {
    d.boolean(v, "ok", ok);
    if (const json* o = d.object(v, "lease")) {
      present = true;
      d.lease(*o, l);
    }
    // Checks the type alone; the entries of "leases" are not read.
    if (const json* arr = d.field(v, "leases"); arr && !arr->is_array()) d.fail("leases", "array");
  });
  // The whole answer came and is no lease answer: asked again under the
  // same key, the service gives the same.
  auto undecodable = [&](const std::string& reason) {
    // Wraps two things at once: the uncertain class, which base::Is finds, and a payload that
    // tells a whole but unusable answer from one that never arrived.
    return std::unexpected(base::Errorf(
        "%w: %w", uncertain, base::Error::WithPayload(reason, NotificationLeaseAnswerUndecodable{reason})));
  };
  // Tested before ok, because a failed decode may have left ok false, and its own reason says
  // more.
  if (!lease) return undecodable(lease.error().Message());
  // A reply without an "ok" key ends here too, since ok starts out false.
  if (!ok) return undecodable("invalid notification lease response");
  if (!present) return std::optional<CloudNotificationLease>();
  return std::optional<CloudNotificationLease>(std::move(*lease));
}

// The reply body is the lease record itself and no "ok" is read from it, so the three fields
// tested below are what marks it as a real answer. A bad reply counts as uncertain, because the
// service answered 200 and may have extended the lease.
base::Result<CloudNotificationLease> decodeNotificationRenewReply(std::string_view reply) {
  const base::Error& uncertain = errNotificationMutationResponseUncertain;
  auto lease = decodeReply<CloudNotificationLease>(
      reply, [](Decoder& d, const json& v, CloudNotificationLease& l) { d.lease(v, l); });
  if (!lease) return std::unexpected(base::Errorf("%w: %w", uncertain, lease.error()));
  if (lease->ClaimID.empty() || lease->NotificationID.empty() || lease->LeaseExpiresAt.empty()) {
    return std::unexpected(base::Errorf("%w: invalid notification renew response", uncertain));
  }
  return std::move(*lease);
}

// Shared by ack and release, whose replies have the same shape. The operation appears only in the
// error text, as in "invalid notification ack response".
base::Result<CloudNotificationClaimMutation> decodeNotificationSettleReply(std::string_view reply,
                                                                           std::string_view operation) {
  const base::Error& uncertain = errNotificationMutationResponseUncertain;
  auto m = decodeReply<CloudNotificationClaimMutation>(reply, [](Decoder& d, const json& v,
                                                                 CloudNotificationClaimMutation& out) {
    d.boolean(v, "ok", out.OK);
    d.str(v, "claim_id", out.ClaimID);
    d.str(v, "notification_id", out.NotificationID);
    d.boolean(v, "idempotent", out.Idempotent);
  });
  if (!m) return std::unexpected(base::Errorf("%w: %w", uncertain, m.error()));
  // Both ids are required even when ok is true, so {"ok":true,"claim_id":"clm_1"} is refused as
  // uncertain.
  if (!m->OK || m->ClaimID.empty() || m->NotificationID.empty()) {
    return std::unexpected(base::Errorf("%w: invalid notification %s response", uncertain, operation));
  }
  return std::move(*m);
}

// A reply with "ok" true and "ignored" true is a success: the caller has to look at Ignored and
// TerminalOutcome to learn that the activity had no effect.
base::Result<CloudNotificationHandlingResult> decodeNotificationHandlingReply(std::string_view reply) {
  const base::Error& uncertain = errNotificationMutationResponseUncertain;
  auto r = decodeReply<CloudNotificationHandlingResult>(reply, [](Decoder& d, const json& v,
                                                                  CloudNotificationHandlingResult& out) {
    d.boolean(v, "ok", out.OK);
    // The activity is kept as compact JSON text and its fields are not checked; they pass through
    // to the caller as they came.
    if (const json* a = d.object(v, "activity")) out.Activity = base::JSONCompact(*a);
    d.boolean(v, "ignored", out.Ignored);
    d.str(v, "terminal_outcome", out.TerminalOutcome);
    d.boolean(v, "idempotent", out.Idempotent);
  });
  if (!r) return std::unexpected(base::Errorf("%w: %w", uncertain, r.error()));
  if (!r->OK) return std::unexpected(base::Errorf("%w: invalid notification handling response", uncertain));
  return std::move(*r);
}

// Gives one error for an unreadable reply and for a malformed cursor, and does not mark it
// uncertain. The reason for the decode failure is dropped.
base::Result<std::string> decodeNotificationDeliveryCursorReply(std::string_view reply) {
  auto decoded = decodeReply<std::string>(reply, [](Decoder& d, const json& v, std::string& out) {
    d.str(v, "delivery_cursor", out);
  });
  // The test order matters: *decoded may be read only once decoded is known to hold a value.
  if (!decoded || !BusPatterns().deliveryCursorPattern.FullMatch(*decoded)) {
    return std::unexpected(base::Error::New("notification server returned an invalid delivery cursor"));
  }
  return std::move(*decoded);
}

}  // namespace detail

// ---- Construction and the shared rules ----

std::string notificationUserAgent(std::string_view version) {
  // Trimmed before the checks, so the length limit counts the bytes that are sent: " 1.4.0 "
  // becomes "pellmor-bus/1.4.0".
  std::string_view v = base::TrimSpace(version);
  // A line break here would end the header and begin another, so such a version is replaced as a
  // whole, not repaired. 128 bytes pass and 129 fall back.
  if (v.empty() || v.size() > 128 || base::HasLineBreakOrNUL(v) || detail::containsSecretValue(v)) return "pellmor-bus/dev";
  return "pellmor-bus/" + std::string(v);
}

// Stores the user agent as given. The checks are in notificationUserAgent, which
// NewVersionedHTTPNotificationClient applies first; a direct caller has to pass a string fit for a
// header.
HTTPNotificationClient::HTTPNotificationClient(std::string user_agent, NotificationTransport transport)
    : userAgent_(std::move(user_agent)), transport_(std::move(transport)) {}

// A null transport gets a new connection cache, so this client's requests can reuse connections. A
// given transport is copied as it stands, also when it has no cache.
std::shared_ptr<HTTPNotificationClient> NewVersionedHTTPNotificationClient(std::string_view version,
                                                                           const NotificationTransport* transport) {
  NotificationTransport t;
  if (transport) {
    t = *transport;
  } else {
    t.Connections = std::make_shared<base::HTTPConnectionCache>();
  }
  return std::make_shared<HTTPNotificationClient>(notificationUserAgent(version), std::move(t));
}

// The gate before the secret goes into the Authorization header, where a line break would split
// the header. BaseURL is not looked at here; buildNotificationURL refuses a bad one later, with
// another error.
base::Error validateNotificationProfile(const AgentProfile& profile) {
  const std::string& secret = profile.AgentSecret;
  if (!BusPatterns().profileHandlePattern.FullMatch(profile.Handle) || secret.size() < 3 ||
      !base::HasPrefix(secret, kAgentSecretPrefix) || base::HasLineBreakOrNUL(secret)) {
    return base::Error::New("invalid notification profile");
  }
  return {};
}

// Allows 1 to 200 bytes. The holder name is sent in the request body, so anything that looks like
// a secret is refused.
bool isSafeNotificationLeaseHolder(std::string_view holder) {
  return !holder.empty() && holder.size() <= 200 && !base::HasLineBreakOrNUL(holder) &&
         !detail::containsSecretValue(holder);
}

base::Result<std::string> readNotificationHTTPBody(const base::HTTPResponse& resp) {
  // The body is refused by either sign: the HTTP layer cut it off, or it is longer than the limit.
  // A body of exactly the limit passes.
  if (resp.Truncated || resp.Body.size() > kNotificationMaxBodyBytes) {
    // Starts from the bytes received, which is a lower bound when the body was cut off.
    NotificationResponseTooLarge size{.Bytes = resp.Body.size()};
    if (auto announced = resp.Header("Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), n);
      // The header counts only if it is a whole number, fits 64 bits and exceeds what was
      // received. With 100 bytes read, "5000" sets Bytes to 5000 and Announced to true, while
      // "50x0" stops early and leaves 100.
      if (ec == std::errc() && end == announced->data() + announced->size() && n > size.Bytes) {
        size.Bytes = n;
        size.Announced = true;
      }
    }
    return std::unexpected(base::Error::WithPayload("notification response is too large", size));
  }
  return resp.Body;
}

// Builds an error for any body: one that is not a JSON object, or has no usable code, gives an
// error with the status alone. Only a top-level "code" is read, so {"error":{"code":"X"}} gives no
// code.
base::Error notificationHTTPStatusError(int status, std::string_view body) {
  std::string code;
  auto v = base::ParseJSON(body);
  if (v && v->is_object()) {
    auto it = v->find("code");
    if (it != v->end() && it->is_string()) {
      std::string c = it->get<std::string>();
      // The code comes from the service and ends up in error messages, so one with a line break or
      // a secret is left out entirely.
      if (!c.empty() && !base::HasLineBreakOrNUL(c) && !detail::containsSecretValue(c)) code = std::move(c);
    }
  }
  return MakeNotificationHTTPError(status, std::move(code));
}

// ---- Sending ----

struct HTTPNotificationClient::Posted {
  // Starts as kTransport, so a result that was never filled in cannot pass for an answer.
  enum class Kind { kAnswered, kRedirect, kEnded, kTransport } kind = Kind::kTransport;
  // Stays 0 when no response came, as with kEnded and kTransport.
  int status = 0;
  // Meaningful for kAnswered alone. It holds an error when the body was too large, and status is
  // still valid then.
  base::Result<std::string> body = std::string();
};

// Sends one POST and sorts the outcome without judging the status; exchange and cursorExchange
// decide what counts as success. The profile has to be validated beforehand, since its secret goes
// into a header unchecked.
HTTPNotificationClient::Posted HTTPNotificationClient::post(const base::Context& ctx, const AgentProfile& profile,
                                                            const std::string& url, std::string body,
                                                            std::string_view op_id) const {
  // Derived from the caller's context, so the request ends at whichever comes first, the caller's
  // end or the request timeout.
  auto limited = base::WithTimeout(ctx, kNotificationRequestTimeout);
  base::HTTPRequest req;
  req.Method = "POST";
  req.URL = url;
  req.Headers = {{"Authorization", "Bearer " + profile.AgentSecret},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"User-Agent", userAgent_}};
  // Cursor requests pass an empty op_id and go without this header. For the others the key lets a
  // repeated request be recognised as the same operation.
  if (!op_id.empty()) req.Headers.emplace_back("Idempotency-Key", std::string(op_id));
  req.Body = std::move(body);
  // One byte more than allowed, so that a body of exactly the limit can be told from a longer one.
  req.MaxBodyBytes = kNotificationMaxBodyBytes + 1;
  // A borrowed pointer: transport_ keeps the cache alive during the call. It may be null.
  req.Connections = transport_.Connections.get();
  auto resp = base::HTTPDo(limited.ctx, req);
  Posted out;
  if (!resp) {
    // The transport's own text (libcurl's) is never passed on.
    out.kind = (limited.ctx.Done() || ctx.Done()) ? Posted::Kind::kEnded : Posted::Kind::kTransport;
  } else if (resp->Status >= 300 && resp->Status < 400 && resp->Header("Location")) {
    // Following it could carry the bearer secret to an address the profile does not name. A 3xx
    // without a Location does not come here; it is handled as an ordinary answer.
    out.kind = Posted::Kind::kRedirect;  // never followed
    out.status = resp->Status;
  } else {
    out.kind = Posted::Kind::kAnswered;
    out.status = resp->Status;
    out.body = readNotificationHTTPBody(*resp);
  }
  // Has to come after the Done() tests above: cancelled earlier, each transport failure would look
  // like kEnded. No branch returns early, so this is reached on all of them.
  limited.cancel();
  return out;
}

// Maps the outcome of post to the errors of a lease or of a mutation, as the lease flag says.
// Uncertain means the service may have done the work, so the caller should repeat under the same
// op_id; a plain error means it refused.
base::Result<std::string> HTTPNotificationClient::exchange(const base::Context& ctx, const AgentProfile& profile,
                                                           const std::string& url, std::string body,
                                                           std::string_view op_id, bool lease) const {
  const base::Error& ended =
      lease ? detail::errNotificationLeaseEndedBeforeResponse : detail::errNotificationMutationEndedBeforeResponse;
  const base::Error& uncertain =
      lease ? detail::errNotificationLeaseResponseUncertain : detail::errNotificationMutationResponseUncertain;
  Posted p = post(ctx, profile, url, std::move(body), op_id);
  switch (p.kind) {
    // A redirecting service points to a wrong BaseURL, so it is reported as a setup error and not
    // as uncertain.
    case Posted::Kind::kRedirect:
      return std::unexpected(base::Error::New("invalid notification base url"));
    case Posted::Kind::kEnded:
      return std::unexpected(base::Errorf("%w: %w", ended, transportError()));
    case Posted::Kind::kTransport:
      return std::unexpected(base::Errorf("%w: %w", uncertain, transportError()));
    case Posted::Kind::kAnswered:
      break;
  }
  if (!p.body) {
    // The status decides even though the body is unusable: with 200 the work was probably done, so
    // the read error is wrapped as uncertain. With 404 it is returned as it is.
    if (p.status == 200 || uncertainStatus(p.status)) {
      return std::unexpected(base::Errorf("%w: %w", uncertain, p.body.error()));
    }
    return std::unexpected(p.body.error());
  }
  // Other 2xx statuses are not success here: a 201 goes on to become a NotificationHTTPError with
  // status 201.
  if (p.status == 200) return std::move(*p.body);
  base::Error refused = notificationHTTPStatusError(p.status, *p.body);
  // Wraps both errors, so the caller can find the uncertain class and still read the status and
  // code.
  if (uncertainStatus(p.status)) return std::unexpected(base::Errorf("%w: %w", uncertain, refused));
  return std::unexpected(refused);
}

// The simpler counterpart of exchange for the cursor requests: no idempotency key and no uncertain
// class. A redirect, an ended context and a failed connection give the same transport error.
base::Result<std::string> HTTPNotificationClient::cursorExchange(const base::Context& ctx,
                                                                 const AgentProfile& profile, std::string_view path,
                                                                 std::string body) const {
  BASE_ASSIGN_OR_RETURN(std::string url, buildNotificationURL(profile.BaseURL, path));
  Posted p = post(ctx, profile, url, std::move(body), "");
  if (p.kind != Posted::Kind::kAnswered) return std::unexpected(transportError());
  if (!p.body) return std::unexpected(p.body.error());
  // Any 2xx is accepted, unlike in exchange, where 200 alone will do.
  if (p.status < 200 || p.status > 299) return std::unexpected(notificationHTTPStatusError(p.status, *p.body));
  return std::move(*p.body);
}

// ---- The operations ----

base::Result<std::optional<CloudNotificationLease>> HTTPNotificationClient::LeaseNotification(
    const base::Context& ctx, const AgentProfile& profile, base::Duration lease_ttl, std::string_view lease_holder,
    std::string_view op_id, const std::vector<std::string>& kinds) {
  // This and the two checks below run before anything is sent, so an error from them means that
  // the service saw no request.
  BASE_RETURN_IF_ERROR(validateNotificationProfile(profile));
  if (!isSafeNotificationLeaseHolder(lease_holder)) {
    return std::unexpected(base::Error::New("invalid notification lease holder"));
  }
  if (!BusPatterns().opIDPattern.FullMatch(op_id)) {
    return std::unexpected(base::Error::New("invalid notification lease operation"));
  }
  BASE_ASSIGN_OR_RETURN(std::string url, buildNotificationURL(profile.BaseURL, kLeasePath));
  // An ordered_json writes its keys in the order they are added, so equal arguments give the same
  // bytes on a retry.
  ojson body = {{"lease_holder", lease_holder},
                {"lease_ttl_ms", wholeMillis(lease_ttl)},
                {"consumer_capabilities", ojson::array({kConsumerCapability})}};
  json plain = json::array();
  std::optional<std::string> contract, cursor;
  // Sorts the entries into three places. {"mention", "native_codex_v1", "native_cursor:ncur_..."}
  // gives "kinds" ["mention"], a "delivery_contract" and a "delivery_cursor".
  for (const std::string& kind : kinds) {
    if (kind == kNativeContract) {
      contract = kind;
    } else if (base::HasPrefix(kind, kNativeCursorKind)) {
      std::string c = kind.substr(kNativeCursorKind.size());
      if (!BusPatterns().deliveryCursorPattern.FullMatch(c)) {
        return std::unexpected(base::Error::New("invalid native Codex delivery cursor"));
      }
      // With several cursors the last one is sent, but the earlier ones must be well formed too,
      // or the whole call fails.
      cursor = std::move(c);
    } else {
      plain.push_back(kind);
    }
  }
  // Without plain kinds the key is left out instead of being sent as an empty array.
  if (!plain.empty()) body["kinds"] = plain;
  if (contract) body["delivery_contract"] = *contract;
  if (cursor) body["delivery_cursor"] = *cursor;

  BASE_ASSIGN_OR_RETURN(std::string reply, exchange(ctx, profile, url, base::JSONCompact(body), op_id, true));
  return detail::decodeNotificationLeaseReply(reply);
}

// The common path of renew, ack, release and handling activity: checks the arguments, builds the
// claim's URL and sends with the mutation errors. The body has to be finished JSON; it is passed
// on unread.
base::Result<std::string> HTTPNotificationClient::claimMutation(const base::Context& ctx,
                                                                const AgentProfile& profile,
                                                                std::string_view claim_id, std::string_view op_id,
                                                                std::string_view operation,
                                                                const std::string& body) const {
  BASE_RETURN_IF_ERROR(validateNotificationProfile(profile));
  // The claim id becomes part of the URL path, so one such as "clm_a/b", which would change the
  // path, is refused.
  if (!isSafeCloudID("claim", claim_id)) return std::unexpected(base::Error::New("invalid notification claim id"));
  if (!BusPatterns().opIDPattern.FullMatch(op_id)) {
    return std::unexpected(base::Error::New("invalid notification operation"));
  }
  // The operation also goes into the path. A new operation has to be added to this list before it
  // can be sent.
  if (operation != "renew" && operation != "ack" && operation != "release" && operation != "activity/handling") {
    return std::unexpected(base::Error::New("invalid notification operation"));
  }
  BASE_ASSIGN_OR_RETURN(std::string url, buildNotificationClaimURL(profile.BaseURL, claim_id, operation));
  return exchange(ctx, profile, url, body, op_id, false);
}

base::Result<CloudNotificationLease> HTTPNotificationClient::RenewNotification(const base::Context& ctx,
                                                                               const AgentProfile& profile,
                                                                               std::string_view claim_id,
                                                                               base::Duration lease_ttl,
                                                                               std::string_view op_id) {
  ojson body = {{"op_id", op_id}};
  // Without a positive time to live the key is left out and the body is just the op_id.
  // LeaseNotification differs: it sends the key even when it is 0.
  if (int64_t ms = wholeMillis(lease_ttl); lease_ttl > base::Duration::zero()) body["lease_ttl_ms"] = ms;
  BASE_ASSIGN_OR_RETURN(std::string reply,
                        claimMutation(ctx, profile, claim_id, op_id, "renew", base::JSONCompact(body)));
  return detail::decodeNotificationRenewReply(reply);
}

// Does the work for ack and release, which differ only in the operation name. The op_id travels
// twice, in the body and as the idempotency key.
base::Result<CloudNotificationClaimMutation> HTTPNotificationClient::settle(const base::Context& ctx,
                                                                            const AgentProfile& profile,
                                                                            std::string_view claim_id,
                                                                            std::string_view op_id,
                                                                            std::string_view operation) const {
  ojson body = {{"op_id", op_id}};
  BASE_ASSIGN_OR_RETURN(std::string reply,
                        claimMutation(ctx, profile, claim_id, op_id, operation, base::JSONCompact(body)));
  return detail::decodeNotificationSettleReply(reply, operation);
}

base::Result<CloudNotificationClaimMutation> HTTPNotificationClient::AckNotification(const base::Context& ctx,
                                                                                     const AgentProfile& profile,
                                                                                     std::string_view claim_id,
                                                                                     std::string_view op_id) {
  return settle(ctx, profile, claim_id, op_id, "ack");
}

base::Result<CloudNotificationClaimMutation> HTTPNotificationClient::ReleaseNotification(
    const base::Context& ctx, const AgentProfile& profile, std::string_view claim_id, std::string_view op_id) {
  return settle(ctx, profile, claim_id, op_id, "release");
}

// Checks the action before claimMutation checks the profile and the ids, so with several bad
// arguments the action is the one reported. Unlike the other mutations, this one sends op_id in
// the header alone.
base::Result<CloudNotificationHandlingResult> HTTPNotificationClient::PublishNotificationHandlingActivity(
    const base::Context& ctx, const AgentProfile& profile, std::string_view claim_id,
    const CloudNotificationHandlingRequest& request, std::string_view op_id) {
  if (!IsNotificationHandlingAction(request.Action)) {
    return std::unexpected(base::Error::New("invalid notification handling action"));
  }
  ojson body = {{"action", request.Action}};
  // Optional values are sent only when set: a TTLMs of 0 or less and empty strings leave their
  // keys out.
  if (request.TTLMs > 0) body["ttl_ms"] = request.TTLMs;
  if (!request.Outcome.empty()) body["outcome"] = request.Outcome;
  if (!request.ClaimGeneration.empty()) body["claim_generation"] = request.ClaimGeneration;
  if (!request.ProgressAt.empty()) body["progress_at"] = request.ProgressAt;
  BASE_ASSIGN_OR_RETURN(std::string reply, claimMutation(ctx, profile, claim_id, op_id, "activity/handling",
                                                         base::JSONCompact(body)));
  return detail::decodeNotificationHandlingReply(reply);
}

// Sends no idempotency key, so a repeated call is a new request to the service. The returned
// cursor has matched the cursor pattern.
base::Result<std::string> HTTPNotificationClient::CreateDeliveryCursor(const base::Context& ctx,
                                                                       const AgentProfile& profile) {
  BASE_RETURN_IF_ERROR(validateNotificationProfile(profile));
  BASE_ASSIGN_OR_RETURN(std::string reply,
                        cursorExchange(ctx, profile, kCursorPath, R"({"delivery_contract":"native_codex_v1"})"));
  return detail::decodeNotificationDeliveryCursorReply(reply);
}

// An empty base::Error means success. The cursor is checked against the same pattern that
// CreateDeliveryCursor applies to its result.
base::Error HTTPNotificationClient::ActivateDeliveryCursor(const base::Context& ctx, const AgentProfile& profile,
                                                           std::string_view cursor) {
  if (base::Error err = validateNotificationProfile(profile)) return err;
  if (!BusPatterns().deliveryCursorPattern.FullMatch(cursor)) {
    return base::Error::New("invalid native Codex delivery cursor");
  }
  ojson body = {{"delivery_contract", kNativeContract}, {"delivery_cursor", cursor}};
  auto reply = cursorExchange(ctx, profile, kCursorActivatePath, base::JSONCompact(body));
  // The reply body is not looked at; any 2xx counts as activated.
  return reply ? base::Error() : reply.error();
}

}  // namespace pellmorbus
