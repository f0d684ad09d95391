// The agent enrollment worker: lists the service's enrollments with the
// computer's pairing, installs each open one under the lifecycle lock,
// proves the new credential and acknowledges the outcome; hands the closed
// ones to the clean-up.
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/runtime_auth.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "cmd/pellmor/workers/worker_tasks.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/lifecycle.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

std::string workerTrimSlash(std::string_view s) {
  std::string out(s);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

base::Seam<bool(const base::Context&, std::chrono::seconds)> AgentEnrollmentWait(
    [](const base::Context& ctx, std::chrono::seconds d) { return ctx.Wait(d); });

std::chrono::seconds AgentEnrollmentBackoff(int count) {
  std::chrono::seconds d{4};
  for (int i = 1; i < count && d < std::chrono::seconds(60); ++i) d *= 2;
  return std::min(d, std::chrono::seconds(60));
}

void AgentEnrollmentWorker::DeferEnrollmentRetryUntil(const std::string& enrollmentID,
                                                      std::chrono::system_clock::time_point t) {
  auto it = enrollmentRetryUntil_.find(enrollmentID);
  if (it != enrollmentRetryUntil_.end() && it->second > t) return;
  enrollmentRetryUntil_[enrollmentID] = t;
}

AgentEnrollmentWorker::listed AgentEnrollmentWorker::listEnrollments(const base::Context& ctx,
                                                                     const pellmorbus::DaemonAuth& auth) {
  listed out;
  base::HTTPRequest req{.Method = "GET", .URL = workerTrimSlash(auth.BaseURL) + "/daemon/agent-enrollments"};
  req.Headers = daemonHeaders(auth);
  req.Headers.push_back({"X-Pellmor-Runtime-Auth", RuntimeAuthHeaderValue()});
  if (!listETag_.empty()) req.Headers.push_back({"If-None-Match", listETag_});
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    out.Err = resp.error();
    return out;
  }
  out.Status = resp->Status;
  if (resp->Status != 200) return out;
  auto decoded = DecodeAgentEnrollmentList(resp->Body);
  if (!decoded) {
    out.Err = base::Error::New("enrollment list returned an unreadable response");
    return out;
  }
  if (auto tag = resp->Header("ETag"); tag && !tag->empty()) listETag_ = *tag;
  out.Enrollments = std::move(decoded->first);
  out.Cleanups = std::move(decoded->second);
  return out;
}

std::optional<AgentEnrollmentRedeemResponse> AgentEnrollmentWorker::redeemEnrollment(
    const base::Context& ctx, const pellmorbus::DaemonAuth& auth, const AgentEnrollmentListItem& item) {
  const std::string& id = item.EnrollmentID;
  base::HTTPRequest req{.Method = "POST",
                        .URL = workerTrimSlash(auth.BaseURL) + "/daemon/agent-enrollments/" + id + "/redeem"};
  req.Headers = daemonHeaders(auth);
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    Log("warn", "agent_enrollment.redeem_failed", {{"enrollment_id", id}, {"error", resp.error().Message()}});
    return std::nullopt;
  }
  if (resp->Status != 200) {
    Log("warn", "agent_enrollment.redeem_rejected",
        {{"enrollment_id", id}, {"status", resp->Status}, {"code", DecodeErrorCode(resp->Body)}});
    return std::nullopt;
  }
  auto decoded = DecodeAgentEnrollmentRedeemResponse(resp->Body);
  if (!decoded) {
    Log("warn", "agent_enrollment.redeem_unreadable", {{"enrollment_id", id}});
    return std::nullopt;
  }
  if (!decoded->Complete()) {
    Log("warn", "agent_enrollment.redeem_incomplete", {{"enrollment_id", id}});
    return std::nullopt;
  }
  return std::move(*decoded);
}

std::pair<int, base::Error> AgentEnrollmentWorker::verifyAgentCredential(const base::Context& ctx,
                                                                         const std::string& credentialBase,
                                                                         const std::string& secret) {
  base::HTTPRequest req{.Method = "GET", .URL = credentialBase + "/agents/me"};
  req.Headers = {{"Authorization", "Bearer " + secret}, {"X-Pellmor-CLI-Version", VersionText()}};
  auto resp = client_.Do(ctx, req);
  if (!resp) return {0, resp.error()};
  return {resp->Status, base::Error()};
}

bool AgentEnrollmentWorker::pairingUnchanged(const pellmorbus::DaemonAuth& snapshot) {
  auto now = pellmorbus::LoadDaemonAuthForOrigin(snapshot.BaseURL, paths_);
  bool nowFound = now && now->has_value();
  return pellmorbus::daemonAuthSnapshotMatches(true, base::Error(), nowFound, now ? base::Error() : now.error(),
                                               snapshot, nowFound ? **now : pellmorbus::DaemonAuth{});
}

bool AgentEnrollmentWorker::processEnrollment(const base::Context& ctx, const pellmorbus::DaemonAuth& snapshot,
                                              const AgentEnrollmentListItem& item) {
  const std::string& id = item.EnrollmentID;
  // 1. and 2.
  auto lock = pellmorbus::acquireAgentEnrollmentLifecycleLock(paths_);
  if (!lock) {
    Log("warn", "agent_enrollment.lifecycle_lock_failed", {{"enrollment_id", id}, {"error", lock.error().Message()}});
    return false;
  }
  if (!pairingUnchanged(snapshot)) {
    listETag_.clear();
    Log("warn", "agent_enrollment.pairing_changed",
        {{"enrollment_id", id}, {"message", "pairing changed after enrollment list; retrying with current daemon auth"}});
    return false;
  }
  // 3. to 5.
  auto redeemed = redeemEnrollment(ctx, snapshot, item);
  if (!redeemed) return false;
  std::string base = workerTrimSlash(redeemed->BaseURL);
  if (base.empty()) base = workerTrimSlash(snapshot.BaseURL);
  EnrollmentInstallOutcome outcome = redeemed->Ferlins
                                         ? InstallFerlinsEnrollment(ctx, base, snapshot, item, *redeemed)
                                         : InstallGenericEnrollment(ctx, base, snapshot, item, *redeemed);
  if (outcome.Handled) return !outcome.Failed;
  // 6. The new credential against the service.
  auto [status, err] = verifyAgentCredential(ctx, base, redeemed->AgentSecret);
  json logData{{"enrollment_id", id}, {"handle", redeemed->Handle}, {"status", status}};
  if (err || status >= 500) {
    if (err) logData["error"] = err.Message();
    Log("warn", "agent_enrollment.verify_unavailable", logData);
    (void)AckEnrollment(ctx, id, outcome.Install, snapshot,
                        installFailedAck(redeemed->CredentialID, enrollfail::kVerifyUnavailable,
                                         base::Sprintf("GET /agents/me failed (status %d)", status), true));
    return false;
  }
  if (status == 401 || status == 403) {
    Log("warn", "agent_enrollment.verify_unauthorized", logData);
    return false;
  }
  if (status == 200) {
    bool accepted = AckEnrollment(ctx, id, outcome.Install, snapshot,
                                  AgentEnrollmentAck{.State = "installed",
                                                     .CredentialID = redeemed->CredentialID,
                                                     .LocalAccountName = paths_.Principal.Name});
    if (!accepted) return false;
    Log("info", "agent_enrollment.installed",
        {{"enrollment_id", id}, {"handle", redeemed->Handle}, {"agent_id", redeemed->AgentID}});
    return true;
  }
  Log("warn", "agent_enrollment.verify_unexpected_status", logData);
  (void)AckEnrollment(ctx, id, outcome.Install, snapshot,
                      installFailedAck(redeemed->CredentialID, enrollfail::kVerifyFailed,
                                       base::Sprintf("GET /agents/me returned status %d", status), true));
  return false;
}

std::chrono::seconds AgentEnrollmentWorker::RunOnce(const base::Context& ctx) {
  const std::chrono::seconds idle{30}, poll{4};
  // 1. to 3.
  if (ctx.Err()) return idle;
  auto found = daemonAuth_.Load(paths_, [&](std::string_view event, std::string_view key, const std::string& value) {
    Log("warn", "agent_enrollment." + std::string(event), {{std::string(key), value}});
  });
  if (found == DaemonAuthRound::Found::kNone) {
    listETag_.clear();
    enrollmentFailures_.clear();
    enrollmentRetryUntil_.clear();
  }
  if (found != DaemonAuthRound::Found::kUsable) return idle;
  const pellmorbus::DaemonAuth snapshot = daemonAuth_.Auth();

  // 4.
  listed l = listEnrollments(ctx, snapshot);
  if (l.Err) {
    ++consecutiveFailures_;
    Log("warn", "agent_enrollment.poll_failed", {{"daemon_id", snapshot.DaemonID}, {"error", l.Err.Message()}});
    return AgentEnrollmentBackoff(consecutiveFailures_);
  }
  if (l.Status == 401 || l.Status == 403) {
    listETag_.clear();
    consecutiveFailures_ = 0;
    enrollmentFailures_.clear();
    enrollmentRetryUntil_.clear();
    if (daemonAuth_.Revoke()) {
      Log("warn", "agent_enrollment.daemon_token_revoked", {{"daemon_id", snapshot.DaemonID}, {"status", l.Status}});
    }
    return idle;
  }
  if (l.Status == 304) {
    consecutiveFailures_ = 0;
    return poll;
  }
  if (l.Status != 200) {
    ++consecutiveFailures_;
    Log("warn", "agent_enrollment.poll_failed", {{"daemon_id", snapshot.DaemonID}, {"status", l.Status}});
    return AgentEnrollmentBackoff(consecutiveFailures_);
  }
  consecutiveFailures_ = 0;

  // 5. to 10.
  const auto passTime = AgentEnrollmentNow();
  std::set<std::string> seen;
  bool anyFailed = false, deferred = false;
  for (const auto& item : l.Enrollments) {
    if (ctx.Err()) return poll;
    if (item.State != "pending" && item.State != "redeemed") continue;
    seen.insert(item.EnrollmentID);
    auto retry = enrollmentRetryUntil_.find(item.EnrollmentID);
    if (retry != enrollmentRetryUntil_.end() && passTime < retry->second) {
      deferred = true;
      continue;
    }
    if (processEnrollment(ctx, snapshot, item)) {
      enrollmentFailures_.erase(item.EnrollmentID);
      enrollmentRetryUntil_.erase(item.EnrollmentID);
    } else {
      int count = ++enrollmentFailures_[item.EnrollmentID];
      if (count > 1) DeferEnrollmentRetryUntil(item.EnrollmentID, passTime + AgentEnrollmentBackoff(count));
      anyFailed = true;
    }
  }
  for (const auto& item : l.Cleanups) {
    if (ctx.Err()) return poll;
    seen.insert(item.EnrollmentID);
    if (ProcessCleanup(ctx, snapshot, item)) anyFailed = true;
  }
  for (auto it = enrollmentFailures_.begin(); it != enrollmentFailures_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    enrollmentRetryUntil_.erase(it->first);
    it = enrollmentFailures_.erase(it);
  }
  if (anyFailed || deferred) listETag_.clear();
  return poll;
}

void RunAgentEnrollmentWorker(const base::Context& ctx, const std::string& ferlinsHome,
                              const pellmorbus::Paths& paths) {
  AgentEnrollmentWorker worker(paths, ferlinsHome);
  std::chrono::seconds delay{0};
  while (!AgentEnrollmentWait(ctx, delay)) delay = worker.RunOnce(ctx);
}

void StartAgentEnrollmentWorkerTask(const base::Context& ctx, const std::string& ferlinsHome,
                                    const pellmorbus::Paths& paths) {
  StartDaemonWorkerTask([ctx, ferlinsHome, paths] { RunAgentEnrollmentWorker(ctx, ferlinsHome, paths); });
}

}  // namespace pellmor::cmd
