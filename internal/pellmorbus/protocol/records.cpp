// JSON encoding and decoding of the socket protocol's records, and the
// daemon's framing of one request and one response line.
#include "internal/pellmorbus/protocol/records.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_text_writer.h"
#include "internal/base/json_views.h"

namespace pellmorbus {

using nlohmann::json;

std::atomic<std::chrono::nanoseconds> detail::socketRequestReadTimeout{std::chrono::seconds(5)};
std::atomic<std::chrono::nanoseconds> detail::socketResponseWriteTimeout{std::chrono::seconds(5)};

void SetResult(SocketResponse& resp, const json& v) { resp.Result = base::JSONCompact(v); }
std::string EncodeResult(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return base::JSONCompact(v);
  std::vector<nlohmann::ordered_json::const_iterator> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
  std::string out;
  base::JSONTextWriter w(out);
  w.BeginObject();
  for (const auto& it : members) w.Key(it.key()).Value(it.value());
  w.EndObject();
  return out;
}

void SetResult(SocketResponse& resp, const nlohmann::ordered_json& v) { resp.Result = EncodeResult(v); }
void SetRecordResult(SocketResponse& resp, const nlohmann::ordered_json& v) { resp.Result = base::JSONCompact(v); }

base::Result<json> ResultJSON(const SocketResponse& resp) {
  if (!resp.Result) return json(nullptr);
  return base::ParseJSON(*resp.Result);
}

SocketResponse ErrorResponse(std::string id, SocketError err) {
  SocketResponse resp;
  resp.ID = std::move(id);
  resp.OK = false;
  resp.Error = std::move(err);
  return resp;
}

// ---- encoding ----

namespace {

void WriteAuth(base::JSONTextWriter& w, const SocketAuth& a) {
  w.BeginObject().Key("mode").String(a.Mode).Key("capability").String(a.Capability);
  if (a.Profile) w.Key("profile").String(*a.Profile);
  if (a.SessionID) w.Key("session_id").String(*a.SessionID);
  if (a.SessionGeneration) w.Key("session_generation").String(*a.SessionGeneration);
  w.EndObject();
}

}  // namespace

std::string EncodeSocketAuth(const SocketAuth& auth) {
  std::string out;
  base::JSONTextWriter w(out);
  WriteAuth(w, auth);
  return out;
}

base::Result<std::string> EncodeSocketRequest(const SocketRequest& req) {
  const bool hasParams = req.Params && !req.Params->is_null();
  if (hasParams && !req.Params->is_object()) return std::unexpected(base::Error::New("json: params must be an object"));
  std::string out;
  out.reserve(128);
  base::JSONTextWriter w(out);
  w.BeginObject().Key("id").String(req.ID).Key("op").String(req.Op);
  if (req.Auth) WriteAuth(w.Key("auth"), *req.Auth);
  w.Key("params");
  if (hasParams) {
    w.Value(*req.Params);
  } else {
    w.BeginObject().EndObject();  // always sent as an object
  }
  w.EndObject();
  return out;
}

namespace {

// What a response line holds before and after its result.
void AppendResponseHead(std::string& out, const SocketResponse& resp) {
  out += "{\"id\":";
  base::AppendJSONString(out, resp.ID);
  out += resp.OK ? ",\"ok\":true" : ",\"ok\":false";
  if (resp.Result) out += ",\"result\":";
}

void AppendResponseTail(std::string& out, const SocketResponse& resp) {
  if (resp.Error) {
    out += ",\"error\":{\"code\":";
    base::AppendJSONString(out, resp.Error->Code);
    out += ",\"message\":";
    base::AppendJSONString(out, resp.Error->Message);
    out += resp.Error->Retryable ? ",\"retryable\":true}" : ",\"retryable\":false}";
  }
  out += '}';
}

// Appends the encoded line to out.
base::Error AppendResponseLine(std::string& out, const SocketResponse& resp) {
  AppendResponseHead(out, resp);
  if (resp.Result) {
    // A result set from raw text must not break the line framing.
    if (resp.Result->find('\n') != std::string::npos) {
      auto v = base::ParseJSON(*resp.Result);
      if (!v) return base::Wrap(v.error(), "json: invalid result");
      base::AppendJSONCompact(out, *v);
    } else {
      out += *resp.Result;
    }
  }
  AppendResponseTail(out, resp);
  return base::Error();
}

// The most a thread's line buffer keeps between answers.
constexpr size_t kKeptLineBytes = 16 * 1024;

// A result at least this long is written as it stands between the line's
// head and tail instead of being copied into one line first.
constexpr size_t kStreamedResultBytes = 64 * 1024;

}  // namespace

base::Result<std::string> EncodeSocketResponse(const SocketResponse& resp) {
  std::string out;
  size_t room = 64 + resp.ID.size() + (resp.Result ? resp.Result->size() : 0);
  if (resp.Error) room += 48 + resp.Error->Code.size() + resp.Error->Message.size();
  out.reserve(room);
  BASE_RETURN_IF_ERROR(AppendResponseLine(out, resp));
  return out;
}

// ---- decoding ----

bool detail::isJSONRawObject(std::string_view raw) {
  auto v = base::ParseJSON(raw);
  return v && v->is_object();
}

base::Result<SocketAuth> DecodeSocketAuth(const json& v) {
  if (!v.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into auth", base::JSONKind(v)));
  }
  SocketAuth a;
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(v, "mode", a.Mode));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(v, "capability", a.Capability));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "profile", a.Profile, &a.profilePresent));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "session_id", a.SessionID, &a.sessionIDPresent));
  BASE_RETURN_IF_ERROR(base::JSONDecodeOptionalString(v, "session_generation", a.SessionGeneration,
                                                      &a.sessionGenerationPresent));
  return a;
}

namespace {

// The text of a JSON string the reader has already checked: its bytes as
// they stand when they hold no escape and nothing beyond ASCII (every id
// and op the client writes), else decoded by the reader.
std::string checkedJSONString(std::string_view raw) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (std::all_of(inner.begin(), inner.end(), [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(inner);
  }
  auto v = base::ParseJSON(raw);
  return v && v->is_string() ? std::move(v->get_ref<std::string&>()) : std::string();
}

// DecodeSocketAuth of an object's checked text, member by member (a key
// given twice counts by its last value); false where DecodeSocketAuth
// fails, on a field of another kind than a string or null.
bool decodeCheckedSocketAuth(std::string_view raw, SocketAuth& a) {
  auto members = base::SplitJSONObjectRawViews(raw);
  if (!members) return false;
  struct Field {
    std::string_view key;
    std::string* text;                   // a string, left as it is for null
    std::optional<std::string>* nullable;  // nullopt for null
    bool* present;
  } fields[] = {
      {"mode", &a.Mode, nullptr, nullptr},
      {"capability", &a.Capability, nullptr, nullptr},
      {"profile", nullptr, &a.Profile, &a.profilePresent},
      {"session_id", nullptr, &a.SessionID, &a.sessionIDPresent},
      {"session_generation", nullptr, &a.SessionGeneration, &a.sessionGenerationPresent},
  };
  for (const Field& f : fields) {
    const base::RawJSONMemberView* last = nullptr;
    for (const auto& m : *members) {
      if (m.key == f.key) last = &m;
    }
    if (f.present) *f.present = last != nullptr;
    if (!last) continue;
    std::string_view kind = base::JSONRawKind(last->raw);
    if (kind == "null") continue;
    if (kind != "string") return false;
    if (f.text) {
      *f.text = checkedJSONString(last->raw);
    } else {
      *f.nullable = checkedJSONString(last->raw);
    }
  }
  return true;
}

// The line parsed into one tree whose members are then taken.
base::Result<SocketRequest> decodeSocketRequestTree(std::string_view line) {
  BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(line));
  if (!v.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into object", base::JSONKind(v)));
  }
  SocketRequest req;
  auto& obj = v.get_ref<json::object_t&>();
  if (auto it = obj.find("id"); it != obj.end() && it->second.is_string()) {
    req.ID = std::move(it->second.get_ref<std::string&>());
  }
  if (auto it = obj.find("op"); it != obj.end() && it->second.is_string()) {
    req.Op = std::move(it->second.get_ref<std::string&>());
  }
  if (auto it = obj.find("auth"); it != obj.end()) {
    req.authPresent = true;
    if (it->second.is_object()) {
      auto auth = DecodeSocketAuth(it->second);
      req.Auth = auth ? std::move(*auth) : SocketAuth{};
    }
  }
  if (auto it = obj.find("params"); it != obj.end()) {
    req.rawParams = std::make_shared<const json>(std::move(it->second));
  }
  return req;
}

// From this length on (a message or a document among the params) a line is
// parsed into one tree: checking it first and then parsing its params would
// read the long part twice.
constexpr size_t kTreeRequestLineBytes = 4096;

}  // namespace

// One checking pass over the line splits its object; only the members a
// request reads are then decoded, each from its own checked text (the rest
// of the line builds no tree). A key given more than once counts by its
// last value, as in a parsed object. Both ways give the same request.
base::Result<SocketRequest> DecodeSocketRequest(std::string_view line) {
  if (line.size() >= kTreeRequestLineBytes || base::JSONRawKind(line) != "object") {
    return decodeSocketRequestTree(line);
  }
  BASE_ASSIGN_OR_RETURN(auto members, base::SplitJSONObjectRawViews(line));
  const base::RawJSONMemberView *id = nullptr, *op = nullptr, *auth = nullptr, *params = nullptr;
  for (const auto& m : members) {
    if (m.key == "id") {
      id = &m;
    } else if (m.key == "op") {
      op = &m;
    } else if (m.key == "auth") {
      auth = &m;
    } else if (m.key == "params") {
      params = &m;
    }
  }
  SocketRequest req;
  if (id && base::JSONRawKind(id->raw) == "string") req.ID = checkedJSONString(id->raw);
  if (op && base::JSONRawKind(op->raw) == "string") req.Op = checkedJSONString(op->raw);
  if (auth) {
    req.authPresent = true;
    if (base::JSONRawKind(auth->raw) == "object") {
      SocketAuth decoded;
      req.Auth = decodeCheckedSocketAuth(auth->raw, decoded) ? std::move(decoded) : SocketAuth{};
    }
  }
  if (params) {
    if (params->raw == "{}") {
      // The params of most requests (every health probe's): an empty object
      // shared by the thread's requests rather than a parse and a tree of
      // its own each (one per thread: the threads count no shared reference).
      thread_local const JSONValuePtr kEmptyObject = std::make_shared<const json>(json::object());
      req.rawParams = kEmptyObject;
    } else {
      BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(params->raw));
      req.rawParams = std::make_shared<const json>(std::move(v));
    }
  }
  return req;
}

namespace {

// Decodes a response line; the result's raw text is left to the caller as
// a view into line (none when absent or null).
base::Result<SocketResponse> decodeSocketResponseFields(std::string_view line, std::optional<std::string_view>& result) {
  if (base::JSONRawKind(line) != "object") {
    BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(line));  // the syntax error, if any
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into socket response", base::JSONKind(v)));
  }
  BASE_ASSIGN_OR_RETURN(auto members, base::SplitJSONObjectRawViews(line));
  SocketResponse resp;
  for (auto& m : members) {
    if (m.key == "result") {
      // Kept as it stood (one line of JSON already); null means absent.
      if (m.raw == "null") {
        result.reset();
      } else {
        result = m.raw;
      }
      continue;
    }
    if (m.key != "id" && m.key != "ok" && m.key != "error") continue;
    BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(m.raw));
    json holder = json::object();
    holder[m.key] = std::move(v);
    if (m.key == "id") {
      BASE_RETURN_IF_ERROR(base::JSONDecodeString(holder, "id", resp.ID));
    } else if (m.key == "ok") {
      BASE_RETURN_IF_ERROR(base::JSONDecodeBool(holder, "ok", resp.OK));
    } else {
      const json& e = holder["error"];
      if (e.is_null()) {
        resp.Error.reset();
        continue;
      }
      if (!e.is_object()) {
        return std::unexpected(base::Errorf("json: cannot unmarshal %s into field error", base::JSONKind(e)));
      }
      SocketError se;
      BASE_RETURN_IF_ERROR(base::JSONDecodeString(e, "code", se.Code));
      BASE_RETURN_IF_ERROR(base::JSONDecodeString(e, "message", se.Message));
      BASE_RETURN_IF_ERROR(base::JSONDecodeBool(e, "retryable", se.Retryable));
      resp.Error = std::move(se);
    }
  }
  return resp;
}

}  // namespace

base::Result<SocketResponse> DecodeSocketResponse(std::string_view line) {
  std::optional<std::string_view> result;
  BASE_ASSIGN_OR_RETURN(SocketResponse resp, decodeSocketResponseFields(line, result));
  if (result) resp.Result = std::string(*result);
  return resp;
}

base::Result<SocketResponse> DecodeSocketResponseInPlace(std::string&& line) {
  std::optional<std::string_view> result;
  BASE_ASSIGN_OR_RETURN(SocketResponse resp, decodeSocketResponseFields(line, result));
  if (result) {
    const size_t at = static_cast<size_t>(result->data() - line.data());
    const size_t len = result->size();
    line.erase(at + len);
    line.erase(0, at);
    resp.Result = std::move(line);
  }
  return resp;
}

// ---- framing ----

namespace detail {

base::Result<std::string> readSocketRequestLine(base::Conn& conn, base::LineReader& reader) {
  conn.SetReadDeadline(base::DeadlineAfter(socketRequestReadTimeout.load()));
  auto line = reader.ReadLine(maxSocketRequestLine);
  conn.SetReadDeadline(base::NoDeadline);
  if (!line) {
    if (base::Is(line.error(), base::ErrLineTooLong)) {
      return std::unexpected(base::Error::New("request too large"));
    }
    return std::unexpected(base::Error::New("invalid request"));
  }
  return line;
}

base::Result<std::string> readSocketRequestLine(base::Conn& conn) {
  base::LineReader reader(conn);
  return readSocketRequestLine(conn, reader);
}

base::Error writeLineWithDeadline(base::Conn& conn, std::string line) {
  std::string out = std::move(line);
  out += '\n';
  conn.SetWriteDeadline(base::DeadlineAfter(socketResponseWriteTimeout.load()));
  base::Error err = conn.Write(out);
  conn.SetWriteDeadline(base::NoDeadline);
  return err;
}

base::Error writeSocketResponse(base::Conn& conn, const SocketResponse& resp) {
  return writeSocketResponse(conn, resp, base::NetClock::now());
}

base::Error writeSocketResponse(base::Conn& conn, const SocketResponse& resp, base::NetClock::time_point start) {
  const base::NetDeadline deadline = start + socketResponseWriteTimeout.load();
  if (resp.Result && resp.Result->size() >= kStreamedResultBytes && resp.Result->find('\n') == std::string::npos) {
    std::string head, tail;
    AppendResponseHead(head, resp);
    AppendResponseTail(tail, resp);
    tail += '\n';
    conn.SetWriteDeadline(deadline);
    base::Error err = conn.Write(head);
    if (!err) err = conn.Write(*resp.Result);
    if (!err) err = conn.Write(tail);
    conn.SetWriteDeadline(base::NoDeadline);
    return err;
  }
  // The line is put together in a buffer the thread keeps, so an answer
  // costs no allocation of its own once the thread has written one as long.
  thread_local std::string line;
  line.clear();
  base::Error err = AppendResponseLine(line, resp);
  if (!err) {
    line += '\n';
    conn.SetWriteDeadline(deadline);
    err = conn.Write(line);
    conn.SetWriteDeadline(base::NoDeadline);
  }
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  return err;
}

SocketError classifySocketValidationError(const base::Error& err) {
  SocketError se;
  se.Message = err.Message();
  se.Code = se.Message == "missing auth" ? "UNAUTHORIZED" : "VALIDATION_ERROR";
  se.Retryable = false;
  return se;
}

}  // namespace detail
}  // namespace pellmorbus
