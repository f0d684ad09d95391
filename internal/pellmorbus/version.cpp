#include "internal/pellmorbus/version.h"

#include <mutex>
#include <utility>

namespace pellmorbus {

namespace {
std::mutex versionMu;
std::string& versionValue() {
  static std::string v;
  return v;
}
}  // namespace

void SetVersion(std::string version) {
  std::lock_guard lock(versionMu);
  versionValue() = std::move(version);
}

std::string Version() {
  std::lock_guard lock(versionMu);
  return versionValue();
}

}  // namespace pellmorbus
