// Fuzz target: arbitrary bytes through the daemon's request reader, the
// protocol gate and the request pipeline with its operation table. Every
// answer must be one valid response line, and the daemon must still answer
// health; nothing may crash or hang.
//
// The daemon serves a fixture home: two loaded agents (acme.alpha and
// acme.beta, bots alpha and beta), the message and repair handlers, and the
// owner capability of kFuzzOwnerCapability, which the seed corpus uses, so
// inputs get past authorization into the handlers and the store.
//
// Most inputs are structured: the first byte says how the rest builds a
// well-formed request with the owner's authorization for one of the
// handlers' operations (its usual parameters, patched or with one value
// replaced by the fuzz bytes), so most runs get past authorization and the
// gate into the handlers. A first byte with its two low bits clear sends
// the rest as the raw request line instead (the reader, framing and gate on
// arbitrary bytes). The counts of inputs, structured inputs and inputs that
// reached a handler are printed at exit.
//
// Built with clang and -fsanitize=fuzzer it is a libFuzzer target; built
// with the project's compiler, fuzz_driver.cpp runs it over the seed corpus
// and a fixed set of mutated inputs.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_home.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/messages/repair.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/protocol/handshake.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/testing/profile_fixture.h"

namespace {

// Inputs up to this size are written to the socket pair without a thread
// (well below a Unix socket's default send buffer).
constexpr size_t kInlineWriteBytes = 64 * 1024;

// The owner capability of the fixture home (the seed corpus carries it).
constexpr char kFuzzOwnerCapability[] = "pcp_AAAAAAAAAAAAAAAAAAAAAAAA";

pellmorbus::Daemon* fuzzDaemonAtExit = nullptr;
std::atomic<int64_t> inputsRun{0};
std::atomic<int64_t> structuredRun{0};
std::atomic<int64_t> reachedHandler{0};  // inputs that a message or repair handler served
std::atomic<bool> servedByHandler{false};  // set by a handler during the current input

void reportReach() {
  const int64_t runs = inputsRun.load(), reached = reachedHandler.load();
  std::fprintf(stderr, "fuzz: %lld inputs (%lld structured), %lld reached a message handler (%.1f%%)\n",
               static_cast<long long>(runs), static_cast<long long>(structuredRun.load()),
               static_cast<long long>(reached), runs > 0 ? 100.0 * static_cast<double>(reached) / runs : 0.0);
}

// The handlers' operations with parameters they accept.
struct requestTemplate {
  const char* op;
  const char* params;
};
constexpr requestTemplate kTemplates[] = {
    {"messages.send",
     R"({"from_bot":"alpha","to":["beta"],"body":{"format":"markdown","content":"fuzz hello"},)"
     R"("idempotency_key":"op_ffffffffffffffffffffffff","thread_id":"t1"})"},
    {"messages.wait", R"({"profile":"acme.beta","timeout_ms":0,"kinds":["message"]})"},
    {"messages.receive", R"({"profile":"acme.beta","message_id":"msg_FFFFFFFFFFFFFFFFFFFFFFFF"})"},
    {"messages.renew", R"({"profile":"acme.beta","message_id":"msg_FFFFFFFFFFFFFFFFFFFFFFFF","lease_ttl_ms":60000})"},
    {"messages.ack", R"({"bot":"beta","message_id":"msg_FFFFFFFFFFFFFFFFFFFFFFFF"})"},
    {"messages.release", R"({"profile":"acme.beta","message_id":"msg_FFFFFFFFFFFFFFFFFFFFFFFF","reason":"later"})"},
    {"messages.list", R"({"profile":"acme.beta","limit":5,"state":"unclaimed"})"},
    {"messages.sent", R"({"profile":"acme.alpha","limit":5})"},
    {"activity.complete", R"({"profile":"acme.beta","message_id":"msg_FFFFFFFFFFFFFFFFFFFFFFFF"})"},
    {"messages.repair", R"({"dry_run":true})"},
};

// The request line a structured input stands for: the template that byte 1
// picks; byte 0's bits 2-3 say how the rest changes it: kept (a JSON object
// in the rest is merged in as a patch), or one value (picked by byte 2)
// replaced by the rest as text, as a number or as parsed JSON.
std::string structuredLine(std::string_view input) {
  using nlohmann::json;
  const uint8_t how = input.size() > 0 ? static_cast<uint8_t>(input[0]) >> 2 & 3 : 0;
  const uint8_t pick = input.size() > 1 ? static_cast<uint8_t>(input[1]) : 0;
  const uint8_t field = input.size() > 2 ? static_cast<uint8_t>(input[2]) : 0;
  const std::string_view rest = input.size() > 3 ? input.substr(3) : std::string_view();
  const requestTemplate& t = kTemplates[pick % std::size(kTemplates)];
  json params = json::parse(t.params);
  if (how == 0) {
    json patch = json::parse(rest, nullptr, false);
    if (patch.is_object()) params.merge_patch(patch);
  } else if (!params.empty()) {
    auto it = params.begin();
    std::advance(it, field % params.size());
    if (how == 1) {
      *it = std::string(rest);
    } else if (how == 2) {
      uint64_t n = 0;
      for (char c : rest.substr(0, 8)) n = n << 8 | static_cast<uint8_t>(c);
      *it = (field & 0x80) ? static_cast<int64_t>(n) : static_cast<int64_t>(n >> 1);
    } else {
      json v = json::parse(rest, nullptr, false);
      if (!v.is_discarded()) *it = std::move(v);
    }
  }
  json req = {{"id", "req_fuzz-" + std::to_string(pick)},
              {"op", t.op},
              {"auth", {{"mode", "owner"}, {"capability", kFuzzOwnerCapability}}},
              {"params", std::move(params)}};
  return req.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

// Closes the fuzz daemon (the driver calls it before exiting; libFuzzer
// runs end without it); its home goes at exit.
extern "C" void PellmorFuzzCleanup() {
  if (fuzzDaemonAtExit) (void)fuzzDaemonAtExit->Close();
}

namespace {

std::shared_ptr<pellmorbus::Daemon> fuzzDaemon() {
  static std::shared_ptr<pellmorbus::Daemon> daemon = [] {
    pellmorbus::DaemonOptions options;
    options.Paths = fuzzsupport::FuzzHomePaths();
    const pellmorbus::Paths& paths = options.Paths;
    auto fail = [](const char* what, const base::Error& err) {
      std::fprintf(stderr, "fuzz home: %s: %s\n", what, err.Message().c_str());
      std::abort();
    };
    if (base::Error err = base::MkdirAll(paths.Home, 0700)) fail("home", err);
    if (base::Error err = pellmorbus::WritePrivateFileAtomic(paths.OwnerCapability,
                                                             std::string(kFuzzOwnerCapability) + "\n", 0600))
      fail("owner capability", err);
    if (base::Error err = pellmorbus::testing::WriteFixtureAgents(
            paths, {{.handle = "acme.alpha", .bot_name = "alpha"}, {.handle = "acme.beta", .bot_name = "beta"}}))
      fail("agents", err);
    pellmorbus::InstallMessageHooks(options.Hooks);
    pellmorbus::InstallRepairHooks(options.Hooks);
    // Every handler counts the inputs that reached it.
    for (auto& [op, handler] : options.Hooks.Operations) {
      handler = [inner = handler](pellmorbus::Daemon& d, const base::Context& ctx, const pellmorbus::SocketRequest& req) {
        servedByHandler = true;
        return inner(d, ctx, req);
      };
    }
    options.ExpectedUID = static_cast<uint32_t>(::getuid());
    options.LogWriter = [](std::string_view) {};
    options.SocketWatchdogInterval = std::chrono::nanoseconds(-1);
    auto d = pellmorbus::StartDaemon(base::Background(), std::move(options));
    if (!d) {
      std::fprintf(stderr, "fuzz daemon: %s\n", d.error().Message().c_str());
      std::abort();
    }
    fuzzDaemonAtExit = d->get();
    std::atexit(reportReach);  // libFuzzer ends without the driver's cleanup
    return *d;
  }();
  return daemon;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

void checkResponse(const pellmorbus::SocketResponse& resp) {
  auto line = pellmorbus::EncodeSocketResponse(resp);
  check(line.has_value(), "response encodes");
  check(line->find('\n') == std::string::npos, "response is one line");
  check(base::IsValidJSON(*line), "response is JSON");
  auto back = pellmorbus::DecodeSocketResponse(*line);
  check(back.has_value(), "response decodes");
  check(back->OK == !resp.Error.has_value(), "ok matches the error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto daemon = fuzzDaemon();
  inputsRun++;  // every input, also those the reader refuses
  // Raw when the first byte's two low bits are clear (and for the seed
  // corpus's plain lines, which start with "{" or a letter of their own).
  const bool structured = size > 0 && (data[0] & 3) != 0 && data[0] != '{';
  if (structured) {
    structuredRun++;
    input = structuredLine(input);
  }

  // The reader: the bytes as a peer would send them, then end of stream.
  auto pair = base::SocketPair();
  check(pair.has_value(), "socket pair");
  auto& [server, client] = *pair;
  std::string line;
  {
    std::string sent = input.substr(0, 1100000);
    // A small input fits in the socket's buffer and is written from this
    // thread; a writer thread (a scheduling round trip per input, which is
    // most of a run's time on a busy machine) only for large ones.
    auto write = [&] {
      (void)client.Write(sent);
      (void)client.CloseWrite();
    };
    std::thread writer;
    if (sent.size() <= kInlineWriteBytes) {
      write();
    } else {
      writer = std::thread(write);
    }
    base::LineReader reader(server);
    auto read = pellmorbus::detail::readSocketRequestLine(server, reader);
    if (writer.joinable()) writer.join();
    if (!read) {
      const std::string& m = read.error().Message();
      check(m == "request too large" || m == "invalid request", "reader errors are the protocol's");
      return 0;
    }
    line = *read;
  }

  // The handshake test and the gate on their own.
  (void)pellmorbus::detail::isHandshakeLine(line);
  if (auto req = pellmorbus::DecodeSocketRequest(line)) {
    auto gated = pellmorbus::detail::validateAndDecodeSocketRequest(*req);
    if (!gated) (void)pellmorbus::detail::classifySocketValidationError(gated.error());
  }

  // The whole pipeline on a Unix connection of this process. A wait the
  // input asks for (messages.wait with any timeout_ms) ends with the
  // request's context, so one slow input does not stall the run.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(25));
    servedByHandler = false;
    pellmorbus::SocketResponse resp = daemon->HandleRequest(ctx, server, line);
    cancel();
    if (servedByHandler) reachedHandler++;
    checkResponse(resp);
  }

  // And the daemon still answers health afterwards.
  pellmorbus::SocketResponse health =
      daemon->HandleRequest(base::Background(), server, R"({"id":"req_fuzz-health","op":"health","params":{"brief":true}})");
  checkResponse(health);
  check(health.OK, "the daemon still answers health");
  return 0;
}
