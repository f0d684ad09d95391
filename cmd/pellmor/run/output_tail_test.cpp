#include "cmd/pellmor/run/output_tail.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

// A reader over a text that hands out at most `step` bytes a call and can
// fail once the text is used up.
struct ScriptedReader {
  std::string text;
  size_t step = kRuntimeTailChunkBytes;
  bool failAtEnd = false;
  size_t pos = 0;

  base::Result<size_t> operator()(char* buf, size_t n) {
    if (pos == text.size() && failAtEnd) return std::unexpected(base::Error::New("read broke"));
    size_t k = std::min({n, step, text.size() - pos});
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  }
};

class RuntimeTailTest : public pellmorbus::testing::TempDirTest {
 protected:
  std::string Text(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 13) % 26);
    return s;
  }
};

TEST_F(RuntimeTailTest, KeepsTheLastBytesAcrossChunkSizes) {
  const std::string input = Text(100000);
  const struct {
    const char* name;
    size_t limit;
    size_t step;
  } cases[] = {
      {"default limit, full chunks", 65536, kRuntimeTailChunkBytes},
      {"default limit, small reads", 65536, 1000},
      {"one chunk longer than the limit", 1024, kRuntimeTailChunkBytes},
      {"limit equal to a chunk", kRuntimeTailChunkBytes, kRuntimeTailChunkBytes},
  };
  for (const auto& c : cases) {
    std::string copied;
    ScriptedReader reader{.text = input, .step = c.step};
    base::Error err = CopyRuntimeOutputTail(
        std::ref(reader),
        [&](std::string_view chunk) {
          copied.append(chunk);
          return base::Error();
        },
        P("run.log"), c.limit);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(copied, input) << c.name;
    EXPECT_EQ(Get("run.log"), input.substr(input.size() - c.limit)) << c.name;
  }
}

TEST_F(RuntimeTailTest, FailuresDoNotStopTheCopyAndComeBackInOrder) {
  const std::string input = Text(70000);
  // The log cannot be written (its directory is a file): every chunk still
  // reaches the writer, and the final rewrite's error is the answer.
  Put("file", "x");
  std::string copied;
  ScriptedReader reader{.text = input};
  base::Error err = CopyRuntimeOutputTail(
      std::ref(reader),
      [&](std::string_view chunk) {
        copied.append(chunk);
        return base::Error();
      },
      P("file/run.log"), 65536);
  EXPECT_TRUE(err);
  EXPECT_EQ(copied, input);

  // A failing writer: the log is kept current and the first write error is
  // returned at the end.
  int writes = 0;
  ScriptedReader again{.text = input};
  err = CopyRuntimeOutputTail(
      std::ref(again),
      [&](std::string_view) { return base::Errorf("write %d failed", ++writes); }, P("run.log"), 65536);
  EXPECT_EQ(err.Message(), "write 1 failed");
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(Get("run.log"), input.substr(input.size() - 65536));

  // A read error ends the copy at once; the log holds the tail so far.
  ScriptedReader broken{.text = "partial", .failAtEnd = true};
  err = CopyRuntimeOutputTail(std::ref(broken), [](std::string_view) { return base::Error(); }, P("run.log"), 1024);
  EXPECT_EQ(err.Message(), "read broke");
  EXPECT_EQ(Get("run.log"), "partial");
  EXPECT_EQ(List(""), (std::vector<std::string>{"file", "run.log", "user"}));
}

class RuntimeExitOutputTest : public pellmorbus::testing::TempDirTest {};

std::string numberedLines(int n, bool finalLF) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line " + std::to_string(i);
    if (i < n || finalLF) s += "\n";
  }
  return s;
}

TEST_F(RuntimeExitOutputTest, ExitOutputPrintsTheLastLinesAndRemovesTheLog) {
  struct Case {
    std::string name, log, printed;
  };
  std::string longLine(70000, 'x');
  const std::vector<Case> cases = {
      // The empty piece after the final line feed takes the 80th place.
      {"final line feed", numberedLines(200, true), "\n" + numberedLines(200, true).substr(numberedLines(121, true).size())},
      {"no final line feed", numberedLines(200, false),
       "\n" + numberedLines(200, false).substr(numberedLines(120, true).size()) + "\n"},
      // Longer than 64 KiB: starts at the first whole line in the last 64 KiB.
      {"long log", longLine + "\nlast line\n", "\nlast line\n"},
      {"empty log", "", ""},
  };
  for (const auto& c : cases) {
    Put("out.log", c.log, kRuntimeTailDoneMode);  // as the tail helper leaves it when done
    pellmorbus::testing::StdoutCapture capture(P("captured"));
    PrintRuntimeExitOutput(P("out.log"));
    EXPECT_EQ(capture.Finish(), c.printed) << c.name;
    EXPECT_FALSE(Exists("out.log")) << c.name;
  }
  // No helper ever wrote (or it died): nothing once the wait has passed.
  base::ScopedOverride shortWait(runtimeExitOutputWait, [] { return std::chrono::nanoseconds(std::chrono::milliseconds(50)); });
  pellmorbus::testing::StdoutCapture capture(P("captured"));
  PrintRuntimeExitOutput(P("never-written.log"));
  EXPECT_EQ(capture.Finish(), "");
}

// The runtime has ended but the tail helper still copies its last output
// when `pellmor run` looks: what it prints is the whole tail, and the log is
// gone once the helper is done too (no late rewrite brings it back).
TEST_F(RuntimeExitOutputTest, ExitOutputWaitsForTheTailHelperToFinish) {
  pellmorbus::testing::Gate readerStarted;
  const std::string first = numberedLines(100, true);
  const std::string rest = numberedLines(200, true).substr(first.size());
  int step = 0;
  auto read = [&](char* buf, size_t n) -> base::Result<size_t> {
    const std::string* chunk = nullptr;
    if (step == 0) chunk = &first;
    if (step == 1) {
      readerStarted.Wait();
      chunk = &rest;
    }
    ++step;
    if (!chunk) return size_t{0};
    EXPECT_LE(chunk->size(), n);
    std::memcpy(buf, chunk->data(), chunk->size());
    return chunk->size();
  };
  std::thread helper([&] {
    EXPECT_FALSE(CopyRuntimeOutputTail(read, [](std::string_view) { return base::Error(); }, P("out.log"), 65536));
  });
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return Exists("out.log"); }));
  base::ScopedOverride opening(runtimeExitOutputWait, [&] {
    readerStarted.Open();
    return std::chrono::nanoseconds(pellmorbus::testing::ScaledBound(std::chrono::seconds(60)));
  });
  pellmorbus::testing::StdoutCapture capture(P("captured"));
  PrintRuntimeExitOutput(P("out.log"));
  const std::string printed = capture.Finish();
  helper.join();
  EXPECT_NE(printed.find("line 200\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("line 100\n"), std::string::npos) << printed;
  EXPECT_FALSE(Exists("out.log"));
}

}  // namespace
}  // namespace pellmor::cmd
