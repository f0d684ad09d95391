/*
 * Gives each replaceable function value its default, which asks the C library or the kernel. The
 * longer defaults are functions of their own, the short ones lambdas beside their seam. Getenv
 * goes through LookupEnv, so an override of that seam reaches it too, while the default home and
 * program searches read the environment directly. The defaults of Geteuid and, on Linux,
 * UnixSocketProcNames keep their first answer for the life of the process.
 */
#include "internal/base/base_seams.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/text.h"

namespace base {

namespace {

Result<std::string> RealUserHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out);
  // getpwuid_r returns its error number instead of setting errno; a user without an entry is no
  // error but rc 0 with out null, handled next.
  if (rc != 0) return std::unexpected(Error::FromErrno("look up home directory", rc));
  if (out == nullptr || out->pw_dir == nullptr || out->pw_dir[0] == '\0') {
    return std::unexpected(Error::New("$HOME is not defined"));
  }
  // pw_dir points into buf, so it is copied before buf goes away.
  return std::string(out->pw_dir);
}

// A regular file with some execute bit set.
Error FindExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Error::FromErrno("stat " + file, errno);
  // Directories usually carry execute bits too, so they must be refused before the mode test.
  if (S_ISDIR(st.st_mode)) return Error::FromErrno("stat " + file, EISDIR);
  if ((st.st_mode & 0111) == 0) return Error::FromErrno("stat " + file, EACCES);
  return {};
}

Error ExecError(std::string_view name, const Error& cause) {
  return Errorf("exec: %q: %w", name, cause);
}

Result<std::string> RealLookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error err = FindExecutable(file)) return std::unexpected(ExecError(name, err));
    return file;
  }
  if (file.empty()) return std::unexpected(ExecError(name, ErrExecNotFound));
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (std::string_view dir : SplitString(path, ':')) {
    if (dir.empty()) dir = std::string_view(".");
    std::string candidate;
    candidate.append(dir).append("/").append(file);
    if (!FindExecutable(candidate)) {
      // A relative match ends the search: with PATH "bin:/usr/bin", an executable bin/sh gives
      // ErrExecDot and /usr/bin/sh is not tried.
      if (dir.front() != '/') return std::unexpected(ExecError(candidate, ErrExecDot));
      return candidate;
    }
  }
  return std::unexpected(ExecError(name, ErrExecNotFound));
}

Error RealRandomRead(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
#if defined(__linux__)
    // May be interrupted or return fewer bytes than asked for, so the loop goes on from done until
    // the buffer is full.
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("getrandom", errno);
    }
    done += static_cast<size_t>(n);
#else
    // getentropy refuses requests above 256 bytes: a buffer of 600 is filled as 256, 256 and 88.
    size_t chunk = std::min<size_t>(buf.size() - done, 256);
    if (::getentropy(buf.data() + done, chunk) != 0) return Error::FromErrno("getentropy", errno);
    done += chunk;
#endif
  }
  return {};
}

}  // namespace

const Error ErrExecNotFound = Error::Sentinel("executable file not found in $PATH");
const Error ErrExecDot = Error::Sentinel("cannot run executable found relative to current directory");

Seam<std::chrono::system_clock::time_point()> Now([] { return std::chrono::system_clock::now(); });

Seam<void(std::chrono::nanoseconds)> Sleep([](std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
});

// Asked several times by every request a daemon serves (each private file
// and directory on the way is checked for its owner). Nothing in the program
// changes its user, so the answer is read once.
Seam<uid_t()> Geteuid([] {
  static const uid_t euid = ::geteuid();
  return euid;
});

Seam<pid_t()> Getpid([] { return ::getpid(); });

Seam<std::optional<std::string>(std::string_view)> LookupEnv(
    [](std::string_view name) -> std::optional<std::string> {
      // getenv needs a terminated string, which a string_view does not promise, hence the copy.
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    });

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

Seam<Result<std::string>()> UserHomeDir(RealUserHomeDir);

Seam<Result<std::string>(std::string_view)> LookPath(RealLookPath);

Seam<Error(std::span<uint8_t>)> RandomRead(RealRandomRead);

Seam<std::string()> OSName([] {
#if defined(__APPLE__)
  return std::string("darwin");
#else
  return std::string("linux");
#endif
});

Seam<bool()> UnixSocketProcNames([] {
#if defined(__linux__)
  // /proc/self must be this process: a /proc of another pid namespace would
  // name another process's descriptors. Which /proc is mounted does not
  // change while the program runs, so it is looked at once.
  static const bool own = [] {
    char buf[32];
    ssize_t n = ::readlink("/proc/self", buf, sizeof buf);
    // readlink adds no terminator, so n gives the length. Without a /proc it returns -1 and the
    // answer is false.
    return n > 0 && std::string_view(buf, static_cast<size_t>(n)) == std::to_string(::getpid());
  }();
  return own;
#else
  return false;
#endif
});

Seam<std::string()> UnixSocketLinkRoot([] { return std::string("/tmp"); });

}  // namespace base
