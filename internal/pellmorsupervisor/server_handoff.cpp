// Settling handoff transactions that their installer left open: at load for
// existing homes whose lease ran out, and by a timer for every other open
// handoff; and the built-in restorer of a home's legacy service.

#include <signal.h>

#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

// Zero or less selects 170 seconds. The load and the timer both go through here, so they agree on
// when a handoff expires.
std::chrono::nanoseconds handoffLease(std::chrono::nanoseconds lease) {
  return lease > std::chrono::nanoseconds::zero() ? lease : std::chrono::seconds(170);
}

bool handoffSameStart(const std::optional<StateTime>& a, const std::optional<StateTime>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

}  // namespace

// Works on the files alone, not on the homes map. The result names the homes whose open handoff
// could not be checked or restored; a home whose own state cannot be read is passed over without
// an entry.
std::map<std::string, base::Error> Server::recoverInterruptedHandoffs(const std::vector<std::string>& list,
                                                                      std::chrono::system_clock::time_point now,
                                                                      Duration lease) {
  std::map<std::string, base::Error> errors;
  for (const auto& home : list) {
    std::string genPath = GenerationPath(home);
    auto live = readRegisteredHomeState(home, genPath);
    if (!live) continue;
    if (live->HandoffID.empty()) {
      (void)removeHandoffFiles(genPath + ".handoff");
      continue;
    }
    auto snapshot = readRegisteredHomeState(home, genPath + ".handoff");
    if (!snapshot) {
      errors[home] = base::Errorf("recover interrupted handoff: %w", snapshot.error());
      continue;
    }
    // The same four fields that "abort" compares; one difference is enough to leave both files
    // untouched and report the home.
    const char* mismatch = nullptr;
    if (snapshot->HandoffID != live->HandoffID) {
      mismatch = "transaction id mismatch";
    } else if (snapshot->HandoffExisted != live->HandoffExisted) {
      mismatch = "ownership snapshot mismatch";
    } else if (snapshot->HandoffLegacyRestorable != live->HandoffLegacyRestorable) {
      mismatch = "legacy ownership snapshot mismatch";
    } else if (!handoffSameStart(snapshot->HandoffStartedAt, live->HandoffStartedAt)) {
      mismatch = "start timestamp mismatch";
    }
    if (mismatch) {
      errors[home] = base::Errorf("recover interrupted handoff: %s", mismatch);
      continue;
    }
    if (!live->HandoffStartedAt || live->HandoffStartedAt->IsZero()) {
      errors[home] = base::Error::New("recover interrupted handoff: missing start timestamp");
      continue;
    }
    // Placed after the checks, so a new home with a broken snapshot is still reported and only a
    // sound one is left to the timer.
    if (!live->HandoffExisted) continue;
    auto expiry = live->HandoffStartedAt->ToTimePoint() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(handoffLease(lease));
    // A handoff begun at 12:00:00 with a lease of 170 seconds is restored from 12:02:50 on, that
    // instant included.
    if (now < expiry) continue;
    HomeState restored = *snapshot;
    restored.HandoffID.clear();
    restored.HandoffExisted = false;
    restored.HandoffLegacyRestorable = false;
    restored.HandoffStartedAt.reset();
    restored.Generation = live->Generation + 1;
    restored.UpdatedAt = StateTime::FromTimePoint(now);
    restored.LastOutcome = "handoff_recovered";
    // The state is written before the snapshot is deleted. A crash in between leaves a closed
    // state with a stale snapshot, which the next load deletes; the other order could leave an
    // open handoff with nothing to restore.
    if (auto err = WriteHomeState(genPath, restored)) {
      errors[home] = base::Errorf("recover interrupted handoff: restore snapshot: %w", err);
      continue;
    }
    (void)removeHandoffFiles(genPath + ".handoff");
  }
  return errors;
}

// Reads homes without taking mu, so the caller has to provide that protection. Does nothing for a
// home without an open, dated handoff.
void Server::scheduleHandoffRecovery(const base::Context& ctx, const std::string& home) {
  auto it = homes.find(home);
  if (it == homes.end()) return;
  const HomeState& s = it->second;
  if (s.HandoffID.empty() || !s.HandoffStartedAt || s.HandoffStartedAt->IsZero()) return;
  auto expiry = s.HandoffStartedAt->ToTimePoint() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(handoffLease(HandoffLease));
  auto delay = expiry - Now();
  // An overdue handoff is tried at once: begun 200 seconds ago with a lease of 170, the delay of
  // -30 becomes 0.
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  // Copied because the entry can change while the task sleeps; the id later tells whether the same
  // handoff is still open.
  std::string id = s.HandoffID;
  tasks.Go([this, ctx, home, id, delay] {
    auto [tctx, tcancel] = base::WithCancel(ctx);
    // Ties the task to the server's lifetime as well as to ctx, so whichever ends first stops the
    // sleep and the attempt.
    auto stop = lifetime.ctx.AfterFunc(tcancel);
    struct End {
      base::Context::StopFunc stop;
      base::CancelFunc cancel;
      ~End() {
        stop();
        cancel();
      }
    } end{stop, tcancel};
    if (!base::SleepWithContext(tctx, delay)) return;
    while (true) {
      // The operations' base context is the one the handoff was armed with,
      // not this task's: a daemon that "start" or a restoring "abort" brings
      // up must outlive the task, which ends (and cancels its context) right
      // after the attempt.
      auto [opCtx, opCancel] = base::WithTimeout(tctx, std::chrono::seconds(120));
      Response r = recoverExpiredHandoff(ctx, opCtx, home, id);
      opCancel();
      bool again = !r.OK;
      if (again) {
        std::lock_guard lock(mu);
        auto h = homes.find(home);
        // Try again only while the same transaction is open. If a request closed it meanwhile, the
        // failure is final and the task ends.
        again = h != homes.end() && h->second.HandoffID == id;
      }
      HandoffRecoveryAttempted(home, id, r.OK ? std::string() : r.Error, again);
      if (!again) return;
      if (!base::SleepWithContext(tctx, std::chrono::seconds(1))) return;
    }
  });
}

// A new home that is not restorable is started and committed. A new restorable one has its legacy
// service restored and is then aborted. An existing home is aborted, and so is a transaction that
// has changed, which handle then refuses.
Response Server::recoverExpiredHandoff(const base::Context& base, const base::Context& op, const std::string& home,
                                       const std::string& id) {
  bool isNew = false, restorable = false;
  {
    // The facts are copied out and mu is released before send, because handle locks mu itself.
    std::lock_guard lock(mu);
    auto it = homes.find(home);
    if (it != homes.end() && it->second.HandoffID == id && !it->second.HandoffExisted) {
      isNew = true;
      restorable = it->second.HandoffLegacyRestorable;
    }
  }
  auto send = [&](const std::string& opName, const std::string& prefix) {
    Request req;
    req.ID = prefix + id;
    req.Op = opName;
    req.Home = home;
    req.Transaction = id;
    return handle(base, op, req);
  };
  if (isNew && restorable) {
    auto restorer = LegacyRestorer ? LegacyRestorer : RestoreLegacyService;
    // Runs before the abort, so a failure leaves the handoff open and the home registered for the
    // next attempt.
    if (auto err = restorer(op, home, paths.Bin)) {
      Response r;
      r.OK = false;
      r.Error = "restore legacy owner: " + err.Message();
      return r;
    }
  }
  if (!isNew || restorable) return send("abort", "expired-handoff-abort-");
  // If the start works and the commit fails, the next attempt repeats both; "start" accepts the
  // same transaction again while it is open.
  Response started = send("start", "expired-handoff-start-");
  if (!started.OK) return started;
  return send("commit", "expired-handoff-commit-");
}

base::Error RestoreLegacyService(const base::Context& ctx, const std::string& home, const std::string& executable) {
  if (home.empty() || base::filepath::Clean(home) == "." || !base::HasPrefix(home, "/")) {
    return base::Error::New("legacy restore requires an absolute home");
  }
  if (!base::HasPrefix(executable, "/")) return base::Error::New("legacy restore requires an absolute validated runtime");
  base::Command cmd;
  cmd.argv = {executable, "supervisor", "restore-legacy", "--home", home};
  cmd.path = executable;
  configureProcessTree(cmd);
  // When ctx ends, the command first gets SIGTERM and is killed if it still runs five seconds
  // later.
  cmd.cancel_signal = SIGTERM;
  cmd.kill_grace = std::chrono::seconds(5);
  cmd.stdin_mode = base::Stdio::Null();
  cmd.stdout_mode = base::Stdio::Capture();
  cmd.stderr_mode = base::Stdio::Capture();
  cmd.wait_delay = std::chrono::seconds(2);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  if (r.err) return base::Errorf("run legacy service restorer: %w", r.err);
  return {};
}

}  // namespace pellmorsupervisor
