/*
 * Checks encoded log lines byte for byte, then drives the logger through a given writer and
 * through a real file in a temp directory, and last the watchdog timer and the peer watch. The
 * later tests use real threads, sockets and clocks: a call that has to come is awaited through an
 * event count, while a call that must not come is looked for after a short sleep. The errors
 * returned here test false on success, so EXPECT_FALSE on a close, a write or a stored result's
 * error means that it worked.
 */
#include "internal/pellmorbus/daemon/logger.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/net.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/timers.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/wait.h"

namespace pellmorbus {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The cast truncates to the clock's own tick, so the case with one nanosecond passes only while
// TimePoint counts nanoseconds.
base::TimePoint At(int64_t unix_nanos) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(nanoseconds(unix_nanos)));
}

// The fraction loses its trailing zeros: 120000000 ns prints as .12, none at all prints no point,
// and 1 ns keeps all nine digits.
TEST(StructuredLogLine, KeysInByteOrderTrimmedFractionAndEscapes) {
  struct Case {
    int64_t nanos;
    std::string ts;
  } cases[] = {
      {1772600767000000000, "2026-03-04T05:06:07Z"},
      {1772600767120000000, "2026-03-04T05:06:07.12Z"},
      {1772600767000000001, "2026-03-04T05:06:07.000000001Z"},
  };
  for (const auto& c : cases) {
    // The keys are given out of order on purpose; the expected line has "a" before "reason".
    nlohmann::json data = {{"reason", "a<b>&c"}, {"a", 1}};
    std::string line = structuredLogger::encodeLine(LogLevel::kWarn, "x.y_z", data, At(c.nanos));
    EXPECT_EQ(line, "{\"component\":\"pellmorbus\",\"data\":{\"a\":1,\"reason\":\"a\\u003cb\\u003e\\u0026c\"},"
                    "\"level\":\"warn\",\"msg\":\"x.y_z\",\"ts\":\"" + c.ts + "\"}\n");
  }
  // A default json value is null, not an empty object, so this covers the branch that writes {}. A
  // zero time still prints in full.
  EXPECT_EQ(structuredLogger::encodeLine(LogLevel::kInfo, "e", nlohmann::json(), At(0)),
            "{\"component\":\"pellmorbus\",\"data\":{},\"level\":\"info\",\"msg\":\"e\","
            "\"ts\":\"1970-01-01T00:00:00Z\"}\n");
}

TEST(StructuredLogLine, InvalidUTF8BecomesReplacementCharacter) {
  // The byte 0xff occurs in no valid UTF-8 text, and nlohmann's dump throws on it by default. The
  // line has to survive with the byte replaced and written as an ASCII escape.
  std::string line = structuredLogger::encodeLine(LogLevel::kInfo, "e", {{"v", std::string("a\xff")}}, At(0));
  EXPECT_NE(line.find("a\\ufffd"), std::string::npos) << line;
}

TEST(StructuredLogger, GivenWriterGetsWholeLinesAndCloseLeavesItAlone) {
  std::vector<std::string> lines;
  // The paths are empty because a logger with its own writer has no use for a directory.
  auto logger = newStructuredLogger([&](std::string_view l) { lines.emplace_back(l); },
                                    [] { return At(1772600767250000000); }, Paths{});
  ASSERT_TRUE(logger) << logger.error().Message();
  (*logger)->write(LogLevel::kInfo, "bus.started");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"component\":\"pellmorbus\",\"data\":{},\"level\":\"info\",\"msg\":\"bus.started\","
                      "\"ts\":\"2026-03-04T05:06:07.25Z\"}\n");
  // Closing succeeds although the logger opened no file, and the write after it must not reach the
  // lambda, so the count stays at 1.
  EXPECT_FALSE((*logger)->close());
  (*logger)->write(LogLevel::kInfo, "after.close");
  EXPECT_EQ(lines.size(), 1u);
}

TEST(StructuredLogger, AbsentLoggerDropsEverything) {
  // Neither a writer nor a clock is set here. Calling an empty std::function throws, so write has
  // to check before it uses them.
  structuredLogger none;
  none.write(LogLevel::kWarn, "nothing", {{"a", 1}});
  EXPECT_FALSE(none.close());
}

class LogFileTest : public testing::TempDirTest {};

TEST_F(LogFileTest, CreatesPrivateDirectoryAndAppendsConcurrentLinesWhole) {
  Paths paths;
  paths.Logs = P("home/logs");
  // Directory and file exist beforehand with wider modes and one line of content. That shows three
  // things at once: the directory is tightened, the file keeps its mode, and opening it does not
  // truncate.
  ASSERT_EQ(::mkdir(P("home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(paths.Logs.c_str(), 0755), 0);
  Put("home/logs/pellmord.jsonl", "{\"earlier\":true}\n", 0640);

  auto logger = newStructuredLogger(nullptr, nullptr, paths);
  ASSERT_TRUE(logger) << logger.error().Message();
  EXPECT_EQ(Perm("home/logs"), 0700u);
  EXPECT_EQ(Perm("home/logs/pellmord.jsonl"), 0640u);  // an existing file's mode stays

  std::vector<std::thread> threads;
  // 8 threads with 200 lines each give the 1600 counted below. The padding makes each line over
  // 300 bytes long, so a line handed over in pieces could be split by another thread and fail to
  // parse.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        (*logger)->write(LogLevel::kInfo, "load.line", {{"t", t}, {"pad", std::string(300, 'x')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE((*logger)->close());

  std::string data = Get("home/logs/pellmord.jsonl");
  size_t count = 0;
  size_t pos = data.find('\n') + 1;  // the earlier line
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    // A last line without its line feed would end up here, as find then returns npos.
    ASSERT_NE(end, std::string::npos);
    // With exceptions off, a broken line gives a discarded value, and the assertion can print it.
    auto parsed = nlohmann::json::parse(data.substr(pos, end - pos), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << data.substr(pos, end - pos);
    EXPECT_EQ(parsed["msg"], "load.line");
    ++count;
    pos = end + 1;
  }
  EXPECT_EQ(count, 1600u);

  Paths fresh;
  // None of these directories exists yet, so the parents have to be created too.
  fresh.Logs = P("other/deeper/logs");
  auto created = newStructuredLogger(nullptr, nullptr, fresh);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(Perm("other/deeper/logs/pellmord.jsonl"), 0600u);
}

// A log path that leads anywhere but a private file of the home is refused
// at once, and nothing is written or changed through it.
TEST_F(LogFileTest, RefusesLinkedFifoAndShareableLogPaths) {
  // This content and these modes are compared again after the loop, to show that no case wrote or
  // changed anything through a link.
  ASSERT_EQ(::mkdir(P("outside").c_str(), 0755), 0);
  Put("outside/user.log", "mine\n", 0644);
  struct Case {
    const char* name;
    std::function<void(const std::string& logs)> place;  // logs: relative to the temp dir
    const char* want;
  } cases[] = {
      {"file symlink", [&](const std::string& logs) {
         ASSERT_EQ(::mkdir(P(logs).c_str(), 0700), 0);
         ASSERT_EQ(::symlink(P("outside/user.log").c_str(), P(logs + "/pellmord.jsonl").c_str()), 0);
       }, "must not be a symlink"},
      {"directory symlink", [&](const std::string& logs) {
         ASSERT_EQ(::symlink(P("outside").c_str(), P(logs).c_str()), 0);
       }, "not a symlink"},
      {"fifo", [&](const std::string& logs) {
         ASSERT_EQ(::mkdir(P(logs).c_str(), 0700), 0);
         // A plain open of a FIFO for writing blocks until a reader comes, so a logger that opened
         // it that way would hang here instead of returning the error.
         ASSERT_EQ(::mkfifo(P(logs + "/pellmord.jsonl").c_str(), 0600), 0);
       }, "must be a regular file"},
      {"world-writable file", [&](const std::string& logs) {
         ASSERT_EQ(::mkdir(P(logs).c_str(), 0700), 0);
         Put(logs + "/pellmord.jsonl", "", 0666);
       }, "must not be writable by group or others"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home of its own for each case, h0 to h3, keeps what one case puts there out of the next.
    const std::string home = "h" + std::to_string(n++);
    ASSERT_EQ(::mkdir(P(home).c_str(), 0700), 0);
    Paths paths;
    paths.Logs = P(home + "/logs");
    c.place(home + "/logs");
    auto logger = newStructuredLogger(nullptr, nullptr, paths);
    ASSERT_FALSE(logger);
    EXPECT_NE(logger.error().Message().find(c.want), std::string::npos) << logger.error().Message();
  }
  EXPECT_EQ(Get("outside/user.log"), "mine\n");
  EXPECT_EQ(Perm("outside/user.log"), 0644u);
  EXPECT_EQ(Perm("outside"), 0755u);
}

TEST(WatchdogTimer, FiresOnceUnlessStoppedFirst) {
  testing::EventCount fired;
  StopFunc stop = startWatchdogTimer(milliseconds(10), [&] { fired.Add(); });
  ASSERT_TRUE(fired.WaitAtLeast(1));
  stop();  // waits for a running callback, so the count is final
  EXPECT_EQ(fired.Get(), 1);
  // Stopping again after the timer has fired and was stopped must be harmless.
  stop();

  std::atomic<int> stopped{0};
  StopFunc early = startWatchdogTimer(milliseconds(50), [&] { stopped++; });
  early();
  // Twice the timer's delay, so a timer that ignored the stop would have fired by now.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(stopped.load(), 0);
}

// A stop that comes while the callback runs returns only after it: the
// callback, given a while to notice, never sees the stop return first.
TEST(WatchdogTimer, StopWaitsForARunningCallback) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, stop_returned = false, seen_while_running = false;
  StopFunc stop = startWatchdogTimer(milliseconds(1), [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting gives up mu, which lets the stopper set its flag. If stop waits as it should, the
    // flag stays false and the wait ends after 300 ms with false; if stop returned early, this
    // would become true.
    seen_while_running = cv.wait_for(lock, milliseconds(300), [&] { return stop_returned; });
  });
  {
    // Without this wait the stop could come before the timer fires, and the test would prove
    // nothing.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  std::thread stopper([&] {
    // Called without holding mu: the callback needs mu to finish, so a stop that waited for it
    // under the lock would deadlock.
    stop();
    std::lock_guard lock(mu);
    stop_returned = true;
    cv.notify_all();
  });
  stopper.join();
  EXPECT_FALSE(seen_while_running) << "stop returned while the callback was still running";
}

TEST(PeerWatch, EndOfStreamCallsOnGoneAByteDoesNot) {
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  testing::EventCount gone;
  StopFunc stop = watchPeerGone(a.fd(), [&] { gone.Add(); });
  // Closing just the write side is enough for the other end to read end of stream.
  ASSERT_FALSE(b.CloseWrite());
  ASSERT_TRUE(gone.WaitAtLeast(1));
  EXPECT_EQ(gone.Get(), 1);
  stop();

  auto pair2 = base::SocketPair();
  ASSERT_TRUE(pair2);
  auto& [c, d] = *pair2;
  std::atomic<int> gone2{0};
  StopFunc stop2 = watchPeerGone(c.fd(), [&] { gone2++; });
  ASSERT_FALSE(d.Write("x"));
  // Gives the watch time to see the byte by itself, before the close adds an end of stream.
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_FALSE(d.Close());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(gone2.load(), 0);  // the byte ended the watch
  stop2();

  // A watch stopped before the peer leaves never calls back, and the
  // descriptor may be closed at once.
  auto pair3 = base::SocketPair();
  ASSERT_TRUE(pair3);
  auto& [e, f] = *pair3;
  std::atomic<int> gone3{0};
  StopFunc stop3 = watchPeerGone(e.fd(), [&] { gone3++; });
  // The stop comes before the close because the kernel may hand the same descriptor number to
  // another file right after.
  stop3();
  ASSERT_FALSE(e.Close());
  ASSERT_FALSE(f.Close());
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(gone3.load(), 0);
}

}  // namespace
}  // namespace pellmorbus
