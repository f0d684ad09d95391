// The daemon pairing a polling worker reads at the start of each round: the
// warnings it writes once per run of failing rounds, and the token the service
// refused, which the worker leaves alone until the home holds another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmor::cmd {

class DaemonAuthRound {
 public:
  enum class Found {
    kProblem,  // unreadable, or without a base URL: warned about once
    kNone,     // not paired: the refused token is forgotten
    kRevoked,  // still the token the service refused
    kUsable,   // Auth() holds it
  };
  // A warning: the event's last part ("daemon_auth_unreadable",
  // "daemon_auth_missing_base_url") and its one field.
  using Warn = std::function<void(std::string_view event, std::string_view key, const std::string& value)>;

  // Reads the pairing of paths' own origin.
  Found Load(const pellmorbus::Paths& paths, const Warn& warn);
  const pellmorbus::DaemonAuth& Auth() const { return auth_; }
  // The service refused Auth()'s token: rounds skip it from now on. True the
  // first time since a usable token was seen (the caller warns then).
  bool Revoke();

 private:
  pellmorbus::DaemonAuth auth_;
  std::string revokedToken_;
  bool problemWarned_ = false;
  bool revokedWarned_ = false;
};

}  // namespace pellmor::cmd
