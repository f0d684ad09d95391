// A relay of a Unix stream socket for a test that drops to the test user: it
// listens on a socket of its own, which that user may open, and joins every
// connection to the target socket, which the user cannot reach (the test
// Docker engine's socket lies under root's home). Both directions are
// copied until each side has closed; a half-close is passed on.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus::testing {

class UnixSocketRelay {
 public:
  // Listens at path (mode 0600, owned by uid:gid) and relays to target.
  static base::Result<std::unique_ptr<UnixSocketRelay>> Start(const std::string& path, const std::string& target,
                                                              uid_t uid, gid_t gid);
  ~UnixSocketRelay();
  UnixSocketRelay(const UnixSocketRelay&) = delete;
  UnixSocketRelay& operator=(const UnixSocketRelay&) = delete;

  const std::string& Path() const { return path_; }

 private:
  UnixSocketRelay(int listener, std::string path, std::string target)
      : listener_(listener), path_(std::move(path)), target_(std::move(target)) {}
  void accept();
  void join(int client);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_, target_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;  // every relayed descriptor, shut down at destruction
};

}  // namespace pellmorbus::testing
