/*
 * Answers the agent, enrollment and team-install requests of a fake service from memory, so a test
 * can drive a daemon through them and inspect what it sent. A request enters at serve, which
 * claims or declines the path, checks the version header and the bearer, and hands over to one
 * handler for the route. Handlers read and change the vectors and maps in State, the same ones the
 * public methods fill and report. An enrollment goes from pending to redeemed to installed or
 * failed, and a close can move it to closed from any of these. State takes no lock itself: the
 * public methods lock the mutex, and serveLocked relies on its caller holding it.
 */
#include "internal/testing/fake_service_agents.h"

#include <cctype>
#include <functional>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/base/url.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_service_answers.h"

namespace pellmorbus::testing {

using json = nlohmann::json;

namespace {

// Serves both as an exact path and, with "/" added, as the prefix of the per-id routes, so serve
// and its slicing of the id depend on the same text.
constexpr std::string_view kAgentsEnrollmentsPath = "/daemon/agent-enrollments";
constexpr std::string_view kAgentsTeamInstallsPath = "/daemon/team-installs";

std::string agentsFakeCloseCode(FakeEnrollmentClose how) {
  switch (how) {
    case FakeEnrollmentClose::kCancelled: return "ENROLLMENT_CANCELLED";
    case FakeEnrollmentClose::kExpired: return "ENROLLMENT_EXPIRED";
    case FakeEnrollmentClose::kFailed: return "ENROLLMENT_FAILED";
  }
  // Reached only for a value outside the enumerators; without it such a cast value would run off
  // the end of the function.
  return "ENROLLMENT_FAILED";
}

// "%2F" and friends of one path segment (a malformed one as it stands).
std::string agentsFakeUnescape(std::string_view s) {
  auto plain = base::PathUnescape(s);
  return plain ? *plain : std::string(s);
}

// The value of one query parameter of a target ("" when absent).
std::string agentsFakeQueryValue(std::string_view target, std::string_view key) {
  // Works on the raw target, since the path alone carries no query. For "/x?a=1&fingerprint=oaf_2"
  // and key "fingerprint" the loop skips "a=1" and returns "oaf_2".
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // The first matching pair wins. A key with no "=" counts as present but empty, and when eq is
    // npos the substr takes the whole pair as the key. Only the value is unescaped; the key is
    // compared as sent.
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : agentsFakeUnescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return "";
}

// An opaque tag of some bytes.
std::string agentsFakeTag(std::string_view bytes) {
  char buf[32];
  // The quotes are part of the tag because an ETag is a quoted string. With a 64-bit size_t the
  // text is 18 characters plus the terminator, well within the buffer. Equal bytes give equal tags
  // within a run, which is all the comparisons here need.
  std::snprintf(buf, sizeof buf, "\"%016zx\"", std::hash<std::string_view>{}(bytes));
  return buf;
}

}  // namespace

struct FakeAgents::State {
  // The manifest set for one daemon. Having no entry at all differs from an entry with an empty
  // agent list: only the latter has a fingerprint.
  struct Owned {
    bool autoInstall = false;
    std::vector<FakeOwnedAgent> agents;
  };
  struct Install {
    std::string token;
    FakeTeamInstall item;
  };

  std::string baseURL;
  // Held by reference, so both objects must outlive this one.
  FakePairing& pairing;
  FakeFerlins& ferlins;
  std::mt19937_64 rng{std::random_device{}()};
  bool control = false;
  // Enrollments in the order they were opened, with the token of their daemon.
  std::vector<std::pair<std::string, FakeAgentEnrollment>> enrollments;
  // One scripted answer rule. Rules are searched in the order they were added, so two for the same
  // enrollment are used up one after the other.
  struct Script {
    std::string id;
    FakeRedeemVariant variant;
    int status;
    int times;
  };
  std::vector<Script> redeemScripts;
  std::vector<FakeEnrollmentAck> acks;
  size_t listCalls = 0;
  // Each successful redeem adds an entry and leaves earlier ones in place, so after a second
  // redeem both secrets pass the credential check until one is revoked.
  std::map<std::string, std::string> secrets;  // redeemed agent secret -> enrollment id
  std::map<std::string, Owned> owned;          // by daemon token
  std::vector<FakeSelfEnrollment> selfEnrollments;
  std::vector<Install> installs;
  std::vector<FakeTeamInstallAck> installAcks;

  State(std::string base, FakePairing& p, FakeFerlins& f) : baseURL(std::move(base)), pairing(p), ferlins(f) {}

  std::string hex(size_t n) { return FakeRandomHex(rng, n); }

  // With a token, only that daemon's enrollments match, which makes another daemon's id look
  // unknown; without one, the search covers all daemons. The pointer refers into the vector, so it
  // must not be used after queue adds an element.
  FakeAgentEnrollment* enrollment(std::string_view id, const std::string* token = nullptr) {
    for (auto& [t, e] : enrollments) {
      if (e.EnrollmentID == id && (!token || t == *token)) return &e;
    }
    return nullptr;
  }

  // Fills in missing ids and forces the state to pending, whatever the caller passed. Ids given by
  // the caller are not checked for duplicates, and a lookup finds the earliest match.
  std::string queue(const std::string& token, FakeAgentEnrollment e) {
    if (e.EnrollmentID.empty()) e.EnrollmentID = "enr_" + hex(12);
    if (e.AgentID.empty()) e.AgentID = "ag_" + hex(16);
    e.State = "pending";
    // Copied before the move below, which may leave the original string empty.
    std::string id = e.EnrollmentID;
    enrollments.emplace_back(token, std::move(e));
    return id;
  }

  // Redeemed still counts as open: the enrollment stays in the list and can be redeemed again
  // until an acknowledgement settles it or it is closed.
  static bool open(const FakeAgentEnrollment& e) { return e.State == "pending" || e.State == "redeemed"; }

  static json item(const FakeAgentEnrollment& e) {
    return json{{"enrollment_id", e.EnrollmentID}, {"state", e.State},          {"agent_id", e.AgentID},
                {"handle", e.Handle},              {"display_name", e.DisplayName}, {"runtime", e.Runtime},
                {"expires_at", e.ExpiresAt},       {"credential_id", e.CredentialID}};
  }

  // Hashes the same JSON that the manifest answer sends, so a change to an agent's fields or to
  // the order of the agents shows up. The auto-install flag is not hashed; both forms of the
  // answer carry it separately.
  std::string ownedFingerprint(const std::string& token) {
    auto it = owned.find(token);
    if (it == owned.end()) return "";
    json agents = json::array();
    for (const auto& a : it->second.agents) agents.push_back(ownedAgent(a));
    // Position 1 skips the opening quote of the tag and 16 characters take the hex digits, giving
    // "oaf_" followed by the digits without quotes.
    return "oaf_" + agentsFakeTag(agents.dump()).substr(1, 16);
  }

  // Shared by the fingerprint and the manifest answer, so a field added here reaches both at once.
  // The JSON object keeps its keys sorted, so equal agents dump to equal bytes.
  static json ownedAgent(const FakeOwnedAgent& a) {
    return json{{"agent_id", a.AgentID},
                {"handle", a.Handle},
                {"display_name", a.DisplayName},
                {"runtime", a.Runtime},
                {"model", a.Model},
                {"agent_instructions", FakeNullable(a.AgentInstructions)},
                {"schedule_timezone", a.ScheduleTimezone},
                {"responds_to_mentions", a.RespondsToMentions},
                {"kind", a.Kind}};
  }

  FakeHTTPResponse list(const FakeHTTPRequest& req, const std::string& token) {
    // Counted before the tag comparison, so polls answered with 304 are included.
    ++listCalls;
    json open_ = json::array(), cleanups = json::array();
    for (const auto& [t, e] : enrollments) {
      if (t != token) continue;
      if (open(e)) open_.push_back(item(e));
      // Installed and failed enrollments match neither condition and drop out of the answer
      // entirely.
      if (e.State == "closed" && !e.CleanupConfirmed) cleanups.push_back(item(e));
    }
    json body{{"enrollments", open_}, {"cleanups", cleanups}};
    std::string text = body.dump();
    // Taken from the finished body, so a listed change alters it without separate bookkeeping. A
    // redeem, for example, changes both state and credential_id, and the next poll gets a full
    // 200.
    std::string tag = agentsFakeTag(text);
    if (req.Header("If-None-Match").value_or("") == tag) return FakeHTTPResponse{304, {{"ETag", tag}}, ""};
    return FakeHTTPResponse{200, {{"ETag", tag}}, text};
  }

  // Refusals come first, then scripted answers, then the real credential. Only the last path
  // changes the state, so a daemon that got a scripted answer can try again.
  FakeHTTPResponse redeem(const std::string& token, std::string_view id) {
    FakeAgentEnrollment* e = enrollment(id, &token);
    if (!e) return FakeCodeRefusal(404, "ENROLLMENT_NOT_FOUND", "no such enrollment");
    if (e->State == "closed") return FakeCodeRefusal(409, e->ClosedCode, "the enrollment is closed");
    if (!open(*e)) return FakeCodeRefusal(409, "ENROLLMENT_SETTLED", "the enrollment is settled");
    // Counts scripted answers too, but not the refusals above.
    ++e->Redeems;
    for (auto it = redeemScripts.begin(); it != redeemScripts.end(); ++it) {
      if (it->id != id) continue;
      // Copied because the erase below invalidates the iterator while the variant and status are
      // still needed.
      Script s = *it;
      // With times at 2, the first redeem leaves 1 and the rule stays; the second reaches 0 and
      // removes it. A rule added with 0 or less still applies once.
      if (--it->times <= 0) redeemScripts.erase(it);
      if (s.variant == FakeRedeemVariant::kUndecodable) return FakeHTTPResponse{200, {}, "{\"enrollment_id\":"};
      if (s.variant == FakeRedeemVariant::kStatus) {
        return FakeCodeRefusal(s.status, "REDEEM_REFUSED", "the enrollment cannot be redeemed now");
      }
      // The incomplete variant. Its credential id is made up for this answer and not stored, so
      // the enrollment keeps whatever credential it had.
      return FakeJSONAnswer(200, json{{"enrollment_id", e->EnrollmentID},
                                      {"agent", {{"agent_id", e->AgentID}, {"handle", e->Handle}}},
                                      {"local_credential", {{"credential_id", "cred_" + hex(12)}}}});
    }
    // A repeated redeem overwrites the credential id and secret here, so Enrollment reports the
    // latest pair.
    e->State = "redeemed";
    e->CredentialID = "cred_" + hex(12);
    e->AgentSecret = "as_" + hex(32);
    secrets[e->AgentSecret] = e->EnrollmentID;
    json out{{"enrollment_id", e->EnrollmentID},
             {"agent", {{"agent_id", e->AgentID}, {"handle", e->Handle}, {"display_name", e->DisplayName}}},
             {"local_credential",
              {{"credential_id", e->CredentialID},
               {"agent_secret", e->AgentSecret},
               {"base_url", baseURL},
               {"runtime", e->Runtime}}}};
    // The object is left out altogether when the enrollment has no hint, rather than sent as null.
    if (e->Ferlins) {
      const FakeFerlinsHint& h = *e->Ferlins;
      out["ferlins"] = json{{"runtime", h.Runtime},
                            {"model", h.Model},
                            {"agent_instructions", FakeNullable(h.AgentInstructions)},
                            {"bot_id", h.BotID},
                            {"bot_agent_id", h.BotAgentID},
                            {"owner_agent_id", h.OwnerAgentID},
                            {"schedule_timezone", h.ScheduleTimezone},
                            {"responds_to_mentions", h.RespondsToMentions}};
    }
    return FakeJSONAnswer(200, out);
  }

  FakeHTTPResponse ack(const FakeHTTPRequest& req, const std::string& token, std::string_view id) {
    FakeAgentEnrollment* e = enrollment(id, &token);
    // Built before any check, so that refused acknowledgements are recorded as well.
    FakeEnrollmentAck rec{std::string(id), req.Body, 0, req.Headers};
    // The returns below go through this helper, which stores the status actually sent beside the
    // raw body. A new return that bypassed it would be missing from Acks.
    auto answer = [&](FakeHTTPResponse r) {
      rec.Status = r.Status;
      acks.push_back(rec);
      return r;
    };
    if (!e) return answer(FakeCodeRefusal(404, "ENROLLMENT_NOT_FOUND", "no such enrollment"));
    // The false argument turns off parse exceptions: bad JSON gives a discarded value, which is
    // not an object, so state stays empty and the answer is 400.
    json body = json::parse(req.Body, nullptr, false);
    std::string state = body.is_object() ? FakeBodyString(body, "state") : "";
    if (state != "installed" && state != "failed") {
      return answer(FakeCodeRefusal(400, "INVALID_ACK", "state must be installed or failed"));
    }
    // Comes after the state check, so a clean-up confirmation also needs a state of installed or
    // failed. The answer is 409 even when the clean-up is confirmed; the daemon learns the close
    // reason from the code.
    if (e->State == "closed") {
      if (body.value("cleanup_done", false) == true) e->CleanupConfirmed = true;
      return answer(FakeCodeRefusal(409, e->ClosedCode, "the enrollment is closed"));
    }
    if (state == "installed") {
      e->State = "installed";
    } else if (body.value("retryable", true) == false) {
      e->State = "failed";
    }
    return answer(FakeJSONAnswer(200, json{{"ok", true}}));
  }

  FakeHTTPResponse agentsMe(const FakeHTTPRequest& req) {
    std::optional<std::string> secret = req.Bearer();
    // Checking with contains first keeps the lookup below from inserting an entry for an unknown
    // secret. Closing an enrollment does not remove its secret, so the check still passes
    // afterwards.
    if (!secret || !secrets.contains(*secret)) {
      return FakeCodeRefusal(401, "INVALID_AGENT_SECRET", "the agent secret is not valid");
    }
    FakeAgentEnrollment* e = enrollment(secrets[*secret]);
    return FakeJSONAnswer(200, json{{"agent_id", e ? e->AgentID : ""}, {"handle", e ? e->Handle : ""}});
  }

  FakeHTTPResponse ownedAgents(const FakeHTTPRequest& req, const std::string& token) {
    auto it = owned.find(token);
    std::string fingerprint = ownedFingerprint(token);
    bool autoInstall = it != owned.end() && it->second.autoInstall;
    // The empty check matters: a daemon with no manifest has the fingerprint "", and so does a
    // request without the parameter. Without it the two would match and be answered as unchanged.
    if (!fingerprint.empty() && agentsFakeQueryValue(req.Target, "fingerprint") == fingerprint) {
      return FakeJSONAnswer(200, json{{"ok", true},
                                      {"auto_install", autoInstall},
                                      {"fingerprint", fingerprint},
                                      {"unchanged", true},
                                      {"agents", json::array()}});
    }
    json agents = json::array();
    if (it != owned.end()) {
      for (const auto& a : it->second.agents) agents.push_back(ownedAgent(a));
    }
    return FakeJSONAnswer(200, json{{"ok", true},
                                    {"auto_install", autoInstall},
                                    {"fingerprint", fingerprint},
                                    {"unchanged", false},
                                    {"agents", agents}});
  }

  // Turns an agent from the daemon's manifest into a pending enrollment that then follows the
  // ordinary list, redeem and acknowledge path. Handle and display name come from the manifest,
  // the runtime from the request body.
  FakeHTTPResponse selfEnroll(const FakeHTTPRequest& req, const std::string& token) {
    json body = json::parse(req.Body, nullptr, false);
    if (!body.is_object()) return FakeCodeRefusal(400, "INVALID_REQUEST", "body must be a JSON object");
    std::string agentID = FakeBodyString(body, "agent_id");
    auto it = owned.find(token);
    const FakeOwnedAgent* agent = nullptr;
    if (it != owned.end()) {
      for (const auto& a : it->second.agents) {
        // There is no early exit, so if the manifest repeats an agent id the last entry is used.
        if (a.AgentID == agentID) agent = &a;
      }
    }
    if (!agent) return FakeCodeRefusal(404, "AGENT_NOT_FOUND", "no such owned agent");
    FakeAgentEnrollment e{.AgentID = agent->AgentID,
                          .Handle = agent->Handle,
                          .DisplayName = agent->DisplayName,
                          .Runtime = FakeBodyString(body, "runtime")};
    // Only this kind gets a hint, and only here is the requested model used. The bot and owner ids
    // are freshly generated, while BotAgentID is the agent's own id.
    if (agent->Kind == "ferlins") {
      e.Ferlins = FakeFerlinsHint{.Runtime = FakeBodyString(body, "runtime"),
                                  .Model = FakeBodyString(body, "model"),
                                  .AgentInstructions = agent->AgentInstructions,
                                  .BotID = "bot_" + hex(8),
                                  .BotAgentID = agent->AgentID,
                                  .OwnerAgentID = "ag_" + hex(16),
                                  .ScheduleTimezone = agent->ScheduleTimezone,
                                  .RespondsToMentions = agent->RespondsToMentions};
    }
    std::string id = queue(token, std::move(e));
    // Recorded only once the enrollment exists, so refused requests do not appear in
    // SelfEnrollments.
    selfEnrollments.push_back(FakeSelfEnrollment{req.Body, id});
    return FakeJSONAnswer(201, json{{"ok", true}, {"enrollment_id", id}});
  }

  FakeHTTPResponse teamInstalls(const std::string& token) {
    json items = json::array();
    for (const auto& i : installs) {
      if (i.token != token || i.item.State != "pending") continue;
      items.push_back(json{{"request_id", i.item.RequestID},
                           {"workspace_id", i.item.WorkspaceID},
                           {"runtime", i.item.Runtime},
                           {"state", i.item.State}});
    }
    return FakeJSONAnswer(200, json{{"team_installs", items}});
  }

  // Matches on the token as well as the id, so one daemon cannot reach another's request. The
  // pointer is valid until the next addInstall.
  Install* install(const std::string& token, std::string_view id) {
    for (auto& i : installs) {
      if (i.token == token && i.item.RequestID == id) return &i;
    }
    return nullptr;
  }

  FakeHTTPResponse teamInstallRoute(const FakeHTTPRequest& req, const std::string& token, std::string_view id,
                                    std::string_view what) {
    Install* i = install(token, id);
    if (!i) return FakeCodeRefusal(404, "TEAM_INSTALL_NOT_FOUND", "no such team install");
    json body = json::parse(req.Body, nullptr, false);
    if (!body.is_object()) return FakeCodeRefusal(400, "INVALID_REQUEST", "body must be a JSON object");
    // Redeeming leaves the request pending and can be repeated; the idempotency key is passed on
    // with the hash for the minting to use.
    if (what == "redeem") {
      std::string hash = FakeBodyString(body, "installation_id_hash");
      if (hash.empty()) return FakeCodeRefusal(400, "INVALID_REQUEST", "installation_id_hash is required");
      FakeTeamRunner r =
          ferlins.MintRunnerLocked(i->item.WorkspaceID, i->item.Runtime, hash, FakeBodyString(body, "idempotency_key"));
      json out = json::object();
      out["runner_id"] = r.RunnerID;
      // Each flag drops one key instead of sending it empty, so the daemon meets a field that is
      // really absent.
      if (!i->item.OmitSecret) out["runner_secret"] = r.RunnerSecret;
      if (!i->item.OmitWorkspace) out["workspace_id"] = r.WorkspaceID;
      if (!i->item.OmitRuntime) out["runtime"] = i->item.Runtime;
      if (!i->item.OmitBaseURL) out["base_url"] = baseURL;
      return FakeJSONAnswer(200, out);
    }
    // Recorded before the state is looked at. Unlike the enrollment acknowledgement, an
    // unrecognised state is still answered 200 and leaves the request pending, and "failed"
    // settles it without regard to retryable.
    installAcks.push_back(FakeTeamInstallAck{std::string(id), req.Body});
    std::string state = FakeBodyString(body, "state");
    if (state == "installed" || state == "failed") i->item.State = state;
    return FakeJSONAnswer(200, json{{"ok", true}});
  }

  // Receives the path with "/__fake/" removed and a body already known to be an object. It ends in
  // the same queue, close and addInstall steps as the public methods, so both ways of setting up a
  // test behave alike.
  FakeHTTPResponse controlRoute(std::string_view what, const json& body) {
    std::string token = FakeBodyString(body, "daemon_token");
    if (what == "enrollments") {
      FakeAgentEnrollment e{.AgentID = FakeBodyString(body, "agent_id"),
                            .Handle = FakeBodyString(body, "handle"),
                            .DisplayName = FakeBodyString(body, "display_name"),
                            .Runtime = FakeBodyString(body, "runtime")};
      if (token.empty() || e.Handle.empty()) {
        return FakeCodeRefusal(400, "INVALID_REQUEST", "daemon_token and handle are required");
      }
      // A "ferlins" value that is not an object is ignored, and the enrollment opens without a
      // hint.
      if (auto f = body.find("ferlins"); f != body.end() && f->is_object()) {
        FakeFerlinsHint h{.Runtime = FakeBodyString(*f, "runtime"),
                          .Model = FakeBodyString(*f, "model"),
                          .BotID = FakeBodyString(*f, "bot_id"),
                          .BotAgentID = FakeBodyString(*f, "bot_agent_id"),
                          .OwnerAgentID = FakeBodyString(*f, "owner_agent_id"),
                          .ScheduleTimezone = FakeBodyString(*f, "schedule_timezone"),
                          .RespondsToMentions = f->value("responds_to_mentions", false)};
        // Only a string sets the instructions; null, a missing key or another type leaves them
        // unset, which the redeem sends as null.
        if (auto ai = f->find("agent_instructions"); ai != f->end() && ai->is_string()) {
          h.AgentInstructions = ai->get<std::string>();
        }
        e.Ferlins = std::move(h);
      }
      std::string id = queue(token, std::move(e));
      return FakeJSONAnswer(200, json{{"ok", true}, {"enrollment_id", id}});
    }
    if (what == "enrollments/close") {
      std::string kind = FakeBodyString(body, "kind");
      // Anything other than "cancelled" or "expired", including a missing kind, closes as failed.
      FakeEnrollmentClose how = kind == "cancelled" ? FakeEnrollmentClose::kCancelled
                                : kind == "expired" ? FakeEnrollmentClose::kExpired
                                                    : FakeEnrollmentClose::kFailed;
      if (!close(FakeBodyString(body, "enrollment_id"), how)) {
        return FakeCodeRefusal(404, "ENROLLMENT_NOT_FOUND", "no such enrollment");
      }
      return FakeJSONAnswer(200, json{{"ok", true}});
    }
    if (what == "team-installs") {
      if (token.empty()) return FakeCodeRefusal(400, "INVALID_REQUEST", "daemon_token is required");
      std::string id = addInstall(token, FakeTeamInstall{.WorkspaceID = FakeBodyString(body, "workspace_id"),
                                                         .Runtime = FakeBodyString(body, "runtime")});
      return FakeJSONAnswer(200, json{{"ok", true}, {"request_id", id}});
    }
    return FakeCodeRefusal(404, "not_found", "no such control route");
  }

  // Looks the id up across all daemons and accepts any current state, so even an installed
  // enrollment can be closed.
  bool close(std::string_view id, FakeEnrollmentClose how) {
    FakeAgentEnrollment* e = enrollment(id);
    if (!e) return false;
    e->State = "closed";
    e->ClosedCode = agentsFakeCloseCode(how);
    // Reset so that closing again after a confirmed clean-up puts the enrollment back among the
    // clean-ups.
    e->CleanupConfirmed = false;
    return true;
  }

  std::string addInstall(const std::string& token, FakeTeamInstall t) {
    if (t.RequestID.empty()) t.RequestID = "tir_" + hex(12);
    std::string id = t.RequestID;
    installs.push_back(Install{token, std::move(t)});
    return id;
  }

  // The order of checks decides which refusal a bad request gets: version header, then bearer,
  // then method and route. Nullopt means the path belongs to someone else, while a claimed path
  // gets an answer even if it is an error.
  std::optional<FakeHTTPResponse> serve(const FakeHTTPRequest& req) {
    std::string_view path = req.Path;
    // The added "/" keeps a longer name such as "/daemon/agent-enrollments-old" from being claimed
    // by this prefix.
    bool enrollments_ = path == kAgentsEnrollmentsPath || path.starts_with(std::string(kAgentsEnrollmentsPath) + "/");
    bool teamInstalls_ = path == kAgentsTeamInstallsPath || path.starts_with(std::string(kAgentsTeamInstallsPath) + "/");
    bool me = path == "/agents/me";
    bool ownedRoute = path == "/daemon/owned-agents";
    // Until the control surface is enabled these paths are declined like any unknown one.
    bool controlPath = control && (path == "/__fake/enrollments" || path == "/__fake/enrollments/close" ||
                                   path == "/__fake/team-installs");
    if (!enrollments_ && !teamInstalls_ && !me && !ownedRoute && !controlPath) return std::nullopt;
    // Handled ahead of the header and bearer checks, so a control request needs neither.
    if (controlPath) {
      if (req.Method != "POST") return FakeCodeRefusal(405, "method_not_allowed", "use POST");
      json body = json::parse(req.Body, nullptr, false);
      if (!body.is_object()) return FakeCodeRefusal(400, "INVALID_REQUEST", "body must be a JSON object");
      return controlRoute(path.substr(std::string_view("/__fake/").size()), body);
    }
    if (!req.Header("X-Pellmor-CLI-Version")) {
      return FakeCodeRefusal(400, "CLI_VERSION_REQUIRED", "the X-Pellmor-CLI-Version header is required");
    }
    // Must come before the daemon lookup, because the bearer here is an agent secret and not a
    // daemon token.
    if (me) {
      if (req.Method != "GET") return FakeCodeRefusal(405, "method_not_allowed", "use GET");
      return agentsMe(req);
    }
    std::optional<FakeDaemon> d = pairing.BearerDaemonLocked(req);
    if (!d || d->State == FakeDaemonState::kRevoked) {
      return FakeCodeRefusal(401, "INVALID_DAEMON_TOKEN", "the daemon token is not valid");
    }
    if (d->State == FakeDaemonState::kReplaced) {
      return FakeCodeRefusal(403, "DAEMON_REPLACED", "this daemon was replaced by a newer pairing");
    }
    // Refers into the local d, so it is valid for the rest of this call only.
    const std::string& token = d->Token;
    if (ownedRoute) {
      if (req.Method != "GET") return FakeCodeRefusal(405, "method_not_allowed", "use GET");
      return ownedAgents(req, token);
    }
    if (path == kAgentsEnrollmentsPath) {
      if (req.Method == "GET") return list(req, token);
      if (req.Method == "POST") return selfEnroll(req, token);
      return FakeCodeRefusal(405, "method_not_allowed", "method not allowed");
    }
    if (path == kAgentsTeamInstallsPath) {
      if (req.Method != "GET") return FakeCodeRefusal(405, "method_not_allowed", "use GET");
      return teamInstalls(token);
    }
    // <prefix>/<id>/<redeem|ack>
    std::string_view prefix = enrollments_ ? kAgentsEnrollmentsPath : kAgentsTeamInstallsPath;
    // The exact paths have returned by now, so a "/" is known to follow the prefix. For
    // "/daemon/agent-enrollments/enr_1/ack" this leaves "enr_1/ack", split below into "enr_1" and
    // "ack".
    std::string_view rest = path.substr(prefix.size() + 1);
    // Searching from the end keeps slashes inside an id with the id: "a/b/ack" gives "a/b". A
    // slash at position 0 would mean an empty id and is refused.
    size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return FakeCodeRefusal(404, "not_found", "no such route");
    // Unescaped only after the split, so an encoded slash in the id cannot be taken for the
    // separator.
    std::string id = agentsFakeUnescape(rest.substr(0, slash));
    std::string_view what = rest.substr(slash + 1);
    if (what != "redeem" && what != "ack") return FakeCodeRefusal(404, "not_found", "no such route");
    if (req.Method != "POST") return FakeCodeRefusal(405, "method_not_allowed", "use POST");
    if (teamInstalls_) return teamInstallRoute(req, token, id, what);
    if (what == "redeem") return redeem(token, id);
    return ack(req, token, id);
  }
};

FakeAgents::FakeAgents(std::mutex& mu, std::string baseURL, FakePairing& pairing, FakeFerlins& ferlins)
    : mu_(mu), state_(std::make_unique<State>(std::move(baseURL), pairing, ferlins)) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
FakeAgents::~FakeAgents() = default;

// Takes no lock, since the caller already holds the mutex. For the same reason no handler may call
// the public methods: std::mutex is not recursive.
std::optional<FakeHTTPResponse> FakeAgents::serveLocked(const FakeHTTPRequest& req) { return state_->serve(req); }

std::string FakeAgents::QueueEnrollment(const std::string& daemonToken, FakeAgentEnrollment e) {
  std::lock_guard lock(mu_);
  return state_->queue(daemonToken, std::move(e));
}

bool FakeAgents::Close(std::string_view enrollmentID, FakeEnrollmentClose how) {
  std::lock_guard lock(mu_);
  return state_->close(enrollmentID, how);
}

// The id is not checked, so a script may be added before its enrollment is queued. It waits until
// a redeem reaches that enrollment while it is open.
void FakeAgents::ScriptRedeem(std::string_view enrollmentID, FakeRedeemVariant v, int status, int times) {
  std::lock_guard lock(mu_);
  state_->redeemScripts.push_back(State::Script{std::string(enrollmentID), v, status, times});
}

std::optional<FakeAgentEnrollment> FakeAgents::Enrollment(std::string_view enrollmentID) const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it after the lock is released while the service goes on
  // changing the original.
  if (FakeAgentEnrollment* e = state_->enrollment(enrollmentID)) return *e;
  return std::nullopt;
}

std::vector<FakeEnrollmentAck> FakeAgents::Acks() const {
  std::lock_guard lock(mu_);
  return state_->acks;
}

size_t FakeAgents::ListCalls() const {
  std::lock_guard lock(mu_);
  return state_->listCalls;
}

void FakeAgents::RevokeAgentSecret(std::string_view secret) {
  std::lock_guard lock(mu_);
  // An unknown secret is a no-op. The enrollment itself keeps its AgentSecret value; only the
  // credential check stops accepting it.
  state_->secrets.erase(std::string(secret));
}

void FakeAgents::SetOwnedAgents(const std::string& daemonToken, bool autoInstall, std::vector<FakeOwnedAgent> agents) {
  std::lock_guard lock(mu_);
  // Replaces the daemon's whole manifest instead of merging, so agents left out of the new list
  // are gone and can no longer self-enroll. Enrollments already opened for them are untouched.
  state_->owned[daemonToken] = State::Owned{autoInstall, std::move(agents)};
}

std::string FakeAgents::OwnedAgentsFingerprint(const std::string& daemonToken) const {
  std::lock_guard lock(mu_);
  return state_->ownedFingerprint(daemonToken);
}

std::vector<FakeSelfEnrollment> FakeAgents::SelfEnrollments() const {
  std::lock_guard lock(mu_);
  return state_->selfEnrollments;
}

std::string FakeAgents::AddTeamInstall(const std::string& daemonToken, FakeTeamInstall t) {
  std::lock_guard lock(mu_);
  return state_->addInstall(daemonToken, std::move(t));
}

std::vector<FakeTeamInstallAck> FakeAgents::TeamInstallAcks() const {
  std::lock_guard lock(mu_);
  return state_->installAcks;
}

void FakeAgents::EnableControlSurface() {
  std::lock_guard lock(mu_);
  state_->control = true;
}

}  // namespace pellmorbus::testing
