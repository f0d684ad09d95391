#include "internal/testing/fake_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace pellmorbus::testing {

namespace {

constexpr std::string_view kScript = R"(#!/bin/sh
record="${FAKE_RUNTIME_RECORD:-/dev/null}"
: > "$record"
for a in "$@"; do printf 'arg=%s\n' "$a" >> "$record"; done
env | grep '^PELLMOR_IO_' | sort >> "$record"
if [ -n "$FAKE_RUNTIME_PROBE" ]; then $FAKE_RUNTIME_PROBE >> "$record.probe" 2>&1; fi
exit "${FAKE_RUNTIME_EXIT:-0}"
)";

}  // namespace

std::string WriteFakeRuntime(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return "";
  bool ok = ::write(fd, kScript.data(), kScript.size()) == static_cast<ssize_t>(kScript.size());
  ok = ::fchmod(fd, 0700) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok ? path : "";
}

}  // namespace pellmorbus::testing
