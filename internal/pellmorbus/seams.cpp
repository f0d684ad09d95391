#include "internal/pellmorbus/seams.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/sys.h"

namespace pellmorbus {

// TODO(sys): defer to the base library's seams once they land.
base::Seam<base::Error(const std::string&, const std::string&)> LinkFile(
    [](const std::string& from, const std::string& to) { return base::Link(from, to); });

base::Seam<base::Error(const std::string&, const std::string&)> RenameFile(
    [](const std::string& from, const std::string& to) { return base::Rename(from, to); });

base::Seam<uid_t()> Geteuid([] { return ::geteuid(); });

base::Seam<std::string()> OSName([] { return std::string("linux"); });

base::Seam<base::Result<std::string>()> UserHomeDir([]() -> base::Result<std::string> {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::unexpected(base::Error::New("$HOME is not defined"));
  return std::string(h);
});

base::Seam<base::Result<std::string>()> Getwd([] { return base::Getcwd(); });

base::Seam<base::Error(std::span<uint8_t>)> RandomRead([](std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("getrandom", errno);
    }
    done += static_cast<size_t>(n);
  }
  return base::Error();
});

}  // namespace pellmorbus
