/*
 * Writes a Docker session's capability and record into a host directory, in the form the container
 * will see them. The same layout is resolved twice: under the projection directory for where files
 * are written, and under the container home for the paths stored in the record. The directory is
 * emptied and rebuilt on each call. The record goes in last, so once it exists the capability does
 * too.
 */
#include "internal/pellmorbus/session/principal_session_projection.h"

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/session/runtime_command.h"

namespace pellmorbus {
namespace {

namespace fp = base::filepath;

constexpr size_t kProjectionCapabilityLimit = 1024;

base::Result<Paths> projectionLayout(const std::string& home) {
  Principal p;
  p.Home = home;
  return ResolvePathsForPrincipal(p);
}

}  // namespace

// A directory outside the docs tree is replaced by the docs directory, while one inside must
// already be in clean form: "/docs/a" is kept, "/docs/a/" is refused.
base::Result<std::string> PrincipalContainerWorkingDir(std::string_view workingDir) {
  const std::string clean = fp::Clean(workingDir);
  const base::Error invalid = base::Error::New("invalid projected principal working directory");
  // Catches a path that starts in the docs directory but changes when cleaned, such as one that
  // climbs out with "..".
  if (base::HasPrefix(workingDir, kPrincipalContainerDocsDir) && clean != workingDir) return std::unexpected(invalid);
  if (clean == kPrincipalContainerDocsDir || base::HasPrefix(clean, "/docs/")) {
    // Catches the reverse: a path that reaches the docs tree only after cleaning.
    if (clean != workingDir || base::HasLineBreakOrNUL(workingDir)) return std::unexpected(invalid);
    return clean;
  }
  return std::string(kPrincipalContainerDocsDir);
}

base::Result<SessionRecord> ProjectSessionCapability(const std::string& projectionDir, const std::string& containerHome,
                                                     const Paths& host, const SessionRecord& record) {
  // 1.
  if (!sessionHostedOnDocker(record) || !record.SyncBinding) {
    return std::unexpected(base::Error::New("principal session projection requires a Docker-bound sync session"));
  }
  if (record.Runtime != kRuntimeClaude && record.Runtime != kRuntimeCodex) {
    return std::unexpected(base::Error::New("principal session projection requires a bundled runtime"));
  }
  // 2. to 4.
  BASE_ASSIGN_OR_RETURN(Paths projected, projectionLayout(projectionDir));
  BASE_ASSIGN_OR_RETURN(Paths container, projectionLayout(containerHome));
  // The writes below refuse to replace a file, so leftovers would make them fail. The checks above
  // come first, so a refused record leaves an earlier projection alone.
  BASE_RETURN_IF_ERROR(base::RemoveAll(projectionDir));
  const std::string capPath =
      detail::sessionCapabilityPath(record.Profile, record.SessionID, record.Generation, projected);
  for (const std::string& dir : {projected.Home, projected.Bus, projected.Sessions, fp::Dir(capPath)}) {
    BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
    // The umask can narrow the mode given at creation, so it is set again.
    BASE_RETURN_IF_ERROR(base::Chmod(dir, 0700));
  }
  // 5. The capability, copied exactly.
  auto fd = OpenPrivateFile(host.Home, record.CapabilityFile, "managed-session capability file");
  if (!fd) return std::unexpected(fd.error());
  // Reads one byte past the limit, so a file of 1025 bytes or more is refused instead of cut
  // short.
  auto cap = base::ReadAll(fd->get(), kProjectionCapabilityLimit + 1);
  (void)fd->Close();
  if (!cap || cap->size() > kProjectionCapabilityLimit) {
    return std::unexpected(base::Error::New("could not read managed-session capability"));
  }
  // 6.
  SessionRecord out = record;
  // Names the file by its container path, though the bytes are written to capPath on the host.
  out.CapabilityFile = detail::sessionCapabilityPath(record.Profile, record.SessionID, record.Generation, container);
  BASE_ASSIGN_OR_RETURN(out.WorkingDir, PrincipalContainerWorkingDir(record.WorkingDir));
  out.FerlinsHome = "/home/agent/ferlins";
  out.OutputLogPath.clear();
  out.RuntimeLaunchMode = "path";
  out.RuntimeCommandPath = fp::Join("/usr/local/bin", record.Runtime);
  out.RuntimePath = out.RuntimeCommandPath;
  // Host log paths are cleared from the projected record.
  if (out.DailyReset) out.DailyReset->HostLogPath.clear();
  // 7.
  BASE_RETURN_IF_ERROR(WritePrivateFileAtomicNoReplace(capPath, *cap, 0600));
  BASE_RETURN_IF_ERROR(WritePrivateFileAtomicNoReplace(fp::Join(projected.Sessions, record.SessionID + ".json"),
                                                       EncodeSessionRecord(out) + "\n", 0600));
  return out;
}

}  // namespace pellmorbus
