#include "cmd/pellmor/shell/worker_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

class WorkerLogTest : public pellmorbus::testing::TempDirTest {};

TEST_F(WorkerLogTest, AppendsOneLinePerCall) {
  Paths paths;
  paths.Logs = P("home/logs");
  base::ScopedOverride clock(base::Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600) + std::chrono::milliseconds(999));
  });
  WriteDaemonWorkerLog("auto.update", "info", "auto_update.committed", {{"version", "<1.2&>"}}, paths);
  WriteDaemonWorkerLog("sync.library", "error", "sync.once_failed", nullptr, paths);
  EXPECT_EQ(Get("home/logs/pellmord.jsonl"),
            "{\"component\":\"auto.update\",\"data\":{\"version\":\"\\u003c1.2\\u0026\\u003e\"},\"level\":\"info\","
            "\"msg\":\"auto_update.committed\",\"ts\":\"2026-01-01T00:00:00Z\"}\n"
            "{\"component\":\"sync.library\",\"data\":null,\"level\":\"error\",\"msg\":\"sync.once_failed\","
            "\"ts\":\"2026-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(Perm("home/logs"), 0700u);
  EXPECT_EQ(Perm("home/logs/pellmord.jsonl"), 0600u);
}

TEST_F(WorkerLogTest, LostWhenTheDirectoryCannotBeMade) {
  Put("file", "x");
  Paths paths;
  paths.Logs = P("file/logs");
  WriteDaemonWorkerLog("auto.update", "warn", "x", nullptr, paths);  // no crash, no error
  EXPECT_EQ(Get("file"), "x");
}

}  // namespace
}  // namespace pellmor::cmd
