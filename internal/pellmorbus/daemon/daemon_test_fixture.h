// A temporary home with a daemon for the daemon's tests: real Unix sockets,
// a real store file, the log captured in memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/testing/line_exchange.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

// Log lines written by a daemon under test.
class CapturedLog {
 public:
  LogWriter Writer() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    };
  }
  std::vector<nlohmann::json> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // The lines as written (each with its line feed).
  std::vector<std::string> RawLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<nlohmann::json> WithMsg(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines()) {
      if (l["msg"] == msg) out.push_back(l);
    }
    return out;
  }
  // Waits for a line with msg; false only when the bound (a hang) passes.
  bool WaitFor(std::string_view msg, std::chrono::milliseconds timeout = kHangBound) const {
    return WaitForCount({msg}, 1, timeout);
  }
  // Waits until n lines carry one of msgs.
  bool WaitForCount(std::initializer_list<std::string_view> msgs, size_t n,
                    std::chrono::milliseconds timeout = kHangBound) const {
    std::unique_lock lock(mu_);
    size_t seen = 0, found = 0;
    return cv_.wait_for(lock, timeout, [&] {
      for (; seen < lines_.size(); ++seen) {
        std::string m = nlohmann::json::parse(lines_[seen]).value("msg", "");
        for (auto want : msgs) {
          if (m == want) ++found;
        }
      }
      return found >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class DaemonTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    Principal p;
    p.Home = P("user/.pellmor-io");
    p.Origin = std::string(kProductionOrigin);
    auto paths = ResolvePathsForPrincipal(p);
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
  }
  void TearDown() override {
    for (auto& d : daemons_) (void)d->Close();
    daemons_.clear();
    TempDirTest::TearDown();
  }

  DaemonOptions Options() {
    DaemonOptions o;
    o.Paths = paths_;
    o.Version = "1.2.3-test";
    o.ExpectedUID = static_cast<uint32_t>(::getuid());
    o.LogWriter = log_.Writer();
    // The configured tmux, as `bus run` builds it.
    o.Tmux = std::make_shared<ExecTmuxController>(ResolveConfiguredTmuxBinary(""));
    // A managed session's pane runs "<pellmor> session-exec"; the test binary
    // itself would run its whole suite there (and launch sessions again), so
    // panes of these tests run a program that ends at once.
    o.PellmorExecutable = [] { return base::Result<std::string>("/bin/true"); };
    return o;
  }

  std::shared_ptr<Daemon> Start(DaemonOptions o) {
    auto d = StartDaemon(base::Background(), std::move(o));
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    if (!d) return nullptr;
    daemons_.push_back(*d);
    return *d;
  }
  std::shared_ptr<Daemon> Start() { return Start(Options()); }

  std::string OwnerCapability() {
    auto cap = ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    EXPECT_TRUE(cap);
    return cap ? *cap : "";
  }

  // One raw line to the Unix socket; the response line as it came.
  std::string RawLine(std::string_view line, const std::string& socket = "") {
    auto resp = ExchangeLine("unix", socket.empty() ? paths_.Socket : socket, line, 1 << 24);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    return resp ? *resp : "null";
  }
  // The same, decoded.
  nlohmann::json Raw(std::string_view line, const std::string& socket = "") {
    return nlohmann::json::parse(RawLine(line, socket));
  }

  // A request through the program's own client.
  SocketResponse Call(const std::string& op, nlohmann::json params, std::optional<SocketAuth> auth = std::nullopt,
                      Paths paths = {}) {
    SocketRequest req;
    req.ID = "req_test0000000000000000000000";
    req.Op = op;
    req.Auth = std::move(auth);
    req.Params = std::make_shared<const nlohmann::json>(std::move(params));
    // The bound only fails a hang: a loaded machine may take seconds to answer.
    auto resp = CallSocket(base::Background(), paths.Home.empty() ? paths_ : paths, req,
                           pellmorbus::testing::ScaledBound(std::chrono::seconds(30)));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    return resp ? *resp : SocketResponse{};
  }

  SocketAuth Owner(std::string cap = "") {
    SocketAuth a;
    a.Mode = "owner";
    a.Capability = cap.empty() ? OwnerCapability() : cap;
    return a;
  }

  static nlohmann::json ResultOf(const SocketResponse& r) {
    return r.Result ? nlohmann::json::parse(*r.Result) : nlohmann::json();
  }

  // Each written line of these events is exactly the compact encoding of its
  // object: keys in byte order, each once, at every depth.
  void ExpectCanonicalLines(std::initializer_list<std::string_view> msgs) {
    size_t seen = 0;
    for (const auto& raw : log_.RawLines()) {
      const nlohmann::json line = nlohmann::json::parse(raw);
      const std::string msg = line.value("msg", "");
      if (std::find(msgs.begin(), msgs.end(), msg) == msgs.end()) continue;
      ++seen;
      EXPECT_EQ(base::JSONCompact(line) + "\n", raw) << msg;
    }
    EXPECT_GT(seen, 0u) << "no line of these events was written";
  }

  Paths paths_;
  CapturedLog log_;
  std::vector<std::shared_ptr<Daemon>> daemons_;
};

}  // namespace pellmorbus::testing
