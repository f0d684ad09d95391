// Fuzz target: arbitrary bytes through the daemon's request reader, the
// protocol gate and the request pipeline with its operation table. Every
// answer must be one valid response line; nothing may crash or hang.
//
// Built with clang and -fsanitize=fuzzer it is a libFuzzer target; built
// with the project's compiler, fuzz_driver.cpp runs it over the seed corpus
// and a fixed set of mutated inputs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/protocol/handshake.h"
#include "internal/pellmorbus/protocol/records.h"

namespace {

std::string* fuzzHome = nullptr;
pellmorbus::Daemon* fuzzDaemonAtExit = nullptr;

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
    options.ExpectedUID = static_cast<uint32_t>(::getuid());
    options.LogWriter = [](std::string_view) {};
    options.SocketWatchdogInterval = std::chrono::nanoseconds(-1);
    auto d = pellmorbus::StartDaemon(base::Background(), std::move(options));
    if (!d) {
      std::fprintf(stderr, "fuzz daemon: %s\n", d.error().Message().c_str());
      std::abort();
    }
    fuzzDaemonAtExit = d->get();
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
    std::thread writer([&] {
      (void)client.Write(sent);
      (void)client.CloseWrite();
    });
    base::LineReader reader(server);
    auto read = pellmorbus::detail::readSocketRequestLine(server, reader);
    writer.join();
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

  // The whole pipeline on a Unix connection of this process.
  pellmorbus::SocketResponse resp = daemon->HandleRequest(base::Background(), server, line);
  checkResponse(resp);
  return 0;
}
