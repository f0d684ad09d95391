#include "internal/pellmorsupervisor/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/patterns.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/version.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

base::Seam<std::string()> ProgramVersion([] { return pellmorbus::Version(); });
base::Seam<std::chrono::system_clock::time_point()> LeaseNow([] { return base::Now(); });
base::Seam<void(std::chrono::nanoseconds)> LeaseSleep([](std::chrono::nanoseconds d) { base::Sleep(d); });

namespace {

constexpr int64_t kHelperMaxBytes = 268435456;

bool helperDigestName(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string helperBinDir(const Paths& p) { return base::filepath::Dir(p.Bin); }
std::string helperPendingPath(const Paths& p) { return base::filepath::Join(p.Root, "pending-install"); }
std::string helperDeferredPath(const Paths& p) { return base::filepath::Join(p.Root, "migration-deferred"); }

base::Result<std::string> helperReadExecutable(const std::string& path) {
  return ReadRegularFileBounded(path, kHelperMaxBytes);
}

// The digests of executables this process has read, by the file's identity
// and its size, modification and change times: the generations' checks hash
// the same tens of megabytes several times in one install, and a file that
// is written again or replaced gets another key.
struct helperDigestKey {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> mtime{}, ctime{};
  bool operator==(const helperDigestKey&) const = default;
};
std::mutex helperDigestMu;
std::vector<std::pair<helperDigestKey, std::string>> helperDigests;
constexpr size_t kHelperDigestsKept = 8;

helperDigestKey helperDigestKeyOf(const base::Stat& st) { return {st.dev, st.ino, st.size, st.mtime, st.ctime}; }

std::optional<std::string> helperKnownDigest(const base::Stat& st) {
  if (!st.IsRegular()) return std::nullopt;
  std::lock_guard lock(helperDigestMu);
  for (const auto& [key, digest] : helperDigests) {
    if (key == helperDigestKeyOf(st)) return digest;
  }
  return std::nullopt;
}

// The digest of bytes just read from path, whose status before the read was
// before; kept when the file still has that status after the read, and its
// last change is over a second old: a change within the same tick of the
// file system's clock as the one before would leave the times as they were.
std::string helperDigestOfRead(const std::string& path, const base::Stat& before, const std::string& bytes) {
  if (auto known = helperKnownDigest(before)) return *known;
  std::string digest = base::SHA256Hex(bytes);
  auto after = base::Lstat(path);
  const bool settled = before.ctime + std::chrono::seconds(1) < base::Now();
  if (settled && before.IsRegular() && after && helperDigestKeyOf(*after) == helperDigestKeyOf(before)) {
    std::lock_guard lock(helperDigestMu);
    if (helperDigests.size() >= kHelperDigestsKept) helperDigests.erase(helperDigests.begin());
    helperDigests.emplace_back(helperDigestKeyOf(before), digest);
  }
  return digest;
}

std::string helperRandomSuffix() {
  auto bytes = base::RandomBytes(8);
  return bytes ? base::HexEncode(*bytes) : std::to_string(::getpid());
}

}  // namespace

std::string effectiveSupervisorVersion() {
  std::string v = ProgramVersion();
  if (v == "dev" && base::Getenv("PELLMOR_IO_FORCE_SUPERVISOR") == "1") return "0.0.0-dev";
  return v;
}

std::string supervisorPreviousHelperPath(const Paths& p) { return p.Bin + ".previous"; }
std::string supervisorCurrentPointerPath(const Paths& p) { return p.Bin + ".current-generation"; }
std::string supervisorPreviousPointerPath(const Paths& p) { return p.Bin + ".previous-generation"; }
std::string supervisorLauncherPath(const Paths& p) { return p.Bin + ".launcher"; }
std::string supervisorGenerationsRoot(const Paths& p) { return base::filepath::Join(helperBinDir(p), "generations"); }

// ---- Ensuring the helper ----

base::Result<std::string> snapshotSupervisorSource(const Paths& paths, const std::string& source) {
  auto src = base::Open(source, O_RDONLY | O_NONBLOCK);
  const base::Error notRegular = base::Error::New("supervisor helper source must be a non-empty regular file");
  if (!src) return std::unexpected(notRegular);
  auto st = base::Fstat(src->get());
  if (!st || !st->IsRegular() || st->size <= 0) return std::unexpected(notRegular);
  std::string tmp = base::filepath::Join(paths.Root, ".helper-snapshot-" + helperRandomSuffix());
  BASE_ASSIGN_OR_RETURN(base::Fd out, base::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)out.Close();
    (void)base::Unlink(tmp);
    return std::unexpected(std::move(err));
  };
  const base::Error changed =
      base::Error::New("supervisor helper source changed or exceeded the size limit while snapshotting");
  std::string buf(1 << 20, '\0');
  int64_t copied = 0;
  while (copied <= kHelperMaxBytes) {
    size_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), kHelperMaxBytes + 1 - copied);
    auto n = base::Read(src->get(), buf.data(), want);
    if (!n) return fail(changed);
    if (*n == 0) break;
    if (auto err = base::WriteAll(out.get(), std::string_view(buf.data(), *n))) return fail(err);
    copied += static_cast<int64_t>(*n);
  }
  if (copied != st->size || copied > kHelperMaxBytes) return fail(changed);
  if (auto err = base::Fchmod(out.get(), 0700)) return fail(err);
  if (auto err = base::Fsync(out.get())) return fail(err);
  if (auto err = out.Close()) return fail(err);
  return tmp;
}

base::Error validateSupervisorServe(const base::Context& ctx, const std::string& executable) {
  BASE_ASSIGN_OR_RETURN(
      base::ScopedTempDirectory made,
      base::ScopedTempDirectory::Make(base::filepath::Join(TempDir(), "pellmor-supervisor-serve-XXXXXX"),
                                      "supervisor serve check folder"));
  const std::string& dir = made.path();
  BASE_ASSIGN_OR_RETURN(Paths probe, ResolvePaths(dir));
  auto [runCtx, cancel] = base::WithCancel(ctx);
  struct Cancel {
    base::CancelFunc c;
    ~Cancel() { c(); }
  } cancelOnReturn{cancel};
  base::Command cmd;
  cmd.argv = {executable, "supervisor", "serve", "--root", dir};
  cmd.path = executable;
  // The candidate serves an empty root of its own and must not find the
  // user's homes: a supervisor that finds a home with recovery evidence
  // takes it into its registry and reclaims its daemon's socket, which would
  // end the daemon the running supervisor keeps. Its home folders are the
  // check folder's.
  std::vector<std::string> env;
  for (const std::string& e : Environ()) {
    const std::string name = e.substr(0, e.find('='));
    if (name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_CACHE_HOME" || name == "PELLMOR_IO_HOME" ||
        name == "PELLMOR_IO_ACCOUNT") {
      continue;
    }
    env.push_back(e);
  }
  env.push_back("HOME=" + dir);
  env.push_back("XDG_CONFIG_HOME=" + base::filepath::Join(dir, ".config"));
  env.push_back("XDG_CACHE_HOME=" + base::filepath::Join(dir, ".cache"));
  env.push_back("PELLMOR_IO_SKIP_VERSION_CHECK=1");
  cmd.env = env;
  configureProcessTree(cmd);
  cmd.stdin_mode = base::Stdio::Null();
  cmd.stdout_mode = base::Stdio::Null();
  cmd.stderr_mode = base::Stdio::Null();
  cmd.kill_grace = std::chrono::seconds(2);
  BASE_ASSIGN_OR_RETURN(base::Process proc, base::StartCommand(runCtx, cmd));
  pid_t pid = proc.Pid();
  auto exited = [&](std::chrono::nanoseconds bound) { return proc.WaitFor(bound); };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = exited(std::chrono::nanoseconds::zero())) {
      base::Error why = r->err ? r->err : base::Error::New("exit status 0");
      return base::Errorf("candidate supervisor exited before readiness: %w", why);
    }
    Request req;
    req.ID = "preflight";
    req.Op = "status-all";
    auto [callCtx, callCancel] = base::WithTimeout(runCtx, std::chrono::milliseconds(500));
    CallResult answer = Call(callCtx, probe.Socket, req);
    callCancel();
    if (!base::Is(answer.err, ErrSupervisorUnreachable) && (answer.response.OK || !answer.err)) {
      (void)terminateProcessTree(pid, false);
      if (exited(std::chrono::seconds(3))) return {};
      (void)terminateProcessTree(pid, true);
      (void)exited(std::chrono::seconds(2));
      return base::Error::New("candidate supervisor did not stop cleanly after preflight");
    }
    if (!base::SleepWithContext(ctx, std::chrono::milliseconds(100))) break;
  }
  (void)terminateProcessTree(pid, true);
  (void)exited(std::chrono::seconds(2));
  return base::Error::New("candidate supervisor did not open its control socket");
}

base::Result<HelperEnsureResult> ensureSupervisorHelperContext(const base::Context& ctx, const std::string& source,
                                                               bool dryRun) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  BASE_ASSIGN_OR_RETURN(Paths paths, DefaultPaths());
  HelperEnsureResult out;
  out.paths = paths;
  out.version = effectiveSupervisorVersion();
  if (dryRun) return out;
  if (base::Geteuid() == 0) {
    return std::unexpected(base::Error::New("the Pellmor supervisor must run as the target user, not root"));
  }
  BASE_RETURN_IF_ERROR(EnsurePaths(paths));
  BASE_ASSIGN_OR_RETURN(std::string snapshot, snapshotSupervisorSource(paths, source));
  struct Remover {
    std::string path;
    ~Remover() { (void)base::Unlink(path); }
  } remover{snapshot};
  if (out.version != "dev") {
    auto [checkCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(45));
    struct Cancel {
      base::CancelFunc c;
      ~Cancel() { c(); }
    } cancelOnReturn{cancel};
    auto version = ProbeRuntimeVersion(checkCtx, snapshot);
    if (!version) return std::unexpected(base::Errorf("probe supervisor helper source version: %w", version.error()));
    if (auto err = ValidateRuntimeBinary(checkCtx, snapshot, *version)) {
      return std::unexpected(base::Errorf("validate supervisor helper source: %w", err));
    }
    if (auto err = validateSupervisorServe(checkCtx, snapshot)) {
      return std::unexpected(base::Errorf("validate supervisor serve path: %w", err));
    }
    out.version = *version;
  }
  BASE_ASSIGN_OR_RETURN(std::string bytes, helperReadExecutable(snapshot));
  auto st = base::Lstat(paths.Bin);
  if (!st) {
    if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
    BASE_RETURN_IF_ERROR(AtomicWriteFile(paths.Bin, bytes, 0700));
    out.changed = true;
    return out;
  }
  if (st->IsSymlink() || !st->IsRegular()) {
    return std::unexpected(base::Error::New("installed supervisor helper is not a regular non-symlink file"));
  }
  BASE_ASSIGN_OR_RETURN(std::string current, helperReadExecutable(paths.Bin));
  if (current == bytes) {
    if (st->Perm() != 0700) {
      BASE_RETURN_IF_ERROR(base::Chmod(paths.Bin, 0700));
      out.changed = true;
    }
    return out;
  }
  (void)base::Unlink(helperDeferredPath(paths));
  BASE_RETURN_IF_ERROR(AtomicWriteFile(supervisorPreviousHelperPath(paths), current, 0700));
  BASE_RETURN_IF_ERROR(AtomicWriteFile(paths.Bin, bytes, 0700));
  out.changed = true;
  return out;
}

base::Result<HelperEnsureResult> ensureSupervisorHelper(const std::string& source, bool dryRun) {
  return ensureSupervisorHelperContext(base::Background(), source, dryRun);
}

// ---- Generations and pointers ----

base::Result<std::string> ensureSupervisorGenerationDirectory(const std::string& dir) {
  auto st = base::Lstat(dir);
  if (!st) {
    if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
    if (auto err = base::Mkdir(dir, 0700); err && !base::Is(err, base::ErrExist)) {
      return std::unexpected(base::PathError("mkdir", dir, err.Errno() ? err.Errno() : EIO));
    }
  } else if (st->IsSymlink() || !st->IsDir()) {
    return std::unexpected(invalidPathError(dir));
  }
  auto fd = base::Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(invalidPathError(dir));
  auto a = base::Fstat(fd->get());
  auto b = base::Lstat(dir);
  if (!a || !b || !b->IsDir() || b->IsSymlink() || !a->SameFile(*b)) return std::unexpected(invalidPathError(dir));
  BASE_RETURN_IF_ERROR(base::Fchmod(fd->get(), 0700));
  BASE_RETURN_IF_ERROR(fd->Close());
  return dir;
}

base::Result<std::string> supervisorExecutableDigest(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(base::Stat before, base::Lstat(path));
  if (auto known = helperKnownDigest(before)) return *known;
  BASE_ASSIGN_OR_RETURN(std::string bytes, helperReadExecutable(path));
  return helperDigestOfRead(path, before, bytes);
}

base::Result<std::string> ensureSupervisorGeneration(const Paths& paths) {
  auto st = base::Lstat(paths.Bin);
  if (!st || st->IsSymlink() || !st->IsRegular()) {
    return std::unexpected(base::Error::New("supervisor helper must be a regular non-symlink file"));
  }
  BASE_ASSIGN_OR_RETURN(std::string bytes, helperReadExecutable(paths.Bin));
  std::string digest = helperDigestOfRead(paths.Bin, *st, bytes);
  BASE_ASSIGN_OR_RETURN(std::string root, ensureSupervisorGenerationDirectory(supervisorGenerationsRoot(paths)));
  BASE_ASSIGN_OR_RETURN(std::string dir, ensureSupervisorGenerationDirectory(base::filepath::Join(root, digest)));
  std::string target = base::filepath::Join(dir, "pellmor-supervisor");
  auto ts = base::Lstat(target);
  if (ts && (ts->IsSymlink() || !ts->IsRegular())) {
    return std::unexpected(base::Error::New("supervisor generation is not a regular non-symlink file"));
  }
  auto existing = helperReadExecutable(target);
  if (!existing) {
    if (!base::Is(existing.error(), base::ErrNotExist)) return std::unexpected(existing.error());
    BASE_RETURN_IF_ERROR(AtomicWriteFile(target, bytes, 0700));
  } else if (*existing == bytes) {
    BASE_RETURN_IF_ERROR(base::Chmod(target, 0700));
  } else {
    return std::unexpected(base::Error::New("supervisor generation digest directory contains different bytes"));
  }
  return target;
}

base::Error validateSupervisorGenerationPointer(const std::string& pointer, const std::string& target) {
  std::string binDir = base::filepath::Dir(pointer);
  std::string root = base::filepath::Join(binDir, "generations");
  auto rel = base::filepath::Rel(root, target);
  if (!rel || base::filepath::IsAbs(*rel) || base::HasPrefix(*rel, "../") || *rel == "..") {
    return base::Error::New("supervisor generation escaped the managed generations directory");
  }
  size_t slash = rel->find('/');
  if (slash == std::string::npos || rel->find('/', slash + 1) != std::string::npos ||
      !helperDigestName(rel->substr(0, slash)) || rel->substr(slash + 1) != "pellmor-supervisor") {
    return base::Error::New("invalid supervisor generation path");
  }
  std::string genDir = base::filepath::Join(root, rel->substr(0, slash));
  for (const std::string& d : {binDir, root, genDir}) {
    auto st = base::Lstat(d);
    if (!st || st->IsSymlink() || !st->IsDir()) {
      return base::Error::New("supervisor generation directory is not a real directory");
    }
  }
  auto st = base::Lstat(target);
  if (!st || st->IsSymlink() || !st->IsRegular() || (st->mode & 0111) == 0) {
    return base::Error::New("supervisor generation pointer must name a regular non-symlink executable");
  }
  auto digest = supervisorExecutableDigest(target);
  if (!digest || *digest != rel->substr(0, slash)) {
    return base::Error::New("supervisor generation bytes do not match the digest directory");
  }
  return {};
}

base::Result<std::string> readSupervisorGenerationPointer(const std::string& pointer) {
  BASE_ASSIGN_OR_RETURN(std::string text, ReadRegularFileBounded(pointer, kMarkerFileLimit));
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || !base::HasPrefix(t, "/")) return std::unexpected(base::Error::New("invalid supervisor generation pointer"));
  std::string target = base::filepath::Clean(t);
  BASE_RETURN_IF_ERROR(validateSupervisorGenerationPointer(pointer, target));
  return target;
}

base::Error writeSupervisorGenerationPointer(const std::string& pointer, const std::string& targetText) {
  std::string_view t = base::TrimSpace(targetText);
  if (!base::HasPrefix(t, "/")) return base::Error::New("supervisor generation pointer must be absolute");
  std::string target = base::filepath::Clean(t);
  BASE_RETURN_IF_ERROR(validateSupervisorGenerationPointer(pointer, target));
  return AtomicWriteFile(pointer, target + "\n", 0600);
}

base::Error pruneSupervisorGenerations(const Paths& paths, const std::vector<std::string>& keep) {
  std::string root = supervisorGenerationsRoot(paths);
  std::set<std::string> kept;
  for (const auto& k : keep) {
    if (k.empty()) continue;
    auto rel = base::filepath::Rel(root, base::filepath::Clean(k));
    size_t slash = rel ? rel->find('/') : std::string::npos;
    if (!rel || base::filepath::IsAbs(*rel) || slash == std::string::npos ||
        rel->find('/', slash + 1) != std::string::npos || !helperDigestName(rel->substr(0, slash)) ||
        rel->substr(slash + 1) != "pellmor-supervisor") {
      return base::Error::New("retained supervisor generation escaped the managed directory");
    }
    kept.insert(rel->substr(0, slash));
  }
  auto entries = base::ReadDir(root);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return {};
    return entries.error();
  }
  for (const auto& e : *entries) {
    if (!helperDigestName(e.name) || kept.count(e.name)) continue;
    std::string path = base::filepath::Join(root, e.name);
    auto st = base::Lstat(path);
    if (!st || st->IsSymlink() || !st->IsDir()) return base::Error::New("supervisor generation entry is not a real directory");
    BASE_RETURN_IF_ERROR(base::RemoveAll(path));
  }
  return {};
}

base::Error rollbackSupervisorHelper(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::string previous, helperReadExecutable(supervisorPreviousHelperPath(paths)));
  BASE_RETURN_IF_ERROR(AtomicWriteFile(paths.Bin, previous, 0700));
  BASE_ASSIGN_OR_RETURN(std::string generation, ensureSupervisorGeneration(paths));
  BASE_RETURN_IF_ERROR(writeSupervisorGenerationPointer(supervisorCurrentPointerPath(paths), generation));
  (void)base::Unlink(supervisorPreviousPointerPath(paths));
  BASE_RETURN_IF_ERROR(base::Unlink(supervisorPreviousHelperPath(paths)));
  (void)base::Unlink(helperDeferredPath(paths));
  return pruneSupervisorGenerations(paths, {generation});
}

void finalizeSupervisorHelperUpdate(const Paths& paths) {
  auto current = readSupervisorGenerationPointer(supervisorCurrentPointerPath(paths));
  (void)base::Unlink(supervisorPreviousHelperPath(paths));
  (void)base::Unlink(supervisorPreviousPointerPath(paths));
  (void)base::Unlink(helperDeferredPath(paths));
  if (current) (void)pruneSupervisorGenerations(paths, {*current});
}

base::Result<ChecksumCommand> resolveSupervisorChecksumCommand() {
  for (const char* name : {"sha256sum", "shasum"}) {
    auto found = base::LookPath(name);
    if (!found) continue;
    std::string abs = *found;
    if (!base::filepath::IsAbs(abs)) {
      auto cwd = base::Getcwd();
      if (!cwd) continue;
      abs = base::filepath::Join(*cwd, abs);
    }
    auto real = base::Realpath(abs);
    if (!real) continue;
    auto st = base::Lstat(*real);
    if (!st || st->IsSymlink() || !st->IsRegular() || (st->mode & 0111) == 0) continue;
    return ChecksumCommand{base::filepath::Clean(*real), name};
  }
  return std::unexpected(base::Error::New("install supervisor requires sha256sum or shasum on PATH"));
}

// ---- Lease and markers ----

base::Error markSupervisorPendingInstall(const Paths& paths, std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return AtomicWriteFile(helperPendingPath(paths), std::to_string(ns) + "\n", 0600);
}

base::Error clearSupervisorPendingInstall(const Paths& paths) {
  base::Error err = base::Unlink(helperPendingPath(paths));
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

PendingInstall supervisorPendingInstallRemaining(const Paths& paths, std::chrono::system_clock::time_point now) {
  std::string path = helperPendingPath(paths);
  auto st = base::Lstat(path);
  if (!st) return {};
  std::chrono::system_clock::time_point start;
  auto text = ReadRegularFileBounded(path, 64);
  std::optional<int64_t> stamp;
  if (text) {
    std::string_view t = base::TrimSpace(*text);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (!digits.empty() && digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      try {
        stamp = std::stoll(std::string(t));
      } catch (...) {
      }
    }
  }
  if (stamp) {
    start = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*stamp)));
    if (start > now) start = now;
  } else {
    start = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(st->mtime.time_since_epoch()));
  }
  auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(start + kPendingInstallLease - now);
  PendingInstall out;
  out.remaining = remaining;
  out.pending = remaining > std::chrono::nanoseconds::zero();
  return out;
}

void waitForSupervisorPendingInstall(const Paths& paths) {
  while (true) {
    PendingInstall p = supervisorPendingInstallRemaining(paths, LeaseNow());
    if (!p.pending) return;
    LeaseSleep(std::min<std::chrono::nanoseconds>(p.remaining, std::chrono::seconds(1)));
  }
}

base::Result<HomeMutationLock> acquireSupervisorMigrationInstallLock(const Paths& paths) {
  while (true) {
    waitForSupervisorPendingInstall(paths);
    auto lock = AcquireSupervisorInstallLockContext(base::Background(), paths);
    if (!lock) return std::unexpected(base::Errorf("serialize supervisor migration: %w", lock.error()));
    if (supervisorPendingInstallRemaining(paths, LeaseNow()).pending) {
      (void)lock->Close();
      continue;
    }
    return lock;
  }
}

base::Error markSupervisorHelperMigrationDeferred(const Paths& paths) {
  return AtomicWriteFile(helperDeferredPath(paths), "deferred\n", 0600);
}

bool supervisorHelperMigrationDeferred(const Paths& paths) {
  auto text = ReadRegularFileBounded(helperDeferredPath(paths), 64);
  return text && base::TrimSpace(*text) == "deferred";
}

// ---- The launcher ----

std::string_view supervisorLauncherScript() {
  static const std::string_view kScript = R"SH(#!/bin/sh
# Runs the supervisor's current executable generation; falls back to the
# previous generation when the current one fails.
set -u
if [ "$#" -lt 6 ]; then exit 126; fi
current_pointer=$1
previous_pointer=$2
previous_copy=$3
generations=$4
checksum=$5
checksum_mode=$6
shift 6
bin_dir=${current_pointer%/*}
if [ -z "$bin_dir" ] || [ ! -d "$bin_dir" ] || [ -L "$bin_dir" ]; then exit 126; fi
if [ "$current_pointer" != "$bin_dir/pellmor-supervisor.current-generation" ]; then exit 126; fi
if [ "$previous_pointer" != "$bin_dir/pellmor-supervisor.previous-generation" ]; then exit 126; fi
if [ "$previous_copy" != "$bin_dir/pellmor-supervisor.previous" ]; then exit 126; fi
if [ "$generations" != "$bin_dir/generations" ]; then exit 126; fi
case "$checksum" in /*) ;; *) exit 126 ;; esac
if [ ! -f "$checksum" ] || [ -L "$checksum" ] || [ ! -x "$checksum" ]; then exit 126; fi
case "$checksum_mode" in sha256sum|shasum) ;; *) exit 126 ;; esac

valid_generation() {
  p=$1
  case "$p" in */pellmor-supervisor) ;; *) return 1 ;; esac
  d=${p%/*}
  [ "${d%/*}" = "$generations" ] || return 1
  [ -d "$generations" ] && [ ! -L "$generations" ] || return 1
  [ -d "$d" ] && [ ! -L "$d" ] || return 1
  name=${d##*/}
  [ "${#name}" -eq 64 ] || return 1
  case "$name" in *[!0-9a-f]*) return 1 ;; esac
  [ -f "$p" ] && [ ! -L "$p" ] && [ -x "$p" ] || return 1
  if [ "$checksum_mode" = "sha256sum" ]; then
    sum=$("$checksum" "$p") || return 1
  else
    sum=$("$checksum" -a 256 "$p") || return 1
  fi
  [ "${sum%% *}" = "$name" ] || return 1
  return 0
}

valid_destination() {
  if [ -L "$1" ]; then return 1; fi
  if [ ! -e "$1" ]; then return 0; fi
  [ -f "$1" ]
}

first_line() {
  if [ -f "$1" ] && [ ! -L "$1" ]; then
    IFS= read -r line < "$1" || [ -n "$line" ] || line=
    printf '%s' "$line"
  fi
}

line=
candidate=$(first_line "$current_pointer")
status=126
if [ -n "$candidate" ] && valid_generation "$candidate"; then
  "$candidate" "$@"
  status=$?
fi
if [ "$status" -ne 0 ]; then
  line=
  fallback=$(first_line "$previous_pointer")
  if [ -n "$fallback" ] && valid_generation "$fallback"; then
    valid_destination "$current_pointer" || exit 126
    restore=0
    if [ -f "$previous_copy" ] && [ ! -L "$previous_copy" ] && [ -x "$previous_copy" ]; then
      valid_destination "$bin_dir/pellmor-supervisor" || exit 126
      restore=1
    fi
    mv -f "$previous_pointer" "$current_pointer" || exit 126
    if [ "$restore" -eq 1 ]; then
      mv -f "$previous_copy" "$bin_dir/pellmor-supervisor" || exit 126
      chmod 700 "$bin_dir/pellmor-supervisor" || exit 126
    fi
    exec "$fallback" "$@"
  fi
fi
exit "$status"
)SH";
  return kScript;
}

}  // namespace pellmorsupervisor
