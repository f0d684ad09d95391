/*
 * Pins the exact bytes of the log lines in several time zones and the quiet behaviour when the log
 * cannot be written. The fixture fixes the engine's clock and starts each test in UTC; a test
 * changes TZ to move to another zone.
 */
#include "internal/pellmorsync/engine/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

class RuntimeLogTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetEnv("TZ", "UTC");
  }
  // The C library keeps the zone it last read, so it is told to read TZ again once the base
  // teardown is through.
  void TearDown() override {
    EngineTest::TearDown();
    ::tzset();
  }
  // The fraction .75 must vanish from the output, not round the second up.
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock_{
      Now, [] { return *base::ParseRFC3339("2026-01-02T03:04:05.75Z"); }};
};

TEST_F(RuntimeLogTest, LinesMatchTheirGoldenFormInEachZone) {
  pellmorbus::Paths paths = Paths();
  // The directory is absent at first, so the first write also has to create it, with mode 0700.
  ASSERT_FALSE(Exists("user/.pellmor-io/logs"));
  writeSyncRuntimeLog("info", "sync.projection.written", paths);
  nlohmann::json data = {{"path", "<a> & b"}, {"revision", 7}};
  SetEnv("TZ", "Europe/Berlin");
  writeSyncRuntimeLog("warn", "sync_push.refused", data, paths);
  EXPECT_EQ(Get("user/.pellmor-io/logs/pellmord.jsonl"),
            "{\"component\":\"sync.library\",\"data\":null,\"level\":\"info\",\"msg\":\"sync.projection.written\","
            "\"ts\":\"2026-01-02T03:04:05Z\"}\n"
            "{\"component\":\"sync.library\",\"data\":{\"path\":\"\\u003ca\\u003e \\u0026 b\",\"revision\":7},"
            "\"level\":\"warn\",\"msg\":\"sync_push.refused\",\"ts\":\"2026-01-02T04:04:05+01:00\"}\n");
  EXPECT_EQ(Perm("user/.pellmor-io/logs"), 0700u);
  EXPECT_EQ(Perm("user/.pellmor-io/logs/pellmord.jsonl"), 0600u);
  // A negative offset with a half hour: 03:04:05 less 3:30 is 23:34:05 on the day before.
  SetEnv("TZ", "America/St_Johns");
  EXPECT_EQ(localRFC3339Seconds(*base::ParseRFC3339("2026-01-02T03:04:05Z")), "2026-01-01T23:34:05-03:30");
}

TEST_F(RuntimeLogTest, AnUncreatableDirectoryWritesNothing) {
  pellmorbus::Paths paths = Paths();
  MkdirAll("user/.pellmor-io");
  Put("user/.pellmor-io/logs", "a file in the way");
  writeSyncRuntimeLog("error", "sync.failed", paths);  // returns quietly
  EXPECT_EQ(Get("user/.pellmor-io/logs"), "a file in the way");
}

// A FIFO in the log's place never holds the writer, with or without a
// reader, and gets no line.
TEST_F(RuntimeLogTest, AFifoInTheLogsPlaceIsNotWrittenAndNeverBlocks) {
  pellmorbus::Paths paths = Paths();
  MkdirAll("user/.pellmor-io/logs");
  const std::string fifo = P("user/.pellmor-io/logs/pellmord.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> wrote;
  std::future<void> done = wrote.get_future();
  // Runs in its own thread, so that a write stuck in open() fails the test after ten seconds
  // instead of hanging it.
  std::thread writer([&] {
    writeSyncRuntimeLog("info", "sync.projection.written", paths);
    wrote.set_value();
  });
  bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A writer held in open() is let go by a reader, so the test ends either way.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  EXPECT_TRUE(returned) << "the log write blocked on a FIFO";
  char buf[256];
  // 0 means no writer and no data, -1 a failed read; a positive count would be a line that got
  // through.
  EXPECT_LE(::read(reader, buf, sizeof(buf)), 0);
  ::close(reader);
}

}  // namespace
}  // namespace pellmorsync::detail
