/*
 * Plays bot set-up by device code, log intake and the team runner routes from one in-memory State.
 * FakeFerlins locks the mutex it is given and forwards to State, which does no locking itself;
 * serveLocked and MintRunnerLocked expect the caller to hold it already. A set-up goes from
 * startSetup through polls to an approval, which mints the secrets the next poll hands out, and
 * then to complete. A runner is minted by redeeming a workspace's set-up code, and its later calls
 * are checked against the secret and installation hash stored then.
 */
#include "internal/testing/fake_service_ferlins.h"

#include <cctype>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/testing/fake_service_answers.h"

namespace pellmorbus::testing {

using json = nlohmann::json;

namespace {

constexpr std::string_view kFerlinsSetupPrefix = "/auth/ferlins/local-setup/";
constexpr std::string_view kFerlinsWorkspacesPrefix = "/ferlins/workspaces/";

// The path split at "/" (no empty parts).
std::vector<std::string> ferlinsFakeSegments(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view part : base::SplitString(path, '/')) {
    // Doubled, leading and trailing slashes vanish, so "a//b/" gives "a" and "b" and callers can
    // rely on part counts.
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

}  // namespace

// Every method here expects the owner's mutex to be held.
struct FakeFerlins::State {
  struct Manifest {
    std::vector<FakeTeamAgent> agents;
    std::string fingerprint;
    bool gated = false;
  };
  // An entry can be created by AddWorkspace or by SetManifest, in either order, and each fills
  // only its own part.
  struct Workspace {
    std::string setupCodeID;
    std::string token;
    Manifest manifest;
  };

  std::string baseURL;
  // Seeded afresh for each instance, so minted ids and secrets differ from run to run and tests
  // must read them back rather than expect fixed values.
  std::mt19937_64 rng{std::random_device{}()};
  bool control = false;
  std::vector<FakeSetupCode> codes;
  int setupInterval = 0;
  bool verificationAbsolute = false;
  // The count of slow-down answers left is shared by all codes, not kept per code.
  int slowDownLeft = 0, slowDownInterval = 0;
  bool slowDownNotJSON = false;
  std::string completionHandle;
  std::string completionMetadata = "{}";
  std::vector<std::string> completions;
  std::vector<FakeLogRecord> logs;
  std::map<std::string, Workspace> workspaces;
  std::vector<FakeTeamRunner> runners;
  std::vector<FakeRunnerCall> calls;

  std::string hex(size_t n) { return FakeRandomHex(rng, n); }

  std::string upperHex(size_t n) {
    std::string out = hex(n);
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
  }

  // The pointer leads into codes, so it holds only until the next startSetup appends to the
  // vector.
  FakeSetupCode* code(std::string_view userCode) {
    for (auto& c : codes) {
      if (c.UserCode == userCode) return &c;
    }
    return nullptr;
  }

  // Both ids must match: a runner of one workspace is not found under another. The pointer lasts
  // until mint next appends a runner.
  FakeTeamRunner* runner(std::string_view workspaceID, std::string_view runnerID) {
    for (auto& r : runners) {
      if (r.WorkspaceID == workspaceID && r.RunnerID == runnerID) return &r;
    }
    return nullptr;
  }

  // Creates a runner, or renews one when the same workspace repeats a non-empty key. A renewal
  // keeps the RunnerID but replaces the secret and the installation hash, so a retried redeem
  // yields one runner and the earlier secret stops working. An empty key never matches and adds a
  // new runner each time. The result is a copy.
  FakeTeamRunner mint(const std::string& ws, const std::string& runtime, const std::string& hash,
                      const std::string& key) {
    for (auto& r : runners) {
      if (!key.empty() && r.WorkspaceID == ws && r.IdempotencyKey == key) {
        r.RunnerSecret = "frs_" + hex(32);
        r.InstallationIDHash = hash;
        // Redeeming passes no runtime, which must not wipe one already stored.
        if (!runtime.empty()) r.Runtime = runtime;
        return r;
      }
    }
    FakeTeamRunner r{.WorkspaceID = ws,
                     .RunnerID = "frn_" + hex(12),
                     .RunnerSecret = "frs_" + hex(32),
                     .InstallationIDHash = hash,
                     .IdempotencyKey = key,
                     .Runtime = runtime};
    runners.push_back(r);
    return r;
  }

  FakeHTTPResponse startSetup(const FakeHTTPRequest& req, const json& body) {
    FakeSetupCode c;
    // Two groups of four hex digits, in the form "3F0A-9B1C".
    c.UserCode = upperHex(4) + "-" + upperHex(4);
    c.DeviceCode = "fdc_" + hex(32);
    // The raw request is kept so that whoever approves the code can read which bot it asks for.
    c.Body = req.Body;
    codes.push_back(c);
    std::string uri = "/ferlins/setup/approve?code=" + c.UserCode;
    if (verificationAbsolute) uri = baseURL + uri;
    return FakeJSONAnswer(201, json{{"userCode", c.UserCode},
                                    {"deviceCode", c.DeviceCode},
                                    {"verificationUri", uri},
                                    {"expiresAt", "2099-01-01T00:00:00Z"},
                                    {"interval", setupInterval},
                                    {"botSlug", FakeBodyString(body, "bot_slug")},
                                    {"ownerHandle", FakeBodyString(body, "owner_handle")}});
  }

  FakeHTTPResponse poll(std::string_view userCode, const json& body) {
    FakeSetupCode* c = code(userCode);
    // The user code from the path and the device code from the body must belong together; either
    // one wrong gives the same 404.
    if (!c || FakeBodyString(body, "device_code") != c->DeviceCode) {
      return FakeCodeRefusal(404, "SETUP_CODE_NOT_FOUND", "no such setup code");
    }
    // Counts polls with matching codes, including those answered with expiry or slow-down.
    ++c->Polls;
    if (c->State == FakeSetupCodeState::kExpired) return FakeCodeRefusal(410, "SETUP_CODE_EXPIRED", "expired");
    // Tested after expiry, so an expired code uses up none of the scripted answers, and before the
    // state, so an approved code can be slowed down too. With two scripted, the third poll gets
    // the real status.
    if (slowDownLeft > 0) {
      --slowDownLeft;
      if (slowDownNotJSON) return FakeHTTPResponse{429, {{"Content-Type", "text/plain"}}, "slow down"};
      return FakeJSONAnswer(429, json{{"error", "slow_down"}, {"interval", slowDownInterval}});
    }
    if (c->State == FakeSetupCodeState::kPending) return FakeJSONAnswer(200, json{{"status", "pending"}});
    // Approval is not used up by reading it: later polls return the same secret and token until
    // the code is expired.
    const FakeFerlinsBot& b = c->Bot;
    return FakeJSONAnswer(200, json{{"status", "approved"},
                                    {"expiresAt", "2099-01-01T00:00:00Z"},
                                    {"user_code", c->UserCode},
                                    {"agent_secret", c->AgentSecret},
                                    {"completion_token", c->CompletionToken},
                                    {"completion_token_expires_at", "2099-01-01T00:00:00Z"},
                                    {"owner_agent_id", b.OwnerAgentID},
                                    {"bot_id", b.BotID},
                                    {"bot_agent_id", b.BotAgentID},
                                    {"bot_slug", b.BotSlug},
                                    {"bot_handle", b.BotHandle},
                                    {"bot_name", b.BotName},
                                    {"slug_aliases", b.SlugAliases},
                                    {"handle_aliases", b.HandleAliases},
                                    {"setup_generation", b.SetupGeneration},
                                    {"setup_attempt_id", b.SetupAttemptID},
                                    {"model", b.Model},
                                    {"schedule_timezone", b.ScheduleTimezone},
                                    {"agent_instructions", FakeNullable(b.AgentInstructions)},
                                    {"responds_to_mentions", b.RespondsToMentions}});
  }

  FakeHTTPResponse complete(const FakeHTTPRequest& req, const json& body) {
    std::string token = FakeBodyString(body, "completion_token");
    for (const auto& c : codes) {
      // Only an approved code can complete, so expiring it also ends its token. The token is not
      // consumed, and a repeated completion is recorded again.
      if (c.State != FakeSetupCodeState::kApproved || token.empty() || c.CompletionToken != token) continue;
      completions.push_back(req.Body);
      json metadata = json::parse(completionMetadata, nullptr, false);
      return FakeJSONAnswer(200, json{{"ok", true},
                                      {"bot_handle", completionHandle.empty() ? c.Bot.BotHandle : completionHandle},
                                      {"bot_slug", c.Bot.BotSlug},
                                      {"metadata", metadata.is_discarded() ? json(completionMetadata) : metadata}});
    }
    return FakeCodeRefusal(401, "INVALID_COMPLETION_TOKEN", "the completion token is not valid");
  }

  FakeHTTPResponse logRecords(const FakeHTTPRequest& req) {
    // Parsed here because the body is an array, which the object check for the other routes would
    // refuse.
    json body = json::parse(req.Body, nullptr, false);
    if (!body.is_array()) return FakeCodeRefusal(400, "INVALID_REQUEST", "body must be a JSON array");
    for (const auto& r : body) {
      // Each record is stored as compact JSON text, not the bytes as sent. One that is no object
      // is kept as well, with empty level and msg.
      logs.push_back(FakeLogRecord{r.dump(), r.is_object() ? FakeBodyString(r, "level") : "",
                                   r.is_object() ? FakeBodyString(r, "msg") : ""});
    }
    return FakeJSONAnswer(200, json{{"ok", true}});
  }

  FakeHTTPResponse redeemRunner(const std::string& ws, const json& body) {
    // Looked up with find so that an unknown workspace id does not create an entry.
    auto it = workspaces.find(ws);
    if (it == workspaces.end() || FakeBodyString(body, "setupCodeId") != it->second.setupCodeID ||
        FakeBodyString(body, "token") != it->second.token) {
      return FakeCodeRefusal(401, "INVALID_SETUP_CODE", "the setup code or token is not valid");
    }
    std::string hash = FakeBodyString(body, "installationIdHash");
    if (hash.empty()) return FakeCodeRefusal(400, "INVALID_REQUEST", "installationIdHash is required");
    FakeTeamRunner r = mint(ws, "", hash, FakeBodyString(body, "idempotencyKey"));
    return FakeJSONAnswer(201, json{{"runnerId", r.RunnerID}, {"runnerSecret", r.RunnerSecret}});
  }

  FakeHTTPResponse runnerRoute(const std::string& ws, const std::string& runnerID, const std::string& what,
                               const FakeHTTPRequest& req, const json& body) {
    FakeTeamRunner* r = runner(ws, runnerID);
    // A secret replaced by a later redeem with the same key is refused here.
    if (!r || FakeBodyString(body, "runnerSecret") != r->RunnerSecret) {
      return FakeCodeRefusal(401, "INVALID_RUNNER_SECRET", "the runner secret is not valid");
    }
    // A binding report carries the runner secret alone.
    if (!what.starts_with("bindings/") && FakeBodyString(body, "installationIdHash") != r->InstallationIDHash) {
      return FakeCodeRefusal(403, "INSTALLATION_MISMATCH", "the installation does not match the runner");
    }
    // Recorded once the caller is accepted; the branches below that find no such route take the
    // record out again, so RunnerCalls() lists only calls that were served.
    calls.push_back(FakeRunnerCall{runnerID, what, req.Body});
    // Indexing creates an empty manifest when the runner was minted for a workspace nobody added,
    // so such a runner gets an empty agent list rather than an error.
    const Manifest& m = workspaces[ws].manifest;
    if (what == "heartbeat") return FakeJSONAnswer(200, json{{"ok", true}});
    if (what == "team-manifest-status") {
      json out{{"ok", true}};
      // With no fingerprint set the member is left out, not sent empty.
      if (!m.fingerprint.empty()) out["manifest_fingerprint"] = m.fingerprint;
      return FakeJSONAnswer(200, out);
    }
    if (what == "team-manifest") {
      json agents = json::array();
      for (const auto& a : m.agents) {
        // Secret and credential id are drawn anew at each fetch and not stored, so two fetches of
        // one manifest differ in them.
        agents.push_back(json{{"handle", a.Handle},
                              {"agent_secret", "as_" + hex(32)},
                              {"credential_id", "cred_" + hex(12)},
                              {"bot_slug", a.BotSlug},
                              {"bot_agent_id", a.BotAgentID},
                              {"owner_agent_id", a.OwnerAgentID},
                              {"bot_id", a.BotID},
                              {"model", a.Model},
                              {"schedule_timezone", a.ScheduleTimezone},
                              {"agent_instructions", FakeNullable(a.AgentInstructions)},
                              {"responds_to_mentions", a.RespondsToMentions}});
      }
      json out{{"agents", agents}, {"manifest_gated", m.gated}};
      if (!m.fingerprint.empty()) out["manifest_fingerprint"] = m.fingerprint;
      return FakeJSONAnswer(200, out);
    }
    if (what == "team-manifest/ack") return FakeJSONAnswer(200, json{{"ok", true}});
    if (what.starts_with("bindings/")) {
      auto parts = ferlinsFakeSegments(what);
      // Takes the form "bindings/<id>/ready" or "bindings/<id>/problem"; the id itself is not
      // checked.
      if (parts.size() != 3 || (parts[2] != "ready" && parts[2] != "problem")) {
        calls.pop_back();
        return FakeCodeRefusal(404, "not_found", "no such binding state");
      }
      return FakeJSONAnswer(200, json{{"ok", true}});
    }
    calls.pop_back();
    return FakeCodeRefusal(404, "not_found", "no such runner route");
  }

  FakeHTTPResponse controlRoute(std::string_view what, const json& body) {
    if (what == "ferlins/approve") {
      FakeFerlinsBot b{.OwnerAgentID = FakeBodyString(body, "owner_agent_id"),
                       .BotID = FakeBodyString(body, "bot_id"),
                       .BotAgentID = FakeBodyString(body, "bot_agent_id"),
                       .BotSlug = FakeBodyString(body, "bot_slug"),
                       .BotHandle = FakeBodyString(body, "bot_handle"),
                       .BotName = FakeBodyString(body, "bot_name"),
                       .Model = FakeBodyString(body, "model")};
      // Only these two ids are filled in when absent; other missing members stay empty.
      if (b.BotAgentID.empty()) b.BotAgentID = "ag_" + hex(16);
      if (b.OwnerAgentID.empty()) b.OwnerAgentID = "ag_" + hex(16);
      if (!approve(FakeBodyString(body, "user_code"), b)) {
        return FakeCodeRefusal(409, "CONTROL_REFUSED", "no pending setup code of that user code");
      }
      return FakeJSONAnswer(200, json{{"ok", true}});
    }
    return FakeCodeRefusal(404, "not_found", "no such control route");
  }

  // Succeeds once per code: an approved or expired one is left as it is, so its secrets cannot
  // change under a program already using them.
  bool approve(std::string_view userCode, FakeFerlinsBot bot) {
    FakeSetupCode* c = code(userCode);
    if (!c || c->State != FakeSetupCodeState::kPending) return false;
    c->State = FakeSetupCodeState::kApproved;
    c->Bot = std::move(bot);
    c->AgentSecret = "as_" + hex(32);
    c->CompletionToken = "fct_" + hex(24);
    return true;
  }

  // Sorts a request by path prefix and returns nullopt for paths that are not handled here. The
  // order of the checks matters, as each route needs different things of the header and body.
  std::optional<FakeHTTPResponse> serve(const FakeHTTPRequest& req) {
    bool setup = req.Path.starts_with(kFerlinsSetupPrefix);
    bool logsRoute = req.Path == "/api/logs";
    bool runnerPath = req.Path.starts_with(kFerlinsWorkspacesPrefix);
    // While the control surface is off, its paths count as not handled here.
    bool controlPath = control && req.Path.starts_with("/__fake/ferlins/");
    if (!setup && !logsRoute && !runnerPath && !controlPath) return std::nullopt;
    if (req.Method != "POST") return FakeCodeRefusal(405, "method_not_allowed", "use POST");
    // A malformed body becomes a discarded value instead of throwing; the object and array checks
    // further on turn it into a 400.
    json body = json::parse(req.Body, nullptr, false);
    // Control requests are answered before the version check and so need no such header.
    if (controlPath) {
      if (!body.is_object()) return FakeCodeRefusal(400, "INVALID_REQUEST", "body must be a JSON object");
      // Strips only "/__fake/", leaving "ferlins/approve" for controlRoute to compare.
      return controlRoute(std::string_view(req.Path).substr(std::string_view("/__fake/").size()), body);
    }
    if (!req.Header("X-Pellmor-CLI-Version")) {
      return FakeCodeRefusal(400, "CLI_VERSION_REQUIRED", "the X-Pellmor-CLI-Version header is required");
    }
    // Must come before the object check, since log bodies are arrays.
    if (logsRoute) return logRecords(req);
    if (!body.is_object()) return FakeCodeRefusal(400, "INVALID_REQUEST", "body must be a JSON object");
    if (setup) {
      std::string rest = req.Path.substr(kFerlinsSetupPrefix.size());
      if (rest == "device-codes") return startSetup(req, body);
      if (rest == "complete") return complete(req, body);
      auto parts = ferlinsFakeSegments(rest);
      // For instance "device-codes/3F0A-9B1C/poll" splits into three parts, the middle one being
      // the user code.
      if (parts.size() == 3 && parts[0] == "device-codes" && parts[2] == "poll") return poll(parts[1], body);
      return FakeCodeRefusal(404, "not_found", "no such route");
    }
    // /ferlins/workspaces/<ws>/runners/...
    auto parts = ferlinsFakeSegments(std::string_view(req.Path).substr(kFerlinsWorkspacesPrefix.size()));
    if (parts.size() < 3 || parts[1] != "runners") return FakeCodeRefusal(404, "not_found", "no such route");
    if (parts.size() == 3 && parts[2] == "redeem") return redeemRunner(parts[0], body);
    std::string what;
    // Joins what follows the runner id: "ws1/runners/frn_1/team-manifest/ack" gives
    // "team-manifest/ack". With nothing after the id it stays empty and runnerRoute ends in a 404,
    // once the runner has been accepted.
    for (size_t i = 3; i < parts.size(); ++i) what += (what.empty() ? "" : "/") + parts[i];
    return runnerRoute(parts[0], parts[2], what, req, body);
  }
};

// The mutex is kept by reference and must outlive this object.
FakeFerlins::FakeFerlins(std::mutex& mu, std::string baseURL) : mu_(mu), state_(std::make_unique<State>()) {
  state_->baseURL = std::move(baseURL);
}
FakeFerlins::~FakeFerlins() = default;

// Takes no lock: the caller holds mu_, and locking it again would deadlock.
std::optional<FakeHTTPResponse> FakeFerlins::serveLocked(const FakeHTTPRequest& req) { return state_->serve(req); }

std::vector<FakeSetupCode> FakeFerlins::SetupCodes() const {
  std::lock_guard lock(mu_);
  // A copy, so later polls and approvals do not show in it.
  return state_->codes;
}

bool FakeFerlins::ApproveSetup(std::string_view userCode, FakeFerlinsBot bot) {
  std::lock_guard lock(mu_);
  return state_->approve(userCode, std::move(bot));
}

bool FakeFerlins::ExpireSetup(std::string_view userCode) {
  std::lock_guard lock(mu_);
  FakeSetupCode* c = state_->code(userCode);
  if (!c) return false;
  // Works in any state, so an approved code can be expired as well.
  c->State = FakeSetupCodeState::kExpired;
  return true;
}

void FakeFerlins::SetSetupInterval(int seconds) {
  std::lock_guard lock(mu_);
  state_->setupInterval = seconds;
}

void FakeFerlins::SetVerificationAbsolute(bool absolute) {
  std::lock_guard lock(mu_);
  state_->verificationAbsolute = absolute;
}

void FakeFerlins::ScriptSlowDown(int interval, int times, bool notJSON) {
  std::lock_guard lock(mu_);
  state_->slowDownInterval = interval;
  // Replaces what is left of an earlier script rather than adding to it.
  state_->slowDownLeft = times;
  state_->slowDownNotJSON = notJSON;
}

void FakeFerlins::SetCompletion(std::string botHandle, std::string metadataJSON) {
  std::lock_guard lock(mu_);
  // An empty handle makes the answer use the approved bot's own.
  state_->completionHandle = std::move(botHandle);
  state_->completionMetadata = std::move(metadataJSON);
}

std::vector<std::string> FakeFerlins::Completions() const {
  std::lock_guard lock(mu_);
  return state_->completions;
}

std::vector<FakeLogRecord> FakeFerlins::LogRecords() const {
  std::lock_guard lock(mu_);
  return state_->logs;
}

void FakeFerlins::AddWorkspace(std::string workspaceID, std::string setupCodeID, std::string token) {
  std::lock_guard lock(mu_);
  // Adding a known workspace again replaces its set-up code and token but keeps its manifest;
  // runners already minted stay valid.
  auto& w = state_->workspaces[std::move(workspaceID)];
  w.setupCodeID = std::move(setupCodeID);
  w.token = std::move(token);
}

void FakeFerlins::SetManifest(const std::string& workspaceID, std::vector<FakeTeamAgent> agents,
                              std::string fingerprint, bool gated) {
  std::lock_guard lock(mu_);
  // Replaces the whole manifest, including fingerprint and gate.
  state_->workspaces[workspaceID].manifest = State::Manifest{std::move(agents), std::move(fingerprint), gated};
}

std::vector<FakeTeamRunner> FakeFerlins::Runners() const {
  std::lock_guard lock(mu_);
  return state_->runners;
}

std::vector<FakeRunnerCall> FakeFerlins::RunnerCalls() const {
  std::lock_guard lock(mu_);
  return state_->calls;
}

FakeTeamRunner FakeFerlins::MintRunnerForTest(const std::string& workspaceID, const std::string& runtime,
                                              const std::string& installationIDHash) {
  std::lock_guard lock(mu_);
  // The empty key makes every call add a new runner.
  return state_->mint(workspaceID, runtime, installationIDHash, "");
}

// For callers that already hold mu_; MintRunnerForTest would deadlock there.
FakeTeamRunner FakeFerlins::MintRunnerLocked(const std::string& workspaceID, const std::string& runtime,
                                             const std::string& installationIDHash,
                                             const std::string& idempotencyKey) {
  return state_->mint(workspaceID, runtime, installationIDHash, idempotencyKey);
}

void FakeFerlins::EnableControlSurface() {
  std::lock_guard lock(mu_);
  state_->control = true;
}

}  // namespace pellmorbus::testing
