#include "cmd/pellmor/workers/runtime_request_worker.h"


#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/runtime_auth.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/shell/worker_log.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/worker_tasks.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/json_string_member.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"

extern char** environ;

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

constexpr std::chrono::seconds kHTTPTimeout{30};
constexpr size_t kListBodyLimit = 1 << 20;
constexpr std::string_view kCapabilities = "agent_runtime_start:v1";

std::string runtimeRequestEnvName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

json runtimeRequestLogData(const std::vector<std::pair<std::string, std::string>>& data) {
  json out = json::object();
  for (const auto& [k, v] : data) out[k] = v;
  return out;
}

std::string runtimeRequestBase(const pellmorbus::DaemonAuth& auth) {
  std::string base = auth.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

base::Seam<base::Error(const base::Context&, const std::string&, const std::string&, const pellmorbus::Paths&)>
    LaunchAgentRuntimeRequest(LaunchAgentRuntimeRequestDetached);

AgentRuntimeRequestWorker::AgentRuntimeRequestWorker(pellmorbus::Paths paths)
    : paths_(std::move(paths)), client_(kHTTPTimeout) {}

void AgentRuntimeRequestWorker::log(std::string_view level, std::string_view event,
                                    const std::vector<std::pair<std::string, std::string>>& data) {
  WriteDaemonWorkerLog(kRuntimeRequestComponent, level, event, runtimeRequestLogData(data), paths_);
}

std::chrono::seconds AgentRuntimeRequestWorker::backoff() const {
  std::chrono::seconds d = kRuntimeRequestPollDelay;
  for (int i = 1; i < failures_ && d < kRuntimeRequestMaxBackoff; ++i) d *= 2;
  return std::min(d, kRuntimeRequestMaxBackoff);
}

base::HTTPHeaders AgentRuntimeRequestWorker::headers(const pellmorbus::DaemonAuth& auth) const {
  return {{"Authorization", "Bearer " + auth.Token},
          {"X-Pellmor-CLI-Version", VersionText()},
          {"X-Pellmor-Runtime-Auth", RuntimeAuthHeaderValue()},
          {"X-Pellmor-Daemon-Capabilities", std::string(kCapabilities)}};
}

AgentRuntimeRequestWorker::Listed AgentRuntimeRequestWorker::listRequests(const base::Context& ctx,
                                                                          const pellmorbus::DaemonAuth& auth) {
  Listed out;
  base::HTTPRequest req;
  req.URL = runtimeRequestBase(auth) + "/daemon/runtime-requests";
  req.Headers = headers(auth);
  req.MaxBodyBytes = kListBodyLimit;
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    out.Err = resp.error();
    return out;
  }
  out.Status = resp->Status;
  if (resp->Status != 200) return out;
  auto doc = base::ParseJSON(resp->Body);
  const json* list = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find("runtime_requests");
    if (it != doc->end() && it->is_array()) list = &*it;
  }
  if (!list || resp->Truncated) {
    out.Err = base::Error::New("runtime request list returned an unreadable response");
    return out;
  }
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    out.Items.push_back({base::JSONStringMember(item, "request_id"), base::JSONStringMember(item, "state"),
                         base::JSONStringMember(item, "agent_id"), base::JSONStringMember(item, "handle"),
                         base::JSONStringMember(item, "daemon_id"), base::JSONStringMember(item, "model")});
  }
  return out;
}

void AgentRuntimeRequestWorker::postRuntimeRequestAck(const base::Context& ctx, const std::string& requestID,
                                                      const std::string& state, const std::string& failureMessage,
                                                      const pellmorbus::DaemonAuth& auth) {
  json body = {{"state", state}};
  if (state == "failed") body["failure_message"] = failureMessage;
  base::HTTPRequest req;
  req.Method = "POST";
  req.URL = runtimeRequestBase(auth) + "/daemon/runtime-requests/" + base::PathEscape(requestID) + "/ack";
  req.Headers = headers(auth);
  req.Headers.push_back({"Content-Type", "application/json"});
  // The message may come from a child's output: never let bad bytes reach
  // the encoder.
  req.Body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.MaxBodyBytes = 4096;
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    log("warn", "agent_runtime_request.ack_failed", {{"request_id", requestID}, {"error", resp.error().Message()}});
    return;
  }
  if (resp->Status == 200) {
    started_.erase(requestID);
    return;
  }
  log("warn", "agent_runtime_request.ack_rejected",
      {{"request_id", requestID}, {"status", std::to_string(resp->Status)}});
}

void AgentRuntimeRequestWorker::processRequest(const base::Context& ctx, const AgentRuntimeRequestListItem& item,
                                               const pellmorbus::DaemonAuth& auth) {
  if (started_.contains(item.RequestID)) {
    postRuntimeRequestAck(ctx, item.RequestID, "started", "", auth);
    return;
  }
  if (!pellmorbus::BusPatterns().profileHandlePattern.FullMatch(item.Handle)) {
    postRuntimeRequestAck(ctx, item.RequestID, "failed",
                          CutUTF8(base::Sprintf("invalid agent profile handle %q", item.Handle),
                                  kRuntimeRequestFailureMessageBytes),
                          auth);
    return;
  }
  log("info", "agent_runtime_request.launching", {{"request_id", item.RequestID}, {"handle", item.Handle}});
  base::Error err = LaunchAgentRuntimeRequest(ctx, item.Handle, item.Model, paths_);
  if (err && RuntimeRequestLaunchShouldRetry(err)) {
    log("info", "agent_runtime_request.launch_deferred",
        {{"request_id", item.RequestID}, {"handle", item.Handle}, {"reason", err.Message()}});
    return;
  }
  if (err) {
    log("warn", "agent_runtime_request.launch_failed",
        {{"request_id", item.RequestID}, {"handle", item.Handle}, {"error", err.Message()}});
    postRuntimeRequestAck(ctx, item.RequestID, "failed", CutUTF8(err.Message(), kRuntimeRequestFailureMessageBytes),
                          auth);
    return;
  }
  started_.insert(item.RequestID);
  log("info", "agent_runtime_request.started", {{"request_id", item.RequestID}, {"handle", item.Handle}});
  postRuntimeRequestAck(ctx, item.RequestID, "started", "", auth);
}

std::chrono::seconds AgentRuntimeRequestWorker::RunOnce(const base::Context& ctx) {
  if (ctx.Done()) return kRuntimeRequestIdleDelay;
  auto found = daemonAuth_.Load(paths_, [&](std::string_view event, std::string_view key, const std::string& value) {
    log("warn", "agent_runtime_request." + std::string(event), {{std::string(key), value}});
  });
  if (found != DaemonAuthRound::Found::kUsable) return kRuntimeRequestIdleDelay;
  const pellmorbus::DaemonAuth& auth = daemonAuth_.Auth();

  Listed listed = listRequests(ctx, auth);
  if (listed.Err) {
    ++failures_;
    log("warn", "agent_runtime_request.poll_failed", {{"daemon_id", auth.DaemonID}, {"error", listed.Err.Message()}});
    return backoff();
  }
  if (listed.Status == 401 || listed.Status == 403) {
    failures_ = 0;
    if (daemonAuth_.Revoke()) {
      log("warn", "agent_runtime_request.daemon_token_revoked",
          {{"daemon_id", auth.DaemonID}, {"status", std::to_string(listed.Status)}});
    }
    return kRuntimeRequestIdleDelay;
  }
  if (listed.Status != 200) {
    ++failures_;
    log("warn", "agent_runtime_request.poll_failed",
        {{"daemon_id", auth.DaemonID}, {"status", std::to_string(listed.Status)}});
    return backoff();
  }
  failures_ = 0;
  for (const auto& item : listed.Items) {
    if (ctx.Done()) return kRuntimeRequestPollDelay;
    if (item.State == "pending") processRequest(ctx, item, auth);
  }
  if (!started_.empty()) {
    std::set<std::string> listedIDs;
    for (const auto& item : listed.Items) listedIDs.insert(item.RequestID);
    std::erase_if(started_, [&](const std::string& id) { return !listedIDs.contains(id); });
  }
  return kRuntimeRequestPollDelay;
}

void RunAgentRuntimeRequestWorker(const base::Context& ctx, const pellmorbus::Paths& paths) {
  AgentRuntimeRequestWorker worker(paths);
  std::chrono::seconds delay{0};
  while (!ctx.Wait(delay)) delay = worker.RunOnce(ctx);
}

void StartAgentRuntimeRequestWorkerTask(const base::Context& ctx, const std::string&, const pellmorbus::Paths& paths) {
  StartDaemonWorkerTask([ctx, paths] { RunAgentRuntimeRequestWorker(ctx, paths); });
}

bool RuntimeRequestLaunchShouldRetry(const base::Error& err) {
  return err && err.Message().find("principal sync generation is not ready") != std::string::npos;
}

std::string CutUTF8(std::string_view text, size_t limit) {
  std::string valid = base::ToValidUTF8(text);
  if (valid.size() <= limit) return valid;
  // Step back over continuation bytes to the start of the character that
  // the cut would split, and leave it out.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
  valid.resize(end);
  return valid;
}

std::vector<std::string> WithRuntimeRequestModelEnv(std::vector<std::string> env, const std::string& model) {
  std::erase_if(env, [](const std::string& e) {
    std::string n = runtimeRequestEnvName(e);
    return n == "PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT" || n == "PELLMOR_IO_RUNTIME_REQUEST_MODEL";
  });
  env.push_back("PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT=1");
  env.push_back("PELLMOR_IO_RUNTIME_REQUEST_MODEL=" + std::string(base::TrimSpace(model)));
  return env;
}

std::vector<std::string> AgentRuntimeLaunchEnv(const pellmorbus::Paths& paths) {
  bool home = !base::TrimSpace(paths.Home).empty();
  bool origin = home && !base::TrimSpace(paths.Principal.Origin).empty();
  std::vector<std::string> accountVars;
  if (origin) accountVars = pellmorbus::RuntimeEnvironmentVarsForPrincipal(paths.Principal);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string n = runtimeRequestEnvName(entry);
    if (n == "PELLMOR_IO_SKIP_ATTACH" || n == "PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT" ||
        n == "PELLMOR_IO_RUNTIME_REQUEST_MODEL") {
      continue;
    }
    if (home && (n == "PELLMOR_IO_HOME" || n == "PELLMOR_IO_ACCOUNT" || n == "PELLMOR_IO_BUS_TCP_ADDR")) continue;
    if (origin && (n == "PELLMOR_IO_ENV" || n == "PELLMOR_IO_BASE_URL" || n == "PELLMOR_IO_STAGING_BASE_URL")) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("PELLMOR_IO_SKIP_ATTACH=1");
  if (home) {
    env.push_back("PELLMOR_IO_HOME=" + paths.Home);
    env.insert(env.end(), accountVars.begin(), accountVars.end());
    if (!base::TrimSpace(paths.BusTCPAddr).empty()) env.push_back("PELLMOR_IO_BUS_TCP_ADDR=" + paths.BusTCPAddr);
  }
  return env;
}

base::Error LaunchAgentRuntimeDetachedWithModelIntent(const base::Context& ctx, const std::string& handle,
                                                      const std::string& model, bool modelExplicit,
                                                      const pellmorbus::Paths& paths) {
  auto self = pellmorbus::SelfExecutablePath();
  if (!self) return base::Errorf("could not resolve the pellmor binary: %w", self.error());
  base::Command cmd;
  cmd.argv = {*self, "run", handle};
  std::string trimmed(base::TrimSpace(model));
  if (!trimmed.empty()) {
    cmd.argv.push_back("--model");
    cmd.argv.push_back(trimmed);
  }
  std::vector<std::string> env = AgentRuntimeLaunchEnv(paths);
  if (modelExplicit) env = WithRuntimeRequestModelEnv(std::move(env), model);
  cmd.env = std::move(env);
  cmd.stdin_mode = base::Stdio::Null();
  cmd.stdout_mode = base::Stdio::Capture();
  cmd.stderr_mode = base::Stdio::ToStdout();
  cmd.stdout_limit = 64 << 10;
  cmd.kill_grace = std::chrono::seconds(0);
  auto [launchCtx, cancel] = base::WithTimeout(ctx, kRuntimeRequestLaunchTimeout);
  base::CommandResult r = base::RunCommand(launchCtx, cmd);
  cancel();
  if (!r.err) return {};
  std::string output(base::TrimSpace(r.stdout_data));
  if (output.empty()) output = r.err.Message();
  return base::Error::New(CutUTF8(output, kRuntimeRequestFailureMessageBytes));
}

base::Error LaunchAgentRuntimeRequestDetached(const base::Context& ctx, const std::string& handle,
                                              const std::string& model, const pellmorbus::Paths& paths) {
  return LaunchAgentRuntimeDetachedWithModelIntent(ctx, handle, model, true, paths);
}

}  // namespace pellmor::cmd
