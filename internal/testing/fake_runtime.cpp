#include "internal/testing/fake_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/sys.h"
#include "pellmor_testing_tools.h"

namespace pellmorbus::testing {

std::string FakeRuntimeProgram() { return PELLMOR_FAKE_RUNTIME_PROGRAM; }

std::string WriteFakeRuntime(const std::string& dir, const std::string& name) {
  auto data = base::ReadFile(FakeRuntimeProgram());
  if (!data) return "";
  std::string path = dir + "/" + name;
  // Through a temporary file and a rename: a copy that is running cannot be
  // opened for writing.
  std::string tmp = dir + "/." + name + ".fake-runtime.tmp";
  auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (!fd) return "";
  // Open's mode counts only for a file it creates and is narrowed by the umask, so Fchmod sets
  // 0700 on a leftover temporary file too.
  bool ok = !base::WriteAll(fd->get(), *data) && !base::Fchmod(fd->get(), 0700);
  // Close stands left of the && so that it runs even after a failed write.
  ok = !fd->Close() && ok;
  ok = ok && !base::Rename(tmp, path);
  if (!ok) (void)base::Unlink(tmp);
  return ok ? path : "";
}

std::string FakeRuntimeDir(const std::string& home) { return home + "/.fake-runtime"; }

bool WriteFakeRuntimeSettings(const std::string& home, const std::string& file, const std::string& text) {
  std::string dir = FakeRuntimeDir(home);
  if (base::MkdirAll(dir, 0700)) return false;
  auto fd = base::Open(dir + "/" + file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  return fd && !base::WriteAll(fd->get(), text);
}

std::string FakeRuntimeLog(const std::string& home, const std::string& key) {
  auto data = base::ReadFile(FakeRuntimeDir(home) + "/" + key + ".log");
  return data ? *data : "";
}

std::vector<std::string> FakeRuntimeLogLines(const std::string& home, const std::string& key,
                                             const std::string& prefix) {
  std::vector<std::string> out;
  std::string log = FakeRuntimeLog(home, key);
  size_t i = 0;
  // A last line without a newline still counts: "a\nb" gives "a" and "b", "a\n" just "a".
  while (i < log.size()) {
    size_t nl = log.find('\n', i);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(i, nl - i);
    if (line.starts_with(prefix)) out.push_back(line);
    i = nl + 1;
  }
  return out;
}

}  // namespace pellmorbus::testing
