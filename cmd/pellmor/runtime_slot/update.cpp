/*
 * Fetches a CLI package with npm, takes the platform binary out of it and makes it the binary of
 * an account's runtime slot. updateRuntimeSlot runs the sequence under the slot lock: staging
 * journal, pack, checks, launch probe, pending journal, install, and the pointer last.
 * packRuntimeSlotCandidate compares what npm reports with the metadata that
 * extractRuntimeSlotArchive finds in the archive itself. A failure after the staging journal is
 * written removes the stage directory and puts back the earlier journal if it was valid. The npm
 * run and the launch probe are seams, so they can be replaced without a real process.
 */
#include "cmd/pellmor/runtime_slot/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/upgrade/upgrade.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/runtime_slot/recovery.h"
#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/service/version_policy.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

// This sentinel and the next are wrapped with %w in updateRuntimeSlot, so a caller can tell these
// two refusals from other failures whatever text surrounds them.
const base::Error ErrRuntimeSlotBelowMinimum =
    base::Error::Sentinel("runtime slot package does not satisfy the required minimum");
const base::Error ErrRuntimeSlotRestageRefused =
    base::Error::Sentinel("runtime slot automatic restage refused after rollback");

namespace {

// Ten minutes, since npm pack may have to download the whole package.
constexpr std::chrono::seconds kRuntimeSlotPackLimit{600};

// A libarchive reader closed on every path.
struct slotArchiveReader {
  archive* a = archive_read_new();
  ~slotArchiveReader() {
    if (a != nullptr) archive_read_free(a);
  }
};

base::Error slotArchiveError(archive* a) {
  // libarchive gives null when it has set no error text, hence the fallback message.
  const char* msg = archive_error_string(a);
  return base::Error::New(msg != nullptr ? msg : "archive read failed");
}

}  // namespace

base::Seam<base::Result<std::string>(const base::Context&, const std::string&, const std::string&,
                                     const std::vector<std::string>&)>
    runtimeSlotNPMPack([](const base::Context& ctx, const std::string& npm, const std::string& launcherDir,
                          const std::vector<std::string>& args) -> base::Result<std::string> {
      pellmorbus::UpgradeProcessOutput out =
          pellmorbus::UpgradeProcessRun(ctx, pellmorbus::upgradeNpmInstallEnv({launcherDir}), npm, args);
      if (out.Err) return std::unexpected(out.Err);
      // Standard output alone is passed on, because packRuntimeSlotCandidate parses the whole
      // result as JSON and other output mixed into it would break that.
      return out.Stdout;
    });

// Runs the candidate from its stage directory and compares its health report with the expected
// version, so a binary that does not start here, or reports another version, is refused before the
// slot points to it.
base::Seam<base::Error(const base::Context&, const std::string&, const std::string&)> runtimeSlotLaunchProbe(
    [](const base::Context& ctx, const std::string& candidate, const std::string& version) -> base::Error {
      BASE_ASSIGN_OR_RETURN(nlohmann::json health,
                            runUpgradeFreshCLIHealth(ctx, candidate, {base::filepath::Dir(candidate)}));
      return validateUpgradeCLIHealth(health, version);
    });

std::string defaultRuntimeSlotPackage(const Principal& account) {
  // The environment variable wins over the channel, and a blank value counts as unset. The channel
  // is trimmed and compared without case, so " Staging " selects the staging tag; any other
  // channel gets latest.
  std::string pkg(base::TrimSpace(base::Getenv("PELLMOR_IO_CLI_PACKAGE")));
  if (!pkg.empty()) return pkg;
  if (base::ToLowerASCII(base::TrimSpace(account.Channel)) == "staging") return "@pellmor-io/cli@staging";
  return "@pellmor-io/cli@latest";
}

base::Result<std::string> runtimeSlotMinimumVersion(const Principal& account) {
  // The limit hangs on the background context and not on a caller's, so the policy lookup has two
  // seconds of its own.
  auto limited = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto policy = pellmorbus::fetchForegroundCLIVersion(limited.ctx, account.Origin, std::string(base::TrimSpace(VersionText())),
                                                      pellmorbus::cliInstanceID(), pellmorbus::cliPlatform());
  limited.cancel();
  if (!policy) return std::unexpected(base::Errorf("could not consult the account CLI version policy: %w", policy.error()));
  std::string minimum(base::TrimSpace(policy->Minimum));
  // A policy without a minimum is an error here. Returning an empty string would look like no
  // minimum at all to updateRuntimeSlot, which skips its version check for one.
  if (minimum.empty()) return std::unexpected(base::Error::New("account CLI version policy did not report a minimum"));
  return minimum;
}

base::Result<std::pair<std::string, std::string>> extractRuntimeSlotArchive(const std::string& archivePath,
                                                                           const std::string& binary) {
  // O_NOFOLLOW refuses a symlink at the archive path, in case the file was replaced after the
  // Lstat in packRuntimeSlotCandidate.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(archivePath, O_RDONLY | O_NOFOLLOW));
  BASE_ASSIGN_OR_RETURN(std::string target, pellmorsupervisor::RuntimeTargetName());
  const std::string wantJSON = "package/package.json";
  const std::string wantBin = "package/dist/" + target;
  // Declared after fd, so it is destroyed first and the reader is freed while its descriptor is
  // still open. archive_read_open_fd does not take over the descriptor.
  slotArchiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_fd(r.a, fd.get(), 64 << 10) != ARCHIVE_OK) return std::unexpected(slotArchiveError(r.a));
  std::optional<std::string> packageJSON;
  bool haveBin = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still comes with a usable header, so it does not end the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(slotArchiveError(r.a));
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = base::filepath::Clean(rawName != nullptr ? rawName : "");
    // Names from the archive select members but do not choose a path on disk: the data goes into
    // memory or to the path given as binary. A member such as package/../../x is cleaned to ../x,
    // matches neither name and is skipped.
    if (name != wantJSON && name != wantBin) continue;
    // A hard link entry can be typed as a regular file and yet carry no data of its own, so it is
    // tested separately.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected(base::Errorf("runtime package member %s is not a regular file", name));
    }
    const int64_t size = archive_entry_size(entry);
    if (name == wantJSON) {
      // A second package.json refuses the whole archive, so there is no question of which one
      // counts. The size is bounded before the buffer below is allocated from it.
      if (packageJSON || size < 1 || size > 65536) {
        return std::unexpected(base::Error::New("runtime package has an invalid package.json"));
      }
      // One byte more than the declared size, so that longer data is noticed. For a declared size
      // of 100 the buffer holds 101; a total of 101 then differs from the size and is refused.
      std::string data(static_cast<size_t>(size) + 1, '\0');
      la_ssize_t total = 0;
      for (;;) {
        la_ssize_t n = archive_read_data(r.a, data.data() + total, data.size() - static_cast<size_t>(total));
        if (n < 0) return std::unexpected(base::Error::New("runtime package package.json changed while reading"));
        if (n == 0) break;
        total += n;
        if (static_cast<size_t>(total) >= data.size()) break;
      }
      if (total != size) return std::unexpected(base::Error::New("runtime package package.json changed while reading"));
      data.resize(static_cast<size_t>(total));
      packageJSON = std::move(data);
      continue;
    }
    // The upper bound is the one hashRuntimeSlotBinary applies, so a larger binary would be
    // refused later in any case.
    if (haveBin || size < 1 || size > kRuntimeSlotMaxBinarySize) {
      return std::unexpected(base::Error::New("runtime package has an invalid platform binary"));
    }
    // O_EXCL makes an existing file or link at this path an error instead of writing into it. Mode
    // 0700 lets the launch probe run the result.
    BASE_ASSIGN_OR_RETURN(base::Fd out, base::Open(binary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700));
    int64_t copied = 0;
    bool failed = false;
    std::string buf(1 << 20, '\0');
    // The loop ends with the first chunk that takes the total past the limit, so at most one 1 MiB
    // buffer too much is written. The size was bounded above, so such a total also fails the
    // comparison below.
    while (copied <= kRuntimeSlotMaxBinarySize) {
      la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      if (base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
        failed = true;
        break;
      }
      copied += n;
    }
    // Fsync and close can report write errors that the writes themselves did not. The descriptor
    // is closed even after a failure, and a file with any of these errors is removed.
    if (!failed && base::Fsync(out.get())) failed = true;
    if (out.Close()) failed = true;
    if (failed || copied != size) {
      (void)base::Unlink(binary);
      return std::unexpected(base::Error::New("runtime package binary changed while extracting"));
    }
    haveBin = true;
  }
  if (!packageJSON || !haveBin) {
    // The members can come in either order, so the binary may already be on disk when package.json
    // turns out to be missing.
    if (haveBin) (void)base::Unlink(binary);
    return std::unexpected(base::Error::New("runtime package is missing package.json or the current platform binary"));
  }
  auto v = base::ParseJSON(*packageJSON);
  std::string pkgName, pkgVersion;
  // The order of the terms matters: v is tested before it is dereferenced, and the object check
  // comes before the field lookups. JSONDecodeString returns an error, so true means that a field
  // could not be decoded.
  if (!v || !v->is_object() || base::JSONDecodeString(*v, "name", pkgName) ||
      base::JSONDecodeString(*v, "version", pkgVersion) || base::TrimSpace(pkgName).empty()) {
    return std::unexpected(base::Error::New("runtime package metadata is invalid"));
  }
  if (base::Error err = pellmorsupervisor::ValidateVersion(pkgVersion)) {
    return std::unexpected(base::Errorf("runtime package version is invalid: %w", err));
  }
  // The name comes first and the version second. packRuntimeSlotCandidate returns a pair of the
  // same type that holds the binary's path and the version.
  return std::make_pair(pkgName, pkgVersion);
}

base::Result<std::pair<std::string, std::string>> packRuntimeSlotCandidate(const base::Context& ctx,
                                                                          const std::string& npm,
                                                                          const std::string& launcherDir,
                                                                          const std::string& spec,
                                                                          const std::string& stageDir) {
  auto limited = base::WithTimeout(ctx, kRuntimeSlotPackLimit);
  // --ignore-scripts keeps the package's lifecycle scripts from running, --json gives the output
  // parsed below, and --pack-destination puts the archive into the stage directory, so it is
  // removed together with it.
  auto out = runtimeSlotNPMPack(limited.ctx, npm, launcherDir,
                                {"pack", "--ignore-scripts", "--json", "--pack-destination", stageDir, spec});
  limited.cancel();
  if (!out) return std::unexpected(base::Errorf("npm pack failed: %w", out.error()));
  auto v = base::ParseJSON(base::TrimSpace(*out));
  if (!v || !v->is_array() || v->size() != 1) {
    return std::unexpected(base::Error::New("npm pack did not report exactly one package archive"));
  }
  const nlohmann::json& item = (*v)[0];
  // Decoding errors are ignored because the checks below deal with what is left empty: an empty
  // filename fails the length test, and an empty name skips the comparison of names.
  std::string name, version, filename;
  (void)base::JSONDecodeString(item, "name", name);
  (void)base::JSONDecodeString(item, "version", version);
  (void)base::JSONDecodeString(item, "filename", filename);
  if (base::Error err = pellmorsupervisor::ValidateVersion(version)) {
    return std::unexpected(base::Errorf("npm pack reported invalid package version: %w", err));
  }
  // The filename is joined to stageDir and so must be a single path component. "../x.tgz" differs
  // from its base name "x.tgz" and is refused.
  if (filename != base::filepath::Base(filename) || filename.size() <= 3 || !filename.ends_with(".tgz") ||
      filename.find('/') != std::string::npos) {
    return std::unexpected(base::Error::New("npm pack reported an unsafe archive filename"));
  }
  const std::string archivePath = base::filepath::Join(stageDir, filename);
  auto st = base::Lstat(archivePath);
  if (!st || !st->IsRegular()) {
    return std::unexpected(base::Error::New("npm pack archive is not a regular non-symlink file"));
  }
  const std::string candidate = base::filepath::Join(stageDir, "candidate-pellmor");
  BASE_ASSIGN_OR_RETURN(auto meta, extractRuntimeSlotArchive(archivePath, candidate));
  // The version in the archive's own package.json must agree with npm's, as this version is later
  // compared with the minimum and written to the journal and pointer.
  if (meta.second != version) {
    return std::unexpected(base::Errorf("package archive version %q does not match npm result %q", meta.second, version));
  }
  if (!base::TrimSpace(name).empty() && meta.first != name) {
    return std::unexpected(base::Errorf("package archive name %q does not match npm result %q", meta.first, name));
  }
  return std::make_pair(candidate, version);
}

base::Result<runtimeSlotPointer> updateRuntimeSlot(const base::Context& ctx, const Principal& account,
                                                   std::string_view minimumIn, bool automatic, std::string_view npmRef) {
  const std::string home(base::TrimSpace(account.Home));
  if (home.empty()) return std::unexpected(base::Error::New("runtime slot account home is empty"));
  BASE_RETURN_IF_ERROR(
      validateUpgradeSupportedPlatformForRuntime(pellmorbus::upgradePlatformOS(), pellmorbus::upgradePlatformArch()));
  std::string minimum(base::TrimSpace(minimumIn));
  // "v1.2.3" becomes "1.2.3". The length test leaves a lone "v" for the next line, which treats it
  // as no minimum.
  if (minimum.size() >= 2 && minimum.front() == 'v') minimum.erase(0, 1);
  if (minimum == "v") minimum.clear();
  if (!minimum.empty()) {
    if (base::Error err = pellmorsupervisor::ValidateVersion(minimum)) {
      return std::unexpected(base::Errorf("invalid runtime slot minimum %q: %w", minimumIn, err));
    }
  }
  std::string ref(base::TrimSpace(npmRef));
  if (ref.empty()) ref = "npm";
  BASE_ASSIGN_OR_RETURN(pellmorbus::UpgradeNpmInstallation npm, pellmorbus::resolveUpgradeNpmInstallation(ref));
  BASE_RETURN_IF_ERROR(ensureRuntimeSlotRoot(home));
  // Passes false where trySlotLock passes true, so a busy lock is waited for. It is held until the
  // pointer is written, which keeps launches from rolling back or discarding the half-made switch.
  BASE_ASSIGN_OR_RETURN(pellmorbus::AdvisoryFileLock lock,
                        pellmorbus::AcquireAdvisoryFileLock(runtimeSlotLockPath(home), false));
  auto [current, currentValid] = readRuntimeSlotPointer(home);
  // A switch that was cut short is cleared before the journal is read. Otherwise journalBefore
  // would carry it along, and a failed update would put it back.
  if (auto discarded = discardUnpublishedRuntimeSlotJournalLocked(home, current, currentValid); !discarded) {
    return std::unexpected(discarded.error());
  }
  // The raw text is kept next to the parsed record so that cleanup can restore the same bytes.
  const std::optional<std::string> journalBefore = readRuntimeSlotStateFile(runtimeSlotJournalPath(home));
  auto [journal, journalValid] = readRuntimeSlotJournal(home);
  std::optional<runtimeSlotPointer> prior;
  // While the current pointer is still an unconfirmed target, the prior stays the one before it.
  // If 1.1.0 to 1.2.0 is pending and this update brings 1.3.0, the prior remains 1.1.0, so a
  // rollback does not land on the unproven 1.2.0. Once 1.2.0 is confirmed its journal is gone, and
  // 1.2.0 becomes the prior.
  if (currentValid && journalValid && runtimeSlotPointerIsJournalTarget(current, journal)) {
    prior = journal.Prior;
  } else if (currentValid) {
    prior = current;
  }
  BASE_ASSIGN_OR_RETURN(std::string key, newRuntimeSlotKey());
  const std::string spec = defaultRuntimeSlotPackage(account);
  runtimeSlotJournal staging;
  staging.AttemptKey = key;
  staging.Phase = std::string(kRuntimeSlotPhaseStaging);
  staging.Prior = prior;
  staging.PackageSpec = spec;
  staging.StartedAt = runtimeSlotNow();
  // Carried into the new journal so that the refusal of an automatic restage outlasts further
  // updates.
  if (journalValid) staging.LastRolledBackVersion = journal.LastRolledBackVersion;
  BASE_RETURN_IF_ERROR(writeRuntimeSlotJournal(home, staging));

  const std::string stage = base::filepath::Join(runtimeSlotRoot(home), ".stage-" + key);
  bool published = false;
  // Runs after success as well, to remove the stage directory. The journal is touched just when
  // nothing was published: the earlier text comes back if it was a valid record, otherwise the
  // staging record is removed.
  auto cleanup = [&] {
    (void)base::RemoveAll(stage);
    if (published) return;
    if (journalValid && journalBefore) {
      (void)runtimeSlotStateWrite(runtimeSlotJournalPath(home), *journalBefore);
    } else {
      (void)removeRuntimeSlotStateFile(runtimeSlotJournalPath(home));
    }
  };
  auto fail = [&](base::Error err) -> base::Result<runtimeSlotPointer> {
    cleanup();
    return std::unexpected(err);
  };
  // Stages are made under the slot lock, so any other stage found now was left behind by an
  // earlier run. The key spares the one this run is about to create.
  if (base::Error err = gcRuntimeSlotStages(home, key)) return fail(err);
  if (base::Error err = base::Mkdir(stage, 0700)) return fail(err);
  auto packed = packRuntimeSlotCandidate(ctx, npm.NpmExecutable, npm.LauncherDir, spec, stage);
  if (!packed) return fail(packed.error());
  const auto& [candidate, version] = *packed;
  // The spec may name a tag such as latest, so the real version is known only after packing and
  // can be compared only here.
  if (!minimum.empty() && pellmorbus::cliVersionOutdated(version, minimum)) {
    return fail(base::Errorf("%w: package %s resolved to %s, below %s", ErrRuntimeSlotBelowMinimum, spec, version, minimum));
  }
  // Without this an automatic update could install the same failing version again after each
  // rollback. A run with automatic false may still stage it.
  if (automatic && journalValid && journal.LastRolledBackVersion == version) {
    return fail(base::Errorf("%w: version %s was rolled back and will not be staged automatically again",
                             ErrRuntimeSlotRestageRefused, version));
  }
  if (base::Error err = runtimeSlotLaunchProbe(ctx, candidate, version)) {
    return fail(base::Errorf("runtime slot launch probe failed: %w", err));
  }
  auto digest = hashRuntimeSlotBinary(candidate);
  if (!digest) return fail(digest.error());
  runtimeSlotJournal pending = staging;
  pending.Phase = std::string(kRuntimeSlotPhasePending);
  pending.TargetVersion = version;
  pending.TargetSHA256 = *digest;
  // The pending journal comes before the pointer. If the process stops in between, the old pointer
  // is still in place and the next reader discards the journal. A new pointer without a journal
  // would have nothing to roll it back by.
  if (base::Error err = writeRuntimeSlotJournal(home, pending)) return fail(err);
  // Attempts of an earlier switch must not count against this one, so the log is removed before
  // launches can reach the new binary.
  if (base::Error err = removeRuntimeSlotStateFile(runtimeSlotAttemptsPath(home))) return fail(err);
  auto installed = pellmorsupervisor::InstallLocalRuntimeAtRoot(runtimeSlotRoot(home), version, candidate);
  if (!installed) return fail(installed.error());
  if (!pellmorsupervisor::ValidateInstalledRuntimePathAtRoot(ctx, runtimeSlotRoot(home), version, *installed)) {
    return fail(base::Error::New("installed runtime slot failed immutable digest validation"));
  }
  // The journal already names the digest of the staged candidate. The installed copy must have the
  // same one, or the pointer would not match the journal's target.
  auto installedDigest = hashRuntimeSlotBinary(*installed);
  if (!installedDigest || *installedDigest != *digest) {
    return fail(base::Error::New("installed runtime slot digest changed after publication"));
  }
  auto pointer = runtimeSlotPointerForBinary(*installed, version, *digest, spec, prior ? &*prior : nullptr);
  if (!pointer) return fail(pointer.error());
  // This write publishes the switch: until it, launches still see the old pointer. After it,
  // published keeps cleanup from replacing the pending journal, which the new binary needs for its
  // confirmation or rollback.
  if (base::Error err = writeRuntimeSlotPointer(home, *pointer)) return fail(err);
  published = true;
  cleanup();
  (void)lock.Close();
  return *pointer;
}

}  // namespace pellmor::cmd
