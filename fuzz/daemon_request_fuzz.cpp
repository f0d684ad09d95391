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

std::string* fuzzHome = nullptr;
pellmorbus::Daemon* fuzzDaemonAtExit = nullptr;
std::atomic<int64_t> inputsRun{0};
std::atomic<int64_t> reachedHandler{0};  // inputs that a message or repair handler served

void reportReach() {
  std::fprintf(stderr, "fuzz: %lld inputs, %lld reached a message handler\n", static_cast<long long>(inputsRun.load()),
               static_cast<long long>(reachedHandler.load()));
}

}  // namespace

// Closes the fuzz daemon and removes its home (the driver calls it before
// exiting; libFuzzer runs end without it).
extern "C" void PellmorFuzzCleanup() {
  if (fuzzDaemonAtExit) (void)fuzzDaemonAtExit->Close();
  if (fuzzHome) (void)base::RemoveAll(*fuzzHome);
}

namespace {

std::shared_ptr<pellmorbus::Daemon> fuzzDaemon() {
  static std::shared_ptr<pellmorbus::Daemon> daemon = [] {
    char tmpl[] = "/tmp/pellmor-fuzz-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    fuzzHome = new std::string(dir);
    ::setenv("HOME", (dir + "/user").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/user/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", (dir + "/user/.pellmor-io").c_str(), 1);
    (void)base::MkdirAll(dir + "/user", 0700);
    pellmorbus::Principal principal;
    principal.Home = dir + "/user/.pellmor-io";
    principal.Origin = "https://pellmor.example";
    pellmorbus::DaemonOptions options;
    options.Paths = *pellmorbus::ResolvePathsForPrincipal(principal);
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
        reachedHandler++;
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
  inputsRun++;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(25));
    pellmorbus::SocketResponse resp = daemon->HandleRequest(ctx, server, line);
    cancel();
    checkResponse(resp);
  }

  // And the daemon still answers health afterwards.
  pellmorbus::SocketResponse health =
      daemon->HandleRequest(base::Background(), server, R"({"id":"req_fuzz-health","op":"health","params":{"brief":true}})");
  checkResponse(health);
  check(health.OK, "the daemon still answers health");
  return 0;
}
