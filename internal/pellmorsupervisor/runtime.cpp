#include "internal/pellmorsupervisor/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <functional>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

const base::Error ErrImmutableRuntimeContentConflict = base::Error::Sentinel("immutable runtime content conflict");

namespace {

constexpr size_t kRuntimeReadChunk = 1 << 20;

std::string runtimeTempSuffix() {
  auto bytes = base::RandomBytes(8);
  return bytes ? base::HexEncode(*bytes) : std::to_string(::getpid());
}

// Streams the open file through SHA-256, checking the context before and
// after every read; returns the digest and the number of bytes read.
base::Result<std::pair<RuntimeDigest, int64_t>> runtimeHashFd(const base::Context& ctx, int fd) {
  base::Hash hash(base::HashAlgorithm::kSHA256);
  std::string buf(kRuntimeReadChunk, '\0');
  int64_t total = 0;
  while (total <= kMaxRuntimeSize) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    size_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxRuntimeSize + 1 - total);
    auto n = base::Read(fd, buf.data(), want);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hash.Update(std::string_view(buf.data(), *n));
    total += static_cast<int64_t>(*n);
  }
  std::string sum = hash.Sum();
  RuntimeDigest d{};
  std::copy(sum.begin(), sum.end(), d.begin());
  return std::make_pair(d, total);
}

base::Error runtimeEnsureMode(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) return base::Errorf("restore immutable runtime permissions: %w", st.error());
  if (st->Perm() == 0700) return {};
  if (auto err = base::Chmod(path, 0700)) return base::Errorf("restore immutable runtime permissions: %w", err);
  return {};
}

// prepareRoot makes the runtime root ready and returns it as prepared.
base::Result<std::string> installLocalRuntimeAtRoot(const std::string& root, std::string_view version,
                                                    std::string_view candidateView,
                                                    const std::function<base::Result<std::string>()>& prepareRoot) {
  BASE_RETURN_IF_ERROR(ValidateVersion(version));
  std::string candidate = base::filepath::Clean(candidateView);
  auto before = base::Lstat(candidate);
  if (!before) return std::unexpected(base::Errorf("inspect candidate runtime: %w", before.error()));
  if (before->IsSymlink() || !before->IsRegular()) {
    return std::unexpected(base::Error::New("candidate runtime must be a regular non-symlink file"));
  }
  if (before->size < 1 || before->size > kMaxRuntimeSize) {
    return std::unexpected(base::Errorf("candidate runtime size %d is outside the allowed range", before->size));
  }
  if ((before->mode & 0111) == 0) return std::unexpected(base::Error::New("candidate runtime is not executable"));

  BASE_ASSIGN_OR_RETURN(std::string prepared, prepareRoot());
  if (base::filepath::Clean(prepared) != root) {
    return std::unexpected(base::Error::New("runtime root changed while preparing install"));
  }
  BASE_ASSIGN_OR_RETURN(std::string dest, RuntimeBinaryPathAtRoot(root, version));
  std::string versionDir = base::filepath::Dir(dest);
  {
    auto v = ensureRealDirectory(base::filepath::Join(root, "versions"));
    if (!v) return std::unexpected(v.error());
    auto d = ensureRealDirectory(versionDir);
    if (!d) return std::unexpected(d.error());
  }

  auto existing = base::Lstat(dest);
  if (existing) {
    if (existing->IsSymlink() || !existing->IsRegular()) {
      return std::unexpected(base::Errorf("immutable runtime %s is not a regular non-symlink file", dest));
    }
    BASE_ASSIGN_OR_RETURN(bool same, filesHaveSameSHA256(candidate, dest));
    if (!same) {
      return std::unexpected(
          base::Errorf("%w: %s already exists with different content", ErrImmutableRuntimeContentConflict, dest));
    }
    BASE_RETURN_IF_ERROR(runtimeEnsureMode(dest));
    BASE_RETURN_IF_ERROR(persistRuntimeDigest(candidate, dest));
    return dest;
  }
  if (!base::Is(existing.error(), base::ErrNotExist)) return std::unexpected(existing.error());

  BASE_ASSIGN_OR_RETURN(base::Fd src, base::Open(candidate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  auto srcStat = base::Fstat(src.get());
  if (!srcStat || !srcStat->IsRegular() || !srcStat->SameFile(*before)) {
    return std::unexpected(base::Error::New("candidate runtime changed before it could be copied"));
  }

  std::string tmp = base::filepath::Join(versionDir, ".pellmor-" + runtimeTempSuffix());
  BASE_ASSIGN_OR_RETURN(base::Fd out, base::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  bool tmpPresent = true;
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)out.Close();
    if (tmpPresent) (void)base::Unlink(tmp);
    return std::unexpected(std::move(err));
  };
  {
    std::string buf(kRuntimeReadChunk, '\0');
    int64_t copied = 0;
    while (copied <= kMaxRuntimeSize) {
      size_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxRuntimeSize + 1 - copied);
      auto n = base::Read(src.get(), buf.data(), want);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto err = base::WriteAll(out.get(), std::string_view(buf.data(), *n))) return fail(err);
      copied += static_cast<int64_t>(*n);
    }
    if (copied != before->size || copied > kMaxRuntimeSize) {
      return fail(base::Error::New("candidate runtime changed or exceeded the size limit while copying"));
    }
  }
  if (auto err = base::Fchmod(out.get(), 0700)) return fail(err);
  if (auto err = base::Fsync(out.get())) return fail(err);
  if (auto err = out.Close()) return fail(err);
  if (auto err = persistRuntimeDigest(candidate, dest)) return fail(err);

  base::Error linkErr = base::Link(tmp, dest);
  if (!linkErr) {
    (void)base::Unlink(tmp);
    tmpPresent = false;
    BASE_RETURN_IF_ERROR(base::FsyncDir(versionDir));
    BASE_RETURN_IF_ERROR(persistRuntimeDigest(candidate, dest));
    return dest;
  }
  if (!base::Is(linkErr, base::ErrExist)) return fail(linkErr);
  // Another installer finished first.
  auto same = filesHaveSameSHA256(candidate, dest);
  if (!same) return fail(linkErr);
  if (*same) {
    if (auto err = runtimeEnsureMode(dest)) return fail(err);
    if (auto err = persistRuntimeDigest(candidate, dest)) return fail(err);
    (void)base::Unlink(tmp);
    tmpPresent = false;
    return dest;
  }
  // The winner's digest must describe the winner's executable.
  if (auto err = persistRuntimeDigest(dest, dest)) {
    return fail(base::Errorf("%w; restore concurrently installed runtime digest: %v", linkErr, err));
  }
  return fail(linkErr);
}

std::vector<std::string> runtimeValidationEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = Environ();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool runtimeGroupGone(pid_t pid, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (processTreeAlive(pid, true)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    base::Sleep(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

base::Result<std::string> InstallLocalRuntime(std::string_view home, std::string_view version,
                                              std::string_view candidate) {
  std::string h(home);
  return installLocalRuntimeAtRoot(RuntimeRoot(h), version, candidate, [&] { return ensureHomeRuntimeRoot(h); });
}

base::Result<std::string> InstallLocalRuntimeAtRoot(std::string_view rootView, std::string_view version,
                                                    std::string_view candidate) {
  std::string root = base::filepath::Clean(rootView);
  if (!base::filepath::IsAbs(root)) return std::unexpected(base::Error::New("runtime root must be absolute"));
  return installLocalRuntimeAtRoot(root, version, candidate, [&] { return ensureRealDirectory(root); });
}

bool ValidateInstalledRuntimePathAtRoot(const base::Context& ctx, std::string_view rootView, std::string_view version,
                                        std::string_view path) {
  if (ctx.Done()) return false;
  std::string root = base::filepath::Clean(rootView);
  auto dest = RuntimeBinaryPathAtRoot(root, version);
  if (!dest || *dest != base::filepath::Clean(path)) return false;
  std::string versions = base::filepath::Join(root, "versions");
  for (const std::string& dir : {root, versions, base::filepath::Dir(*dest)}) {
    if (validateRealDirectory(dir)) return false;
  }
  auto st = base::Lstat(*dest);
  if (!st || st->IsSymlink() || !st->IsRegular() || (st->mode & 0111) == 0) return false;
  auto digestText = ReadRegularFileBounded(*dest + ".sha256", kDigestFileLimit);
  if (!digestText) return false;
  auto digest = hashRuntimeFileContext(ctx, *dest);
  if (!digest) return false;
  return base::TrimSpace(*digestText) == RuntimeDigestHex(*digest);
}

bool validateInstalledRuntimePathContext(const base::Context& ctx, std::string_view home, std::string_view version,
                                         std::string_view path) {
  return ValidateInstalledRuntimePathAtRoot(ctx, RuntimeRoot(home), version, path);
}

bool validateInstalledRuntimePath(std::string_view home, std::string_view version, std::string_view path) {
  return validateInstalledRuntimePathContext(base::Background(), home, version, path);
}

std::string RuntimeDigestHex(const RuntimeDigest& d) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

base::Result<RuntimeDigest> hashRuntimeFileContext(const base::Context& ctx, const std::string& path) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  auto before = base::Lstat(path);
  if (!before || before->IsSymlink() || !before->IsRegular() || before->size < 1 || before->size > kMaxRuntimeSize) {
    return std::unexpected(base::Error::New("runtime digest target is not a bounded regular non-symlink file"));
  }
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  BASE_ASSIGN_OR_RETURN(base::Stat opened, base::Fstat(fd.get()));
  if (!opened.IsRegular() || !opened.SameFile(*before) || opened.size != before->size) {
    return std::unexpected(base::Error::New("runtime digest target is not a regular file"));
  }
  BASE_ASSIGN_OR_RETURN(auto hashed, runtimeHashFd(ctx, fd.get()));
  if (hashed.second != before->size || hashed.second > kMaxRuntimeSize) {
    return std::unexpected(base::Error::New("runtime changed or exceeded the digest size limit"));
  }
  return hashed.first;
}

base::Result<RuntimeDigest> hashRuntimeFile(const std::string& path) {
  return hashRuntimeFileContext(base::Background(), path);
}

base::Result<bool> filesHaveSameSHA256(const std::string& a, const std::string& b) {
  BASE_ASSIGN_OR_RETURN(RuntimeDigest da, hashRuntimeFile(a));
  BASE_ASSIGN_OR_RETURN(RuntimeDigest db, hashRuntimeFile(b));
  return da == db;
}

base::Error persistRuntimeDigest(const std::string& source, const std::string& destination) {
  auto digest = hashRuntimeFile(source);
  if (!digest) return digest.error();
  return AtomicWriteFile(destination + ".sha256", RuntimeDigestHex(*digest) + "\n", 0600);
}

base::CancelContext runtimeValidationStepContext(const base::Context& ctx) {
  return base::WithTimeout(ctx, kRuntimeValidationStep);
}

RuntimeValidationRun runRuntimeValidation(const base::Context& ctx, const std::string& executable,
                                          const std::vector<std::string>& args, const std::vector<std::string>& env) {
  base::Command cmd;
  cmd.argv.push_back(executable);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.path = executable;
  cmd.env = env;
  configureProcessTree(cmd);
  cmd.stdin_mode = base::Stdio::Null();
  cmd.stdout_mode = base::Stdio::Capture();
  cmd.stderr_mode = base::Stdio::Null();
  cmd.stdout_limit = kMaxValidationOutput;
  cmd.cancel_signal = SIGTERM;
  cmd.kill_grace = std::chrono::seconds(2);
  cmd.wait_delay = std::chrono::seconds(2);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  RuntimeValidationRun out;
  out.output = std::move(r.stdout_data);
  out.err = r.err;
  if (r.stdout_truncated) {
    out.output.resize(std::min(out.output.size(), kMaxValidationOutput));
    if (!out.err) out.err = base::Error::New("candidate validation output exceeded the size limit");
  }
  // Whatever the run left behind in its own group is stopped.
  if (r.pid > 0 && processTreeAlive(r.pid, true)) {
    (void)terminateProcessTree(r.pid, false);
    if (!runtimeGroupGone(r.pid, std::chrono::milliseconds(500))) {
      (void)terminateProcessTree(r.pid, true);
      if (!runtimeGroupGone(r.pid, std::chrono::milliseconds(500)) && !out.err) out.err = errProcessDidNotExit;
    }
  }
  return out;
}

base::Result<std::string> ProbeRuntimeVersion(const base::Context& ctx, const std::string& executable) {
  auto [stepCtx, cancel] = runtimeValidationStepContext(ctx);
  RuntimeValidationRun run =
      runRuntimeValidation(stepCtx, executable, {"version"}, runtimeValidationEnv({"PELLMOR_IO_SKIP_VERSION_CHECK=1"}));
  cancel();
  if (run.err) return std::unexpected(run.err);
  std::string version(base::TrimSpace(run.output));
  if (auto err = ValidateVersion(version)) {
    return std::unexpected(base::Errorf("candidate reported invalid version %q: %w", version, err));
  }
  return version;
}

base::Error ValidateRuntimeBinary(const base::Context& ctx, const std::string& executable,
                                  std::string_view expectedVersion) {
  BASE_RETURN_IF_ERROR(ValidateVersion(expectedVersion));
  std::string expected(base::TrimSpace(expectedVersion));
  auto reported = ProbeRuntimeVersion(ctx, executable);
  if (!reported) return base::Errorf("candidate version check failed: %w", reported.error());
  if (*reported != expected) return base::Errorf("candidate reported version %q, expected %q", *reported, expected);

  BASE_ASSIGN_OR_RETURN(
      base::ScopedTempDirectory made,
      base::ScopedTempDirectory::Make(base::filepath::Join(TempDir(), "pellmor-runtime-health-XXXXXX"),
                                      "candidate validation home"));
  const std::string& home = made.path();

  std::vector<std::string> env = runtimeValidationEnv(
      {"PELLMOR_IO_SKIP_VERSION_CHECK=1", "PELLMOR_IO_SUPERVISED=1", "PELLMOR_IO_HOME=" + home});
  std::string healthOutput;
  for (const char* step : {"init", "health"}) {
    auto [stepCtx, cancel] = runtimeValidationStepContext(ctx);
    RuntimeValidationRun run = runRuntimeValidation(stepCtx, executable, {"bus", step, "--home", home}, env);
    cancel();
    if (run.err) return base::Errorf("candidate isolated %s failed: %w", std::string("bus ") + step, run.err);
    healthOutput = std::move(run.output);
  }
  auto doc = base::ParseJSON(healthOutput);
  bool ok = false, initialized = false;
  if (doc && doc->is_object()) {
    const auto* okV = base::JSONMember(*doc, "ok");
    const auto* initV = base::JSONMember(*doc, "initialized");
    ok = okV && okV->is_boolean() && okV->get<bool>();
    initialized = initV && initV->is_boolean() && initV->get<bool>();
  }
  if (!ok || !initialized) {
    return base::Error::New("candidate isolated bus health did not report initialized and healthy");
  }
  return {};
}

base::Result<std::string> RuntimeTargetName() {
#if defined(__x86_64__)
  return std::string("pellmor-linux-amd64");
#elif defined(__aarch64__)
  return std::string("pellmor-linux-arm64");
#else
  return std::unexpected(base::Errorf("unsupported supervisor architecture %s", "unknown"));
#endif
}

}  // namespace pellmorsupervisor
