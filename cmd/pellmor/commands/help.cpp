// `pellmor help [command]`.
#include <cstdio>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/usage.h"

namespace pellmor::cmd {

base::Error RunHelp(const Args& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    const std::string& usage = CliUsage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fputc('\n', stdout);
    return {};
  }
  if (args.size() > 1) return base::Error::New("usage: pellmor help [command]");
  return NotAvailableYet("help " + args[0]);
}

}  // namespace pellmor::cmd
