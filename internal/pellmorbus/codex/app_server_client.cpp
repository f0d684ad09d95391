#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/app_server_wire.h"

#include <algorithm>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/base_seams.h"
#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/websocket.h"
#include "internal/pellmorbus/codex/endpoint.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmorbus {

const base::Error ErrCodexAppServerUnavailable = base::Error::Sentinel("codex app-server is unavailable");
const base::Error ErrCodexAppServerUnsupported =
    base::Error::Sentinel("codex app-server does not support native listen");
const base::Error ErrCodexAppServerEndpointChanged = base::Error::Sentinel("codex app-server endpoint changed");
const base::Error ErrCodexExecutableGenerationChanged = base::Error::Sentinel("codex executable generation changed");
const base::Error ErrCodexThreadUnavailable = base::Error::Sentinel("codex thread is unavailable");
const base::Error ErrCodexThreadSystemError = base::Error::Sentinel("codex thread reported systemError");
const base::Error ErrCodexThreadIneligible = base::Error::Sentinel("codex thread is not eligible for native listen");

using json = nlohmann::json;
using base::JSONStringMember;

namespace {

constexpr int64_t kMaxMessage = 16 << 20;
constexpr size_t kDaemonOutputLimit = 65536;
constexpr size_t kHeadLineLimit = 8192;
constexpr std::chrono::milliseconds kDefaultGap{250};
constexpr std::chrono::seconds kCloseWait{1};

// A JSON-RPC error answer; its text carries the code only.
struct codexJSONRPCError {
  int64_t Code = 0;
  std::string Message;
};

base::Error rpcError(int64_t code, std::string message) {
  return base::Error::WithPayload(base::Sprintf("Codex app-server error %d", code),
                                  codexJSONRPCError{code, std::move(message)});
}

std::string lowerTrimmed(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

bool isCodexThreadNotFoundError(const base::Error& err) {
  const codexJSONRPCError* e = base::As<codexJSONRPCError>(err);
  if (!e || e->Code != -32600) return false;
  const std::string m = lowerTrimmed(e->Message);
  // The shared app-server answers an unknown id with "thread not loaded".
  return m.starts_with("thread not found") || m.starts_with("invalid thread id") || m.starts_with("thread not loaded");
}

bool isDefinitelyPreMutationCodexRejection(const base::Error& err) {
  const codexJSONRPCError* e = base::As<codexJSONRPCError>(err);
  if (!e || (e->Code != -32600 && e->Code != -32602)) return false;
  const std::string m = lowerTrimmed(e->Message);
  return m.starts_with("thread not found") || m.starts_with("invalid thread id") ||
         m.find("does not allow direct input") != std::string::npos ||
         m.find("input must not be empty") != std::string::npos || m.find("input exceeds") != std::string::npos;
}

base::Error turnStartError(base::Error cause, bool mayHaveWritten, bool rejected) {
  std::string text = cause ? cause.Message() : "codex turn start failed";
  std::vector<base::Error> causes;
  if (cause) causes.push_back(std::move(cause));
  causes.push_back(base::Error::WithPayload("", CodexTurnStartError{mayHaveWritten, rejected}));
  return base::Error::Wrapping(std::move(text), std::move(causes));
}

struct Installation {
  std::string home, codex;
};

base::Result<Installation> validateCodexAppServerProxyInstallation(const std::string& codex_home,
                                                                   const std::string& codex_path) {
  if (!detail::isSafeAbsoluteLocalPath(codex_home) || !detail::isSafeAbsoluteLocalPath(codex_path)) {
    return std::unexpected(base::Error::New("invalid Codex installation"));
  }
  const std::string home = base::filepath::Clean(codex_home);
  auto real = base::Realpath(home);
  if (!real || *real != home) return std::unexpected(base::Error::New("invalid Codex home"));
  BASE_ASSIGN_OR_RETURN(std::string codex, ResolveTrustedExecutable(codex_path, "Codex proxy binary"));
  if (codex != base::filepath::Clean(codex_path)) return std::unexpected(base::Error::New("invalid Codex proxy binary"));
  return Installation{home, codex};
}

std::vector<std::string> codexAppServerProxyEnvironment(const std::string& home) {
  std::vector<std::string> env;
  for (const char* name : {"HOME", "TMPDIR", "TMP", "TEMP", "XDG_RUNTIME_DIR", "LANG", "LC_ALL", "LC_CTYPE"}) {
    auto v = base::LookupEnv(name);
    if (v && detail::isSafeProcessEnvValue(*v)) env.push_back(std::string(name) + "=" + *v);
  }
  env.push_back("CODEX_HOME=" + home);
  return env;
}

// Prepares the child of a pinned executable: the snapshot's descriptor as 3
// and "/dev/fd/3" as the program, argv[0] the executable's path.
base::Result<base::Fd> pin(base::Command& cmd, const std::string& root, const Installation& inst,
                           const std::string& generation) {
  auto pinned = pinCodexExecutableForExec(root, inst.home, inst.codex, generation);
  if (!pinned) return std::unexpected(base::Errorf("%w: %v", ErrCodexExecutableGenerationChanged, pinned.error()));
  cmd.path = pinned->path == inst.codex ? "" : pinned->path;
  base::Fd fd = std::move(pinned->handle);
  if (fd.valid()) cmd.extra_fds = {fd.get()};
  return fd;
}

base::Error wrapStep(const base::Error& sentinel, std::string_view step) {
  return base::Errorf("%w: %s", sentinel, step);
}

}  // namespace

namespace detail {

codexAppServerWire::codexAppServerWire(base::ByteWriteFunc write, base::ByteReadFunc read)
    : write_(std::move(write)), reader_(std::move(read)) {}

base::Error codexAppServerWire::writeFrame(uint8_t opcode, std::string_view payload) {
  return base::writeWebSocketClientFrame(write_, opcode, payload);
}

base::Error codexAppServerWire::handshake() {
  BASE_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(16));
  const std::string key = base::Base64StdEncode(raw);
  BASE_RETURN_IF_ERROR(write_("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  BASE_ASSIGN_OR_RETURN(std::string status, reader_.ReadLine(kHeadLineLimit));
  std::vector<std::string> connection, upgrade;
  std::optional<std::string> accept;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(std::string line, reader_.ReadLine(kHeadLineLimit));
    std::string_view l = base::TrimSpace(line);
    if (l.empty()) break;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = base::ToLowerASCII(base::TrimSpace(l.substr(0, colon)));
    std::string value(base::TrimSpace(l.substr(colon + 1)));
    if (name == "connection") connection.push_back(value);
    if (name == "upgrade") upgrade.push_back(value);
    if (name == "sec-websocket-accept" && !accept) accept = value;
  }
  std::string_view s = base::TrimSpace(status);
  const size_t sp = s.find(' ');
  const std::string_view code = sp == std::string_view::npos ? "" : s.substr(sp + 1, 3);
  if (!s.starts_with("HTTP/1.") || code != "101" || !base::headerContainsToken(connection, "upgrade") ||
      !base::headerContainsToken(upgrade, "websocket")) {
    return base::Error::New("unexpected websocket upgrade response");
  }
  if (!accept || *accept != base::webSocketAcceptValue(key)) return base::Error::New("invalid websocket upgrade accept");
  return {};
}

base::Result<std::string> codexAppServerWire::readMessage(bool& closed) {
  closed = false;
  std::optional<std::string> message;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(base::WebSocketFrame f, base::readWebSocketServerFrameWithLimit(reader_, kMaxMessage));
    switch (f.Opcode) {
      case base::kWebSocketText:
        if (message) return std::unexpected(base::Error::New("invalid Codex app-server fragmentation"));
        message.emplace();
        break;
      case 0:
        if (!message) return std::unexpected(base::Error::New("unexpected Codex app-server continuation"));
        break;
      case base::kWebSocketPing:
        if (f.Payload.size() > 125) return std::unexpected(base::Error::New("invalid Codex app-server ping"));
        BASE_RETURN_IF_ERROR(writeFrame(base::kWebSocketPong, f.Payload));
        continue;
      case base::kWebSocketPong:
        continue;
      case base::kWebSocketClose:
        closed = true;
        return std::string();
      default:
        return std::unexpected(base::Error::New("unexpected Codex app-server frame"));
    }
    if (static_cast<int64_t>(message->size() + f.Payload.size()) > kMaxMessage) {
      return std::unexpected(base::Error::New("Codex app-server message is too large"));
    }
    *message += f.Payload;
    if (f.Fin) return std::move(*message);
  }
}

base::Result<json> codexAppServerWire::request(int id, std::string_view method, const json& params) {
  const json msg = {{"id", id}, {"method", method}, {"params", params}};
  BASE_RETURN_IF_ERROR(writeFrame(base::kWebSocketText, msg.dump()));
  const std::string want = std::to_string(id);
  for (;;) {
    bool closed = false;
    BASE_ASSIGN_OR_RETURN(std::string text, readMessage(closed));
    if (closed) return std::unexpected(base::Error::New("Codex app-server closed the connection"));
    json env = json::parse(text, nullptr, false);
    if (!env.is_object()) return std::unexpected(base::Error::New("invalid Codex app-server response"));
    if (auto m = env.find("method"); m != env.end() && m->is_string() && !m->get<std::string>().empty()) continue;
    auto idIt = env.find("id");
    if (idIt == env.end() || base::TrimSpace(idIt->dump()) != want) continue;
    if (auto e = env.find("error"); e != env.end() && !e->is_null()) {
      if (!e->is_object()) return std::unexpected(base::Error::New("invalid Codex app-server response"));
      // Read without operator[], which would add a missing member (as null)
      // and then throw on reading it.
      int64_t code = 0;
      if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) code = c->get<int64_t>();
      std::string message;
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
      return std::unexpected(rpcError(code, message));
    }
    auto r = env.find("result");
    if (r == env.end()) return std::unexpected(base::Error::New("Codex app-server response missing result"));
    if (r->is_null()) return json::object();
    if (!r->is_object()) return std::unexpected(base::Error::New("invalid Codex app-server result"));
    return *r;
  }
}

base::Error codexAppServerWire::notify(std::string_view method, const json& params) {
  return writeFrame(base::kWebSocketText, json{{"method", method}, {"params", params}}.dump());
}

}  // namespace detail

namespace {

// One connection: the proxy child, its pipes, the protocol over them and the
// endpoint it reached.
class Connection {
 public:
  Connection(base::Process proc, base::Fd out, CodexEndpointSnapshot first)
      : endpoint(std::move(first)),
        proc_(std::move(proc)),
        out_(std::move(out)),
        wire_([this](std::string_view d) { return proc_.WriteStdin(d); },
              [this](std::span<char> b) -> base::Result<size_t> {
                BASE_ASSIGN_OR_RETURN(size_t n, base::Read(out_.get(), b.data(), b.size()));
                if (n == 0) return std::unexpected(base::ErrEOF);
                return n;
              }) {}
  ~Connection() { Close(); }

  base::Error handshake() { return wire_.handshake(); }
  base::Result<json> request(int id, std::string_view method, const json& params) {
    return wire_.request(id, method, params);
  }
  base::Error notify(std::string_view method, const json& params) { return wire_.notify(method, params); }
  detail::codexAppServerWire& wire() { return wire_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    (void)wire_.writeFrame(base::kWebSocketClose, "");
    proc_.CloseStdin();
    if (!proc_.WaitFor(kCloseWait)) {
      (void)proc_.Signal(SIGKILL);
      proc_.Wait();
    }
  }

  CodexEndpointSnapshot endpoint;

 private:
  base::Process proc_;
  base::Fd out_;
  detail::codexAppServerWire wire_;
  bool closed_ = false;
};

}  // namespace

namespace detail {

base::Result<CodexThreadSnapshot> decodeCodexThreadResult(const json& result) {
  auto t = result.find("thread");
  if (t == result.end() || !t->is_object()) return std::unexpected(base::Error::New("invalid Codex app-server result"));
  CodexThreadSnapshot s;
  s.ID = JSONStringMember(*t, "id");
  s.Source = JSONStringMember(*t, "source");
  if (auto st = t->find("status"); st != t->end() && st->is_object()) s.Status = JSONStringMember(*st, "type");
  if (auto e = t->find("ephemeral"); e != t->end() && e->is_boolean()) s.Ephemeral = e->get<bool>();
  s.Path = JSONStringMember(*t, "path");
  if (auto p = t->find("parentThreadId"); p != t->end() && p->is_string()) s.ParentThreadID = p->get<std::string>();
  s.CWD = JSONStringMember(*t, "cwd");
  s.CLIVersion = JSONStringMember(*t, "cliVersion");
  if (auto turns = t->find("turns"); turns != t->end() && turns->is_array()) {
    for (const json& turn : *turns) {
      if (!turn.is_object()) continue;
      CodexTurnSnapshot ts{JSONStringMember(turn, "id"), JSONStringMember(turn, "status"), {},
                           JSONStringMember(turn, "itemsView")};
      if (auto items = turn.find("items"); items != turn.end() && items->is_array()) {
        for (const json& item : *items) {
          if (!item.is_object()) continue;
          ts.Items.push_back(
              {JSONStringMember(item, "type"), JSONStringMember(item, "id"), JSONStringMember(item, "clientId")});
        }
      }
      s.Turns.push_back(std::move(ts));
    }
  }
  return s;
}

base::Result<CodexThreadSnapshot> readCodexThread(codexAppServerWire& w, const std::string& thread_id,
                                                  bool include_turns, int id) {
  auto r = w.request(id, "thread/read", {{"threadId", thread_id}, {"includeTurns", include_turns}});
  if (!r) {
    if (isCodexThreadNotFoundError(r.error())) return std::unexpected(ErrCodexThreadUnavailable);
    return std::unexpected(base::Error::New("Codex thread/read failed"));
  }
  auto s = decodeCodexThreadResult(*r);
  if (!s) return std::unexpected(base::Error::New("Codex thread/read failed"));
  if (!BusPatterns().uuidPattern.FullMatch(s->ID) || base::ToLowerASCII(s->ID) != base::ToLowerASCII(thread_id)) {
    return std::unexpected(base::Error::New("Codex thread/read returned a mismatched thread"));
  }
  if (s->Status != "notLoaded" && s->Status != "idle" && s->Status != "active" && s->Status != "systemError") {
    return std::unexpected(base::Error::New("Codex thread/read returned an invalid status"));
  }
  return s;
}

std::string codexTurnStartTurnID(const json& result) {
  std::string turnID;
  if (auto turn = result.find("turn"); turn != result.end() && turn->is_object()) {
    turnID = JSONStringMember(*turn, "id");
  }
  return std::string(base::TrimSpace(turnID)).empty() ? std::string() : turnID;
}

base::Result<CodexDaemonLifecycleSnapshot> decodeCodexDaemonLifecycle(std::string_view output) {
  json out = json::parse(output, nullptr, false);
  if (!out.is_object() || JSONStringMember(out, "status").empty() || JSONStringMember(out, "socketPath").empty()) {
    return std::unexpected(ErrCodexAppServerUnsupported);
  }
  return CodexDaemonLifecycleSnapshot{JSONStringMember(out, "status"), JSONStringMember(out, "backend"),
                                      JSONStringMember(out, "socketPath")};
}

}  // namespace detail

namespace {

base::Error threadStatusError(const std::string& status) {
  if (status == "notLoaded") return ErrCodexThreadUnavailable;
  if (status == "systemError") return ErrCodexThreadSystemError;
  return base::Errorf("unexpected Codex thread status %q", status);
}

}  // namespace

std::string CodexThreadSnapshot::ContainingTurnForClientID(std::string_view client_id) const {
  if (client_id.empty()) return "";
  for (const CodexTurnSnapshot& t : Turns) {
    for (const CodexTurnItemSnapshot& i : t.Items) {
      if (i.Type == "userMessage" && i.ClientID == client_id) return t.ID;
    }
  }
  return "";
}

bool CodexThreadSnapshot::AllTurnItemsComplete() const {
  return std::all_of(Turns.begin(), Turns.end(), [](const CodexTurnSnapshot& t) { return t.ItemsComplete(); });
}

bool CodexThreadSnapshot::TurnContainsOnlyUserMessage(std::string_view turn_id, std::string_view client_id) const {
  if (turn_id.empty() || client_id.empty()) return false;
  for (const CodexTurnSnapshot& t : Turns) {
    if (t.ID != turn_id) continue;
    return t.Items.size() == 1 && t.Items[0].Type == "userMessage" && t.Items[0].ClientID == client_id;
  }
  return false;
}

namespace {

struct Opened {
  std::unique_ptr<Connection> conn;
  base::Error err;
};

Opened openCodexAppServerProxy(const ExecCodexAppServerClient& client, const base::Context& ctx,
                               const std::string& codex_home, const std::string& codex_path,
                               const std::string& generation) {
  auto inst = validateCodexAppServerProxyInstallation(codex_home, codex_path);
  if (!inst) return {nullptr, inst.error()};
  auto snapshot = [&]() {
    return client.endpointSnapshot ? client.endpointSnapshot(inst->home) : codexEndpointFileSnapshot(inst->home);
  };
  auto first = snapshot();
  if (!first) return {nullptr, wrapStep(ErrCodexAppServerUnavailable, "endpoint unavailable")};
  base::Command cmd;
  cmd.argv = {inst->codex, "app-server", "proxy", "--sock", first->SocketPath};
  cmd.env = codexAppServerProxyEnvironment(inst->home);
  cmd.stdin_mode = base::Stdio::Pipe();
  cmd.stdout_mode = base::Stdio::Pipe();
  cmd.stderr_mode = base::Stdio::Null();
  cmd.cancel_signal = SIGKILL;
  cmd.kill_grace = std::chrono::nanoseconds::zero();
  auto fd = pin(cmd, client.GenerationRoot, *inst, generation);
  if (!fd) return {nullptr, fd.error()};
  auto proc = base::StartCommand(ctx, cmd);
  *fd = base::Fd();  // the parent's copy, closed after the attempt
  if (!proc) return {nullptr, wrapStep(ErrCodexAppServerUnavailable, "proxy start failed")};
  base::Fd out = proc->TakeStdout();
  auto c = std::make_unique<Connection>(std::move(*proc), std::move(out), *first);
  auto fail = [&](base::Error err) {
    c->Close();
    return Opened{nullptr, std::move(err)};
  };
  if (c->handshake()) return fail(wrapStep(ErrCodexAppServerUnavailable, "websocket handshake failed"));
  const std::string version = base::TrimSpace(client.Version).empty() ? "dev" : client.Version;
  auto init = c->request(1, "initialize",
                         {{"clientInfo", {{"name", "codex_app_server_daemon"}, {"title", "Pellmor Listener"},
                                          {"version", version}}},
                          {"capabilities", json::object()}});
  if (!init) return fail(wrapStep(ErrCodexAppServerUnavailable, "initialize failed"));
  const std::string userAgent = JSONStringMember(*init, "userAgent");
  if (base::TrimSpace(userAgent).empty() || JSONStringMember(*init, "platformFamily") != "unix") {
    return fail(ErrCodexAppServerUnsupported);
  }
  auto reported = base::Realpath(base::filepath::Clean(JSONStringMember(*init, "codexHome")));
  if (JSONStringMember(*init, "codexHome").empty() || !reported || *reported != inst->home) {
    return fail(ErrCodexAppServerEndpointChanged);
  }
  c->endpoint.UserAgent = userAgent;
  c->endpoint.CodexHome = inst->home;
  if (c->notify("initialized", json::object())) {
    return fail(wrapStep(ErrCodexAppServerUnavailable, "initialized notification failed"));
  }
  auto second = snapshot();
  if (!second || second->SocketPath != first->SocketPath || second->UID != first->UID ||
      second->Mode != first->Mode || second->Device != first->Device || second->Inode != first->Inode) {
    return fail(ErrCodexAppServerEndpointChanged);
  }
  return {std::move(c), {}};
}

}  // namespace

base::Result<CodexEndpointSnapshot> ExecCodexAppServerClient::ProbeEndpointAtGeneration(const base::Context& ctx,
                                                                                        const std::string& codex_home,
                                                                                        const std::string& codex_path,
                                                                                        const std::string& generation) {
  Opened o = openCodexAppServerProxy(*this, ctx, codex_home, codex_path, generation);
  if (!o.conn) return std::unexpected(o.err);
  CodexEndpointSnapshot e = o.conn->endpoint;
  o.conn->Close();
  return e;
}

StockCodexAppServerClient::ThreadRead ExecCodexAppServerClient::ReadThreadAtGeneration(
    const base::Context& ctx, const std::string& codex_home, const std::string& codex_path,
    const std::string& generation, const std::string& thread_id, bool include_turns) {
  Opened o = openCodexAppServerProxy(*this, ctx, codex_home, codex_path, generation);
  if (!o.conn) return {{}, {}, o.err};
  ThreadRead out;
  out.Endpoint = o.conn->endpoint;
  auto t = detail::readCodexThread(o.conn->wire(), thread_id, include_turns, 2);
  o.conn->Close();
  if (!t) {
    out.Err = t.error();
  } else {
    out.Thread = std::move(*t);
  }
  return out;
}

base::Result<CodexEndpointSnapshot> ExecCodexAppServerClient::ProbeEndpoint(const base::Context& ctx,
                                                                            const std::string& codex_home,
                                                                            const std::string& codex_path) {
  return ProbeEndpointAtGeneration(ctx, codex_home, codex_path, "");
}

StockCodexAppServerClient::ThreadRead ExecCodexAppServerClient::ReadThread(const base::Context& ctx,
                                                                           const std::string& codex_home,
                                                                           const std::string& codex_path,
                                                                           const std::string& thread_id,
                                                                           bool include_turns) {
  return ReadThreadAtGeneration(ctx, codex_home, codex_path, "", thread_id, include_turns);
}

std::pair<CodexTurnStartResult, base::Error> ExecCodexAppServerClient::StartTurnWhenSampledIdle(
    const base::Context& ctx, const CodexStartTurnRequest& req) {
  CodexTurnStartResult result;
  Opened o = openCodexAppServerProxy(*this, ctx, req.CodexHome, req.CodexPath, req.CodexGeneration);
  if (!o.conn) return {result, turnStartError(o.err, false, false)};
  Connection& c = *o.conn;
  result.Endpoint = c.endpoint;
  if (!c.endpoint.SameEndpoint(req.ExpectedEndpoint)) {
    return {result, turnStartError(ErrCodexAppServerEndpointChanged, false, false)};
  }
  // Two samples a gap apart must both find the thread idle.
  for (int sample = 0; sample < 2; sample++) {
    if (sample == 1) {
      const auto gap = req.IdleSampleGap > std::chrono::nanoseconds::zero()
                           ? req.IdleSampleGap
                           : std::chrono::nanoseconds(kDefaultGap);
      if (ctx.Wait(gap)) return {result, turnStartError(ctx.Err(), false, false)};
    }
    auto t = detail::readCodexThread(c.wire(), req.ThreadID, false, 2 + sample);
    if (!t) return {result, turnStartError(t.error(), false, false)};
    if (t->Status == "active") {
      result.Busy = true;
      return {result, {}};
    }
    if (t->Status != "idle") return {result, turnStartError(threadStatusError(t->Status), false, false)};
    if (!req.ExpectedSource.empty() && t->Source != req.ExpectedSource) {
      return {result, turnStartError(ErrCodexThreadIneligible, false, false)};
    }
  }
  if (req.BeforeSubmit) {
    if (base::Error e = req.BeforeSubmit()) return {result, turnStartError(e, false, false)};
  }
  auto r = c.request(4, "turn/start",
                     {{"threadId", req.ThreadID},
                      {"clientUserMessageId", req.ClientUserMessageID},
                      {"input", json::array({{{"type", "text"}, {"text", req.Instruction}, {"textElements", json::array()}}})}});
  if (!r) return {result, turnStartError(r.error(), true, isDefinitelyPreMutationCodexRejection(r.error()))};
  std::string turnID = detail::codexTurnStartTurnID(*r);
  if (turnID.empty()) {
    return {result, turnStartError(base::Error::New("Codex turn/start response missing turn id"), true, false)};
  }
  result.Accepted = true;
  result.SubmissionTurnID = turnID;
  auto inst = validateCodexAppServerProxyInstallation(req.CodexHome, req.CodexPath);
  auto fresh = !inst ? base::Result<CodexEndpointSnapshot>(std::unexpected(inst.error()))
               : endpointSnapshot ? endpointSnapshot(inst->home)
                                  : codexEndpointFileSnapshot(inst->home);
  const CodexEndpointSnapshot& e = c.endpoint;
  result.EndpointChanged = !fresh || fresh->SocketPath != e.SocketPath || fresh->UID != e.UID ||
                           fresh->Mode != e.Mode || fresh->Device != e.Device || fresh->Inode != e.Inode;
  return {result, {}};
}

base::Result<CodexDaemonLifecycleSnapshot> ExecCodexAppServerClient::ProbeDaemonLifecycleAtGeneration(
    const base::Context& ctx, const std::string& codex_home, const std::string& codex_path,
    const std::string& generation) {
  BASE_ASSIGN_OR_RETURN(Installation inst, validateCodexAppServerProxyInstallation(codex_home, codex_path));
  base::Command cmd;
  cmd.argv = {inst.codex, "app-server", "daemon", "version"};
  cmd.env = codexAppServerProxyEnvironment(inst.home);
  cmd.stderr_mode = base::Stdio::Null();
  cmd.stdout_limit = kDaemonOutputLimit;
  cmd.cancel_signal = SIGKILL;
  cmd.kill_grace = std::chrono::nanoseconds::zero();
  BASE_ASSIGN_OR_RETURN(base::Fd fd, pin(cmd, GenerationRoot, inst, generation));
  base::CommandResult r = base::RunCommand(ctx, cmd);
  fd = base::Fd();
  if (!r.ok() || r.stdout_truncated) return std::unexpected(ErrCodexAppServerUnavailable);
  return detail::decodeCodexDaemonLifecycle(r.stdout_data);
}

StockCodexAppServerClient::ThreadRead readCodexThreadAtGeneration(const base::Context& ctx,
                                                                  StockCodexAppServerClient* client,
                                                                  const std::string& codex_home,
                                                                  const std::string& codex_path,
                                                                  const std::string& generation,
                                                                  const std::string& thread_id, bool include_turns) {
  auto* pinned = dynamic_cast<generationPinnedCodexAppServerClient*>(client);
  if (!pinned || base::TrimSpace(generation).empty()) {
    return {{}, {}, base::Error::New("generation-pinned Codex proxy is unavailable")};
  }
  return pinned->ReadThreadAtGeneration(ctx, codex_home, codex_path, generation, thread_id, include_turns);
}

}  // namespace pellmorbus
