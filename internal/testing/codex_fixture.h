// A private Codex home for tests, with the fake `codex` program
// (tools/fake_codex.cpp) installed in it the way Codex installs itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::testing {

enum class FakeCodexLayout {
  kStandalone,       // packages/standalone/<version>/codex, `current` -> <version>
  kAppServerDaemon,  // packages/app-server-daemon/<version>/bin/codex, `current` -> <version>
};

// Installs the fake program for version (its bytes differ per version, so
// each version is a generation of its own) and points the layout's
// `current` link at it, replacing the link atomically: installing another
// version is an update. Returns the executable's path through `current`.
base::Result<std::string> InstallFakeCodex(const std::string& codexHome, const std::string& version,
                                           FakeCodexLayout layout = FakeCodexLayout::kStandalone);

// How `codex app-server daemon version` answers (files of .fake-codex/).
struct FakeCodexDaemonVersion {
  std::optional<std::string> JSON;  // printed instead of the default object
  std::optional<int> Exit;          // exit with this code, ExitText on standard error
  std::string ExitText;
  std::string Stderr;  // a line or more on standard error first
  int SleepMs = 0;
  size_t Bytes = 0;  // the output padded with spaces to this size
};
base::Error WriteFakeCodexDaemonVersion(const std::string& codexHome, const FakeCodexDaemonVersion& scenario);

// A proxy that, once a side has closed, ignores it and stays until killed;
// it writes its pid to .fake-codex/proxy.pid.
base::Error SetFakeCodexProxyLinger(const std::string& codexHome, bool linger);

// $CODEX_HOME/.fake-codex/exec.log: one block per run of the program.
std::string FakeCodexExecLog(const std::string& codexHome);

// The first `codex` that could be reached outside the temp dir: in a
// directory of PATH or in a trusted system directory. "" when there is none.
std::string CodexOutsideTempDir(const std::string& tempDir);

// A short private Codex home in the test's temp dir (its control socket
// path stays far below the 107-byte limit), with HOME, XDG_CONFIG_HOME and
// XDG_CACHE_HOME private as well. SetUp fails the test when a codex outside
// the temp dir could be reached.
class CodexHomeTest : public TempDirTest {
 protected:
  void SetUp() override;

  std::string codexHome_;
};

}  // namespace pellmorbus::testing
