// The stand-in `systemctl` program (tools/fake_systemctl.cpp) for programs a
// test starts: with FakeSystemctlDir() first on their PATH and HOME set to
// the relay's home, their `systemctl --user` calls reach a FakeUserManager
// in the test process, which records and answers them and runs the units
// as the test's own children.
#pragma once

#include <string>
#include <thread>

#include "internal/base/net.h"
#include "internal/testing/fake_user_manager.h"

namespace pellmorbus::testing {

// The folder holding the stand-in, named "systemctl".
std::string FakeSystemctlDir();
// The socket the stand-in dials: ".fake-systemctl.sock" in home.
std::string FakeSystemctlSocket(const std::string& home);

// Answers the stand-in's calls from manager, one call at a time, until it
// is destroyed (destroy it before the manager).
class FakeSystemctlRelay {
 public:
  FakeSystemctlRelay(FakeUserManager& manager, const std::string& home);
  ~FakeSystemctlRelay();
  FakeSystemctlRelay(const FakeSystemctlRelay&) = delete;
  FakeSystemctlRelay& operator=(const FakeSystemctlRelay&) = delete;

  // Empty while listening; otherwise why the socket could not be opened.
  const std::string& Failure() const { return failure_; }

 private:
  void serve();

  FakeUserManager& manager_;
  std::string socket_;
  base::Listener listener_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace pellmorbus::testing
