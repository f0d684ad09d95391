/*
 * Keeps a user's principal containers within bounds: a file lock serialises admission, running
 * containers are counted against a limit, and a background thread samples the disk use of a
 * running principal. A sample stops the principal's processes with a script, adds the deleted
 * files they still hold open to the usage of the document root, and then resumes them. Two failed
 * samples in a row make the thread kill the session if its record is still the current one. The
 * count takes no lock itself, so a caller that needs counting and creating to be one step must
 * hold the admission lock around both. The steps call each other through seams, which tests
 * replace one at a time.
 */
#include "cmd/pellmor/docker/admission.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "cmd/pellmor/docker/prerequisites.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/generation/readiness.h"
#include "internal/pellmorsync/generation/admission.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;

// Zero stands for the default period. Atomic, because the setter can run while monitor threads
// read it.
std::atomic<int64_t> admissionMonitorPeriodNs{0};

// A real directory without group or other write, owned by uid.
bool admissionParentQualifies(const std::string& path, uid_t uid) {
  // Lstat does not follow a link, so a symlink to a fitting directory is refused too. Mode 0755
  // passes the mask, while 0775 leaves 020 and fails.
  auto st = base::Lstat(path);
  return st && st->IsDir() && !st->IsSymlink() && (st->Perm() & 022) == 0 && st->uid == uid;
}

// Takes plain decimal digits that fill the whole string. from_chars would accept a minus sign and
// would stop without error at the x of "12x", hence the sign test and the comparison of the end
// pointer. A number too large for the type gives an error instead of a wrapped value.
bool admissionParseInt(std::string_view s, int64_t* out) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool admissionParseUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// ---- what agent generation sync provides ----

base::Seam<base::Error(const std::string&)> principalRuntimeRootQuotaCheck(
    [](const std::string& root) { return pellmorsync::CheckAgentRuntimeRootQuota(root); });
// The seam's signature has no context, so the default runs the reader without a deadline.
base::Seam<base::Result<std::vector<std::string>>(const pellmorbus::Paths&, const pellmorsync::PrincipalBinding&)>
    AgentReadOnlyProjectionPaths([](const pellmorbus::Paths& home, const pellmorsync::PrincipalBinding& binding) {
      return pellmorsync::AgentReadOnlyProjectionPaths(base::Background(), home, binding);
    });

// ---- the host admission lock ----

base::Result<std::string> principalRuntimeLockParentReal() {
  const uid_t uid = ::geteuid();
  // Processes of one user exclude each other only if they settle on the same directory, so the
  // candidates have a fixed order and the first fit wins.
  std::vector<std::string> candidates = {"/run/user/" + std::to_string(uid)};
  if (uid == 0) {
    candidates.push_back("/var/root");
    candidates.push_back("/root");
  }
  if (DIR* d = ::opendir("/home")) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order. Without the sort, two processes could pick different homes and
    // lock different files.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) candidates.push_back("/home/" + n);
  }
  for (const auto& c : candidates) {
    if (admissionParentQualifies(c, uid)) return c;
  }
  return std::unexpected(pellmorbus::WithHostLaunchPrerequisite(
      base::Error::New("principal runtime canonical user directory is unavailable"), principalRuntimeUserDirAdvice(uid)));
}

base::Seam<base::Result<std::string>()> principalRuntimeLockParent(principalRuntimeLockParentReal);

base::Result<base::Fd> acquirePrincipalRuntimeHostAdmissionLock(const base::Context& ctx, std::string_view lockName) {
  // The name becomes part of a file name. The explicit length of 3 keeps the NUL in the set;
  // without it the literal would end before that character.
  if (lockName.empty() || lockName.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(base::Error::New("principal runtime host identity is unavailable"));
  }
  BASE_ASSIGN_OR_RETURN(std::string parent, principalRuntimeLockParent());
  const uid_t uid = ::geteuid();
  std::string dir = fp::Join(parent, ".pellmor-io-runtime-locks");
  // Another process may have created the directory first, so ErrExist is no failure. The checks
  // below then judge whatever stands there.
  if (base::Error err = base::Mkdir(dir, 0700); err && !base::Is(err, base::ErrExist)) {
    return std::unexpected(base::Errorf("create principal runtime lock directory: %w", err));
  }
  auto st = base::Lstat(dir);
  if (!st || !st->IsDir() || st->IsSymlink()) {
    return std::unexpected(base::Error::New("principal runtime lock directory is unsafe"));
  }
  if (st->uid != uid) return std::unexpected(base::Error::New("principal runtime lock directory has the wrong owner"));
  // An existing directory may have a wider mode, and mkdir's own mode passes through the umask, so
  // 0700 is set explicitly.
  if (base::Error err = base::Chmod(dir, 0700)) {
    return std::unexpected(base::Errorf("secure principal runtime lock directory: %w", err));
  }
  std::string path = fp::Join(dir, "principal-runtime-admission-" + std::string(lockName) + ".lock");
  // O_NOFOLLOW refuses a symlink in place of the file. The file is left behind after use:
  // unlinking it would let two holders lock different inodes under the same name.
  auto fd = base::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(base::Errorf("open principal runtime host admission lock: %w", fd.error()));
  // The open descriptor is examined, not the path, so the answers are about the very file that
  // gets locked. A link count other than 1 means that the file also has another name, or none.
  auto fst = base::Fstat(fd->get());
  if (!fst || fst->uid != uid || !fst->IsRegular() || fst->nlink != 1) {
    return std::unexpected(base::Error::New("principal runtime host admission lock is unsafe"));
  }
  // Tries without blocking and sleeps 25 ms between tries, since a blocking flock would not notice
  // that the context ended. The first try comes before any look at the context, so a free lock is
  // obtained even with an ended one.
  for (;;) {
    base::Error err = base::Flock(fd->get(), base::LockKind::kExclusive, true);
    if (!err) return std::move(*fd);
    if (!base::Is(err, base::ErrWouldBlock)) {
      return std::unexpected(base::Errorf("lock principal runtime host admission: %w", err));
    }
    if (!base::SleepWithContext(ctx, std::chrono::milliseconds(25))) {
      return std::unexpected(base::Errorf("wait for principal runtime host admission: %w", ctx.Err()));
    }
  }
}

// ---- the container budget ----

base::Result<int> configuredPrincipalRuntimeContainerLimit() {
  // Unset and blank both mean 4. A bad value such as "33" or "four" is an error, not clamped, so a
  // typing mistake does not quietly change the budget.
  std::string v(base::TrimSpace(base::Getenv(kPrincipalMaxContainersEnv)));
  if (v.empty()) return 4;
  int64_t n = 0;
  if (!admissionParseInt(v, &n) || n < 1 || n > 32) {
    return std::unexpected(base::Errorf("%s must be an integer from 1 to 32", kPrincipalMaxContainersEnv));
  }
  return static_cast<int>(n);
}

base::Seam<base::Result<int>()> principalRuntimeContainerLimit(configuredPrincipalRuntimeContainerLimit);

base::Error admitPrincipalRuntimeContainer(const base::Context& ctx, const std::string& docker,
                                           const principalDockerTarget& target) {
  BASE_ASSIGN_OR_RETURN(int limit, principalRuntimeContainerLimit());
  // Without -a, ps lists running containers, and -q prints one id for each, so the number of
  // fields is the number of containers.
  principalDockerOutput all =
      runPrincipalDockerCommand(ctx, docker, {"ps", "-q", "--filter", "label=pellmor.runtime=principal-v2"});
  if (all.err) {
    return base::Errorf("count live principal runtime containers: %w (%s)", all.err, base::TrimSpace(all.output));
  }
  // The principal's own container is subtracted, so it does not block its own replacement. With a
  // limit of 4 and four running, own included, 4 - 1 = 3 is admitted; four foreign ones give 4 and
  // are refused. The anchors matter because the engine's name filter also matches parts of names,
  // which it holds with a leading slash.
  principalDockerOutput own = runPrincipalDockerCommand(
      ctx, docker,
      {"ps", "-q", "--filter", "label=pellmor.runtime=principal-v2", "--filter", "name=^/" + target.container + "$"});
  if (own.err) {
    return base::Errorf("count current principal runtime container: %w (%s)", own.err, base::TrimSpace(own.output));
  }
  int64_t count = static_cast<int64_t>(principalOutputFields(all.output).size()) -
                  static_cast<int64_t>(principalOutputFields(own.output).size());
  // The two listings are taken at different moments. If the own container starts between them, 0 -
  // 1 gives -1.
  if (count < 0) count = 0;
  if (count < limit) return {};
  return base::Errorf("principal runtime host budget exhausted: %d live containers (limit %d; configure %s)", count,
                      limit, kPrincipalMaxContainersEnv);
}

// ---- the quota freeze ----

std::string principalQuotaFreezeScript(std::string_view prefix, uint32_t uid) {
  // The parameters become assignments ahead of a fixed body that needs bash for its associative
  // arrays. Exit codes tell the failures apart: 74 for a process that cannot be stopped, 75 when
  // the fourth pass still finds new processes, 70 past 131072 lines, 78 for a mapped deleted file
  // that no descriptor led to.
  std::string s;
  s += "prefix=" + base::ShellQuoteDoubleQuoting(prefix) + "\n";
  s += "want_uid=" + std::to_string(uid) + "\n";
  // Passes over /proc repeat until one finds no new process, since a process can fork before its
  // stop arrives. Those already stopped are scanned but left off the resume list, so they stay
  // stopped. Until handed is 1 the EXIT trap continues whatever was stopped, so a failing scan
  // leaves nothing frozen. After that the watchdog answers for it: it continues the same pids
  // after 30 s if nobody resumes them earlier.
  s += R"SCRIPT(set -u
self=$$
declare -A seen=() counted=() inodes=()
resume=()
handed=0
resume_all() {
  if [ "$handed" = 0 ]; then
    for p in "${resume[@]}"; do kill -CONT "$p" 2>/dev/null; done
  fi
}
trap resume_all EXIT
frozen=0
for pass in 1 2 3 4; do
  added=0
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    [ "$pid" = "$self" ] && continue
    [ -n "${seen[$pid]+x}" ] && continue
    state=
    euid=
    if ! { while IFS=$' \t' read -r key v1 v2 rest; do
             case "$key" in State:) state=$v1 ;; Uid:) euid=$v2 ;; esac
           done < "$d/status"; } 2>/dev/null; then
      [ -d "$d" ] && exit 73
      continue
    fi
    [ "$euid" = "$want_uid" ] || continue
    [ "$state" = Z ] && continue
    seen[$pid]=1
    added=1
    case "$state" in
      T | t) ;;
      *)
        if kill -STOP "$pid" 2>/dev/null; then
          resume+=("$pid")
        elif [ -d "$d" ]; then
          exit 74
        fi
        ;;
    esac
  done
  if [ "$added" = 0 ]; then
    frozen=1
    break
  fi
done
[ "$frozen" = 1 ] || exit 75
bytes=0
files=0
lines=0
shopt -s nullglob
for pid in "${!seen[@]}"; do
  [ -d "/proc/$pid" ] || continue
  if ! [ -r "/proc/$pid/fd" ] || ! [ -x "/proc/$pid/fd" ]; then
    [ -d "/proc/$pid" ] && exit 76
    continue
  fi
  for fd in "/proc/$pid/fd/"*; do
    lines=$((lines + 1))
    [ "$lines" -le 131072 ] || exit 70
    if ! target=$(readlink "$fd" 2>/dev/null); then
      [ -d "/proc/$pid" ] && [ -e "$fd" ] && exit 77
      continue
    fi
    case "$target" in "$prefix"/*" (deleted)") ;; *) continue ;; esac
    info=$(stat -L -c '%h %d:%i %i %s %F' "$fd" 2>/dev/null) || continue
    read -r nlink key inode size kind <<< "$info"
    [ "$kind" = "regular file" ] || [ "$kind" = "regular empty file" ] || continue
    [ "$nlink" = 0 ] || continue
    inodes[$inode]=1
    [ -n "${counted[$key]+x}" ] && continue
    counted[$key]=1
    bytes=$((bytes + size))
    files=$((files + 1))
  done
done
for pid in "${!seen[@]}"; do
  [ -d "/proc/$pid" ] || continue
  if ! { while read -r addr perms off dev inode path; do
           lines=$((lines + 1))
           [ "$lines" -le 131072 ] || exit 70
           case "$path" in "$prefix"/*" (deleted)") ;; *) continue ;; esac
           if ! [ "$inode" -gt 0 ] 2>/dev/null || [ -z "${inodes[$inode]+x}" ]; then exit 78; fi
         done < "/proc/$pid/maps"; } 2>/dev/null; then
    [ -d "/proc/$pid" ] && exit 78
  fi
done
wd=0
wd_start=0
if [ "${#resume[@]}" -gt 0 ]; then
  # A process group of its own, so the resume ends its sleep with it.
  set -m
  nohup bash -c 'sleep 30; kill -CONT "$@" 2>/dev/null' quota-watchdog "${resume[@]}" > /dev/null 2>&1 < /dev/null &
  wd=$!
  set +m
  disown "$wd" 2>/dev/null
  stat_line=$(< "/proc/$wd/stat") || exit 73
  rest=${stat_line##*) }
  read -ra fields <<< "$rest"
  wd_start=${fields[19]}
fi
handed=1
if [ "${#resume[@]}" -gt 0 ]; then
  list=$(IFS=,; printf '%s' "${resume[*]}")
else
  list=-
fi
printf '%s %s %s %s %s\n' "$bytes" "$files" "$wd" "$wd_start" "$list"
)SCRIPT";
  // Sizes are counted once per device and inode, so a 5-byte file open on two descriptors adds 5
  // bytes and 1 file. The script then prints a line such as "5 1 812 90417 640": bytes, files,
  // watchdog pid, its start time, stopped pids. With nothing to resume, the last three are 0, 0
  // and "-".
  return s;
}

std::string principalQuotaResumeScript() {
  // The watchdog is recognised by pid and start time, so a reused pid is not killed. The stat line
  // is cut after the last ") ", which makes index 0 the state and index 19 the start time, field
  // 22 of the full line. A watchdog that is gone may have resumed the processes during the scan,
  // so the script then fails, yet still continues each pid. The watchdog is killed last, so it can
  // still act if this script is cut short.
  return R"SCRIPT(set -u
wd=$1
start=$2
list=$3
failed=0
live=0
if [ "$wd" -gt 0 ] 2>/dev/null; then
  if stat_line=$(< "/proc/$wd/stat") 2>/dev/null; then
    rest=${stat_line##*) }
    read -ra fields <<< "$rest"
    if [ "${fields[19]}" = "$start" ] && [ "${fields[0]}" != Z ] && [ "${fields[0]}" != X ]; then live=1; fi
  fi
  [ "$live" = 1 ] || failed=1
fi
if [ "$list" != "-" ]; then
  IFS=, read -ra pids <<< "$list"
  for p in "${pids[@]}"; do
    case "$p" in '' | *[!0-9]*) failed=1; continue ;; esac
    if ! kill -CONT "$p" 2>/dev/null; then
      [ -d "/proc/$p" ] && failed=1
    fi
  done
fi
if [ "$live" = 1 ]; then kill -KILL -- "-$wd" 2>/dev/null || kill -KILL "$wd" 2>/dev/null; fi
exit "$failed"
)SCRIPT";
}

base::Error principalRuntimeQuotaFreeze::Release() {
  // Copies of the struct share the flag through the pointer, so one call among all copies and
  // threads runs the function. A failed release is not tried again: the next call returns no
  // error.
  if (!release || released->exchange(true)) return {};
  return release();
}

base::Result<principalQuotaFreezeOutput> parsePrincipalQuotaFreezeOutput(std::string_view output) {
  const base::Error invalid = base::Error::New("inspect deleted-open principal files returned invalid usage");
  const std::vector<std::string_view> f = principalOutputFields(output);
  if (f.size() != 5) return std::unexpected(invalid);
  principalQuotaFreezeOutput o;
  if (!admissionParseInt(f[0], &o.bytes) || !admissionParseInt(f[1], &o.files) ||
      !admissionParseInt(f[2], &o.watchdogPID) || !admissionParseUint(f[3], &o.watchdogStart)) {
    return std::unexpected(invalid);
  }
  // The script prints a watchdog's pid and start time together or two zeros, so "1 0 5 0 -" is
  // refused.
  if ((o.watchdogPID == 0) != (o.watchdogStart == 0)) return std::unexpected(invalid);
  o.pids = std::string(f[4]);
  if (o.pids != "-") {
    // Each piece between commas must be a positive pid: "3,,4" fails on its empty piece. Zero is
    // refused because kill would take it as the caller's whole process group.
    size_t start = 0;
    for (;;) {
      size_t comma = o.pids.find(',', start);
      std::string_view one = std::string_view(o.pids).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                 : comma - start);
      int64_t pid = 0;
      if (!admissionParseInt(one, &pid) || pid <= 0) return std::unexpected(invalid);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return o;
}

base::Result<principalRuntimeQuotaFreeze> beginPrincipalRuntimeQuotaFreeze(const base::Context& ctx,
                                                                           const principalDockerTarget& target) {
  BASE_ASSIGN_OR_RETURN(std::string docker, principalDockerLookPath("docker"));
  // Running as the principal's own uid lets the script signal those processes and read their
  // descriptors.
  const std::string user = "--user=" + std::to_string(kPrincipalContainerUID) + ":" + std::to_string(kPrincipalContainerGID);
  principalDockerOutput out =
      runPrincipalDockerCommand(ctx, docker, {"exec", user, target.container, "bash", "-c", principalQuotaFreezeScript()});
  if (out.err) {
    return std::unexpected(
        base::Errorf("inspect deleted-open principal files: %w (%s)", out.err, base::TrimSpace(out.output)));
  }
  // If the line does not parse, there is no release to call, and stopped processes wait for the
  // script's watchdog.
  BASE_ASSIGN_OR_RETURN(principalQuotaFreezeOutput parsed, parsePrincipalQuotaFreezeOutput(out.output));
  principalRuntimeQuotaFreeze f;
  f.additionalBytes = parsed.bytes;
  f.additionalFiles = parsed.files;
  std::string container = target.container;
  // Captures copies, since the closure can outlive the target. It starts from the background
  // context, so the processes are resumed even when the sample's own context has ended.
  f.release = [docker, user, container, parsed]() -> base::Error {
    auto [rctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    // bash -c takes "quota-resume" as $0, which makes the three values $1 to $3.
    principalDockerOutput r = principalDockerRun(
        rctx, docker,
        {"exec", user, container, "bash", "-c", principalQuotaResumeScript(), "quota-resume",
         std::to_string(parsed.watchdogPID), std::to_string(parsed.watchdogStart), parsed.pids});
    cancel();
    if (r.err) {
      return base::Errorf("resume principal processes after quota scan: %w (%s)", r.err, base::TrimSpace(r.output));
    }
    return {};
  };
  return f;
}

base::Seam<base::Result<principalRuntimeQuotaFreeze>(const base::Context&, const principalDockerTarget&)>
    principalQuotaFreeze(beginPrincipalRuntimeQuotaFreeze);

base::Error checkPrincipalRuntimeLiveQuota(const base::Context& ctx, const principalDockerTarget& target,
                                           const pellmorsync::PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(principalRuntimeQuotaFreeze freeze, principalQuotaFreeze(ctx, target));
  // The check runs while the processes are still stopped; resumed earlier, they could move usage
  // between the root and the deleted files and be counted wrongly.
  base::Error quota = pellmorsync::CheckAgentRuntimeRootQuotaWithAdditional(binding.Root, freeze.additionalBytes,
                                                                            freeze.additionalFiles);
  base::Error released = freeze.Release();
  // The quota error wins if both fail, but a failed release alone also makes the sample fail.
  return quota ? quota : released;
}

base::Seam<base::Error(const base::Context&, const principalDockerTarget&, const pellmorsync::PrincipalBinding&)>
    principalQuotaLiveCheck(checkPrincipalRuntimeLiveQuota);

std::chrono::nanoseconds principalQuotaMonitorPeriod() {
  int64_t ns = admissionMonitorPeriodNs.load();
  return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(std::chrono::seconds(1));
}

void setPrincipalQuotaMonitorPeriod(std::chrono::nanoseconds period) { admissionMonitorPeriodNs.store(period.count()); }

// ---- the monitor ----

base::Error principalDockerController::startPrincipalRuntimeQuotaMonitor(const pellmorbus::SessionRecord& record,
                                                                         const principalDockerTarget& target,
                                                                         const pellmorsync::PrincipalBinding& binding) {
  // Begun before anything is registered, so a refusal leaves the map untouched. The thread ends
  // this operation as its last step.
  BASE_ASSIGN_OR_RETURN(principalOperationContext op, beginOperation(ctx));
  auto monitor = std::make_shared<principalRuntimeQuotaMonitor>();
  monitor->cancel = op.op->cancel;
  std::shared_ptr<principalRuntimeQuotaMonitor> old;
  {
    // The new monitor takes the entry before the old one is cancelled. The old thread then finds a
    // foreign pointer there and leaves the entry alone.
    std::lock_guard lock(mu);
    auto it = quotaMonitors.find(target.key);
    if (it != quotaMonitors.end()) old = it->second;
    quotaMonitors[target.key] = monitor;
  }
  if (old && old->cancel) old->cancel();
  // The thread is detached, so it holds the controller alive itself.
  auto self = shared_from_this();
  std::thread([self, op, monitor, record, target, binding] {
    int failures = 0;
    // Sleeps first, so the first sample comes one period after the start. The period is read anew
    // each round.
    while (base::SleepWithContext(op.ctx, principalQuotaMonitorPeriod())) {
      auto [sampleCtx, cancel] = base::WithTimeout(op.ctx, kPrincipalDockerCommandTimeout);
      base::Error err = principalQuotaLiveCheck(sampleCtx, target, binding);
      cancel();
      // Cancelling the monitor can also make the running sample fail; that must not count against
      // the session.
      if (op.ctx.Done()) break;
      if (!err) {
        failures = 0;
        continue;
      }
      // The first failure makes 1 and goes round again, the second makes 2 and goes on to the
      // kill. A good sample in between starts the count afresh.
      if (++failures < kPrincipalQuotaFailureLimit) continue;
      // Held through the checks and the kill, so other holders of launchMu cannot change the
      // session in between. It is taken before mu, and code that needs both must keep that order.
      std::unique_lock launch(self->launchMu);
      {
        std::lock_guard lock(self->mu);
        auto it = self->quotaMonitors.find(target.key);
        if (it == self->quotaMonitors.end() || it->second != monitor) break;
      }
      auto current = principalQuotaSessionCurrent(self->paths, record);
      // Only a definite "not current" ends the monitor here. If the record cannot be read, the
      // kill goes ahead.
      if (current && !*current) break;  // another session replaced it
      // Not derived from op.ctx, so cancelling the monitor does not break off a kill that has
      // begun.
      auto [killCtx, killCancel] = base::WithTimeout(base::Background(), kPrincipalDockerCommandTimeout);
      base::Error killErr = principalQuotaKillSession(*self, killCtx, record, target, binding);
      killCancel();
      // After a failed kill the count stays at the limit or above, so the next failed sample tries
      // again at once.
      if (!killErr) break;
    }
    {
      std::lock_guard lock(self->mu);
      // Erases the entry only if it is still this monitor's; a successor may have taken the key.
      auto it = self->quotaMonitors.find(target.key);
      if (it != self->quotaMonitors.end() && it->second == monitor) self->quotaMonitors.erase(it);
    }
    self->endOperation(op.op);
  }).detach();
  return {};
}

}  // namespace pellmor::cmd
