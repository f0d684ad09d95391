/*
 * Installs a fake Codex under a test's CODEX_HOME and sets how it behaves through small files in
 * .fake-codex. InstallFakeCodex lays out a version directory and points the "current" link at it;
 * the other writers replace or remove one control file each. CodexHomeTest prepares such a home
 * and fails its set-up if a codex outside the temporary directory is found.
 */
#include "internal/testing/codex_fixture.h"

#include <fcntl.h>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/fake_runtime.h"

namespace pellmorbus::testing {
namespace {

// Writes beside the target and renames over it, so a reader sees the old file or the whole new
// one. The first error wins, and the temporary file is removed on failure.
base::Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!fd) return fd.error();
  base::Error err = base::WriteAll(fd->get(), data);
  // The mode given to open is cut by the umask, and is ignored if the file already exists; this
  // sets it exactly.
  if (!err) err = base::Fchmod(fd->get(), mode);
  base::Error closed = fd->Close();
  if (!err) err = closed;
  // Renamed only after the close: Linux refuses to execute a file that is still open for writing
  // (ETXTBSY).
  if (!err) err = base::Rename(tmp, path);
  if (err) (void)base::Unlink(tmp);
  return err;
}

}  // namespace

base::Result<std::string> InstallFakeCodex(const std::string& codexHome, const std::string& version,
                                           FakeCodexLayout layout) {
  const bool standalone = layout == FakeCodexLayout::kStandalone;
  const std::string root = codexHome + (standalone ? "/packages/standalone" : "/packages/app-server-daemon");
  const std::string dir = root + "/" + version + (standalone ? "" : "/bin");
  if (base::Error e = base::MkdirAll(dir, 0700)) return std::unexpected(e);
  BASE_ASSIGN_OR_RETURN(std::string program, base::ReadFile(FakeRuntimeProgram()));
  // Bytes after the end of the ELF image change nothing when it runs.
  program += "\nfake-codex-version " + version + "\n";
  if (base::Error e = writeFile(dir + "/codex", program, 0755)) return std::unexpected(e);
  const std::string link = root + "/current", tmp = root + "/.current.tmp";
  (void)base::Unlink(tmp);
  // The target is the bare version, resolved relative to root. Renaming the new link over the old
  // one switches versions without a moment in which "current" is missing.
  if (base::Error e = base::Symlink(version, tmp)) return std::unexpected(e);
  if (base::Error e = base::Rename(tmp, link)) return std::unexpected(e);
  // The path leads through "current", so a path returned earlier reaches the new version after
  // another install with the same layout.
  return link + (standalone ? "/codex" : "/bin/codex");
}

base::Error WriteFakeCodexDaemonVersion(const std::string& codexHome, const FakeCodexDaemonVersion& s) {
  const std::string dir = codexHome + "/.fake-codex";
  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  // Everything is cleared first, so the files afterwards describe s alone and nothing lingers from
  // an earlier call.
  for (const char* name : {"daemon-version.json", "daemon-version.exit", "daemon-version.stderr",
                           "daemon-version.sleep", "daemon-version.bytes"}) {
    (void)base::Unlink(dir + "/" + name);
  }
  auto put = [&](const char* name, const std::string& text) { return writeFile(dir + "/" + name, text, 0600); };
  if (s.JSON) BASE_RETURN_IF_ERROR(put("daemon-version.json", *s.JSON));
  // The first line is the exit code and the rest the text: code 3 with "boom" is stored as "3", a
  // newline, then "boom".
  if (s.Exit) BASE_RETURN_IF_ERROR(put("daemon-version.exit", std::to_string(*s.Exit) + "\n" + s.ExitText));
  if (!s.Stderr.empty()) BASE_RETURN_IF_ERROR(put("daemon-version.stderr", s.Stderr));
  if (s.SleepMs > 0) BASE_RETURN_IF_ERROR(put("daemon-version.sleep", std::to_string(s.SleepMs)));
  if (s.Bytes > 0) BASE_RETURN_IF_ERROR(put("daemon-version.bytes", std::to_string(s.Bytes)));
  return {};
}

base::Error SetFakeCodexProxyLinger(const std::string& codexHome, bool linger) {
  const std::string dir = codexHome + "/.fake-codex";
  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  if (!linger) {
    (void)base::Unlink(dir + "/proxy-linger");
    return {};
  }
  return writeFile(dir + "/proxy-linger", "", 0600);
}

std::string FakeCodexExecLog(const std::string& codexHome) {
  auto data = base::ReadFile(codexHome + "/.fake-codex/exec.log");
  // A log that is missing or cannot be read gives an empty string, the same as a log without
  // entries.
  return data ? *data : "";
}

std::string CodexOutsideTempDir(const std::string& tempDir) {
  std::vector<std::string> dirs = DefaultTrustedSystemExecutableDirs();
  for (std::string& d : TrustedSystemExecutableDirs()) dirs.push_back(std::move(d));
  const std::string path = base::Getenv("PATH");
  // Splits PATH at the colons and skips empty entries. For "/a::/b" i goes 0, 3, 4, 7 and adds
  // "/a" and "/b"; the step past the end stops the loop, also for an empty PATH.
  for (size_t i = 0; i <= path.size();) {
    size_t colon = path.find(':', i);
    if (colon == std::string::npos) colon = path.size();
    if (colon > i) dirs.push_back(path.substr(i, colon - i));
    i = colon + 1;
  }
  for (const std::string& dir : dirs) {
    const std::string candidate = base::filepath::Join(dir, "codex");
    // Lstat does not follow links, so a link named codex counts even if its target is gone.
    if (base::Lstat(candidate) && !base::filepath::Within(tempDir, candidate)) return candidate;
  }
  return "";
}

void CodexHomeTest::SetUp() {
  TempDirTest::SetUp();
  codexHome_ = P("cx");
  ASSERT_FALSE(base::MkdirAll(codexHome_, 0700));
  SetEnv("XDG_CACHE_HOME", P("user/.cache"));
  SetEnv("CODEX_HOME", codexHome_);
  const std::string outside = CodexOutsideTempDir(P(""));
  // A fatal failure in SetUp keeps the test body from running, so no test gets as far as starting
  // the program found.
  ASSERT_EQ(outside, "") << "a codex outside the test's temp dir could be reached: " << outside
                         << " (tests must never reach a real Codex)";
}

}  // namespace pellmorbus::testing
