/*
 * Answers whether something outside runs the daemon of a given layout, and whether that daemon
 * replies to a health request. In both, a configured TCP address takes priority over the local
 * socket. The health probe opens its own connection, sends one JSON line and reads one line back.
 */
#include "cmd/pellmor/shell/daemon_probe.h"

#include <chrono>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/env.h"
#include "internal/base/net.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

bool DaemonExternallyManaged(const Paths& paths) {
  if (!paths.BusTCPAddr.empty()) return true;
  if (base::TrimSpace(Getenv("PELLMOR_IO_DAEMON_EXTERNAL")) != "1") return false;
  // The variable counts only for the home named by the override, so a command aimed at another
  // home is not affected by it.
  auto override = home::PellmorIOHomeOverride();
  return override && override->Set && override->Home == paths.Home;
}

bool DaemonHealthy(const Paths& paths) {
  using namespace std::chrono_literals;
  if (paths.BusTCPAddr.empty() && !base::StatPath(paths.Socket)) return false;
  auto conn = paths.BusTCPAddr.empty() ? base::DialUnix(paths.Socket, 1s) : base::DialTCP(paths.BusTCPAddr, 1s);
  if (!conn) return false;
  conn->SetDeadline(base::DeadlineAfter(2s));
  auto id = pellmorbus::GenerateSocketRequestID();
  if (!id) return false;
  pellmorbus::SocketRequest req;
  req.ID = *id;
  req.Op = "health";
  req.Params = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  auto line = pellmorbus::EncodeSocketRequest(req);
  if (!line || conn->Write(*line + "\n")) return false;
  std::string got;
  char buf[1024];
  while (got.find('\n') == std::string::npos) {
    // Bounds the buffer when no newline arrives. The check precedes each read, so the size can
    // pass 1,048,576 by at most 1,024 bytes.
    if (got.size() > 1048576) return false;
    auto n = conn->Read(std::span<char>(buf, sizeof buf));
    if (!n) return false;
    got.append(buf, *n);
  }
  auto resp = pellmorbus::DecodeSocketResponse(std::string_view(got).substr(0, got.find('\n')));
  return resp && resp->OK;
}

}  // namespace pellmor::cmd
