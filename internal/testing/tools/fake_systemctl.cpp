// A stand-in `systemctl` for programs started by a test: it passes its
// arguments to the test process, where a FakeUserManager answers them
// (fake_systemctl.h), and prints the answer's output and exits with its
// status. The program gives service managers a fixed environment, so the
// relay is found through HOME: the socket ".fake-systemctl.sock" there.
//
// The request is the arguments, each followed by a NUL byte, then end of
// stream; the answer is the exit status in decimal, a line feed, then the
// output.
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/testing/tools/fake_io.h"

namespace {

int fail(const std::string& what) {
  std::string text = "fake systemctl: " + what + "\n";
  fake_io::writeAll(2, text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("HOME is not set, so there is no user manager to ask");
  const std::string path = std::string(home) + "/.fake-systemctl.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail("no user manager at " + path + ": " + std::strerror(errno));
  std::string request;
  for (int i = 1; i < argc; ++i) {
    request += argv[i];
    request += '\0';
  }
  if (!fake_io::writeAll(fd, request) || ::shutdown(fd, SHUT_WR) != 0) {
    return fail(std::string("send the call: ") + std::strerror(errno));
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("read the answer: ") + std::strerror(errno));
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t nl = answer.find('\n');
  if (nl == std::string::npos || nl == 0 || answer.find_first_not_of("0123456789") != nl) {
    return fail("the user manager's answer has no exit status");
  }
  const int code = std::atoi(answer.substr(0, nl).c_str());
  fake_io::writeAll(1, std::string_view(answer).substr(nl + 1));
  return code;
}
