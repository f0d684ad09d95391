#include "internal/pellmorbus/pairing/ephemeral_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/private_open.h"

namespace pellmorbus {
namespace {

std::string productionHost() {
  auto u = base::ParseURL(kProductionOrigin);
  return u ? base::ToLowerASCII(u->Hostname()) : std::string();
}

bool isLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool underDomain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && base::HasSuffix(host, domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

base::Error unsafe(const base::Error& cause) {
  return base::Errorf("refusing unsafe ephemeral identity config: %w", cause);
}

const base::Error& changedWhileRead() {
  static const base::Error err =
      base::Error::New("refusing unsafe ephemeral identity config: file changed while it was read");
  return err;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool privateMode(const struct stat& st) {
  mode_t perm = st.st_mode & 07777;
  return perm == 0400 || perm == 0600;
}

}  // namespace

ephemeralBase ephemeralNormalizeBase(std::string_view candidate) {
  auto u = base::ParseURL(base::TrimSpace(candidate));
  if (!u || u->user || u->host.empty()) return {};
  std::string host = base::ToLowerASCII(u->Hostname());
  if (host.empty()) return {};
  std::string scheme = base::ToLowerASCII(u->scheme);
  bool approved = false;
  if (isLoopbackHost(host)) {
    approved = scheme == "http" || scheme == "https";
  } else if (scheme == "https") {
    std::string prod = productionHost();
    approved = host == prod || host == "www." + prod;
    for (std::string_view domain : kEphemeralDevelopmentDomains) approved = approved || underDomain(host, domain);
  }
  if (!approved) return {};
  return ephemeralBase{.base = scheme + "://" + u->host, .approved = true};
}

base::Error ephemeralUnapprovedBaseError(std::string_view candidate) {
  std::string shown = "<unparseable>";
  if (auto u = base::ParseURL(base::TrimSpace(candidate)); u && !u->Hostname().empty()) {
    shown = u->scheme + "://" + u->Hostname();
  }
  std::string hosts = productionHost();
  for (std::string_view domain : kEphemeralDevelopmentDomains) hosts += ", *." + std::string(domain);
  hosts += ", localhost";
  return base::Errorf("refusing unapproved/invalid base (host %s) — would expose a credential (approved origins: %s)",
                      shown, hosts);
}

ephemeralConfig ephemeralParseConfigEnv(std::string_view text) {
  ephemeralConfig c;
  for (std::string_view raw : base::SplitString(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    constexpr std::string_view kArk = "PELLMOR_IO_ARK_KEY=", kBase = "PELLMOR_IO_BASE_URL=";
    if (base::HasPrefix(line, kArk)) c.arkKey = std::string(base::TrimSpace(line.substr(kArk.size())));
    if (base::HasPrefix(line, kBase)) c.origin = std::string(base::TrimSpace(line.substr(kBase.size())));
  }
  return c;
}

bool ephemeralConfigMetadataStable(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

base::Result<ephemeralConfig> ephemeralResolveArkKey(const std::string& home) {
  ephemeralConfig config;
  std::string path = base::filepath::Join(home, std::string(kEphemeralConfigFileName));
  struct stat pathBefore {};
  if (::lstat(path.c_str(), &pathBefore) == 0) {
    auto fd = OpenPrivateFile(home, path, "ephemeral identity config");
    if (!fd) return std::unexpected(unsafe(fd.error()));
    struct stat before {}, after {}, pathAfter {};
    if (::fstat(fd->get(), &before) != 0) return std::unexpected(unsafe(base::Error::FromErrno("fstat", errno)));
    std::string data;
    bool readFailed = false;
    char buf[8192];
    while (data.size() <= kEphemeralConfigMaxBytes) {
      ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, kEphemeralConfigMaxBytes + 1 - data.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readFailed = true;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    bool afterFailed = ::fstat(fd->get(), &after) != 0;
    fd->Close();
    bool pathFailed = ::lstat(path.c_str(), &pathAfter) != 0;
    if (readFailed || afterFailed || pathFailed || data.size() > kEphemeralConfigMaxBytes || !privateMode(before) ||
        !privateMode(after) || pathAfter.st_dev != before.st_dev || pathAfter.st_ino != before.st_ino ||
        !ephemeralConfigMetadataStable(before, after)) {
      return std::unexpected(changedWhileRead());
    }
    config = ephemeralParseConfigEnv(data);
  } else if (errno != ENOENT) {
    return std::unexpected(unsafe(base::Error::FromErrno("lstat " + path, errno)));
  }
  std::string env(base::TrimSpace(base::Getenv("PELLMOR_IO_ARK_KEY")));
  if (!env.empty()) {
    config.arkKey = env;
    ::unsetenv("PELLMOR_IO_ARK_KEY");
  }
  return config;
}

}  // namespace pellmorbus
