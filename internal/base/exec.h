// Running programs: no shell, an explicit argument vector, a chosen
// environment and working directory, standard streams wired as asked, and a
// Context that ends the program (its whole process group) when it ends.
//
//   base::Command cmd;
//   cmd.argv = {"tmux", "-V"};
//   base::CommandResult r = base::RunCommand(ctx, cmd);
//   if (r.err) return base::Wrap(r.err, "tmux version");
//   use(r.stdout_data);
//
// Ending a run: when the context ends, the cancel signal (SIGTERM) goes to
// the process group, and SIGKILL follows after kill_grace if the program
// is still running. The result's error is then the context's error
// (base::ErrCanceled or base::ErrContextDeadlineExceeded).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"

namespace base {

// Where a child's standard stream comes from or goes to.
struct Stdio {
  enum class Kind {
    kNull,     // the null device
    kInherit,  // this process's own stream
    kCapture,  // output collected into the result (the null device for StartCommand)
    kPipe,     // a pipe whose other end the Process handle holds (StartCommand only)
    kFd,       // a descriptor of the caller's (duplicated; the caller keeps its own)
    kStdout,   // standard error only: wherever standard output goes
  };
  Kind kind = Kind::kNull;
  int fd = -1;

  static Stdio Null() { return {Kind::kNull, -1}; }
  static Stdio Inherit() { return {Kind::kInherit, -1}; }
  static Stdio Capture() { return {Kind::kCapture, -1}; }
  static Stdio Pipe() { return {Kind::kPipe, -1}; }
  static Stdio FromFd(int fd) { return {Kind::kFd, fd}; }
  static Stdio ToStdout() { return {Kind::kStdout, -1}; }
};

struct Command {
  // argv[0] names the program; without a "/" it is searched on PATH
  // (base::LookPath).
  std::vector<std::string> argv;
  // The file to execute when it is not argv[0] (for instance "/dev/fd/3",
  // an open file handed over in extra_fds, with argv[0] still the real
  // path). Empty: argv[0], looked up on PATH when it has no "/".
  std::string path;
  // Descriptors of the caller's that the child gets as 3, 4, ... in order.
  // They stay close-on-exec here, so no other child inherits them; the
  // caller closes its copies after the start attempt.
  std::vector<int> extra_fds;
  // "KEY=value" entries; nullopt passes this process's environment on.
  std::optional<std::vector<std::string>> env;
  // The working directory; empty keeps ours.
  std::string dir;
  // RunCommand: bytes written to standard input, which is then closed
  // (overrides stdin_mode).
  std::optional<std::string> stdin_data;
  Stdio stdin_mode = Stdio::Null();
  Stdio stdout_mode = Stdio::Capture();
  Stdio stderr_mode = Stdio::Capture();
  // Captured bytes kept per stream; the rest is read and dropped (the
  // result says it was truncated).
  size_t stdout_limit = 16 << 20;
  size_t stderr_limit = 16 << 20;
  // Start the program as the leader of a new process group (leave it off
  // for a program that must use the terminal in the foreground).
  bool new_process_group = true;
  // Sent (to the group) when the context ends; SIGKILL follows after
  // kill_grace (at once when kill_grace <= 0).
  int cancel_signal = SIGTERM;
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(5);
  // After the program exits, how long its output pipes may stay open (held
  // by a process it left behind) before they are closed; 0 waits for them.
  std::chrono::nanoseconds wait_delay = std::chrono::nanoseconds::zero();
};

// The payload of an exit error (find it with base::As<ExitStatus>).
struct ExitStatus {
  int code = -1;    // exit status; -1 when ended by a signal
  int signal = 0;   // the ending signal, 0 for a normal exit
  bool core_dumped = false;
};

struct CommandResult {
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  pid_t pid = 0;        // 0 when the program did not start
  int exit_code = -1;   // -1 when not started or ended by a signal
  int signal = 0;
  // Empty for exit status 0. Otherwise: the start failure; the context's
  // error when the context ended the run; or an exit error ("exit status 2",
  // "signal: killed") carrying an ExitStatus.
  Error err;

  bool ok() const { return err.ok(); }
};

// Runs cmd to its end. Refuses to start when ctx has already ended.
CommandResult RunCommandReal(const Context& ctx, const Command& cmd);

// A started program. Wait must be called once to collect (reap) it;
// dropping the handle leaves the program running.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;
  // The parent's ends of kPipe streams (-1 when not a pipe). Take* hands the
  // descriptor over to the caller.
  int StdinFd() const { return stdin_.get(); }
  int StdoutFd() const { return stdout_.get(); }
  int StderrFd() const { return stderr_.get(); }
  Fd TakeStdin() { return std::move(stdin_); }
  Fd TakeStdout() { return std::move(stdout_); }
  Fd TakeStderr() { return std::move(stderr_); }
  // Writes all of data to the standard-input pipe (never raises SIGPIPE; a
  // program that stopped reading gives EPIPE).
  Error WriteStdin(std::string_view data);
  void CloseStdin() { stdin_ = Fd(); }

  // Signals the process, or its process group, unless it has been collected
  // already ("os: process already finished").
  Error Signal(int sig);
  Error SignalGroup(int sig);

  // Blocks until the program exits and collects it. The result has the exit
  // fields and err as for RunCommand (no captured output). Later calls give
  // the same result.
  CommandResult Wait();
  // Like Wait, but gives up after d (nullopt: still running).
  std::optional<CommandResult> WaitFor(std::chrono::nanoseconds d);

  struct State;

 private:
  friend Result<Process> StartCommandReal(const Context&, const Command&);
  Process();
  std::shared_ptr<State> state_;
  Fd stdin_, stdout_, stderr_;
};

// Starts cmd and returns at once. stdin_data is refused (use kPipe) and
// kCapture means the null device; when ctx ends, the group gets the cancel
// signal and then SIGKILL after kill_grace.
Result<Process> StartCommandReal(const Context& ctx, const Command& cmd);

// The replaceable entry points every package runs programs through.
extern Seam<CommandResult(const Context&, const Command&)> RunCommand;
extern Seam<Result<Process>(const Context&, const Command&)> StartCommand;

// "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
std::string ExitStatusText(const ExitStatus& st);

}  // namespace base
