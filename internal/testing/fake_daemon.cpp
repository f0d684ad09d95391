/*
 * Copies the built program to a path with another version and mode by overwriting one 128-byte
 * marker inside its bytes, so the file keeps its length and layout.
 */
#include "internal/testing/fake_daemon.h"

#include <fcntl.h>

#include "internal/base/sys.h"
#include "pellmor_testing_tools.h"

namespace pellmorbus::testing {

std::string FakeDaemonProgram() { return PELLMOR_FAKE_DAEMON_PROGRAM; }

bool WriteFakeDaemon(const std::string& path, const std::string& version, const std::string& mode) {
  auto data = base::ReadFile(FakeDaemonProgram());
  if (!data) return false;
  // The marker as built (the program's code holds the head alone too).
  static const std::string head = "PELLMOR-FAKE-DAEMON-MARKER\n";
  static const std::string built = head + "1.2.3\nnormal\n" + std::string(1, '\0');
  size_t at = data->find(built);
  // Exactly one match, with 128 bytes from its start inside the file; otherwise the patch could
  // hit other bytes.
  if (at == std::string::npos || at + 128 > data->size() || data->find(built, at + 1) != std::string::npos) {
    return false;
  }
  std::string marker = head + version + "\n" + mode + "\n";
  // For 2.0.0 and normal the text takes 27 + 6 + 7 = 40 bytes, and 88 NULs fill the rest.
  if (marker.size() >= 128) return false;
  marker.resize(128, '\0');
  data->replace(at, 128, marker);
  std::string tmp = path + ".fake-daemon.tmp";
  auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0700);
  if (!fd) return false;
  bool ok = !base::WriteAll(fd->get(), *data) && !base::Fchmod(fd->get(), 0700);
  ok = !fd->Close() && ok;
  ok = ok && !base::Rename(tmp, path);
  if (!ok) (void)base::Unlink(tmp);
  return ok;
}

}  // namespace pellmorbus::testing
