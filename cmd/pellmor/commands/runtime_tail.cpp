// `pellmor __runtime-tail`: the helper a transient runtime's pane pipes its
// output into (run/output_tail.h keeps the log).
#include <unistd.h>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/run/output_tail.h"
#include "internal/base/flags.h"
#include "internal/base/sys.h"

namespace pellmor::cmd {

// Checks the flags, then has CopyRuntimeOutputTail read standard input to its end and keep the
// last --bytes bytes of it in the log.
base::Error RunRuntimeTail(const Args& args) {
  base::FlagSet fs("pellmor __runtime-tail");
  bool* check = fs.Bool("check", false, "check runtime tail helper support");
  std::string* log = fs.String("log", "", "runtime output log path");
  int64_t* bytes = fs.Int("bytes", static_cast<int64_t>(kRuntimeTailDefaultBytes), "maximum bytes to keep");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!fs.Args().empty()) return base::Error::New("__runtime-tail does not accept positional arguments");
  // Tested before --log, so a caller can probe for the helper with --check alone.
  if (*check) return {};
  if (log->empty()) return base::Error::New("__runtime-tail requires --log");
  // Compared as signed numbers: -1 is refused here, where the cast to size_t below would turn it
  // into a huge limit.
  if (*bytes < static_cast<int64_t>(kRuntimeTailMinBytes)) {
    return base::Error::New("__runtime-tail --bytes must be at least 1024");
  }
  auto readStdin = [](char* buf, size_t n) { return base::Read(STDIN_FILENO, buf, n); };
  // The copy has no second destination, so this writer drops each chunk and reports success.
  auto discard = [](std::string_view) { return base::Error(); };
  return CopyRuntimeOutputTail(readStdin, discard, *log, static_cast<size_t>(*bytes));
}

}  // namespace pellmor::cmd
