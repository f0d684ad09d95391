#include "internal/pellmorbus/session/spool.h"

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

const base::Error ErrInvalidSession = base::Error::Sentinel("invalid session");

SpoolSession SpoolSessionOf(const SessionRecord& r) {
  SpoolSession s;
  s.profile = r.Profile;
  s.bot_name = r.BotName;
  s.host = r.Host;
  s.session_id = r.SessionID;
  s.generation = r.Generation;
  s.pane_target = r.PaneTarget;
  s.last_nudge.message_id = r.LastNudge.MessageID;
  s.last_nudge.pane_target = r.LastNudge.PaneTarget;
  s.last_nudge.json = EncodeLastNudgeRecord(r.LastNudge);
  return s;
}

namespace {

std::string_view hostOrTmux(std::string_view host) { return host.empty() ? std::string_view("tmux") : host; }

bool isSpoolKind(std::string_view kind) {
  return kind.empty() || kind == "system" || kind == "message" || kind == "doc.mention" ||
         kind == "ferlins.task" || kind == "doc.review_requested";
}

// The pane-target rule of a host: tmux targets follow the tmux pattern; the
// other hosts name their panes with one printable token.
bool validPaneTargetForHost(std::string_view host, std::string_view target) {
  if (hostOrTmux(host) == "tmux") return BusPatterns().tmuxPaneTargetPattern.FullMatch(target);
  if (target.empty() || target.size() > 256) return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool isSpoolBotName(std::string_view name) {
  return name.size() >= 3 && name.size() <= 63 && BusPatterns().botNamePattern.FullMatch(name);
}

}  // namespace

bool shouldWriteMessageSpool(Time now, const MessageEnvelope& message) {
  const auto& d = message.delivery;
  if (message.source == kSourceCloud) return d.state == kStateUnclaimed && !LeaseExpired(d.lease_expires_at, now);
  if (d.state == kStateUnclaimed) return true;
  return d.state == kStateClaimed && LeaseExpired(d.lease_expires_at, now);
}

base::Result<std::string> messageSpoolPath(const Paths& paths, std::string_view profile,
                                           std::string_view message_id) {
  if (!BusPatterns().profileHandlePattern.FullMatch(profile) || !BusPatterns().messageIDPattern.FullMatch(message_id))
    return std::unexpected(ErrMessageConflict);
  return base::filepath::Join(paths.Spool, profile, std::string(message_id) + ".json");
}

base::Error validateMessageSpoolEntry(const MessageSpoolEntry& e) {
  const auto& p = BusPatterns();
  if (e.version != 1 || !p.messageIDPattern.FullMatch(e.message_id) || !p.profileHandlePattern.FullMatch(e.profile) ||
      !isSpoolBotName(e.bot_name))
    return ErrMessageConflict;
  auto host = hostOrTmux(e.host);
  if (host != "tmux" && host != "zelk" && host != "docker") return ErrMessageConflict;
  if (!isSpoolKind(e.kind)) return ErrMessageConflict;
  if (!(e.source.empty() || e.source == kSourceLocal || e.source == kSourceCloud)) return ErrMessageConflict;
  if (!(e.delivery_state.empty() || e.delivery_state == kStateClaimed || e.delivery_state == kStateUnclaimed))
    return ErrMessageConflict;
  if (e.session_id && !p.sessionIDPattern.FullMatch(*e.session_id)) return ErrInvalidSession;
  if (e.generation && !p.generationIDPattern.FullMatch(*e.generation)) return ErrInvalidSession;
  if (e.pane_target && !validPaneTargetForHost(host, *e.pane_target)) return ErrInvalidSession;
  if (e.last_nudge.message_id && *e.last_nudge.message_id != e.message_id) return ErrMessageConflict;
  if (e.lease_expires_at && !ParseStoreTime(*e.lease_expires_at)) return ErrMessageConflict;
  if (e.last_nudge.pane_target && !validPaneTargetForHost(host, *e.last_nudge.pane_target)) return ErrInvalidSession;
  return {};
}

namespace {

// The entry's fields; the nudge's own object follows them. The reader keeps
// its own, looser rules.
constexpr base::JSONField<MessageSpoolEntry> kMessageSpoolEntryFields[] = {
    {"version", &MessageSpoolEntry::version},
    {"host", &MessageSpoolEntry::host, base::kJSONOmitEmpty},
    {"message_id", &MessageSpoolEntry::message_id},
    {"profile", &MessageSpoolEntry::profile},
    {"bot_name", &MessageSpoolEntry::bot_name},
    {"source", &MessageSpoolEntry::source},
    {"kind", &MessageSpoolEntry::kind},
    {"delivery_state", &MessageSpoolEntry::delivery_state},
    {"created_at", &MessageSpoolEntry::created_at},
    {"updated_at", &MessageSpoolEntry::updated_at},
    {"lease_expires_at", &MessageSpoolEntry::lease_expires_at, base::kJSONOmitEmpty},
    {"session_id", &MessageSpoolEntry::session_id, base::kJSONOmitEmpty},
    {"generation", &MessageSpoolEntry::generation, base::kJSONOmitEmpty},
    {"pane_target", &MessageSpoolEntry::pane_target, base::kJSONOmitEmpty},
};

}  // namespace

namespace {

// Text every encoder writes as it is between two quotes.
bool plainText(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// The entry of a message never nudged (every new one), written as the
// general encoding below writes it; nullopt when the entry has anything
// that encoding would treat otherwise (a nudge, an empty optional, text to
// escape).
std::optional<std::string> encodePlainSpoolEntry(const MessageSpoolEntry& e) {
  if (!e.last_nudge.json.empty()) return std::nullopt;
  for (const std::string* s : {&e.host, &e.message_id, &e.profile, &e.bot_name, &e.source, &e.kind,
                               &e.delivery_state, &e.created_at, &e.updated_at})
    if (!plainText(*s)) return std::nullopt;
  for (const std::optional<std::string>* s : {&e.lease_expires_at, &e.session_id, &e.generation, &e.pane_target})
    if (*s && ((*s)->empty() || !plainText(**s))) return std::nullopt;
  std::string out = "{\n  \"version\": " + std::to_string(e.version);
  auto field = [&](std::string_view key, std::string_view value) {
    out += ",\n  \"";
    out += key;
    out += "\": \"";
    out += value;
    out += '"';
  };
  if (!e.host.empty()) field("host", e.host);
  field("message_id", e.message_id);
  field("profile", e.profile);
  field("bot_name", e.bot_name);
  field("source", e.source);
  field("kind", e.kind);
  field("delivery_state", e.delivery_state);
  field("created_at", e.created_at);
  field("updated_at", e.updated_at);
  if (e.lease_expires_at) field("lease_expires_at", *e.lease_expires_at);
  if (e.session_id) field("session_id", *e.session_id);
  if (e.generation) field("generation", *e.generation);
  if (e.pane_target) field("pane_target", *e.pane_target);
  out += ",\n  \"last_nudge\": {}\n}\n";
  return out;
}

}  // namespace

std::string encodeMessageSpoolEntry(const MessageSpoolEntry& e) {
  if (auto plain = encodePlainSpoolEntry(e)) return std::move(*plain);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  base::WriteJSONFields(j, e, kMessageSpoolEntryFields);
  // An entry that was never nudged (every new one) has nothing to parse.
  auto nudge = e.last_nudge.json.empty() ? nlohmann::ordered_json::object()
                                         : nlohmann::ordered_json::parse(e.last_nudge.json, nullptr, false);
  j["last_nudge"] = nudge.is_object() ? std::move(nudge) : nlohmann::ordered_json::object();
  return j.dump(2) + "\n";
}

base::Result<MessageSpoolEntry> decodeMessageSpoolEntry(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(base::Wrap(parsed.error(), "decode message spool"));
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return std::unexpected(base::Errorf("decode message spool: not an object"));
  MessageSpoolEntry e;
  try {
    auto opt = [&](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return std::nullopt;
      return it->get<std::string>();
    };
    auto str = [&](const char* key) { return opt(key).value_or(std::string()); };
    if (auto it = j.find("version"); it != j.end()) e.version = it->get<int>();
    e.host = str("host");
    e.message_id = str("message_id");
    e.profile = str("profile");
    e.bot_name = str("bot_name");
    e.source = str("source");
    e.kind = str("kind");
    e.delivery_state = str("delivery_state");
    e.created_at = str("created_at");
    e.updated_at = str("updated_at");
    e.lease_expires_at = opt("lease_expires_at");
    e.session_id = opt("session_id");
    e.generation = opt("generation");
    e.pane_target = opt("pane_target");
    if (auto it = j.find("last_nudge"); it != j.end() && it->is_object()) {
      e.last_nudge.json = it->dump();
      if (auto m = it->find("message_id"); m != it->end() && m->is_string()) e.last_nudge.message_id = m->get<std::string>();
      if (auto m = it->find("pane_target"); m != it->end() && m->is_string())
        e.last_nudge.pane_target = m->get<std::string>();
    }
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(base::Errorf("decode message spool: %s", std::string(ex.what())));
  }
  return e;
}

base::Error writeMessageSpoolEntry(const Paths& paths, const MessageSpoolEntry& entry) {
  BASE_RETURN_IF_ERROR(validateMessageSpoolEntry(entry));
  BASE_ASSIGN_OR_RETURN(auto path, messageSpoolPath(paths, entry.profile, entry.message_id));
  return WritePrivateFileAtomic(path, encodeMessageSpoolEntry(entry), 0600);
}

base::Result<std::optional<MessageSpoolEntry>> ReadMessageSpool(const Paths& paths, std::string_view profile,
                                                                std::string_view message_id) {
  BASE_ASSIGN_OR_RETURN(auto path, messageSpoolPath(paths, profile, message_id));
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<MessageSpoolEntry>{};
    return std::unexpected(data.error());
  }
  BASE_ASSIGN_OR_RETURN(auto entry, decodeMessageSpoolEntry(*data));
  if (entry.host.empty()) entry.host = "tmux";
  BASE_RETURN_IF_ERROR(validateMessageSpoolEntry(entry));
  return std::optional<MessageSpoolEntry>(std::move(entry));
}

base::Error RemoveMessageSpool(const Paths& paths, std::string_view profile, std::string_view message_id) {
  BASE_ASSIGN_OR_RETURN(auto path, messageSpoolPath(paths, profile, message_id));
  base::Error err = base::Unlink(path);
  if (err) return base::Is(err, base::ErrNotExist) ? base::Error{} : err;
  return detail::syncDir(base::filepath::Dir(path));
}

base::Error WriteMessageSpool(const Paths& paths, const MessageEnvelope& message) {
  Time now = base::Now();
  if (!shouldWriteMessageSpool(now, message)) return {};
  MessageSpoolEntry e;
  e.message_id = message.id;
  e.profile = message.profile;
  e.bot_name = message.bot_name;
  e.source = message.source;
  e.kind = message.kind;
  e.delivery_state = message.delivery.state;
  e.created_at = message.created_at;
  e.lease_expires_at = message.delivery.lease_expires_at;
  e.updated_at = BusTime(now);
  BASE_ASSIGN_OR_RETURN(auto existing, ReadMessageSpool(paths, message.profile, message.id));
  if (existing) {
    e.session_id = existing->session_id;
    e.generation = existing->generation;
    e.pane_target = existing->pane_target;
    e.last_nudge = existing->last_nudge;
    e.host = std::string(hostOrTmux(existing->host));
  }
  return writeMessageSpoolEntry(paths, e);
}

base::Error UpdateMessageSpoolNudge(const Paths& paths, const SpoolSession& session, const MessageEnvelope& message) {
  const auto& p = BusPatterns();
  if (!p.messageIDPattern.FullMatch(message.id) || !p.profileHandlePattern.FullMatch(session.profile) ||
      !isSpoolBotName(session.bot_name) || session.profile != message.profile || session.bot_name != message.bot_name)
    return ErrMessageConflict;
  Time now = base::Now();
  if (!shouldWriteMessageSpool(now, message)) return RemoveMessageSpool(paths, message.profile, message.id);
  BASE_ASSIGN_OR_RETURN(auto existing, ReadMessageSpool(paths, message.profile, message.id));
  MessageSpoolEntry e;
  if (existing) {
    e = *existing;
  } else {
    e.message_id = message.id;
    e.profile = message.profile;
    e.bot_name = message.bot_name;
    e.created_at = message.created_at;
  }
  e.version = 1;
  e.source = message.source;
  e.kind = message.kind;
  e.delivery_state = message.delivery.state;
  e.lease_expires_at = message.delivery.lease_expires_at;
  e.updated_at = BusTime(now);
  e.session_id = session.session_id;
  e.generation = session.generation;
  e.pane_target = session.pane_target;
  e.host = std::string(hostOrTmux(session.host));
  e.last_nudge = session.last_nudge;
  return writeMessageSpoolEntry(paths, e);
}

}  // namespace pellmorbus
