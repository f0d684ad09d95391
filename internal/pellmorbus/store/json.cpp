// Every JSON form of the store: envelopes, wait summaries, refs, event data,
// the outbox payload and the canonical text of the send fingerprint.
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/json_text_writer.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Turns one ref value into the JSON kind of the caller. Bool, double and string map directly; the
// remaining alternative, RawJSON, holds JSON text and is parsed again here, so a nested object
// comes out as an object and not as a quoted string.
template <class J>
J RefValueJSON(const RefValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return J(*b);
  if (const double* d = std::get_if<double>(&v)) return J(*d);
  if (const std::string* s = std::get_if<std::string>(&v)) return J(*s);
  const RawJSON& raw = std::get<RawJSON>(v);
  // Parsing into the matching kind decides the key order inside nested values: ordered_json keeps
  // the order of the text, while plain json sorts the keys.
  if constexpr (std::is_same_v<J, ordered_json>) {
    auto parsed = base::ParseOrderedJSON(raw.text);
    // Raw text that does not parse becomes null, so encoding refs reports no error for it.
    return parsed ? *parsed : J(nullptr);
  } else {
    auto parsed = base::ParseJSON(raw.text);
    return parsed ? *parsed : J(nullptr);
  }
}

// Refs as an object with its keys in byte order (std::map order, which both
// JSON kinds keep when filled in that order).
template <class J>
J RefsJSON(const Refs& refs) {
  // Starting from an object makes empty refs encode as {} and not as null.
  J out = J::object();
  for (const auto& [k, v] : refs) out[k] = RefValueJSON<J>(v);
  return out;
}

// Absent text becomes an explicit null, so the key stays in the output; a present but empty string
// stays "".
ordered_json OptionalText(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

}  // namespace

void to_json(ordered_json& out, const MessageDelivery& d) {
  out = ordered_json::object();
  out["state"] = d.state;
  out["claim_holder"] = OptionalText(d.claim_holder);
  out["session_id"] = OptionalText(d.session_id);
  // The scope is written as an object even when both of its parts are null.
  ordered_json scope = ordered_json::object();
  scope["type"] = OptionalText(d.session_scope.type);
  scope["id"] = OptionalText(d.session_scope.id);
  out["session_scope"] = std::move(scope);
  out["session_generation"] = OptionalText(d.session_generation);
  out["read_at"] = OptionalText(d.read_at);
  out["lease_expires_at"] = OptionalText(d.lease_expires_at);
}

// Keys appear in the order they are assigned, since ordered_json keeps insertion order. A blank
// bot_id or bot_agent_id is left out entirely, whereas a missing thread_id is written as null and
// empty refs as {}.
void to_json(ordered_json& out, const MessageEnvelope& e) {
  out = ordered_json::object();
  out["id"] = e.id;
  out["version"] = e.version;
  out["kind"] = e.kind;
  out["source"] = e.source;
  out["profile"] = e.profile;
  out["bot_name"] = e.bot_name;
  if (!e.bot_id.empty()) out["bot_id"] = e.bot_id;
  if (!e.bot_agent_id.empty()) out["bot_agent_id"] = e.bot_agent_id;
  out["from"] = e.from;
  out["to"] = e.to;
  out["thread_id"] = OptionalText(e.thread_id);
  out["created_at"] = e.created_at;
  ordered_json body = ordered_json::object();
  body["format"] = e.body.format;
  body["content"] = e.body.content;
  out["body"] = std::move(body);
  out["refs"] = RefsJSON<ordered_json>(e.refs);
  ordered_json delivery;
  to_json(delivery, e.delivery);
  out["delivery"] = std::move(delivery);
}

void to_json(ordered_json& out, const MessageWaitSummary& s) {
  out = ordered_json::object();
  out["message_id"] = s.message_id;
  out["profile"] = s.profile;
  out["bot_name"] = s.bot_name;
  if (!s.bot_id.empty()) out["bot_id"] = s.bot_id;
  if (!s.bot_agent_id.empty()) out["bot_agent_id"] = s.bot_agent_id;
  out["kind"] = s.kind;
  out["source"] = s.source;
  out["created_at"] = s.created_at;
  // Unlike the envelope, the summary drops refs when there are none.
  if (!s.refs.empty()) out["refs"] = RefsJSON<ordered_json>(s.refs);
  // The lease is left out, not written as null, when it is absent or when the source is
  // kSourceCloud.
  if (s.lease_expires_at && s.source != kSourceCloud) out["lease_expires_at"] = *s.lease_expires_at;
}

std::string EncodeMessageEnvelope(const MessageEnvelope& envelope) {
  ordered_json j;
  to_json(j, envelope);
  return base::JSONCompact(j);
}

std::string EncodeMessageWaitSummary(const MessageWaitSummary& summary) {
  ordered_json j;
  to_json(j, summary);
  return base::JSONCompact(j);
}

// Goes through plain json, so keys inside nested values are sorted too: a raw {"b":1,"a":2} is
// written as {"a":2,"b":1}. RefsJSONEqual relies on this.
std::string EncodeRefs(const Refs& refs) { return base::JSONCompact(RefsJSON<json>(refs)); }

// Accepts only an object; a JSON null is refused here, and DecodeRefs handles it before calling.
Result<Refs> RefsFromJSON(const json& object) {
  if (!object.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into an object of strings",
                                        base::JSONKind(object)));
  }
  Refs out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const json& v = it.value();
    if (v.is_boolean()) {
      out[it.key()] = v.get<bool>();
    } else if (v.is_number()) {
      // Integers become doubles as well, so whole numbers are exact only up to 2^53.
      out[it.key()] = v.get<double>();
    } else if (v.is_string()) {
      out[it.key()] = v.get<std::string>();
    } else {
      // Null, arrays and nested objects are kept as compact text, which RefValueJSON parses back
      // when the refs are encoded.
      out[it.key()] = RawJSON{base::JSONCompact(v)};
    }
  }
  return out;
}

Result<Refs> DecodeRefs(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(json parsed, base::ParseJSON(text));
  // A stored null reads as empty refs.
  if (parsed.is_null()) return Refs{};
  return RefsFromJSON(parsed);
}

namespace detail {

// Both written straight from their fields, as the compact encoding of the
// json object they used to be built into (the event's keys in the map's own
// byte order): every message operation stores one or two.
std::string EncodeEventData(const EventData& data) {
  std::string out;
  base::JSONTextWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : data) {
    w.Key(k);
    if (const auto* s = std::get_if<std::string>(&v)) {
      w.String(*s);
    } else {
      // Written as an integer without passing through double, so all 64 bits survive.
      w.Int(std::get<int64_t>(v));
    }
  }
  w.EndObject();
  return out;
}

namespace {

void writeStrings(base::JSONTextWriter& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
}

}  // namespace

std::string EncodeOutboxPayload(const OutboxPayload& payload) {
  std::string out;
  // The writer appends to out, which is complete only after EndObject.
  base::JSONTextWriter w(out);
  w.BeginObject().Key("recipients");
  writeStrings(w, payload.recipients);
  w.Key("message_ids");
  writeStrings(w, payload.message_ids);
  w.Key("fingerprint").String(payload.fingerprint).EndObject();
  return out;
}

Result<OutboxPayload> DecodeOutboxPayload(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(json parsed, base::ParseJSON(text));
  // Null passes this check along with objects; any other kind is refused with its name in the
  // message.
  if (!parsed.is_object() && !parsed.is_null()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into an outbox payload",
                                        base::JSONKind(parsed)));
  }
  OutboxPayload p;
  // The first field that fails to decode ends the call, so no partly filled payload is returned.
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(parsed, "recipients", p.recipients));
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(parsed, "message_ids", p.message_ids));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(parsed, "fingerprint", p.fingerprint));
  return p;
}

// LocalSendFingerprint hashes this text byte for byte. Changing a key, the key order or a default
// below changes the hash of an otherwise identical send, so it would no longer match a fingerprint
// computed before.
Result<std::string> LocalSendFingerprintText(const LocalMessageInput& input) {
  ordered_json j = ordered_json::object();
  j["sender_key"] = BotIdentityKey(input.from_bot_id, input.from_bot_agent_id, input.from_profile);
  ordered_json recipients = ordered_json::array();
  for (const auto& key : RecipientFingerprintKeys(input.recipients)) {
    ordered_json r = ordered_json::object();
    r["key"] = key;
    recipients.push_back(std::move(r));
  }
  j["recipients"] = std::move(recipients);
  ordered_json body = ordered_json::object();
  // An empty format counts as markdown, so leaving it out and naming it give the same text.
  body["format"] = input.body_format.empty() ? std::string("markdown") : input.body_format;
  body["content"] = input.body_content;
  j["body"] = std::move(body);
  j["refs"] = RefsJSON<ordered_json>(input.refs ? *input.refs : Refs{});
  // Absent and empty thread ids both become null and therefore fingerprint alike.
  if (input.thread_id && !input.thread_id->empty()) {
    j["thread_id"] = *input.thread_id;
  } else {
    j["thread_id"] = nullptr;
  }
  return base::JSONCompact(j);
}

// Compares the sorted encoding, so spacing and key order inside raw values make no difference.
bool RefsJSONEqual(const Refs& a, const Refs& b) { return EncodeRefs(a) == EncodeRefs(b); }

}  // namespace detail

Result<std::string> LocalSendFingerprint(const LocalMessageInput& input) {
  BASE_ASSIGN_OR_RETURN(std::string text, detail::LocalSendFingerprintText(input));
  return base::SHA256Hex(text);
}

}  // namespace pellmorbus
