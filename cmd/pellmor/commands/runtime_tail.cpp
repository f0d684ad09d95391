#include "cmd/pellmor/commands/runtime_tail.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cmd/pellmor/commands/commands.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"

namespace pellmor::cmd {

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

base::Error RunRuntimeTail(const Args& args) {
  base::FlagSet fs("pellmor __runtime-tail");
  bool* check = fs.Bool("check", false, "check runtime tail helper support");
  std::string* log = fs.String("log", "", "runtime output log path");
  int64_t* bytes = fs.Int("bytes", static_cast<int64_t>(kRuntimeTailDefaultBytes), "maximum bytes to keep");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("__runtime-tail does not accept positional arguments");
  if (*check) return {};
  if (log->empty()) return base::Error::New("__runtime-tail requires --log");
  if (*bytes < static_cast<int64_t>(kRuntimeTailMinBytes)) {
    return base::Error::New("__runtime-tail --bytes must be at least 1024");
  }
  auto readStdin = [](char* buf, size_t n) { return base::Read(STDIN_FILENO, buf, n); };
  auto discard = [](std::string_view) { return base::Error(); };
  return CopyRuntimeOutputTail(readStdin, discard, *log, static_cast<size_t>(*bytes));
}

}  // namespace pellmor::cmd
