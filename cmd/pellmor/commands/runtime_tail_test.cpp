#include "cmd/pellmor/commands/runtime_tail.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"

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

}  // namespace
}  // namespace pellmor::cmd
