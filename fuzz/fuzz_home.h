// A private temporary home for the fuzz targets whose parsers check paths
// against a home: made once per process under /tmp, with HOME,
// XDG_CONFIG_HOME and PELLMOR_IO_HOME pointed into it, and removed when the
// process exits.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"

namespace fuzzsupport {

inline const pellmorbus::Paths& FuzzHomePaths() {
  static const pellmorbus::Paths paths = [] {
    char tmpl[] = "/tmp/pellmor-fuzz-home-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    static std::string dir = made;
    ::setenv("HOME", (dir + "/user").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/user/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", (dir + "/user/.pellmor-io").c_str(), 1);
    (void)base::MkdirAll(dir + "/user/.pellmor-io", 0700);
    std::atexit([] { (void)base::RemoveAll(dir); });
    pellmorbus::Principal principal;
    principal.Home = dir + "/user/.pellmor-io";
    principal.Origin = "https://pellmor.example";
    auto resolved = pellmorbus::ResolvePathsForPrincipal(principal);
    if (!resolved) {
      std::fprintf(stderr, "fuzz home: %s\n", resolved.error().Message().c_str());
      std::abort();
    }
    return *resolved;
  }();
  return paths;
}

}  // namespace fuzzsupport
