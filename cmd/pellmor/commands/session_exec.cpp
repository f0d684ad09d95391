// The hidden `session-exec <session-id> <generation>` command: the program a
// managed session's pane runs to become the agent runtime.
#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/socket_cli.h"

namespace pellmor::cmd {

base::Error RunSessionExec(const Args& args) {
  if (args.size() != 2) return base::Error::New("usage: pellmor session-exec <session-id> <generation>");
  auto paths = ResolveCLIPaths("");
  if (!paths) return paths.error();
  return ExecManagedSession(args[0], args[1], *paths);
}

}  // namespace pellmor::cmd
