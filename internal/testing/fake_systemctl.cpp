/*
 * Serves `systemctl` calls that arrive over a Unix socket in a home folder by passing them to a
 * FakeUserManager. The constructor listens and starts one thread; serve() reads a request up to
 * end of file, splits it into arguments, and writes back the exit code, a newline and the output.
 * Closing the listener in the destructor ends that thread, so it is joined before the socket goes.
 */
#include "internal/testing/fake_systemctl.h"

#include <array>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "pellmor_testing_tools.h"

namespace pellmorbus::testing {

std::string FakeSystemctlDir() { return PELLMOR_FAKE_SYSTEMCTL_DIR; }

std::string FakeSystemctlSocket(const std::string& home) {
  return base::filepath::Join(home, ".fake-systemctl.sock");
}

FakeSystemctlRelay::FakeSystemctlRelay(FakeUserManager& manager, const std::string& home)
    : manager_(manager), socket_(FakeSystemctlSocket(home)) {
  (void)base::Unlink(socket_);
  auto listener = base::ListenUnix(socket_, 0600);
  if (!listener) {
    failure_ = "listen on " + socket_ + ": " + listener.error().Message();
    return;
  }
  listener_ = std::move(*listener);
  thread_ = std::thread([this] { serve(); });
}

FakeSystemctlRelay::~FakeSystemctlRelay() {
  listener_.Close();
  if (thread_.joinable()) thread_.join();
  if (failure_.empty()) (void)base::Unlink(socket_);
}

void FakeSystemctlRelay::serve() {
  while (true) {
    auto conn = listener_.Accept();
    if (!conn) {
      if (base::Is(conn.error(), base::ErrClosed)) return;
      continue;
    }
    // A caller that never finishes its request must not stall the next.
    conn->SetDeadline(base::DeadlineAfter(std::chrono::seconds(30)));
    std::string request;
    std::array<char, 4096> buf;
    bool complete = false;
    // Only end of file marks a request as whole; after another read error it is dropped
    // unanswered.
    while (true) {
      auto n = conn->Read(std::span<char>(buf));
      if (!n) {
        complete = base::Is(n.error(), base::ErrEOF);
        break;
      }
      request.append(buf.data(), *n);
    }
    if (!complete) continue;
    std::vector<std::string> args;
    // A NUL ends each argument: "stop\0a\0" gives "stop" and "a", with no empty third one.
    for (size_t at = 0; at < request.size();) {
      size_t end = request.find('\0', at);
      if (end == std::string::npos) end = request.size();
      args.push_back(request.substr(at, end - at));
      at = end + 1;
    }
    FakeManagerAnswer answer = manager_.Systemctl(args);
    conn->SetDeadline(base::DeadlineAfter(std::chrono::seconds(30)));
    (void)conn->Write(std::to_string(answer.exitCode) + "\n" + answer.output);
  }
}

}  // namespace pellmorbus::testing
