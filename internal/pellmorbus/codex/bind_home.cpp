/*
 * Turns the environment of the calling process into one absolute, cleaned directory path, and
 * refuses it unless a control-socket path can be derived from it. Control runs straight down:
 * choose a source, make it absolute, reject line breaks and NUL, clean, derive the socket path.
 * That socket path serves as proof and is then dropped; the caller gets the directory.
 */
#include "internal/pellmorbus/codex/bind_home.h"

#include "internal/base/path.h"
#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/endpoint.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

base::Result<std::string> currentCodexHomeForBind() {
  std::string home(base::TrimSpace(base::Getenv("CODEX_HOME")));
  if (home.empty()) {
    auto user = UserHomeDir();
    if (!user || base::TrimSpace(*user).empty()) {
      return std::unexpected(base::Error::New("listen codex bind could not determine CODEX_HOME"));
    }
    home = base::filepath::Join(*user, ".codex");
  }
  // Resolved here because a relative path has meaning only in this process's working directory: in
  // /work/dir, "rel/../codex" ends as /work/dir/codex.
  if (!base::filepath::IsAbs(home)) {
    auto wd = Getwd();
    if (!wd) return std::unexpected(base::Error::New("listen codex bind could not resolve CODEX_HOME"));
    home = base::filepath::Join(*wd, home);
  }
  if (base::HasLineBreakOrNUL(home)) {
    return std::unexpected(base::Error::New("listen codex bind has an invalid CODEX_HOME"));
  }
  home = base::filepath::Clean(home);
  auto socket = CodexAppServerSocketPath(home);
  if (!socket) {
    // Both branches wrap with %w, so callers can still match the cause.
    if (base::Is(socket.error(), ErrCodexAppServerSocketPathTooLong)) {
      return std::unexpected(base::Errorf(
          "listen codex bind cannot reach or migrate this embedded Codex session: ambient CODEX_HOME produces an "
          "overlong Unix control-socket path; start a fresh daemon-backed TUI under a short CODEX_HOME inside the "
          "existing phone-controlled terminal, then re-arm $listen there (Pellmor will not replace or restart Codex "
          "Remote): %w",
          socket.error()));
    }
    return std::unexpected(
        base::Errorf("listen codex bind cannot derive the released Codex control socket: %w", socket.error()));
  }
  return home;
}

}  // namespace pellmorbus
