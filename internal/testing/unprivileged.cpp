#include "internal/testing/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/sys.h"

extern char** environ;

namespace pellmorbus::testing {

namespace {

bool unprivilegedDropped(const std::string& name) {
  static const char* const kPrefixes[] = {"PELLMOR_", "HOME=", "TMPDIR=", "XDG_RUNTIME_DIR=",
                                          "DBUS_SESSION_BUS_ADDRESS="};
  for (const char* p : kPrefixes) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

// Writes a message from the forked child (async-signal-safe calls only).
void unprivilegedSay(const char* a, const char* b = "") {
  (void)!::write(2, a, std::strlen(a));
  (void)!::write(2, b, std::strlen(b));
  (void)!::write(2, "\n", 1);
}

}  // namespace

bool LookupTestUser(unsigned* uid, unsigned* gid, std::string* name) {
  const char* env = ::getenv("PELLMOR_TEST_USER");
  std::string user = env && *env ? env : "pellmor-test";
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (uid) *uid = found->pw_uid;
  if (gid) *gid = found->pw_gid;
  if (name) *name = user;
  return true;
}

bool EnterUnprivileged(const std::map<std::string, std::string>& extraEnv) {
  if (::geteuid() != 0) return true;
  const char* require = ::getenv("PELLMOR_REQUIRE_TEST_USER");
  unsigned uid = 0, gid = 0;
  std::string user;
  if (!LookupTestUser(&uid, &gid, &user) || uid == 0) {
    if (require && std::string(require) == "1") {
      ADD_FAILURE() << "the unprivileged test user does not exist; run scripts/bootstrap as root";
    } else {
      [] { GTEST_SKIP() << "needs the unprivileged test user; run scripts/bootstrap as root to create it"; }();
    }
    return false;
  }

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  char tmpl[] = "/tmp/pellmor-unpriv-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return false;
  }
  std::string scratch = tmpl;
  if (::chown(scratch.c_str(), uid, gid) != 0 || ::chmod(scratch.c_str(), 0700) != 0) {
    ADD_FAILURE() << "prepare " << scratch << ": " << std::strerror(errno);
    (void)base::RemoveAll(scratch);
    return false;
  }

  // Everything the child needs is prepared before the fork.
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (unprivilegedDropped(entry) || extraEnv.contains(entry.substr(0, entry.find('=')))) continue;
    envStore.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extraEnv) envStore.push_back(name + "=" + value);
  envStore.push_back("HOME=" + scratch);
  envStore.push_back("TMPDIR=" + scratch);
  envStore.push_back("PELLMOR_TEST_REEXEC=1");
  // The settings of the run that the child keeps.
  for (const char* keep : {"PELLMOR_SOURCE_DIR", "PELLMOR_REQUIRE_TEST_USER"}) {
    if (const char* v = ::getenv(keep)) envStore.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::vector<std::string> argStore = {exe, filter};
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    (void)base::RemoveAll(scratch);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      unprivilegedSay("cannot drop privileges: ", std::strerror(errno));
      ::_exit(125);
    }
    if (::getuid() == 0 || ::geteuid() == 0) {
      unprivilegedSay("still root after setuid");
      ::_exit(125);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    int err = errno;
    unprivilegedSay("exec the test binary as the test user: ", std::strerror(err));
    if (err == EACCES) {
      unprivilegedSay("the build tree must be traversable (o+x) by the test user");
    }
    ::_exit(126);
  }
  ::close(out[1]);
  std::string output;
  if (pid > 0) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  bool waited = false;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    waited = true;
  }
  (void)base::RemoveAll(scratch);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  } else if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the test failed as user " << user << " (uid " << uid << "), status " << status
                  << ":\n"
                  << output;
  } else {
    std::printf("[ as %s, uid %u ]\n%s", user.c_str(), uid, output.c_str());
  }
  return false;
}

}  // namespace pellmorbus::testing
