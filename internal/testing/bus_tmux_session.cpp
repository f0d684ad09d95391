/*
 * Names a tmux server of the test's own, registers it for tear-down and runs tmux commands against
 * it with a small fixed environment and a time limit.
 */
#include "internal/testing/bus_tmux_session.h"

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/testing/leftovers.h"

namespace pellmorbus::testing {

PrivateTmuxSession::PrivateTmuxSession(const std::string& prefix, const std::string& home)
    : program_(RuntimeHome::TmuxProgram(&why_)),
      name_(prefix + base::HexEncode(base::RandomBytes(4).value_or("abcd"))),
      home_(home) {
  // Tracked before any command can start the server, so that a test which fails halfway still has
  // it registered.
  runtimes_.TrackTmuxServer(name_);
}

bool PrivateTmuxSession::Run(const std::vector<std::string>& args) const {
  base::Command c;
  // The -L name goes ahead of the caller's arguments because tmux takes it as a global option,
  // before the command.
  c.argv = {program_, "-L", name_};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
  // The server a killed test leaves is swept by its marker.
  for (std::string& e : LeftoverMarkerEnv()) c.env->push_back(std::move(e));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  base::CommandResult r = base::RunCommand(ctx, c);
  cancel();
  return r.ok();
}

}  // namespace pellmorbus::testing
