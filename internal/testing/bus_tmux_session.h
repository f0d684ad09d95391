// A session on a private tmux server of a test's own: the real tmux, a
// server named prefix + random hex (never the default server), killed at
// tear-down.
#pragma once

#include <string>
#include <vector>

#include "internal/testing/program.h"

namespace pellmorbus::testing {

class PrivateTmuxSession {
 public:
  // home: the HOME tmux runs with. Program() is "" (and Why() says why)
  // when there is no usable tmux.
  PrivateTmuxSession(const std::string& prefix, const std::string& home);

  // Starts the server with a detached session of the server's name
  // running "sleep 600", started (as the daemon starts its sessions) for
  // the Pellmor home accountHome.
  bool Start(const std::string& accountHome) {
    return Run({"new-session", "-d", "-s", name_, "-e", "PELLMOR_IO_HOME=" + accountHome, "sleep 600"});
  }
  // tmux -L <name> args..., HOME=home, PATH=/usr/bin:/bin, within 10 s;
  // true when it exits 0.
  bool Run(const std::vector<std::string>& args) const;

  const std::string& Program() const { return program_; }
  const std::string& Why() const { return why_; }
  const std::string& Name() const { return name_; }

 private:
  std::string why_, program_, name_, home_;  // why_ first: program_ fills it
  RuntimeHome runtimes_;
};

}  // namespace pellmorbus::testing
