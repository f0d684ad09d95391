#include "cmd/pellmor/service/daemon_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "internal/base/aside.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {

namespace {

// How much of the log's end is read for its last line.
constexpr int64_t kDaemonErrorTailBytes = 64 * 1024;

using daemonStartClock = std::chrono::steady_clock;

bool daemonStartBlank(std::string_view line) { return base::TrimSpace(line).empty(); }

// Whether the home's own service keeps starting a daemon that ends: a unit
// that systemd is about to restart (or gave up on), a launch agent that is
// loaded but not running. Asked only when the definition is there.
bool homeServiceRestartsDaemon(const base::Context& ctx, const Paths& paths) {
  if (useSystemdUserServices() && !useLaunchdServices()) {
    auto c = newSystemdUninstallConfig(paths.Home);
    if (!c || !serviceDefinitionReadable(c->UnitPath)) return false;
    const std::string state = systemdUnitActiveState(ctx, c->UnitName);
    return state == "activating" || state == "failed";
  }
  if (useLaunchdServices()) {
    auto c = newLaunchAgentUninstallConfig(paths.Home);
    if (!c || !serviceDefinitionReadable(c->PlistPath)) return false;
    const std::string state = launchdJobState(ctx, c->Label);
    return !state.empty() && state != "running" && state != kLaunchdJobNotLoaded;
  }
  return false;
}

std::string daemonStartSeconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The error of a wait that ended without an answer: what happened, the
// daemon's own last error, and what to do.
base::Error directDaemonStartError(const DirectDaemonStart& s, bool exited, std::chrono::milliseconds waited,
                                   const base::Error& disableErr) {
  const std::string log = daemonErrorLogPath(s.paths);
  const std::string cause = daemonLastErrorLine(s.paths, s.errLogFrom);
  std::string text = exited ? base::Sprintf("the Pellmor daemon exited at its start instead of answering on %s",
                                            s.paths.Socket)
                            : base::Sprintf("the Pellmor daemon did not answer on %s within %s s", s.paths.Socket,
                                            daemonStartSeconds(waited));
  if (cause.empty()) {
    text += base::Sprintf("; it wrote nothing to %s (%s)", log, s.managerHint);
  } else {
    text += base::Sprintf("; its last error: %s (from %s)", cause, log);
  }
  if (disableErr) {
    text += disableServiceFailedText(disableErr) + ": fix the cause, then run `" + busInstallCommandFor(s.paths) +
            "` again";
  } else {
    text += serviceDisabledText(s.definition) + ": fix the cause, then run `" + busInstallCommandFor(s.paths) +
            "` again, which enables and starts it";
  }
  return base::Error::New(text);
}

base::Error defaultAwaitDirectInstalledDaemon(const base::Context& ctx, const DirectDaemonStart& s) {
  const DirectDaemonWaitLimits limits = directDaemonWaitLimits();
  const auto start = daemonStartClock::now();
  const auto deadline = start + limits.wait;
  auto nextNote = start + limits.firstNote;
  for (;;) {
    if (daemonSocketLive(s.paths)) return {};
    // A daemon that ended before it answered is started again by its
    // manager after a pause, and ends again: that is not waited out.
    auto ended = s.ended(ctx);
    const bool exited = ended && *ended;
    const auto now = daemonStartClock::now();
    if (exited || now >= deadline) {
      base::Error disableErr = s.disableService(base::WithoutCancel(ctx));
      return directDaemonStartError(s, exited, limits.wait, disableErr);
    }
    if (now >= nextNote) {
      directDaemonWaitProgress(base::Sprintf(
          "waiting for the Pellmor daemon of %s to answer on %s (giving up in %s s)", s.paths.Home, s.paths.Socket,
          daemonStartSeconds(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))));
      nextNote = now + limits.every;
    }
    if (!base::SleepWithContext(ctx, limits.poll)) return ctx.Err();
  }
}

}  // namespace

base::Seam<DirectDaemonWaitLimits()> directDaemonWaitLimits([] { return DirectDaemonWaitLimits{}; });
base::Seam<void(const std::string&)> directDaemonWaitProgress([](const std::string& line) {
  std::fprintf(stderr, "pellmor: %s\n", line.c_str());
  std::fflush(stderr);
});
base::Seam<base::Error(const base::Context&, const DirectDaemonStart&)> awaitDirectInstalledDaemon(
    defaultAwaitDirectInstalledDaemon);

std::string systemdUnitActiveState(const base::Context& ctx, std::string_view unit) {
  return std::string(base::TrimSpace(runSystemctlUserOutputContext(ctx, {"is-active", std::string(unit)}).Output));
}

std::string launchdJobState(const base::Context& ctx, std::string_view label) {
  CombinedOutput out = runLaunchctlOutputContext(ctx, {"print", launchdDomainTarget() + "/" + std::string(label)});
  if (out.Err) {
    return base::ToLowerASCII(out.Output).find("could not find service") != std::string::npos
               ? std::string(kLaunchdJobNotLoaded)
               : std::string();
  }
  for (std::string_view rest = out.Output; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("state = ")) return std::string(base::TrimSpace(line.substr(8)));
  }
  return "";
}

std::string daemonErrorLogPath(const Paths& paths) {
  return base::filepath::Join(paths.Logs, std::string(kServiceStderrLogName));
}

int64_t daemonErrorLogSize(const Paths& paths) {
  auto st = base::Lstat(daemonErrorLogPath(paths));
  return st && st->IsRegular() ? st->size : 0;
}

std::string daemonLastErrorLine(const Paths& paths, int64_t from) {
  base::Fd fd(::open(daemonErrorLogPath(paths).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return "";
  auto st = base::Fstat(fd.get());
  if (!st || !st->IsRegular()) return "";
  const int64_t size = st->size;
  if (from < 0 || from > size) from = 0;
  const int64_t start = std::max(from, size - kDaemonErrorTailBytes);
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return "";
  auto data = base::ReadAll(fd.get(), static_cast<size_t>(size - start));
  if (!data) return "";
  std::string_view text = *data;
  // A cut first line is no line of its own.
  if (start > from) {
    const size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  while (!text.empty()) {
    const size_t nl = text.rfind('\n', text.size() - 1);
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
    // The context line a start writes first is no error: a daemon started
    // again may have written it after the error of the one before.
    if (daemonStartBlank(line) || IsMutationContextLine(line)) continue;
    std::string shown = base::VisibleLines(base::TrimSpace(line));
    if (shown.size() > kDaemonErrorLineLimit) {
      // Cut before a rune, not inside one.
      size_t cut = kDaemonErrorLineLimit;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown = shown.substr(0, cut) + "…";
    }
    return shown;
  }
  return "";
}

bool unservedReplacementDrain(const pellmorbus::CodexListenDrainStatus& state) {
  return state.Draining && state.RetainedForRepair && state.RepairTakeoverReady;
}

bool unservedReplacementDrain(const base::Context& ctx, const Paths& paths) {
  auto st = pellmorbus::CodexListenDrainStateAtPath(ctx, paths);
  return st && unservedReplacementDrain(*st);
}

std::optional<HeldCodexDeliveries> heldCodexDeliveries(const base::Context& ctx, const Paths& paths) {
  auto st = pellmorbus::CodexListenDrainStateAtPath(ctx, paths);
  if (!st || !st->Draining || !st->RepairTakeoverReady) return std::nullopt;
  if (!st->StartupResetVersion.empty() && daemonSocketLive(paths)) return std::nullopt;
  return HeldCodexDeliveries{.install = busInstallCommandFor(paths)};
}

std::string heldCodexDeliveriesText(const HeldCodexDeliveries& held) {
  return "native Codex deliveries of this home are held: a `bus install`, `bus stop` or `upgrade` that did not "
         "finish left them drained, and they stay so, also across restarts of the daemon; `" +
         held.install + "` ends the hold";
}

std::string serviceDisabledText(std::string_view definition) {
  return ". The service was stopped and disabled, so that nothing starts the daemon again, neither now nor at your "
         "next login; " +
         std::string(definition) + " stays installed";
}

std::string disableServiceFailedText(const base::Error& err) {
  return ". Stopping and disabling the service failed too (" + err.Message() +
         "), so its manager may start the daemon again";
}

namespace {

// The store as err tells it, in the words of look (the look at the file),
// when there are any.
std::optional<UnreadableStore> unreadableStoreTold(const base::Error& err, const base::Error& look,
                                                   const Paths& paths) {
  UnreadableStore store{.path = paths.History, .error = err.Message()};
  if (pellmorbus::StoreFileUnreadable(err)) {
    if (look) store.error = look.Message();
    // "<path> is a named pipe, not a regular file" follows the path already.
    if (store.error.starts_with(paths.History + " ")) store.error = "it" + store.error.substr(paths.History.size());
  } else {
    // A store is made at first use, so a missing one is no damage, unless
    // its daemon answers: then it was moved or removed from under it.
    if (!paths.BusTCPAddr.empty() || base::Lstat(paths.History) || !daemonSocketLive(paths)) return std::nullopt;
    store.error = "it is missing while its daemon runs (it was moved or removed from under it)";
  }
  // The store and the files SQLite keeps beside it, when only their modes
  // keep this user out.
  if (std::vector<std::string> closed =
          base::FilesClosedByTheirMode(paths.History, {"", "-wal", "-shm", "-journal"}, base::Geteuid());
      !closed.empty()) {
    store.error = "permission denied";
    store.mend = base::ChmodPrivateMend(closed);
    return store;
  }
  // A name not in use, with the files beside it: they stay one database.
  const std::string moves = base::MoveAsideCommand(paths.History, "damaged", {"", "-wal", "-shm", "-journal"});
  if (moves.empty()) {
    store.mend = "put it back if it was moved (else a new, empty store takes its place)";
  } else if (!base::Lstat(paths.History)) {
    // What SQLite kept beside a store that is gone belongs to no new one,
    // and may hold what the store committed last.
    store.mend = "put it back if it was moved (what it committed last is in the files it left, and comes back with "
                 "it), or else move the files it left aside, where they stay for a restore (a new, empty store "
                 "takes its place): `" + moves + "`";
  } else {
    store.mend = "move it aside, where it stays for a restore (a new, empty store takes its place): `" + moves + "`";
  }
  return store;
}

}  // namespace

std::optional<UnreadableStore> unreadableStore(const base::Error& err, const Paths& paths) {
  // Told as the look at the file tells it, whichever road met it.
  base::Error look;
  if (pellmorbus::StoreFileUnreadable(err)) look = pellmorbus::UnreadableStoreError(base::Background(), paths);
  return unreadableStoreTold(err, look, paths);
}

std::optional<UnreadableStore> unreadableStoreNow(const base::Context& ctx, const Paths& paths) {
  const base::Error look = pellmorbus::UnreadableStoreError(ctx, paths);
  return unreadableStoreTold(look, look, paths);
}

std::string unreadableStoreText(const UnreadableStore& store) {
  return "the Pellmor store " + store.path + " cannot be opened: " + store.error;
}

bool serviceDefinitionReadable(const std::string& path) {
  auto st = base::StatPath(path);
  return st && st->IsRegular();
}

std::optional<HomeDiskRefusal> homeDiskRefusal(const Paths& paths) {
  auto disk = base::DiskStateAt(paths.History);
  if (!disk) return std::nullopt;
  base::DiskRefusal refusal = base::DiskRefusal::kNone;
  if (disk->read_only) {
    refusal = base::DiskRefusal::kReadOnly;
  } else if (disk->available < kHomeDiskFullBelow) {
    refusal = base::DiskRefusal::kFull;
  } else {
    return std::nullopt;
  }
  return HomeDiskRefusal{.refusal = refusal,
                         .text = base::DiskRefusalText(paths.History, refusal),
                         .mend = base::DiskRefusalMend(refusal)};
}

std::string homeDiskRefusalText(const HomeDiskRefusal& disk) { return disk.text + "; " + disk.mend; }

std::optional<DaemonStartFailure> daemonStartFailure(const base::Context& ctx, const Paths& paths) {
  if (!paths.BusTCPAddr.empty()) return std::nullopt;
  // A full or read-only disk keeps a daemon from starting on a sound store
  // (whose main file alone may read as malformed while its -wal holds the
  // rest): it is told, and nothing is moved for it.
  if (auto disk = homeDiskRefusal(paths)) {
    return DaemonStartFailure{.cause = disk->text, .next = busInstallCommandFor(paths), .mend = disk->mend};
  }
  auto store = unreadableStoreNow(ctx, paths);
  if (store) {
    return DaemonStartFailure{.cause = unreadableStoreText(*store), .next = busInstallCommandFor(paths),
                              .mend = store->mend};
  }
  if (auto file = homeFileRefusingStart(paths, false)) return file;
  if (!unservedReplacementDrain(ctx, paths) && !homeServiceRestartsDaemon(ctx, paths)) return std::nullopt;
  return DaemonStartFailure{.cause = daemonLastErrorLine(paths),
                            .logPath = daemonErrorLogPath(paths),
                            .next = busInstallCommandFor(paths)};
}

std::optional<DaemonStartFailure> homeFileRefusingStart(const Paths& paths, bool live) {
  if (auto lock = pellmorbus::UnusableDaemonLockOf(paths)) {
    return DaemonStartFailure{.cause = pellmorbus::UnusableDaemonLockText(*lock), .next = busInstallCommandFor(paths),
                              .mend = lock->mend};
  }
  if (live) return std::nullopt;
  if (auto cap = OwnerCapabilityRefusedAtStart(paths)) {
    return DaemonStartFailure{.cause = UnusableOwnerCapabilityCause(*cap), .next = busInstallCommandFor(paths),
                              .mend = cap->mend};
  }
  return std::nullopt;
}

std::string daemonStartCauseText(const DaemonStartFailure& f) {
  if (!f.mend.empty()) return f.cause + "; " + f.mend;
  return f.cause + " (from " + f.logPath + ")";
}

std::string daemonStartFailureText(const DaemonStartFailure& f) {
  if (!f.mend.empty()) return "it cannot start: " + daemonStartCauseText(f) + "; then run `" + f.next + "`";
  if (f.cause.empty()) {
    return "it has not started since it was installed and wrote nothing to " + f.logPath + "; run `" + f.next + "`";
  }
  return "it cannot start: " + daemonStartCauseText(f) + "; fix that, then run `" + f.next + "`";
}

}  // namespace pellmor::cmd
