// Runs a program and reports the peak resident set it reached: what a test
// measures of a command's memory. A test cannot ask the kernel for it
// directly: a child that the test process starts carries that process's
// high-water mark into its own (a vfork child inherits the shared memory's,
// a forked one the pages it copies), so the command is started from this
// small program instead.
//
//   pellmor-test-peak-rss REPORT PROGRAM [ARGS...]
//
// REPORT gets the child's ru_maxrss in KiB and a newline; the exit status is
// the child's, or 128 plus the number of the signal that ended it.
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: pellmor-test-peak-rss REPORT PROGRAM [ARGS...]\n");
    return 2;
  }
  pid_t pid = -1;
  // posix_spawn returns its error instead of setting errno.
  if (int err = posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ); err != 0) {
    errno = err;
    perror("pellmor-test-peak-rss: spawn");
    return 127;
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("pellmor-test-peak-rss: wait");
    return 127;
  }
  FILE* report = fopen(argv[1], "w");
  if (report == nullptr || fprintf(report, "%ld\n", usage.ru_maxrss) < 0 || fclose(report) != 0) {
    perror("pellmor-test-peak-rss: report");
    return 127;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
