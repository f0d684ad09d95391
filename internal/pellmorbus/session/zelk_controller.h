// The zelk controller: sessions whose host is "zelk", the maker's own
// terminal multiplexer. One zelk server per session runs one child program
// (a login /bin/sh running the session's bootstrap line) on a terminal of
// its own and listens on the session's control socket. The controller starts
// it, proves it ready, records the child's identity in the token file, types
// into it with `zelk send-keys`, reads `zelk status`, follows the output on
// the control socket, and ends it, killing the recorded child group itself
// when the server is already gone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmorbus {

// The trimmed argument, else the trimmed PELLMOR_IO_ZELK_BIN, else "zelk".
std::string ResolveConfiguredZelkBinary(std::string_view configured);
// The configured program found among the trusted directories (never on
// PATH) and resolved to its real path.
base::Result<std::string> TrustedZelkBinaryPath(std::string_view configured);
// Whether the zelk program a stored record names (a transient runtime's
// zelk_binary) is another than the configured one: neither its text nor,
// once links are resolved, the trusted program it gives. A record is never
// what decides which program runs; one that names another is only
// reported. An empty record names none and differs from nothing. Nothing is
// run to tell.
bool RecordedZelkProgramDiffers(std::string_view recorded, std::string_view configured);

// The path the zelk program is given for a session's control socket: zelk
// binds and dials its own sockets, so a path too long for a socket address
// reaches it through the link of its folder (internal/base/unix_address.h).
// The controller itself dials the socket path as it is.
base::Result<std::string> ZelkProgramSocketPath(const std::string& socketPath);

class ExecZelkController final : public TmuxController,
                                 public zelkOutputWaiter,
                                 public zelkStatusReader,
                                 public sessionOwnershipController {
 public:
  ExecZelkController() = default;
  ExecZelkController(std::string binary, pellmorbus::Paths paths) : Binary(std::move(binary)), Paths(std::move(paths)) {}

  PELLMOR_PANE_CONTROLLER_OVERRIDES;

  base::Result<bool> WaitForOutput(const base::Context& ctx, const std::string& sessionName,
                                   const std::string& pattern, std::chrono::nanoseconds timeout) override;
  base::Result<zelkStatus> ZelkStatus(const base::Context& ctx, const std::string& sessionName) override;
  // zelk kill at the session's control socket, with its token file.
  std::vector<std::string> EndSessionCommand(const std::string& sessionName) const override;
  // A session answers at its control socket in this home's bus directory,
  // with this home's token file: it is this home's.
  base::Result<std::string> SessionAccountHome(const base::Context& ctx, const std::string& sessionName) override;

  // An authenticated connection subscribed to the session's output.
  base::Result<base::Conn> subscribe(const base::Context& ctx, const std::string& sessionName);

  std::string Binary;
  pellmorbus::Paths Paths;

 private:
  base::Result<std::string> binaryPath() const;
  // Runs one zelk verb on the session's socket; output is standard output
  // and error together.
  base::Result<std::string> command(const base::Context& ctx, std::string_view sessionName,
                                    const std::vector<std::string>& verbAndArgs) const;
  base::Error sendRaw(const base::Context& ctx, const std::string& paneTarget, const std::string& text,
                      bool plain) const;
  base::Result<std::string> sessionNameForSocket(std::string_view target) const;
};

namespace detail {

// `zelk status` output: "key value" lines; unknown keys and lines without a
// space are ignored; a later line of a key wins.
zelkStatus parseZelkStatus(std::string_view output);

// The output wait over an open, subscribed connection: reads frames in
// 100 ms steps until the pattern appears in the stream (found), the stream
// ends or the deadline passes (not found), or the context ends.
base::Result<bool> waitForZelkOutputOnConn(const base::Context& ctx, base::Conn& conn, std::string_view pattern,
                                           base::NetDeadline deadline);

}  // namespace detail
}  // namespace pellmorbus
