#include "cmd/pellmor/shell/daemon_probe.h"

#include "cmd/pellmor/shell/env.h"
#include "internal/base/text.h"

namespace pellmor::cmd {

bool DaemonExternallyManaged(const Paths& paths) {
  if (!paths.BusTCPAddr.empty()) return true;
  if (base::TrimSpace(Getenv("PELLMOR_IO_DAEMON_EXTERNAL")) != "1") return false;
  auto override = home::PellmorIOHomeOverride();
  return override && override->Set && override->Home == paths.Home;
}

}  // namespace pellmor::cmd
