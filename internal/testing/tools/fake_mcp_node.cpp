// A stand-in for `node` (and the checkout's `tsx`) that the MCP launcher
// starts: it writes its arguments, working directory and whole environment
// to $HOME/.fake-node/<pid> (one "argv <arg>", "cwd <dir>" or "env <entry>"
// per line) and exits with the code in $HOME/.fake-node/exit-code (0 when
// there is none); "signal" there ends it with SIGTERM instead.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* home = getenv("HOME");
  if (home == nullptr) return 97;
  std::string dir = std::string(home) + "/.fake-node";
  mkdir(dir.c_str(), 0700);
  std::string out;
  for (int i = 0; i < argc; ++i) out += std::string("argv ") + argv[i] + "\n";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) out += std::string("cwd ") + cwd + "\n";
  for (char** e = environ; e && *e; ++e) out += std::string("env ") + *e + "\n";
  std::string path = dir + "/" + std::to_string(getpid());
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 98;
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 98;
  close(fd);
  rename(tmp.c_str(), path.c_str());
  char code[32] = {0};
  int cfd = open((dir + "/exit-code").c_str(), O_RDONLY);
  if (cfd >= 0) {
    ssize_t n = read(cfd, code, sizeof code - 1);
    close(cfd);
    if (n > 0 && strncmp(code, "signal", 6) == 0) {
      signal(SIGTERM, SIG_DFL);
      kill(getpid(), SIGTERM);
      pause();
    }
  }
  return atoi(code);
}
