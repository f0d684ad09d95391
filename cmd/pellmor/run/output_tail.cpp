#include "cmd/pellmor/run/output_tail.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"

namespace pellmor::cmd {

namespace {

constexpr size_t kExitOutputBytes = 65536;
constexpr size_t kExitOutputLines = 80;
constexpr std::chrono::milliseconds kExitOutputPoll{25};

}  // namespace

base::Error WriteRuntimeOutputTailLog(const std::string& logPath, std::string_view bytes, bool done) {
  const std::string dir = base::filepath::Dir(logPath);
  BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  std::string name = base::filepath::Join(dir, ".runtime-tail-XXXXXX");
  int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) return base::PathError("createtemp", name, errno);
  base::Fd fd(raw);
  auto fail = [&](base::Error err) {
    fd.Close();
    ::unlink(name.c_str());
    return err;
  };
  if (base::Error err = base::Fchmod(fd.get(), done ? kRuntimeTailDoneMode : 0600)) return fail(err);
  if (base::Error err = base::WriteAll(fd.get(), bytes)) return fail(err);
  if (base::Error err = fd.Close()) return fail(err);
  if (base::Error err = base::Rename(name, logPath)) return fail(err);
  return {};
}

base::Error CopyRuntimeOutputTail(const TailReader& read, const TailWriter& write, const std::string& logPath,
                                  size_t limit) {
  std::vector<char> chunk(kRuntimeTailChunkBytes);
  std::string tail;
  tail.reserve(limit + kRuntimeTailChunkBytes);
  base::Error firstRewriteErr;
  base::Error firstWriteErr;
  for (;;) {
    auto n = read(chunk.data(), chunk.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view data(chunk.data(), *n);
    if (data.size() < limit) {
      tail.append(data);
      if (tail.size() > limit) tail.erase(0, tail.size() - limit);
    } else {
      tail.assign(data.substr(data.size() - limit));
    }
    if (base::Error err = WriteRuntimeOutputTailLog(logPath, tail); err && !firstRewriteErr) firstRewriteErr = err;
    if (base::Error err = write(data); err && !firstWriteErr) firstWriteErr = err;
  }
  if (base::Error err = WriteRuntimeOutputTailLog(logPath, tail, /*done=*/true)) return err;
  if (firstRewriteErr) return firstRewriteErr;
  return firstWriteErr;
}

// ---- the reader ----

std::optional<std::string> ReadRuntimeExitOutputTail(const std::string& path, size_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::string();
  }
  auto st = base::Fstat(fd.get());
  if (!st || !st->IsRegular()) return std::string();
  int64_t size = st->size;
  int64_t start = size > static_cast<int64_t>(limit) ? size - static_cast<int64_t>(limit) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return std::string();
  auto data = base::ReadAll(fd.get(), limit);
  if (!data) return std::string();
  std::string text = std::move(*data);
  if (start > 0) {
    auto lf = text.find('\n');
    if (lf != std::string::npos && lf + 1 < text.size()) text.erase(0, lf + 1);
  }
  return text;
}

std::string LastRuntimeOutputLines(std::string_view text) {
  // Pieces end after each line feed; an empty piece after a final one
  // counts as a piece of its own.
  size_t pieces = 1;
  for (char c : text) pieces += c == '\n';
  if (pieces <= kExitOutputLines) return std::string(text);
  size_t skip = pieces - kExitOutputLines;
  size_t pos = 0;
  for (size_t i = 0; i < skip; ++i) pos = text.find('\n', pos) + 1;
  return std::string(text.substr(pos));
}

base::Seam<std::chrono::nanoseconds()> runtimeExitOutputWait([] {
  return std::chrono::nanoseconds(std::chrono::seconds(10));
});

void PrintRuntimeExitOutput(const std::string& logPath) {
  if (logPath.empty()) return;
  // The tail helper may still be copying what the pane wrote last: read
  // until it has marked the log done (or the wait for a helper that died
  // has passed), keeping the last read that found the file. The log is
  // removed only then, so no late rewrite brings it back.
  std::optional<std::string> tail;
  const auto began = std::chrono::steady_clock::now();
  const auto wait = runtimeExitOutputWait();
  for (;;) {
    auto st = base::Lstat(logPath);
    const bool done = st && st->IsRegular() && st->Perm() == kRuntimeTailDoneMode;
    if (auto read = ReadRuntimeExitOutputTail(logPath, kExitOutputBytes)) tail = std::move(read);
    if (done || std::chrono::steady_clock::now() - began >= wait) break;
    base::Sleep(kExitOutputPoll);
  }
  ::unlink(logPath.c_str());
  if (!tail) return;
  std::string text = LastRuntimeOutputLines(*tail);
  if (text.empty()) return;
  if (!text.starts_with('\n')) text.insert(0, "\n");
  if (!text.ends_with('\n')) text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pellmor::cmd
