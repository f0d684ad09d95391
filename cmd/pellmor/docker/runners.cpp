#include "cmd/pellmor/docker/runners.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <thread>

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/engine_http.h"
#include "cmd/pellmor/docker/engine_record.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"

namespace pellmor::cmd {
namespace {

std::atomic<int64_t> runnersCommandTimeoutNs{0};

std::mutex runnersEngineMu;
std::optional<std::vector<std::string>> runnersEngine;
// The calling thread's own engine (principalDockerThreadEngine), over the
// process's.
thread_local std::optional<std::vector<std::string>> runnersThreadEngine;

base::Command runnersCommand(const std::string& program, const principalDockerArgs& args) {
  base::Command cmd;
  if (runnersThreadEngine) {
    cmd.env = principalDockerEnvironmentWithEngine(*runnersThreadEngine);
  } else {
    std::lock_guard lock(runnersEngineMu);
    if (runnersEngine) cmd.env = principalDockerEnvironmentWithEngine(*runnersEngine);
  }
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.path = program;
  // An ended context kills the whole group at once.
  cmd.cancel_signal = SIGKILL;
  cmd.kill_grace = std::chrono::nanoseconds::zero();
  return cmd;
}

bool runnersIsTerminal(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Removes path's parent's entry durably: syncs the parent directory. A
// parent that is gone is success.
base::Error runnersSyncParent(const std::string& path) {
  std::string parent = base::filepath::Dir(path);
  auto fd = base::OpenDirNoFollow(parent);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return {};
    return fd.error();
  }
  base::Error syncErr = base::Fsync(fd->get());
  base::Error closeErr = fd->Close();
  return base::Join({syncErr, closeErr});
}

// Writes request into fd from its own task until it is written, the stop
// pipe fires or the context ends; then waits for the stop and closes fd.
struct runnersExchangeWriter {
  base::Fd fd;
  base::Fd stopRead, stopWrite;
  base::Error result;
  std::thread task;

  void run(const base::Context& ctx, const std::string& request) {
    size_t off = 0;
    bool stopped = false;
    while (!stopped) {
      pollfd pfd[3] = {{fd.get(), static_cast<short>(off < request.size() ? POLLOUT : 0), 0},
                       {stopRead.get(), POLLIN, 0},
                       {ctx.DoneFd(), POLLIN, 0}};
      int n = ::poll(pfd, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = base::Error::FromErrno("poll", errno);
        break;
      }
      if (pfd[1].revents) {
        stopped = true;
        break;
      }
      if (pfd[2].revents) {
        if (result.ok() && off < request.size()) result = ctx.Err();
        // Keep the pipe open until the reader is done with the response.
        pfd[0].events = 0;
        while (::poll(&pfd[1], 1, -1) < 0 && errno == EINTR) {
        }
        stopped = true;
        break;
      }
      if (off < request.size() && (pfd[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = ::write(fd.get(), request.data() + off, std::min<size_t>(request.size() - off, 65536));
        if (w < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          result = base::Error::FromErrno("write request", errno);
          // Nothing more to write; wait for the stop.
          off = request.size();
          continue;
        }
        off += static_cast<size_t>(w);
      } else if (off >= request.size() && pfd[0].revents & (POLLERR | POLLHUP)) {
        // The reader end went away; wait for the stop without spinning.
        while (::poll(&pfd[1], 1, -1) < 0 && errno == EINTR) {
        }
        stopped = true;
      }
    }
    fd = base::Fd();
  }
};

}  // namespace

// ---- defaults ----

principalDockerOutput principalDockerCombinedOutput(const base::Context& ctx, const std::string& program,
                                                    const principalDockerArgs& args) {
  base::Command cmd = runnersCommand(program, args);
  cmd.stdout_mode = base::Stdio::Capture();
  cmd.stderr_mode = base::Stdio::ToStdout();
  base::CommandResult r = base::RunCommand(ctx, cmd);
  return {std::move(r.stdout_data), r.err};
}

principalDockerOutput principalDockerCombinedOutputInput(const base::Context& ctx, const std::string& input,
                                                         const std::string& program, const principalDockerArgs& args) {
  base::Command cmd = runnersCommand(program, args);
  cmd.stdin_data = input;
  cmd.stdout_mode = base::Stdio::Capture();
  cmd.stderr_mode = base::Stdio::ToStdout();
  base::CommandResult r = base::RunCommand(ctx, cmd);
  return {std::move(r.stdout_data), r.err};
}

principalDockerOutput dockerRuntimeSeparateOutput(const base::Context& ctx, const std::string& program,
                                                  const principalDockerArgs& args) {
  base::Command cmd = runnersCommand(program, args);
  cmd.stdout_mode = base::Stdio::Capture();
  cmd.stderr_mode = base::Stdio::Capture();
  cmd.wait_delay = std::chrono::seconds(5);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  if (r.ok()) return {std::move(r.stdout_data), {}};
  return {r.stdout_data + r.stderr_data, r.err};
}

base::Error dockerRuntimeInteractive(const base::Context& ctx, const std::string& program,
                                     const principalDockerArgs& args) {
  base::Command cmd = runnersCommand(program, args);
  cmd.stdin_mode = base::Stdio::Inherit();
  cmd.stdout_mode = base::Stdio::Inherit();
  cmd.stderr_mode = base::Stdio::Inherit();
  // The child may take the terminal's foreground.
  cmd.new_process_group = false;
  base::CommandResult r = base::RunCommand(ctx, cmd);
  if (r.ok()) return {};
  if (const base::ExitStatus* st = base::As<base::ExitStatus>(r.err)) {
    return NewCliExitError(st->signal != 0 ? -1 : st->code, "");
  }
  return r.err;
}

principalDockerExchange principalDockerEngineExchangeReal(const base::Context& ctx, const std::string& request,
                                                          const std::string& program, const principalDockerArgs& args) {
  principalDockerExchange out;
  base::Command cmd = runnersCommand(program, args);
  cmd.stdin_mode = base::Stdio::Pipe();
  cmd.stdout_mode = base::Stdio::Pipe();
  cmd.stderr_mode = base::Stdio::Pipe();
  auto started = base::StartCommand(ctx, cmd);
  if (!started) {
    out.err = started.error();
    return out;
  }
  base::Process proc = std::move(*started);

  // Standard error into a buffer from a task of its own.
  base::Fd errFd = proc.TakeStderr();
  std::thread errTask([&out, fd = errFd.get()] {
    char buf[4096];
    for (;;) {
      auto n = base::Read(fd, buf, sizeof(buf));
      if (!n || *n == 0) break;
      out.errorOutput.append(buf, *n);
    }
  });

  runnersExchangeWriter writer;
  writer.fd = proc.TakeStdin();
  int fl = ::fcntl(writer.fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(writer.fd.get(), F_SETFL, fl | O_NONBLOCK);
  int sp[2];
  base::Error pipeErr;
  if (::pipe2(sp, O_CLOEXEC) != 0) {
    pipeErr = base::Error::FromErrno("pipe", errno);
  } else {
    writer.stopRead = base::Fd(sp[0]);
    writer.stopWrite = base::Fd(sp[1]);
    writer.task = std::thread([&writer, &ctx, &request] { writer.run(ctx, request); });
  }

  base::Error readErr = pipeErr;
  if (readErr.ok()) {
    base::Fd stdoutFd = proc.TakeStdout();
    principalEngineHTTPSource source = [&](char* buf, size_t n) -> base::Result<size_t> {
      for (;;) {
        pollfd pfd[2] = {{stdoutFd.get(), POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
        int r = ::poll(pfd, 2, -1);
        if (r < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(base::Error::FromErrno("poll", errno));
        }
        if (pfd[0].revents) return base::Read(stdoutFd.get(), buf, n);
        if (pfd[1].revents) return std::unexpected(ctx.Err());
      }
    };
    auto resp = readPrincipalEngineHTTPResponse(source, SIZE_MAX, &out.response);
    if (!resp) readErr = resp.error();
  }

  // Standard input closes only now that the response is read.
  if (writer.task.joinable()) {
    char one = 1;
    (void)!::write(writer.stopWrite.get(), &one, 1);
    writer.task.join();
  } else {
    writer.fd = base::Fd();
  }
  base::CommandResult waited = proc.Wait();
  errTask.join();
  out.err = readErr ? readErr : waited.err;
  return out;
}

base::Result<bool> principalQuotaSessionCurrentReal(const pellmorbus::Paths& home,
                                                    const pellmorbus::SessionRecord& record) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::SessionRecord stored, pellmorbus::ReadSessionRecord(home, record.SessionID));
  return stored.SessionName == record.SessionName && stored.SessionID == record.SessionID &&
         stored.Generation == record.Generation;
}

base::Error removePrincipalRuntimeRootDurable(const std::string& path) {
  BASE_RETURN_IF_ERROR(base::RemoveAll(path));
  return runnersSyncParent(path);
}

base::Error removePrincipalRuntimeVolumeLedgerDurable(const std::string& path) {
  base::Error err = base::Remove(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return runnersSyncParent(path);
}

// ---- function values ----

base::Seam<base::Result<std::string>(std::string_view)> principalDockerLookPath(
    [](std::string_view name) { return base::LookPath(name); });
base::Seam<principalDockerOutput(const base::Context&, const std::string&, const principalDockerArgs&)>
    principalDockerRun(principalDockerCombinedOutput);
base::Seam<principalDockerOutput(const base::Context&, const std::string&, const std::string&,
                                 const principalDockerArgs&)>
    principalDockerRunInput(principalDockerCombinedOutputInput);
base::Seam<base::Error(std::string_view, std::string_view, bool, const pellmorbus::Paths&)> principalRuntimeSetCreated(
    [](std::string_view origin, std::string_view id, bool created, const pellmorbus::Paths& home) {
      return pellmorsync::SetAgentRuntimeCreated(origin, id, home, created);
    });
base::Seam<base::Error(std::string_view, std::string_view, const pellmorbus::Paths&)> principalRuntimeFinalizeCleanup(
    [](std::string_view origin, std::string_view id, const pellmorbus::Paths& home) {
      return pellmorsync::FinalizeAgentRuntimeCleanup(origin, id, home);
    });
base::Seam<base::Error(const std::string&)> principalRuntimeRemoveRoot(removePrincipalRuntimeRootDurable);
base::Seam<base::Error(std::string_view, std::string_view, const pellmorbus::Paths&, bool, bool)>
    principalRuntimeMarkCleanupPending([](std::string_view origin, std::string_view id, const pellmorbus::Paths& home,
                                          bool refresh, bool authority) {
      return pellmorsync::SetAgentRuntimeCleanupPendingState(origin, id, home, true, refresh, authority);
    });
base::Seam<base::Error(std::string_view, std::string_view, const pellmorbus::Paths&)> principalRuntimeSetAbsenceProven(
    [](std::string_view origin, std::string_view id, const pellmorbus::Paths& home) {
      return pellmorsync::SetAgentRuntimeCleanupAbsenceProven(origin, id, home);
    });
base::Seam<base::Error(std::string_view, std::string_view, const pellmorbus::Paths&, std::string_view, bool,
                       std::string_view)>
    principalRuntimeSetMarker([](std::string_view origin, std::string_view id, const pellmorbus::Paths& home,
                                 std::string_view name, bool write, std::string_view content) {
      return pellmorsync::setAgentRuntimeMarkerContent(origin, id, home, name, write, content);
    });
base::Seam<base::Error(const std::string&)> principalRuntimeRemoveVolumeLedger(
    removePrincipalRuntimeVolumeLedgerDurable);
base::Seam<uid_t()> principalRuntimeGetuid([] { return ::getuid(); });
base::Seam<gid_t()> principalRuntimeGetgid([] { return ::getgid(); });
base::Seam<base::Result<std::string>()> principalRuntimeHostname([]() -> base::Result<std::string> {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::unexpected(base::Error::FromErrno("gethostname", errno));
  return std::string(buf);
});
base::Seam<base::Result<bool>(const pellmorbus::Paths&, const pellmorbus::SessionRecord&)> principalQuotaSessionCurrent(
    principalQuotaSessionCurrentReal);
base::Seam<base::Error(principalDockerController&, const base::Context&, const pellmorbus::SessionRecord&,
                       const principalDockerTarget&, const pellmorsync::PrincipalBinding&)>
    principalQuotaKillSession(principalQuotaKillSessionReal);
base::Seam<principalDockerExchange(const base::Context&, const std::string&, const std::string&,
                                   const principalDockerArgs&)>
    principalDockerEngineExchange(principalDockerEngineExchangeReal);

base::Seam<base::Result<std::string>(std::string_view)> dockerRuntimeLookPath(
    [](std::string_view name) { return base::LookPath(name); });
base::Seam<principalDockerOutput(const base::Context&, const std::string&, const principalDockerArgs&)>
    dockerRuntimeRun(dockerRuntimeSeparateOutput);
base::Seam<base::Error(const base::Context&, const std::string&, const principalDockerArgs&)>
    dockerRuntimeExecInteractive(dockerRuntimeInteractive);
base::Seam<bool()> dockerRuntimeStdinIsTerminal([] { return runnersIsTerminal(0); });
base::Seam<bool()> dockerRuntimeStdoutIsTerminal([] { return runnersIsTerminal(1); });
base::Seam<bool()> dockerRuntimeStrictHostFileOpen([] { return true; });

// ---- the Docker command runners ----

std::chrono::nanoseconds principalDockerCommandTimeout() {
  int64_t ns = runnersCommandTimeoutNs.load();
  return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(kPrincipalDockerCommandTimeout);
}

void setPrincipalDockerCommandTimeout(std::chrono::nanoseconds limit) { runnersCommandTimeoutNs.store(limit.count()); }

void setPrincipalDockerCommandEngine(std::optional<std::vector<std::string>> entries) {
  std::lock_guard lock(runnersEngineMu);
  runnersEngine = std::move(entries);
}

principalDockerThreadEngine::principalDockerThreadEngine(std::optional<std::vector<std::string>> entries)
    : saved_(std::move(runnersThreadEngine)) {
  runnersThreadEngine = std::move(entries);
}

principalDockerThreadEngine::~principalDockerThreadEngine() { runnersThreadEngine = std::move(saved_); }

principalDockerOutput runPrincipalDockerCommand(const base::Context& ctx, const std::string& docker,
                                                const principalDockerArgs& args) {
  auto [limited, cancel] = base::WithTimeout(ctx, principalDockerCommandTimeout());
  principalDockerOutput out = principalDockerRun(limited, docker, args);
  cancel();
  return out;
}

principalDockerOutput runPrincipalDockerCommandInput(const base::Context& ctx, const std::string& input,
                                                     const std::string& docker, const principalDockerArgs& args) {
  auto [limited, cancel] = base::WithTimeout(ctx, principalDockerCommandTimeout());
  principalDockerOutput out = principalDockerRunInput(limited, input, docker, args);
  cancel();
  return out;
}

std::vector<std::string_view> principalOutputFields(std::string_view output) {
  return base::FieldsFunc(output, [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace pellmor::cmd
