/*
 * Sets up a fake npm inside a test's home and reads back what it logged. Install comes first,
 * since it stores the paths the other methods build on and creates the state folder. After that,
 * test and fake talk through files in that folder: Set and Clear write and remove scenario files,
 * Runs parses the log, and PidFile reads a number. PathWithFakeFirst hands out a PATH only if a
 * lookup of npm lands on the installed launcher.
 */
#include "internal/testing/fake_npm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/testing/program.h"
#include "pellmor_testing_tools.h"

namespace pellmorbus::testing {

namespace {

// Unlinks first, so the data goes to a new file: a symlink at path isn't followed, and a process
// still running the old file keeps it.
bool writeFakeNpmFile(const std::string& path, const std::string& data, mode_t mode) {
  (void)base::Unlink(path);
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return false;
  if (base::WriteAll(fd->get(), data)) return false;
  // Open's mode is cut by the umask, for example 0755 to 0700 under 077; Fchmod sets the exact
  // bits.
  return !base::Fchmod(fd->get(), mode) && !fd->Close();
}

}  // namespace

std::string FakeNpm::Install(const std::string& home) {
  home_ = home;
  bin_ = home + "/.local/bin";
  if (base::MkdirAll(bin_, 0700) || base::Chmod(home + "/.local", 0700) || base::Chmod(bin_, 0700)) {
    return "cannot create " + bin_;
  }
  if (!writeFakeNpmFile(Npm(), "#!/usr/bin/env node\n// the npm launcher of a test\n", 0755)) {
    return "cannot write " + Npm();
  }
  std::string program = ReadFileOrEmpty(PELLMOR_FAKE_NPM_PROGRAM);
  if (program.empty()) return std::string("cannot read ") + PELLMOR_FAKE_NPM_PROGRAM;
  if (!writeFakeNpmFile(Node(), program, 0755)) return "cannot write " + Node();
  if (base::MkdirAll(StateDir(), 0700)) return "cannot create " + StateDir();
  return "";
}

std::string FakeNpm::PathWithFakeFirst(const std::string& currentPath, std::string* why) const {
  std::string path = bin_ + (currentPath.empty() ? "" : ":" + currentPath);
  // The first npm on that PATH must be ours.
  size_t start = 0;
  // After the last entry start becomes size + 1, which ends the loop. For "/a:/b" start goes 0, 3,
  // 6.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? path.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::string candidate = base::filepath::Join(dir, "npm");
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    if (candidate != Npm()) {
      if (why) *why = "npm resolves to " + candidate + " outside the test's home";
      return "";
    }
    return path;
  }
  if (why) *why = "the fake npm is not on PATH";
  return "";
}

void FakeNpm::Set(const std::string& name, const std::string& content) const {
  (void)writeFakeNpmFile(StateDir() + "/" + name, content, 0600);
}

void FakeNpm::Clear(const std::string& name) const { (void)base::Unlink(StateDir() + "/" + name); }

std::vector<FakeNpmRun> FakeNpm::Runs() const {
  std::vector<FakeNpmRun> runs;
  std::string log = ReadFileOrEmpty(StateDir() + "/log");
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    // A last line without its newline may still be being written, so it is left out.
    if (nl == std::string::npos) break;
    std::string line = log.substr(pos, nl - pos);
    pos = nl + 1;
    auto value = [&](std::string_view tag) { return line.substr(tag.size()); };
    // A "run " line opens a record, and the cwd, argv and env lines after it belong to that
    // record. Lines before the first run are dropped.
    if (line.starts_with("run ")) {
      runs.push_back({value("run "), "", {}, {}});
    } else if (runs.empty()) {
      continue;
    } else if (line.starts_with("cwd ")) {
      runs.back().cwd = value("cwd ");
    } else if (line.starts_with("argv ")) {
      runs.back().argv.push_back(value("argv "));
    } else if (line.starts_with("env ")) {
      runs.back().env.push_back(value("env "));
    }
  }
  return runs;
}

int FakeNpm::PidFile(const std::string& name) const {
  std::string text = ReadFileOrEmpty(StateDir() + "/" + name);
  // -1 stands for no text; text that doesn't start with a number gives 0 from atoi.
  if (text.empty()) return -1;
  return std::atoi(text.c_str());
}

}  // namespace pellmorbus::testing
