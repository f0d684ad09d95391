// The output tail of a transient runtime: `pellmor __runtime-tail` receives a
// pane's output on standard input and keeps only its last bytes in a private
// log file, replaced whole after every read so a reader never sees a partial
// file. `pellmor run` prints that log when the runtime ends, once the helper
// has marked it done.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {

inline constexpr size_t kRuntimeTailDefaultBytes = 65536;
inline constexpr size_t kRuntimeTailMinBytes = 1024;
inline constexpr size_t kRuntimeTailChunkBytes = 32768;

// Reads up to n bytes into buf: 0 at the end of the input.
using TailReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// Receives every chunk that was read.
using TailWriter = std::function<base::Error(std::string_view chunk)>;

// The mode of the log once its writer is done (the last rewrite, at the end
// of the input): a reader that finds it knows no more output will come. The
// log is 0600 while the helper still copies.
inline constexpr uint32_t kRuntimeTailDoneMode = 0400;

// Copies the input to the writer, keeping its last `limit` bytes in the log
// (rewritten after every chunk and once more at the end, marked done). A failing rewrite
// or write does not stop the copy; at the end the final rewrite's error comes
// first, then the first failed rewrite, then the first failed write. A read
// error ends the copy at once.
base::Error CopyRuntimeOutputTail(const TailReader& read, const TailWriter& write, const std::string& logPath,
                                  size_t limit);

// Replaces the log with bytes: directory 0700 (created with its parents),
// temporary ".runtime-tail-*" file of mode 0600 (kRuntimeTailDoneMode when
// done) beside it, renamed over the log. The temporary file is removed on
// any failure.
base::Error WriteRuntimeOutputTailLog(const std::string& logPath, std::string_view bytes, bool done = false);

// ---- the reader: what `pellmor run` prints when the runtime ends ----

// The last 80 lines of a finished runtime's output log (which is removed),
// once the tail helper has marked it done or runtimeExitOutputWait has
// passed.
void PrintRuntimeExitOutput(const std::string& logPath);
extern base::Seam<std::chrono::nanoseconds()> runtimeExitOutputWait;
// The text PrintRuntimeExitOutput prints (without the framing line feeds);
// absent when the log is missing.
std::optional<std::string> ReadRuntimeExitOutputTail(const std::string& path, size_t limit);
std::string LastRuntimeOutputLines(std::string_view text);

}  // namespace pellmor::cmd
