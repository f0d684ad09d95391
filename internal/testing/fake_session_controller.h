// A session controller whose answers tests script: the pane's foreground
// command, which sessions exist, and for principal (Docker) sessions the
// lease, the admission state, supersession and the refresh-preserving
// kills, and what `zelk status` reports. Every call is recorded ("kill
// <name>", "new <name>", "status <name>", "lease <session id>", "release",
// ...).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/pellmorbus/session/controller.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

class ScriptedSessionController : public TmuxController,
                                  public principalSessionLeaseController,
                                  public principalSessionAdmissionStateController,
                                  public principalSessionSupersessionController,
                                  public refreshPreservingSessionController,
                                  public zelkStatusReader {
 public:
  // ---- the script ----
  // Foreground commands in order (the last repeats); an error entry is an
  // inspection failure ("gone" is errTmuxSessionNotRunning).
  void ScriptCommands(std::vector<std::string> commands) {
    std::lock_guard l(mu_);
    commands_.assign(commands.begin(), commands.end());
  }
  void SetSessions(std::set<std::string> live) {
    std::lock_guard l(mu_);
    sessions_ = std::move(live);
  }
  // What `zelk status` says of a live session's child (alive by default).
  void SetChildAlive(bool alive) {
    std::lock_guard l(mu_);
    childAlive_ = alive;
  }
  // Typing into a pane finds its session gone.
  void FailTyping(bool fail) {
    std::lock_guard l(mu_);
    failTyping_ = fail;
  }
  // The runtime ends when it is typed to: the first typing finds its
  // session gone, and the session is gone.
  void EndOnTyping(bool end) {
    std::lock_guard l(mu_);
    endOnTyping_ = end;
  }
  // Killing a session fails (the session stays).
  void FailKill(bool fail) {
    std::lock_guard l(mu_);
    failKill_ = fail;
  }
  void FailLease(std::string message) {
    std::lock_guard l(mu_);
    leaseError_ = std::move(message);
  }
  // Runs while the lease is being taken (the caller's session lock is free).
  void OnLease(std::function<void()> fn) {
    std::lock_guard l(mu_);
    onLease_ = std::move(fn);
  }
  void SetLaunchBlocked(bool blocked) {
    std::lock_guard l(mu_);
    launchBlocked_ = blocked;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  // ---- TmuxController ----
  base::Result<std::string> CapturePane(const base::Context&, const std::string&, int) override { return ""; }
  base::Result<bool> HasSession(const base::Context&, const std::string& name) override {
    std::lock_guard l(mu_);
    return sessions_.contains(name);
  }
  base::Error KillSession(const base::Context&, const std::string& name) override {
    std::lock_guard l(mu_);
    calls_.push_back("kill " + name);
    if (failKill_) return base::Error::New("kill refused");
    return sessions_.erase(name) ? base::Error() : errTmuxSessionNotRunning;
  }
  base::Error NewSession(const base::Context&, const TmuxNewSessionOptions& o) override {
    std::lock_guard l(mu_);
    calls_.push_back("new " + o.SessionName);
    sessions_.insert(o.SessionName);
    return {};
  }
  base::Result<bool> PaneBelongsToSession(const base::Context&, const std::string&, const std::string&) override {
    return true;
  }
  base::Result<std::string> PaneCurrentCommand(const base::Context&, const std::string&) override {
    struct count {
      EventCount& e;
      ~count() { e.Add(); }
    } counted{inspected};
    std::lock_guard l(mu_);
    if (commands_.empty()) return std::unexpected(errTmuxSessionNotRunning);
    std::string c = commands_.front();
    if (commands_.size() > 1) commands_.pop_front();
    if (c == "gone") return std::unexpected(errTmuxSessionNotRunning);
    if (c.starts_with("error:")) return std::unexpected(base::Error::New(c.substr(6)));
    return c;
  }
  base::Result<std::string> PaneTarget(const base::Context&, const std::string& name) override {
    return name + ":0.0";
  }
  base::Error PasteContentText(const base::Context&, const std::string&, const std::string& t) override {
    return typed("paste " + t);
  }
  base::Error PasteText(const base::Context&, const std::string&, const std::string& t) override {
    return typed("paste " + t);
  }
  base::Error SendContentLiteral(const base::Context&, const std::string&, const std::string& t) override {
    return typed("literal " + t);
  }
  base::Error SendEnter(const base::Context&, const std::string&) override { return record("enter"); }
  base::Error SendLiteral(const base::Context&, const std::string&, const std::string& t) override {
    return typed("literal " + t);
  }

  // ---- zelk ----
  base::Result<zelkStatus> ZelkStatus(const base::Context&, const std::string& name) override {
    std::lock_guard l(mu_);
    calls_.push_back("status " + name);
    if (!sessions_.contains(name)) return std::unexpected(errTmuxSessionNotRunning);
    return zelkStatus{.childAlive = childAlive_};
  }

  // ---- principal sessions ----
  base::Result<std::function<void()>> AcquirePrincipalSessionLease(const base::Context&,
                                                                   const SessionRecord& r) override {
    std::function<void()> hook;
    const std::string key = r.SyncBinding ? r.SyncBinding->stableKey() : r.SessionID;
    {
      std::lock_guard l(mu_);
      calls_.push_back("lease " + r.SessionID);
      if (!leaseError_.empty()) return std::unexpected(base::Error::New(leaseError_));
      // The real lease is an exclusive file lock: its holder taking it again
      // would wait on itself for ever. Here that is a failure.
      auto held = leaseHolders_.find(key);
      if (held != leaseHolders_.end() && held->second == std::this_thread::get_id()) {
        return std::unexpected(base::Error::New("principal session lease taken again by the thread that holds it"));
      }
      leaseHolders_[key] = std::this_thread::get_id();
      hook = onLease_;
    }
    if (hook) hook();
    return std::function<void()>([this, key] {
      {
        std::lock_guard l(mu_);
        leaseHolders_.erase(key);
      }
      (void)record("release");
    });
  }
  base::Result<bool> PrincipalSessionLaunchBlocked(const SessionRecord&) override {
    std::lock_guard l(mu_);
    return launchBlocked_;
  }
  base::Error PreparePrincipalSessionSupersession(const base::Context&, const SessionRecord& probe) override {
    return record("supersede " + (probe.SyncBinding ? probe.SyncBinding->PrincipalID : std::string()));
  }
  base::Error KillSessionPreservingRefresh(const base::Context&, const std::string& name) override {
    std::lock_guard l(mu_);
    calls_.push_back("kill-preserving " + name);
    sessions_.erase(name);
    return {};
  }

  // Raised after every PaneCurrentCommand.
  EventCount inspected;

 private:
  base::Error typed(std::string call) {
    {
      std::lock_guard l(mu_);
      if (failTyping_) return errTmuxSessionNotRunning;
      if (endOnTyping_) {
        sessions_.clear();
        return errTmuxSessionNotRunning;
      }
    }
    return record(std::move(call));
  }
  base::Error record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
    return {};
  }

  mutable std::mutex mu_;
  std::deque<std::string> commands_;
  std::set<std::string> sessions_;
  std::string leaseError_;
  std::function<void()> onLease_;
  std::map<std::string, std::thread::id> leaseHolders_;
  bool launchBlocked_ = false;
  bool childAlive_ = true;
  bool failTyping_ = false;
  bool endOnTyping_ = false;
  bool failKill_ = false;
  std::vector<std::string> calls_;
};

}  // namespace pellmorbus::testing
