// The control socket: serving one connection, the dispatcher with its
// operations, the per-home context mutex, start quiescing and the client.

#include <cerrno>
#include <span>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

const base::Error ErrSupervisorUnreachable = base::Error::Sentinel("supervisor control socket is unreachable");

namespace {

// The limit includes the closing newline.
constexpr size_t kControlLineLimit = 65536;
// Covers reading the request only; handleConn sets a new deadline once the operation is known.
constexpr std::chrono::seconds kControlReadLimit{20};

StateTime controlNow() { return StateTime::FromTimePoint(Now()); }

Response controlFail(const Request& req, const std::string& text) {
  Response r;
  r.ID = req.ID;
  r.OK = false;
  r.Error = text;
  return r;
}

}  // namespace

// ---- contextMutex ----

base::Error contextMutex::Lock(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  // The wait below sleeps on a condition variable, which a context cannot wake by itself, so its
  // end is turned into a notify. Taking m_ first matters: without it the notify could fall between
  // the waiter's check and its sleep and be lost.
  base::Context::StopFunc stop = ctx.AfterFunc([this] {
    std::lock_guard g(m_);
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return token_ || ctx.Done(); });
    // When the token is free and the context has ended too, the context wins and the token stays
    // for another waiter.
    if (token_ && !ctx.Done()) {
      token_ = false;
      got = true;
    }
  }
  // Called after the inner block has released m_, because the callback takes the same mutex.
  stop();
  if (!got) return ctx.Err();
  return {};
}

// The token is a flag, not a count, and is not bound to a thread, so a holder may be moved
// elsewhere and released there.
void contextMutex::Unlock() {
  std::lock_guard g(m_);
  token_ = true;
  cv_.notify_one();
}

// Creates the mutex on first use. The map stores pointers, so the returned reference stays valid
// when other homes are added. mutationMu covers only this lookup and is not held while somebody
// waits for the home.
contextMutex& Server::homeMutation(const std::string& home) {
  std::lock_guard g(mutationMu);
  auto& slot = mutations[home];
  if (!slot) slot = std::make_unique<contextMutex>();
  return *slot;
}

// Takes the in-process mutex first and the file lock second. The mutex is put in its owning
// pointer before the file lock is tried, so a failure there gives it back on return.
base::Result<heldHomeMutation> Server::lockHomeMutation(const base::Context& ctx, const std::string& home) {
  contextMutex& perHome = homeMutation(home);
  BASE_RETURN_IF_ERROR(perHome.Lock(ctx));
  std::unique_ptr<contextMutex, heldHomeMutation::unlocker> unlock(&perHome);
  BASE_ASSIGN_OR_RETURN(HomeMutationLock file, AcquireHomeMutationLockContext(ctx, home));
  return heldHomeMutation{.perHome = std::move(unlock), .file = std::move(file)};
}

// ---- Quiescing ----

void Server::quiesceStartLocked(std::unique_lock<std::mutex>& lock, const std::string& home) {
  // Raised before the lock can be dropped below. It is a count because operations on one home can
  // overlap; releaseQuiescingLocked lowers it again.
  quiescing[home] += 1;
  auto it = starting.find(home);
  if (it == starting.end() || !it->second) return;
  // The copy keeps the operation alive if its entry leaves the map while mu is released.
  std::shared_ptr<startOperation> op = it->second;
  if (op->cancel) op->cancel();
  // The loop takes mu itself to read finished, so waiting with the caller's lock held would
  // deadlock. Callers must therefore look up their iterators again afterwards.
  lock.unlock();
  while (!op->done->TryConsume()) {
    // The 50 ms limit makes the loop check finished even when no wake arrives, for instance
    // because another waiter consumed the signal.
    base::SleepWithContextOrWake(base::Background(), op->done.get(), std::chrono::milliseconds(50));
    std::lock_guard g(mu);
    if (op->finished) break;
  }
  lock.lock();
}

void Server::releaseQuiescingLocked(const base::Context& base, const std::string& home) {
  auto q = quiescing.find(home);
  // With a count of 2, the first release lowers it to 1 and returns; the second erases the entry
  // and goes on to bring the home in line with its state.
  if (q != quiescing.end() && q->second > 1) {
    q->second -= 1;
    return;
  }
  if (q != quiescing.end()) quiescing.erase(q);
  auto it = homes.find(home);
  // A home that was removed or is meant to be stopped needs no daemon, so nothing follows.
  if (it == homes.end() || it->second.Desired != kDesiredRunning) return;
  auto c = children.find(home);
  if (c == children.end()) {
    if (!starting.count(home)) startLocked(base, home);
    return;
  }
  // A child launched with the key of the current state, and not stopping, is kept. A different
  // key, as after an abort that restored other settings, leads to a restart, and so does a child
  // already on its way out.
  if (c->second && c->second->launchKey == launchKeyOf(it->second) && !c->second->stopping) return;
  restartLocked(base, home);
}

base::Error removeHandoffFiles(const std::string& path) {
  BASE_RETURN_IF_ERROR(removeIfExists(path));
  return removeIfExists(path + ".previous");
}

// ---- The dispatcher ----

Response Server::handle(const base::Context& base, const base::Context& op, const Request& req) {
  Response resp;
  resp.ID = req.ID;
  if (req.Op == "register" || req.Op == "prepare") {
    // These two may name a home that is not registered yet, so they branch off before the lookup
    // that the other home operations depend on.
    auto state = registerHome(base, op, req.Op == "register", req);
    if (!state) return controlFail(req, state.error().Message());
    resp.OK = true;
    resp.State = std::move(*state);
    return resp;
  }
  if (req.Op == "status-all") {
    std::lock_guard lock(mu);
    // Listing also repairs: if the registry's copies are absent on disk, they are written again
    // from memory.
    if (!base::TrimSpace(paths.Registry).empty() && RegistryCopiesAbsent(paths.Registry)) {
      base::Error err = RegistryWriter(paths.Registry, registry);
      // A write can report an error after its content has landed, so the file is compared with
      // memory before the result is taken as a failure.
      if (!err || registryCommitMatches(paths.Registry, registry)) {
        for (const auto& h : registry.Homes) (void)publishHomeRecoveryEvidence(paths.Registry, h);
      }
    }
    for (const auto& [home, _] : homes) resp.States.push_back(statusStateLocked(home));
    resp.OK = true;
    return resp;
  }
  static const std::set<std::string> kHomeOps = {"stop", "abort", "start", "commit", "report", "status", "unregister"};
  if (!kHomeOps.count(req.Op)) return controlFail(req, "unknown supervisor operation");
  // The cleaned path is the key into homes, so different spellings of one path reach the same
  // entry.
  std::string home = base::filepath::Clean(base::TrimSpace(req.Home));
  if (home == "." || !base::HasPrefix(home, "/")) return controlFail(req, "home must be an absolute path");

  bool removal = req.Op == "unregister" || req.Op == "abort";
  std::optional<heldHomeMutation> held;
  // Taken before mu, because the wait can last as long as op allows and would otherwise stall
  // requests for the other homes. It is kept until the function returns.
  if (removal) {
    auto h = lockHomeMutation(op, home);
    if (!h) return controlFail(req, h.error().Message());
    held.emplace(std::move(*h));
  }

  std::unique_lock lock(mu);
  auto it = homes.find(home);
  if (it == homes.end()) return controlFail(req, "home is not registered with the supervisor");
  std::string genPath = GenerationPath(home);
  // The state is filled in only while the home is registered, and is read after the operation's
  // changes.
  auto answer = [&]() {
    resp.OK = true;
    if (homes.count(home)) resp.State = statusStateLocked(home);
    return resp;
  };

  if (req.Op == "stop") {
    // The pattern for state changes here: alter a copy, write it to disk, and only then replace
    // the entry in memory. If the write fails, the entry keeps its old value and the daemon is not
    // touched.
    HomeState next = cloneHomeState(it->second);
    next.Desired = std::string(kDesiredStopped);
    next.Generation += 1;
    next.UpdatedAt = controlNow();
    next.LastOutcome = "stopped";
    if (auto err = HomeStateWriter(genPath, next)) return controlFail(req, err.Message());
    it->second = next;
    stopLocked(home);
    return answer();
  }
  if (req.Op == "start") {
    // An open handoff reserves "start" for its own transaction. With no handoff open, the
    // request's transaction is not looked at.
    if (!it->second.HandoffID.empty() && req.Transaction != it->second.HandoffID) {
      return controlFail(req, "start does not own the active handoff transaction");
    }
    HomeState next = cloneHomeState(it->second);
    next.Desired = std::string(kDesiredRunning);
    next.Generation += 1;
    next.UpdatedAt = controlNow();
    if (auto err = HomeStateWriter(genPath, next)) return controlFail(req, err.Message());
    it->second = next;
    // Started under base, not op: op is cancelled as soon as the request is answered, and the
    // daemon has to outlive it.
    startLocked(base, home);
    return answer();
  }
  if (req.Op == "commit") {
    // The test for empty is needed: a home without a handoff has an empty id, which an empty
    // transaction would match.
    if (req.Transaction.empty() || req.Transaction != it->second.HandoffID) {
      return controlFail(req, "commit does not own the active handoff transaction");
    }
    HomeState next = cloneHomeState(it->second);
    next.HandoffID.clear();
    next.HandoffExisted = false;
    next.HandoffLegacyRestorable = false;
    next.HandoffStartedAt.reset();
    next.Generation += 1;
    next.UpdatedAt = controlNow();
    if (auto err = HomeStateWriter(genPath, next)) return controlFail(req, err.Message());
    // From here the handoff is closed on disk and in memory. A snapshot that cannot be deleted now
    // is removed by recoverInterruptedHandoffs, which clears it beside a state without a handoff.
    it->second = next;
    (void)removeHandoffFiles(genPath + ".handoff");
    return answer();
  }
  if (req.Op == "report") {
    std::string outcome(base::TrimSpace(req.Outcome));
    // Measured after trimming, so 1 to 512 bytes pass and blanks alone are refused.
    if (outcome.empty() || outcome.size() > 512) return controlFail(req, "report requires a bounded outcome");
    HomeState copy = cloneHomeState(it->second);
    // The outcome goes only into the copy handed to reportLifecycle; the stored state and its
    // generation stay as they are.
    copy.LastOutcome = outcome;
    reportLifecycle("migration_report", copy);
    return answer();
  }
  if (req.Op == "status") return answer();

  // "abort" and "unregister" hold starts of the home back while they run.
  quiesceStartLocked(lock, home);
  // Declared after lock and therefore destroyed before it, so the release runs with mu still held,
  // on each return below. That release may also start or restart the daemon.
  struct Unquiesce {
    Server* s;
    const base::Context& base;
    std::string home;
    ~Unquiesce() { s->releaseQuiescingLocked(base, home); }
  } unquiesce{this, base, home};
  // Looked up again because the quiesce may have dropped mu, and the entry may have changed or
  // gone meanwhile.
  it = homes.find(home);
  if (it == homes.end()) return controlFail(req, "home is not registered with the supervisor");
  // Copied now, since the removal below takes the entry away before the reply is built.
  HomeState last = cloneHomeState(it->second);
  last.Running = false;
  last.Ready = false;

  if (req.Op == "unregister") {
    if (auto err = removeHomeLocked(home, true, "unregister committed; ")) return controlFail(req, err.Message());
    resp.OK = true;
    // The last state as it ends: no longer run by this supervisor.
    last.Desired = std::string(kDesiredStopped);
    resp.State = last;
    return resp;
  }

  // abort
  if (req.Transaction.empty() || req.Transaction != it->second.HandoffID) {
    return controlFail(req, "abort does not own the active handoff transaction");
  }
  auto snapshot = readRegisteredHomeState(home, genPath + ".handoff");
  if (!snapshot) return controlFail(req, snapshot.error().Message());
  const HomeState& live = it->second;
  // The snapshot is about to replace or remove live state, so each handoff field must agree with
  // the live entry first.
  if (snapshot->HandoffID != req.Transaction) {
    return controlFail(req, "handoff snapshot belongs to a different transaction");
  }
  if (snapshot->HandoffExisted != live.HandoffExisted) {
    return controlFail(req, "handoff ownership snapshot does not match live state");
  }
  if (snapshot->HandoffLegacyRestorable != live.HandoffLegacyRestorable) {
    return controlFail(req, "handoff legacy ownership snapshot does not match live state");
  }
  bool sameStart = snapshot->HandoffStartedAt.has_value() == live.HandoffStartedAt.has_value() &&
                   (!snapshot->HandoffStartedAt || *snapshot->HandoffStartedAt == *live.HandoffStartedAt);
  if (!sameStart) return controlFail(req, "handoff start timestamp does not match live state");
  // A home that existed before the handoff gets its earlier state back; one that the handoff
  // created is removed instead.
  if (snapshot->HandoffExisted) {
    HomeState restored = *snapshot;
    restored.HandoffID.clear();
    restored.HandoffExisted = false;
    restored.HandoffLegacyRestorable = false;
    restored.HandoffStartedAt.reset();
    // Counts on from the live generation, not the snapshot's: with a snapshot at 4 and live at 6
    // the result is 7, so the number does not go backwards.
    restored.Generation = live.Generation + 1;
    restored.UpdatedAt = controlNow();
    if (auto err = HomeStateWriter(genPath, restored)) return controlFail(req, err.Message());
    it->second = restored;
    if (auto err = removeHandoffFiles(genPath + ".handoff")) return controlFail(req, err.Message());
    // Only the stopped case is handled here. A home restored as running is started or restarted by
    // the release of the quiesce, and only if its daemon does not already match.
    if (restored.Desired != kDesiredRunning) stopLocked(home);
    return answer();
  }
  if (auto err = removeHomeLocked(home, false, "abort committed; ")) return controlFail(req, err.Message());
  resp.OK = true;
  resp.State = last;
  return resp;
}

// ---- One connection ----

void Server::handleConn(const base::Context& base, base::Conn conn) {
  conn.SetCancelFd(base.DoneFd());
  conn.SetDeadline(base::DeadlineAfter(kControlReadLimit));
  std::string line;
  char buf[4096];
  bool tooLong = false;
  base::Error readErr;
  while (line.find('\n') == std::string::npos) {
    if (line.size() > kControlLineLimit) {
      tooLong = true;
      break;
    }
    // Reads at most one byte past the limit, enough to tell that a line is too long. With 65000
    // bytes held, room is 537; it is at least 1 whenever this line is reached.
    size_t room = kControlLineLimit + 1 - line.size();
    auto n = conn.Read(std::span<char>(buf, std::min(sizeof buf, room)));
    if (!n) {
      // End of input is not an error: a request whose sender closed without a newline is still
      // decoded.
      if (!base::Is(n.error(), base::ErrEOF)) readErr = n.error();
      break;
    }
    line.append(buf, *n);
  }
  if (size_t nl = line.find('\n'); nl != std::string::npos) {
    // A newline at index 65535 makes 65536 bytes and passes; at index 65536 the request is
    // refused. Whatever follows the first newline is dropped, so a connection carries one request.
    if (nl + 1 > kControlLineLimit) tooLong = true;
    line.resize(nl);
  } else if (line.size() > kControlLineLimit) {
    tooLong = true;
  }
  Response resp;
  if (tooLong) {
    resp.Error = "control request exceeds size limit";
  } else if (readErr) {
    resp.Error = readErr.Message();
  } else {
    auto req = DecodeRequest(line);
    if (!req) {
      resp.Error = req.error().Message();
    } else {
      std::chrono::seconds limit =
          (req->Op == "register" || req->Op == "prepare") ? std::chrono::seconds(120) : std::chrono::seconds(20);
      // The connection gets two seconds more than the operation, 122 or 22 in all, so that an
      // operation that used up its time can still send its failure.
      conn.SetDeadline(base::DeadlineAfter(limit + std::chrono::seconds(2)));
      auto [opCtx, cancel] = base::WithTimeout(base, limit);
      resp = handle(base, opCtx, *req);
      cancel();
    }
  }
  (void)conn.Write(EncodeResponse(resp) + "\n");
  (void)conn.Close();
}

// ---- The client ----

CallResult Call(const base::Context& ctx, const std::string& socketPath, const Request& req) {
  // A refused request sets both members: response holds the decoded reply and err its text. The
  // failures before that set only err.
  CallResult out;
  std::chrono::nanoseconds timeout{0};
  if (auto d = ctx.Deadline()) {
    timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - std::chrono::system_clock::now());
    if (timeout <= std::chrono::nanoseconds::zero()) {
      // The deadline can have passed a moment before the context reports it, so the standard
      // deadline error fills that gap.
      out.err = ctx.Err() ? ctx.Err() : base::ErrContextDeadlineExceeded;
      return out;
    }
  }
  auto conn = base::DialUnix(socketPath, timeout);
  if (!conn) {
    // Only a failed dial carries this sentinel, which lets callers tell an absent supervisor from
    // one that failed or refused later.
    out.err = base::Errorf("%w: %w", ErrSupervisorUnreachable, conn.error());
    return out;
  }
  conn->SetCancelFd(ctx.DoneFd());
  if (auto d = ctx.Deadline()) {
    // Worked out anew, because dialling has used up part of the time.
    conn->SetDeadline(base::DeadlineAfter(*d - std::chrono::system_clock::now()));
  }
  if (auto err = conn->Write(EncodeRequest(req) + "\n")) {
    out.err = err;
    return out;
  }
  base::LineReader reader(*conn);
  // Replies may reach 64 MiB, far above the request limit, since "status-all" returns the state of
  // each home in one line.
  auto line = reader.ReadLine(64 << 20);
  if (!line) {
    out.err = line.error();
    return out;
  }
  auto resp = DecodeResponse(*line);
  (void)conn->Close();
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  out.response = std::move(*resp);
  if (!out.response.OK) out.err = base::Error::New(out.response.Error);
  return out;
}

}  // namespace pellmorsupervisor
