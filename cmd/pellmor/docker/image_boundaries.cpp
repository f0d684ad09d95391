// The principal image (choice, presence, pin) and the read-only projection
// boundaries (plan, proof inside the container, the private session copy).
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/local_sync_v2_gate.h"
#include "cmd/pellmor/constants.h"
#include "cmd/pellmor/docker/admission.h"
#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;

constexpr std::string_view kImageOverrideEnv = "PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE";

// Serves as depth for cleaned absolute paths: "/r/a" gives 2, "/r/a/b" gives 3.
size_t boundariesDepth(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

// Walks root in lexical order; calls f(path, entry) for every entry.
base::Error boundariesWalk(const std::string& dir,
                           const std::function<base::Error(const std::string&, const base::DirEntry&)>& f) {
  // The first error stops the whole walk. A folder is passed to f before its contents, and dir
  // itself is not passed at all.
  BASE_ASSIGN_OR_RETURN(auto entries, base::ReadDir(dir));
  for (const auto& e : entries) {
    std::string path = fp::Join(dir, e.name);
    BASE_RETURN_IF_ERROR(f(path, e));
    if (e.IsDir()) BASE_RETURN_IF_ERROR(boundariesWalk(path, f));
  }
  return {};
}

base::Result<std::string> boundariesAbs(const std::string& p) {
  if (fp::IsAbs(p)) return fp::Clean(p);
  BASE_ASSIGN_OR_RETURN(std::string cwd, base::Getcwd());
  return fp::Join(cwd, p);
}

}  // namespace

// ---- the image ----

const base::Error errPrincipalImageOverrideNotPinned =
    base::Error::Sentinel("principal runtime image override must use an immutable @sha256 digest");

// Looks for the marker only; the digits after it are checked by principalImageDigestValid where
// that matters.
bool principalImagePinned(std::string_view ref) { return ref.find("@sha256:") != std::string_view::npos; }

// Uppercase hex is refused, so one digest has one spelling.
bool principalImageDigestValid(std::string_view d) {
  return d.size() == 64 &&
         std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An override is settled first and ends the choice, good or bad. After that the deployment's
// origin and the forced sync setting pick a built-in image or an error.
base::Result<std::string> principalRuntimeImageReference(const pellmorbus::Paths& home) {
  std::string override(base::TrimSpace(base::Getenv(kImageOverrideEnv)));
  if (!override.empty()) {
    // "@sha256:" is 8 bytes long, so the digest starts at at + 8 and must fill the rest of the
    // string. A reference with no name before the marker (at == 0) fails.
    size_t at = override.find("@sha256:");
    bool ok = at != std::string::npos && at > 0 && principalImageDigestValid(override.substr(at + 8)) &&
              override.find_first_of(" \t\r\n") == std::string::npos;
    if (!ok) {
      return std::unexpected(errPrincipalImageOverrideNotPinned);
    }
    return override;
  }
  const auto& account = home.Principal;
  bool defaultOff = localSyncV2DefaultOffOrigin(account.Origin);
  // An account counts as staging only when its origin can be determined.
  bool staging = pellmorbus::HasDeterminateOrigin(account) && pellmorbus::IsStagingPrincipal(account);
  std::string forced = base::ToLowerASCII(base::TrimSpace(base::Getenv("PELLMOR_IO_LOCAL_SYNC_V2")));
  // Trimmed and lowercased first, so " TRUE " forces v2 while "yes" does not.
  bool v2Forced = forced == "1" || forced == "true";
  // Forced or not, a staging account gets this image, unless its origin is default-off.
  if (!defaultOff && staging) return std::string(kPrincipalRuntimeStagingImage);
  // An override has already returned above, so forcing v2 here means that no pinned image was
  // named. That is an error, not a quiet fall to the production image.
  if (!defaultOff && !staging && v2Forced) {
    return std::unexpected(base::Error::New(
        "local sync v2 requires an explicit immutable principal runtime image override for an unbound deployment"));
  }
  if (defaultOff && v2Forced) {
    return std::unexpected(base::Error::New(
        "default-off deployment local sync v2 requires an explicit immutable principal runtime image override"));
  }
  // Left over are the accounts without forced v2 that are default-off or not staging.
  return std::string(kPrincipalRuntimeProductionImage);
}

base::Error ensurePrincipalRuntimeImage(const base::Context& ctx, const std::string& docker, const std::string& ref) {
  // A pinned image already present needs no pull, as its content cannot change. A tag may have
  // moved, so it is pulled each time; a failed inspect also leads to the pull.
  if (principalImagePinned(ref) && !runPrincipalDockerCommand(ctx, docker, {"image", "inspect", ref}).err) return {};
  auto [pullCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
  principalDockerOutput out = principalDockerRun(pullCtx, docker, {"pull", ref});
  cancel();
  if (out.err) return base::Errorf("pull principal runtime image: %w (%s)", out.err, base::TrimSpace(out.output));
  return {};
}

base::Result<std::string> resolvePrincipalRuntimeImageDigest(const base::Context& ctx, const std::string& docker,
                                                             const std::string& ref) {
  if (principalImagePinned(ref)) return ref;
  // Inspect reads the local store, so ensurePrincipalRuntimeImage has to succeed for ref before
  // this call.
  principalDockerOutput out =
      runPrincipalDockerCommand(ctx, docker, {"image", "inspect", "--format", "{{json .RepoDigests}}", ref});
  if (out.err) {
    return std::unexpected(
        base::Errorf("resolve principal runtime image digest: %w (%s)", out.err, base::TrimSpace(out.output)));
  }
  auto j = nlohmann::json::parse(base::TrimSpace(out.output), nullptr, false);
  // Unparsable output and JSON null are not arrays and fail here. An empty array passes and ends
  // in the "no matching" error below.
  if (!j.is_array() || !std::all_of(j.begin(), j.end(), [](const auto& v) { return v.is_string(); })) {
    return std::unexpected(
        base::Error::New("resolve principal runtime image digest: Docker returned invalid RepoDigests"));
  }
  std::string repo = ref;
  // Repo digests carry no tag: "x/y:latest" must become "x/y" for the prefix "x/y@sha256:" to
  // match.
  if (repo.size() > 6 && base::HasSuffix(repo, ":latest")) repo.resize(repo.size() - 7);
  const std::string prefix = repo + "@sha256:";
  for (const auto& v : j) {
    std::string d = v.get<std::string>();
    // One image can have digests from several repositories; only one from the repository of ref is
    // accepted.
    if (base::HasPrefix(d, prefix) && principalImageDigestValid(d.substr(prefix.size()))) return d;
  }
  return std::unexpected(
      base::Error::New("resolve principal runtime image digest: pulled image has no matching immutable RepoDigest"));
}

// ---- the projection boundaries ----

base::Result<std::string> principalProjectionContainerPath(const std::string& root, const std::string& path) {
  auto rel = fp::Rel(root, path);
  // With root /r, /r/a/b maps to /docs/a/b, while /r itself and /x are refused. Testing for ".."
  // and "../" separately still allows a file named "..notes".
  if (!rel || *rel == "." || base::HasPrefix(*rel, "/") || *rel == ".." || base::HasPrefix(*rel, "../")) {
    return std::unexpected(base::Error::New("principal projection boundary escapes its root"));
  }
  return "/docs/" + *rel;
}

// Gathers the read-only files, both listed and found by mode, then adds every folder between them
// and the root. The result puts folders first, from shallow to deep, then the files by name.
base::Result<std::vector<principalProjectionBoundary>> planPrincipalProjectionBoundaries(
    const std::string& rootIn, const std::vector<std::string>& readOnly) {
  auto root = boundariesAbs(rootIn);
  if (!root) return std::unexpected(base::Error::New("resolve principal projection root"));
  // Lstat looks at the root itself, so a symlink to a folder is refused instead of followed.
  BASE_ASSIGN_OR_RETURN(base::Stat rst, base::Lstat(*root));
  if (!rst.IsDir() || rst.IsSymlink()) {
    return std::unexpected(base::Error::New("principal projection root must be a real directory"));
  }
  std::set<std::string> files;
  for (const auto& p : readOnly) {
    auto abs = boundariesAbs(p);
    if (!abs) return std::unexpected(base::Error::New("resolve authoritative read-only projection"));
    // Called only for its check. The climb through parent folders below relies on every file lying
    // under the root.
    BASE_RETURN_IF_ERROR(ErrorOf(principalProjectionContainerPath(*root, *abs)));
    files.insert(*abs);
  }
  // The whole tree is checked, not just the listed files: a single symlink, socket or device
  // anywhere fails the plan.
  BASE_RETURN_IF_ERROR(boundariesWalk(*root, [&](const std::string& path, const base::DirEntry& e) -> base::Error {
    if (e.IsSymlink()) return base::Errorf("principal projection contains symlink %q", path);
    if (e.IsDir()) return {};
    if (!e.IsRegular()) return base::Errorf("principal projection contains unsafe entry %q", path);
    BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(path));
    // Read-only means that no write bit is set for anyone: 0444 is added, 0644 only if the caller
    // listed it.
    if ((st.Perm() & 0222) == 0) files.insert(path);
    return {};
  }));
  std::set<std::string> dirs;
  for (const auto& f : files) {
    // Listed paths have not been examined yet; they may be missing or be folders, and either fails
    // the plan.
    BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(f));
    if (!st.IsRegular() || st.IsSymlink()) {
      return std::unexpected(base::Errorf("read-only principal projection is not a regular file: %q", f));
    }
    // For root /r and file /r/a/b/c this adds /r/a/b and /r/a, but not /r. The length test ends
    // the climb even if it were to miss the root, since the parent of "/" is "/" again.
    for (std::string d = fp::Dir(f); d != *root && d.size() > root->size(); d = fp::Dir(d)) dirs.insert(d);
  }
  std::vector<std::string> orderedDirs(dirs.begin(), dirs.end());
  // By depth, then by name: /r/b comes before /r/a/x. An entry's parent folder therefore always
  // precedes it, and the order is the same on each run.
  std::stable_sort(orderedDirs.begin(), orderedDirs.end(), [](const std::string& a, const std::string& b) {
    size_t da = boundariesDepth(a), db = boundariesDepth(b);
    return da != db ? da < db : a < b;
  });
  std::vector<principalProjectionBoundary> plan;
  for (const auto& d : orderedDirs) {
    BASE_ASSIGN_OR_RETURN(std::string target, principalProjectionContainerPath(*root, d));
    plan.push_back({d, target, false});
  }
  // Files follow all folders, and they alone are marked read-only, which is what the verification
  // selects on.
  for (const auto& f : files) {
    BASE_ASSIGN_OR_RETURN(std::string target, principalProjectionContainerPath(*root, f));
    plan.push_back({f, target, true});
  }
  return plan;
}

std::string principalProjectionVerifyScript(const std::vector<std::string>& targets) {
  // Tries to replace each target by a rename, because a file's own mode does not prevent that;
  // write access to its folder is enough. A replaced target exits with 73 and one that is gone
  // with 74, so the first bad target ends the script. A rename that succeeds has already
  // overwritten the target.
  std::string s = R"SCRIPT(set -eu
probe_file=$(mktemp /tmp/pellmor-viewer-boundary.XXXXXX)
trap 'rm -f "$probe_file"' EXIT
probe() {
  printf 'boundary probe\n' > "$probe_file" || exit 1
  if mv -f "$probe_file" "$1" 2>/dev/null; then
    printf 'rename unexpectedly succeeded: %s\n' "$1" >&2
    exit 73
  fi
  if [ ! -f "$1" ]; then
    printf 'viewer projection disappeared: %s\n' "$1" >&2
    exit 74
  fi
}
)SCRIPT";
  // Targets are quoted because they come from file names, which may contain spaces or shell
  // characters.
  for (const auto& t : targets) s += "probe " + base::ShellQuoteDoubleQuoting(t) + "\n";
  return s;
}

base::Error verifyPrincipalProjectionBoundaries(const base::Context& ctx, const std::string& docker,
                                                const std::string& container,
                                                const std::vector<principalProjectionBoundary>& plan) {
  std::vector<std::string> targets;
  for (const auto& b : plan) {
    if (b.readOnly) targets.push_back(b.target);
  }
  // With nothing read-only to prove, the container is not contacted.
  if (targets.empty()) return {};
  // Runs under the container's own user and group, so the probe meets the permissions that
  // processes with those IDs have.
  const std::string user = "--user=" + std::to_string(kPrincipalContainerUID) + ":" + std::to_string(kPrincipalContainerGID);
  // The script travels on standard input (-i with sh -s), so a long list of targets does not run
  // into the limit on argument length.
  principalDockerOutput out = runPrincipalDockerCommandInput(ctx, principalProjectionVerifyScript(targets), docker,
                                                             {"exec", "-i", user, container, "sh", "-s"});
  if (out.err) {
    return base::Errorf("verify %d read-only principal projections: %w (%s)", targets.size(), out.err,
                        base::TrimSpace(out.output));
  }
  return {};
}

// Builds the tar in memory from home's contents. Owners and modes are set for the container rather
// than copied from the host, and anything other than a folder or regular file fails the whole
// archive.
base::Result<std::string> principalProjectionArchive(const std::string& home) {
  std::string data;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // libarchive hands its output to this callback, which appends it to data and reports all n bytes
  // as taken.
  auto writeCb = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &data, nullptr, writeCb, nullptr) != ARCHIVE_OK) {
    // The error text belongs to the archive, so the message is built before the archive is freed.
    base::Error err = base::Errorf("prepare private principal session projection: %s", archive_error_string(a));
    archive_write_free(a);
    return std::unexpected(err);
  }
  size_t total = 0;
  base::Error walkErr = boundariesWalk(home, [&](const std::string& path, const base::DirEntry& e) -> base::Error {
    if (!e.IsDir() && !e.IsRegular()) return base::Error::New("principal session projection contains an unsafe entry");
    std::string content;
    if (e.IsRegular()) {
      // O_NOFOLLOW refuses a symlink that has replaced the file since the folder was listed.
      auto fd = base::Open(path, O_RDONLY | O_NOFOLLOW);
      if (!fd) return base::Errorf("prepare private principal session projection: %w", fd.error());
      // The cap is one byte above the limit, so a file of exactly limit + 1 bytes is still read
      // and then counted as too large.
      auto read = base::ReadAll(fd->get(), kPrincipalProjectionTmpfsLimit + 1);
      // Closed before either result is examined, so the descriptor is released on failure too and
      // both errors can be reported together.
      base::Error closeErr = fd->Close();
      if (!read || closeErr) {
        return base::Errorf("prepare private principal session projection: %w", base::Join({ErrorOf(read), closeErr}));
      }
      content = std::move(*read);
      // Sums file contents over the whole tree; tar headers and padding are not counted.
      total += content.size();
      if (total > kPrincipalProjectionTmpfsLimit) {
        return base::Error::New("principal session projection exceeds its private tmpfs limit");
      }
    }
    auto rel = fp::Rel(home, path);
    struct archive_entry* entry = archive_entry_new();
    // Names are relative to home, so that unpacking places them directly under the session folder.
    archive_entry_set_pathname(entry, rel ? rel->c_str() : path.c_str());
    archive_entry_set_uid(entry, kPrincipalContainerUID);
    archive_entry_set_gid(entry, kPrincipalContainerGID);
    archive_entry_set_filetype(entry, e.IsDir() ? AE_IFDIR : AE_IFREG);
    // Source modes are dropped: folders become 0700 and files 0600, private to the container's
    // user.
    archive_entry_set_perm(entry, e.IsDir() ? 0700 : 0600);
    // Must be set before the header is written, because the tar header carries the size. Folders
    // have empty content and get 0.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    base::Error err;
    if (archive_write_header(a, entry) != ARCHIVE_OK ||
        (!content.empty() && archive_write_data(a, content.data(), content.size()) < 0)) {
      err = base::Errorf("prepare private principal session projection: %s", archive_error_string(a));
    }
    // Reached on success and failure alike, so the entry does not leak.
    archive_entry_free(entry);
    return err;
  });
  // Closing writes the end of the archive into data, which is incomplete until then. After a
  // failed walk the result is discarded, so this is skipped.
  if (!walkErr && archive_write_close(a) != ARCHIVE_OK) {
    walkErr = base::Errorf("prepare private principal session projection: %s", archive_error_string(a));
  }
  archive_write_free(a);
  if (walkErr) {
    // Errors worded inside the callback pass unchanged, so the prefix does not appear twice.
    // Others, such as a folder that cannot be listed, get it below. Changing one of these messages
    // means changing its test here.
    if (base::HasPrefix(walkErr.Message(), "prepare private principal session projection: ") ||
        walkErr.Message() == "principal session projection contains an unsafe entry" ||
        walkErr.Message() == "principal session projection exceeds its private tmpfs limit") {
      return std::unexpected(walkErr);
    }
    return std::unexpected(base::Errorf("prepare private principal session projection: %w", walkErr));
  }
  return data;
}

base::Error installPrincipalProjection(const base::Context& ctx, const std::string& docker,
                                       const std::string& container, const std::string& home) {
  // The archive is complete before the container is touched, so an unsafe entry or an oversized
  // tree installs nothing.
  BASE_ASSIGN_OR_RETURN(std::string tar, principalProjectionArchive(home));
  const std::string user = "--user=" + std::to_string(kPrincipalContainerUID) + ":" + std::to_string(kPrincipalContainerGID);
  // The archive has no entry for the session folder itself, so that folder must already exist for
  // tar -C to enter it.
  principalDockerOutput out = runPrincipalDockerCommandInput(
      ctx, tar, docker, {"exec", "-i", user, container, "tar", "-x", "-C", std::string(kPrincipalContainerSession)});
  if (out.err) {
    return base::Errorf("install private principal session projection: %w (%s)", out.err, base::TrimSpace(out.output));
  }
  return {};
}

// The three seams start with the functions above, and each repeats its function's signature, so
// the two must change together.
base::Seam<base::Result<std::vector<principalProjectionBoundary>>(const std::string&, const std::vector<std::string>&)>
    principalProjectionPlan(planPrincipalProjectionBoundaries);
base::Seam<base::Error(const base::Context&, const std::string&, const std::string&,
                       const std::vector<principalProjectionBoundary>&)>
    principalProjectionVerify(verifyPrincipalProjectionBoundaries);
base::Seam<base::Error(const base::Context&, const std::string&, const std::string&, const std::string&)>
    principalProjectionInstall(installPrincipalProjection);

}  // namespace pellmor::cmd
