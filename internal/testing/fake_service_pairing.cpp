// The pairing half of the fake hosted service. Everything here runs under
// the service's one mutex: the routes are called with it held (from the I/O
// thread), the test-facing members take it themselves.
#include "internal/testing/fake_service_pairing.h"

#include <algorithm>
#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/pairing/device_code.h"
#include "internal/testing/fake_service_answers.h"

namespace pellmorbus::testing {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

namespace {

// The flat error body the pairing clients read.
FakeHTTPResponse pairingRefusal(int status, std::string_view code, std::string_view text, bool retryable = false,
                         std::optional<int> interval = std::nullopt) {
  json body{{"error", text}, {"code", code}, {"retryable", retryable}};
  // The interval member is left out entirely unless the caller gives one.
  if (interval) body["interval"] = *interval;
  return FakeJSONAnswer(status, body);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The daemon id inside a token of the daemon-token shape, else "".
std::string tokenDaemonID(std::string_view token) {
  // Undoes the layout that issueDaemon writes: token prefix, account id, "_", daemon id, "_",
  // random tail. The id must follow an underscore and be closed by one.
  if (!base::HasPrefix(token, kDaemonTokenPrefix)) return "";
  token.remove_prefix(kDaemonTokenPrefix.size());
  size_t at = token.find(kDaemonIDPrefix);
  if (at == std::string_view::npos || at == 0 || token[at - 1] != '_') return "";
  std::string_view rest = token.substr(at);
  // The search starts after the id prefix, so an underscore within the prefix itself cannot end
  // the id early.
  size_t end = rest.find('_', kDaemonIDPrefix.size());
  if (end == std::string_view::npos) return "";
  std::string_view id = rest.substr(0, end);
  if (!std::all_of(id.begin() + kDaemonIDPrefix.size(), id.end(), isLowerHex)) return "";
  return std::string(id);
}

std::string stateName(FakeDeviceCodeState s) {
  switch (s) {
    case FakeDeviceCodeState::kPending: return "pending";
    case FakeDeviceCodeState::kApproved: return "approved";
    case FakeDeviceCodeState::kDenied: return "denied";
    case FakeDeviceCodeState::kRedeemed: return "redeemed";
    case FakeDeviceCodeState::kExpired: return "expired";
  }
  // Reached only for a value outside the enum. The switch has no default, so compilers that warn
  // about unhandled enumerators can point out a new state.
  return "";
}

std::string stateName(FakeDaemonState s) {
  switch (s) {
    case FakeDaemonState::kActive: return "active";
    case FakeDaemonState::kRevoked: return "revoked";
    case FakeDaemonState::kReplaced: return "replaced";
  }
  return "";
}

}  // namespace

// The body breaks off inside an object, so a client's JSON parser must fail on it whatever the
// status says.
FakeHTTPResponse UnreadableAnswer(int status) { return FakeHTTPResponse{status, {}, "{not json"}; }

// The body is one valid JSON string of exactly the given size, quotes included: 10 gives eight
// x's. Sizes below 2 give just the two quotes; the test keeps the unsigned subtraction from
// wrapping.
FakeHTTPResponse OversizedAnswer(int status, size_t bytes) {
  std::string body = "\"";
  body.append(bytes > 2 ? bytes - 2 : 0, 'x');
  body += "\"";
  return FakeHTTPResponse{status, {}, std::move(body)};
}

FakeHTTPResponse RedirectAnswer(std::string location, int status) {
  return FakeHTTPResponse{status, {{"Location", std::move(location)}}, "{}"};
}

struct FakePairing::State {
  // The public record plus the times that callers do not get to see. They are on the steady clock,
  // so a change of the system time neither expires a code nor stretches its life.
  struct Code {
    FakeDeviceCode pub;
    steady::time_point issued;
    // Empty until the first redeem, which therefore can never be too soon.
    std::optional<steady::time_point> lastRedeem;
  };

  std::string baseURL;
  std::mt19937_64 rng{std::random_device{}()};
  std::vector<FakeAccount> accounts;
  std::vector<Code> codes;
  std::vector<FakeDaemon> daemons;
  // No value means no limit, whereas 0 refuses every daemon mint.
  std::optional<size_t> ephemeralLimit;
  std::vector<FakeEphemeralIdentity> identities;
  int startInterval = 1;
  int startExpiresIn = 600;
  bool enforceInterval = false;
  // Empty means that nothing is approved automatically.
  std::string autoAccount;
  int autoAfter = 1;
  bool control = false;

  std::string hex(size_t n) { return FakeRandomHex(rng, n); }
  std::string uuid() { return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12); }

  // Like the other lookups below, this returns a pointer into a vector, valid only until that
  // vector grows. Callers use it before adding an element of the same type.
  FakeAccount* account(std::string_view id) {
    for (auto& a : accounts) {
      if (a.AccountID == id) return &a;
    }
    return nullptr;
  }
  Code* codeByUser(std::string_view userCode) {
    for (auto& c : codes) {
      if (c.pub.UserCode == userCode) return &c;
    }
    return nullptr;
  }
  Code* codeByDevice(std::string_view deviceCode) {
    for (auto& c : codes) {
      if (c.pub.DeviceCode == deviceCode) return &c;
    }
    return nullptr;
  }
  FakeDaemon* daemonByID(std::string_view id) {
    for (auto& d : daemons) {
      if (d.DaemonID == id) return &d;
    }
    return nullptr;
  }
  // The daemon whose token the request carries as bearer; marks it claimed.
  FakeDaemon* bearerDaemon(const FakeHTTPRequest& req, std::string* token = nullptr) {
    std::optional<std::string> bearer = req.Bearer();
    if (!bearer) return nullptr;
    std::string t = *bearer;
    // Filled in even when no daemon matches, so that verify can look at the unknown token and
    // choose between its two refusals.
    if (token) *token = t;
    for (auto& d : daemons) {
      // The empty test keeps a blank bearer from matching a daemon stored with a blank token. The
      // state is not looked at, so revoked and replaced daemons are returned as well and the
      // callers must check.
      if (!t.empty() && d.Token == t) {
        d.Claimed = true;
        return &d;
      }
    }
    return nullptr;
  }

  FakeAccount addAccount(std::string ownerHandle) {
    FakeAccount a{.AccountID = std::string(kAccountIDPrefix) + hex(12), .OwnerHandle = std::move(ownerHandle)};
    accounts.push_back(a);
    // Returns a copy, since a later account may move the stored one.
    return a;
  }
  std::string addArkKey(std::string_view accountID) {
    // An unknown account gives "" and changes nothing.
    FakeAccount* a = account(accountID);
    if (!a) return "";
    std::string key = std::string(kKeyTokenPrefix) + hex(12) + "_" + hex(32);
    a->ArkKeys.push_back(key);
    return key;
  }
  FakeDaemon issueDaemon(const FakeAccount& a, std::string label) {
    FakeDaemon d;
    d.DaemonID = std::string(kDaemonIDPrefix) + hex(32);
    // The daemon id is part of the token so that tokenDaemonID can recover it later. With an empty
    // account id the underscore before the daemon id is still there, and the token can still be
    // read.
    d.Token = std::string(kDaemonTokenPrefix) + a.AccountID + "_" + d.DaemonID + "_" + uuid() + hex(12);
    d.AccountID = a.AccountID;
    d.OwnerHandle = a.OwnerHandle;
    d.Label = std::move(label);
    daemons.push_back(d);
    return d;
  }

  // Marks a code expired once its lifetime has passed.
  void age(Code& c) {
    // Only pending and approved codes can expire; denied and redeemed ones keep their outcome. No
    // timer runs, so approve, settle, redeem and DeviceCodes call this before they use the state.
    bool live = c.pub.State == FakeDeviceCodeState::kPending || c.pub.State == FakeDeviceCodeState::kApproved;
    if (live && steady::now() > c.issued + std::chrono::seconds(c.pub.ExpiresIn)) {
      c.pub.State = FakeDeviceCodeState::kExpired;
    }
  }

  base::Error approve(std::string_view userCode, std::string_view accountID, int registering,
                      std::string registeringCode) {
    Code* c = codeByUser(userCode);
    if (!c) return base::Errorf("fake service: no device code with user code %q", userCode);
    // Aged first, so that a code whose lifetime has run out is reported as expired and cannot be
    // approved.
    age(*c);
    if (c->pub.State != FakeDeviceCodeState::kPending) {
      return base::Errorf("fake service: user code %s is %s, not pending", userCode, stateName(c->pub.State));
    }
    // The last check comes before the first write, so a refused approval leaves the code as it
    // was.
    if (!account(accountID)) return base::Errorf("fake service: no account %q", accountID);
    c->pub.State = FakeDeviceCodeState::kApproved;
    c->pub.AccountID = std::string(accountID);
    // Above zero, this many otherwise successful redeems are answered with 503 and registeringCode
    // before the daemon is issued.
    c->pub.RegisteringLeft = registering;
    c->pub.RegisteringCode = std::move(registeringCode);
    return {};
  }

  base::Error settle(std::string_view userCode, FakeDeviceCodeState to) {
    Code* c = codeByUser(userCode);
    if (!c) return base::Errorf("fake service: no device code with user code %q", userCode);
    age(*c);
    // An approved code can still be denied or expired as long as it has not been redeemed. After
    // that, or after an earlier settlement, the call fails and the state stays.
    if (c->pub.State != FakeDeviceCodeState::kPending && c->pub.State != FakeDeviceCodeState::kApproved) {
      return base::Errorf("fake service: user code %s is %s", userCode, stateName(c->pub.State));
    }
    c->pub.State = to;
    return {};
  }

  // ---- routes ----

  FakeHTTPResponse start(const FakeHTTPRequest& req) {
    // Parsing without exceptions turns bad text into a discarded value, which is_object() rejects
    // along with arrays and plain values.
    json body = json::parse(req.Body, nullptr, false);
    if (!body.is_object()) return pairingRefusal(400, "INVALID_REQUEST", "body must be a JSON object");
    Code c;
    c.issued = steady::now();
    c.pub.DeviceCode = std::string(kDeviceCodePrefix) + uuid() + "_" + uuid();
    // codeByUser returns the first match, so a repeated user code would hide the newer entry.
    // Finished codes stay in the list and count as taken too.
    do {
      c.pub.UserCode = FakeRandomText(rng, kUserCodeAlphabet, 8);
    } while (codeByUser(c.pub.UserCode));
    c.pub.VerificationURI = baseURL + "/pair";
    c.pub.VerificationURIComplete = baseURL + "/pair?code=" + c.pub.UserCode;
    // The interval and lifetime are copied into the code, so changing the settings later affects
    // only codes started afterwards.
    c.pub.Interval = startInterval;
    c.pub.ExpiresIn = startExpiresIn;
    c.pub.Label = FakeBodyString(body, "label");
    c.pub.Platform = FakeBodyString(body, "platform");
    codes.push_back(c);
    return FakeJSONAnswer(200, json{{"device_code", c.pub.DeviceCode},
                                    {"user_code", c.pub.UserCode},
                                    {"verification_uri", c.pub.VerificationURI},
                                    {"verification_uri_complete", c.pub.VerificationURIComplete},
                                    {"interval", c.pub.Interval},
                                    {"expires_in", c.pub.ExpiresIn}});
  }

  FakeHTTPResponse redeem(const FakeHTTPRequest& req) {
    json body = json::parse(req.Body, nullptr, false);
    std::string deviceCode = FakeBodyString(body, "device_code");
    if (!DeviceCodeShaped(deviceCode)) {
      return pairingRefusal(400, "INVALID_DEVICE_CODE", "the device code is malformed");
    }
    Code* c = codeByDevice(deviceCode);
    if (!c) return pairingRefusal(404, "PAIR_CODE_NOT_FOUND", "no such pairing code");
    FakeDeviceCode& code = c->pub;
    // Counted before any refusal for state or pace, so every redeem of a known code counts towards
    // autoAfter, including one that comes too soon.
    ++code.Redeems;
    age(*c);
    switch (code.State) {
      case FakeDeviceCodeState::kExpired: return pairingRefusal(410, "PAIR_CODE_EXPIRED", "the pairing code expired");
      case FakeDeviceCodeState::kDenied: return pairingRefusal(400, "PAIR_DENIED", "access_denied");
      case FakeDeviceCodeState::kRedeemed:
        return pairingRefusal(409, "PAIR_ALREADY_REDEEMED", "the pairing code was already redeemed");
      case FakeDeviceCodeState::kPending:
      case FakeDeviceCodeState::kApproved: break;
    }
    steady::time_point now = steady::now();
    // Worked out before lastRedeem is overwritten, and every attempt restarts the wait. With an
    // interval of 5 s, redeems at 0, 3 and 7 s give one pass and two refusals, and the next is
    // accepted from 12 s on.
    bool tooSoon = enforceInterval && c->lastRedeem && now < *c->lastRedeem + std::chrono::seconds(code.Interval);
    c->lastRedeem = now;
    if (tooSoon) return pairingRefusal(429, "RATE_LIMITED", "slow_down", true, code.Interval);
    // The approval takes effect within this same request: with autoAfter 3, two redeems answer
    // PAIR_PENDING and the third goes on to issue the daemon. If the account does not exist the
    // code simply stays pending.
    if (code.State == FakeDeviceCodeState::kPending && !autoAccount.empty() && code.Redeems >= autoAfter &&
        account(autoAccount)) {
      code.State = FakeDeviceCodeState::kApproved;
      code.AccountID = autoAccount;
    }
    if (code.State == FakeDeviceCodeState::kPending) {
      return pairingRefusal(400, "PAIR_PENDING", "authorization_pending", true, code.Interval);
    }
    FakeAccount* a = account(code.AccountID);
    // The code stays approved, so a later redeem can succeed once the profile is no longer marked
    // missing.
    if (!a || a->ProfileMissing) {
      return pairingRefusal(409, "PAIR_OWNER_PROFILE_MISSING", "the account's owner profile could not be found");
    }
    if (code.RegisteringLeft > 0) {
      // The state is left alone and the answer is retryable: starting from 2, two redeems get 503
      // and the third gets the token.
      --code.RegisteringLeft;
      return pairingRefusal(503, code.RegisteringCode, "the computer is still being registered", true);
    }
    // This grows only the daemon list, so the references to the account and the code stay valid.
    FakeDaemon d = issueDaemon(*a, code.Label);
    // From here on every redeem gets 409, so one code yields at most one daemon token.
    code.State = FakeDeviceCodeState::kRedeemed;
    code.DaemonID = d.DaemonID;
    return FakeJSONAnswer(200, json{{"daemon_token", d.Token},
                                    {"daemon_id", d.DaemonID},
                                    {"owner_handle", d.OwnerHandle},
                                    {"label", d.Label},
                                    {"capabilities", json::array({"notifications", "agents"})}});
  }

  FakeHTTPResponse verify(const FakeHTTPRequest& req) {
    std::string token;
    FakeDaemon* d = bearerDaemon(req, &token);
    if (!d) {
      std::string id = tokenDaemonID(token);
      // 404 is kept for a well-formed token whose daemon id is unknown. A token that names a known
      // daemon but differs elsewhere gets 401, as does a request without a bearer.
      if (!id.empty() && !daemonByID(id)) return pairingRefusal(404, "DAEMON_NOT_FOUND", "no such daemon");
      return pairingRefusal(401, "INVALID_DAEMON_TOKEN", "the daemon token is not valid");
    }
    if (d->State == FakeDaemonState::kRevoked) {
      // A revoked daemon gets the same code as an invalid token, and only the text differs; a
      // replaced one has its own 409 below.
      return pairingRefusal(401, "INVALID_DAEMON_TOKEN", "this daemon was revoked");
    }
    if (d->State == FakeDaemonState::kReplaced) {
      return pairingRefusal(409, "DAEMON_REPLACED", "this daemon was replaced by a newer pairing");
    }
    return FakeJSONAnswer(200, json{{"ok", true}, {"daemon_id", d->DaemonID}});
  }

  FakeHTTPResponse selfRevoke(const FakeHTTPRequest& req) {
    FakeDaemon* d = bearerDaemon(req);
    // A replaced daemon may still revoke itself. Doing it twice gives 401 the second time.
    if (!d || d->State == FakeDaemonState::kRevoked) {
      return pairingRefusal(401, "INVALID_DAEMON_TOKEN", "the daemon token is not valid");
    }
    d->State = FakeDaemonState::kRevoked;
    return FakeJSONAnswer(200, json{{"ok", true}, {"daemon_id", d->DaemonID}});
  }

  FakeHTTPResponse replacePrevious(const FakeHTTPRequest& req) {
    FakeDaemon* next = bearerDaemon(req);
    // The caller is the new daemon, and it must be active: one that has been replaced or revoked
    // cannot retire another.
    if (!next || next->State != FakeDaemonState::kActive) {
      return pairingRefusal(401, "INVALID_DAEMON_TOKEN", "the daemon token is not valid");
    }
    json body = json::parse(req.Body, nullptr, false);
    std::string prevID = FakeBodyString(body, "previous_daemon_id");
    std::string prevToken = FakeBodyString(body, "previous_daemon_token");
    if (prevID.empty() || prevToken.empty()) {
      return pairingRefusal(400, "INVALID_REQUEST", "previous_daemon_id and previous_daemon_token are required");
    }
    std::string nextID = next->DaemonID;
    std::string nextAccount = next->AccountID;
    FakeDaemon* prev = daemonByID(prevID);
    if (!prev) return pairingRefusal(404, "DAEMON_NOT_FOUND", "no such previous daemon");
    // Checked before the account and the state, so a caller that does not hold the previous token
    // learns nothing about either.
    if (prev->Token != prevToken) return pairingRefusal(403, "PREVIOUS_DAEMON_MISMATCH", "the previous daemon token does not match");
    if (prev->DaemonID == nextID) return pairingRefusal(400, "INVALID_REQUEST", "a daemon cannot replace itself");
    // Compared only when both accounts are known, as daemons added with a fixed token carry none.
    if (!prev->AccountID.empty() && !nextAccount.empty() && prev->AccountID != nextAccount) {
      return pairingRefusal(403, "ACCOUNT_MISMATCH", "the previous daemon belongs to another account");
    }
    // A daemon already replaced is not refused, so repeating the call succeeds again and records
    // the latest caller in ReplacedBy.
    if (prev->State == FakeDaemonState::kRevoked) return pairingRefusal(409, "DAEMON_REVOKED", "the previous daemon was revoked");
    prev->State = FakeDaemonState::kReplaced;
    prev->ReplacedBy = nextID;
    return FakeJSONAnswer(200, json{{"ok", true}});
  }

  // An answer means refusal; nullopt means that the body is fine. An absent display_name leaves
  // the output as the caller set it.
  std::optional<FakeHTTPResponse> mintBody(const FakeHTTPRequest& req, std::string& displayName) {
    // An empty body counts as an empty object, because every member is optional.
    json body = req.Body.empty() ? json::object() : json::parse(req.Body, nullptr, false);
    if (!body.is_object()) return pairingRefusal(400, "INVALID_REQUEST", "body must be a JSON object");
    if (auto it = body.find("display_name"); it != body.end()) {
      if (!it->is_string()) return pairingRefusal(400, "INVALID_DISPLAY_NAME", "display_name must be a string");
      // A name of spaces only becomes empty here, and mint then uses the handle in its place.
      displayName = std::string(base::TrimSpace(it->get<std::string>()));
    }
    return std::nullopt;
  }

  FakeEphemeralIdentity mint(std::string daemonID, std::string accountID, std::string owner,
                             const std::string& displayName) {
    FakeEphemeralIdentity id;
    id.DaemonID = std::move(daemonID);
    id.AccountID = std::move(accountID);
    id.Owner = std::move(owner);
    // Reads id.Owner because owner has just been moved from. The owner "acme" gives a handle such
    // as acme.e-1f2e3d4c.
    id.Handle = id.Owner + ".e-" + hex(8);
    id.AgentSecret = std::string(kAgentSecretPrefix) + hex(40);
    id.AgentID = "agt_" + hex(16);
    id.DisplayName = displayName.empty() ? id.Handle : displayName;
    // This uses the system clock, since the time is sent to clients, and is cut to whole seconds.
    // It is only reported: nothing here removes an identity once it has passed.
    id.ExpiresAt = base::FormatRFC3339(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(24)));
    identities.push_back(id);
    return id;
  }

  static FakeHTTPResponse minted(const FakeEphemeralIdentity& id) {
    return FakeJSONAnswer(201, json{{"handle", id.Handle},
                                    {"agent_secret", id.AgentSecret},
                                    {"agent_id", id.AgentID},
                                    {"display_name", id.DisplayName},
                                    {"expires_at", id.ExpiresAt},
                                    {"owner", id.Owner},
                                    {"identity_class", "ephemeral"}});
  }

  FakeHTTPResponse daemonMint(const FakeHTTPRequest& req) {
    FakeDaemon* d = bearerDaemon(req);
    if (!d || d->State != FakeDaemonState::kActive) {
      return pairingRefusal(401, "unauthorized", "unknown daemon token");
    }
    // Any non-empty value will do; the version itself is not compared with anything.
    if (req.Header("X-Pellmor-CLI-Version").value_or("").empty()) {
      return pairingRefusal(400, "cli_version_required", "X-Pellmor-CLI-Version header is required");
    }
    std::string displayName;
    if (auto bad = mintBody(req, displayName)) return *bad;
    std::string daemonID = d->DaemonID;
    // Counts every identity the daemon has minted so far, as none is ever dropped from the list.
    // With a limit of 2 the third request gets 409.
    size_t held = std::count_if(identities.begin(), identities.end(),
                                [&](const FakeEphemeralIdentity& i) { return i.DaemonID == daemonID; });
    if (ephemeralLimit && held >= *ephemeralLimit) {
      return pairingRefusal(409, "ephemeral_limit", "this daemon holds its limit of ephemeral identities");
    }
    return minted(mint(daemonID, d->AccountID, d->OwnerHandle, displayName));
  }

  FakeHTTPResponse arkMint(const FakeHTTPRequest& req) {
    std::string key = req.Bearer().value_or("");
    FakeAccount* a = nullptr;
    for (auto& acc : accounts) {
      // The empty test makes a request without a bearer fail here even if an account held a blank
      // key.
      if (!key.empty() && std::find(acc.ArkKeys.begin(), acc.ArkKeys.end(), key) != acc.ArkKeys.end()) a = &acc;
    }
    if (!a) return pairingRefusal(401, "INVALID_ARK_KEY", "the ark key is not valid");
    std::string displayName;
    if (auto bad = mintBody(req, displayName)) return *bad;
    // The blank daemon id keeps these identities out of any real daemon's count against the limit.
    return minted(mint("", a->AccountID, a->OwnerHandle, displayName));
  }

  // Daemon tokens, device codes and agent secrets are left out of this dump, while ark keys are
  // included.
  json stateJSON() const {
    json out{{"accounts", json::array()}, {"device_codes", json::array()}, {"daemons", json::array()},
             {"agents", json::array()}};
    for (const auto& a : accounts) {
      out["accounts"].push_back({{"account_id", a.AccountID}, {"owner_handle", a.OwnerHandle},
                                 {"ark_keys", a.ArkKeys}, {"profile_missing", a.ProfileMissing}});
    }
    for (const auto& c : codes) {
      out["device_codes"].push_back({{"user_code", c.pub.UserCode}, {"state", stateName(c.pub.State)},
                                     {"label", c.pub.Label}, {"account_id", c.pub.AccountID},
                                     {"daemon_id", c.pub.DaemonID}, {"redeems", c.pub.Redeems}});
    }
    for (const auto& d : daemons) {
      out["daemons"].push_back({{"daemon_id", d.DaemonID}, {"account_id", d.AccountID},
                                {"owner_handle", d.OwnerHandle}, {"label", d.Label},
                                {"state", stateName(d.State)}, {"replaced_by", d.ReplacedBy},
                                {"claimed", d.Claimed}});
    }
    for (const auto& i : identities) {
      out["agents"].push_back({{"handle", i.Handle}, {"agent_id", i.AgentID}, {"owner", i.Owner},
                               {"account_id", i.AccountID}, {"daemon_id", i.DaemonID}});
    }
    return out;
  }

  FakeHTTPResponse controlRoute(const FakeHTTPRequest& req) {
    // Relies on the path starting with the control prefix, which serve has checked.
    std::string what = req.Path.substr(kFakeControlPrefix.size());
    // Answered before the method and body checks, as it is the one control route that is a GET and
    // takes no body.
    if (what == "state" && req.Method == "GET") return FakeJSONAnswer(200, stateJSON());
    if (req.Method != "POST") return pairingRefusal(405, "method_not_allowed", "use POST");
    json body = json::parse(req.Body, nullptr, false);
    if (!body.is_object()) return pairingRefusal(400, "INVALID_REQUEST", "body must be a JSON object");
    // Turns the outcome of a state change into an answer: a set error becomes 409 with its
    // message, none becomes ok.
    auto done = [](const base::Error& err) {
      return err ? pairingRefusal(409, "CONTROL_REFUSED", err.Message()) : FakeJSONAnswer(200, json{{"ok", true}});
    };
    if (what == "accounts") {
      std::string handle = FakeBodyString(body, "owner_handle");
      if (handle.empty()) return pairingRefusal(400, "INVALID_REQUEST", "owner_handle is required");
      FakeAccount a = addAccount(handle);
      // An account made here gets one ark key at once, so that a single call is enough to start
      // minting.
      std::string key = addArkKey(a.AccountID);
      return FakeJSONAnswer(200, json{{"account_id", a.AccountID}, {"owner_handle", a.OwnerHandle}, {"ark_key", key}});
    }
    if (what == "approve") {
      return done(approve(FakeBodyString(body, "user_code"), FakeBodyString(body, "account_id"), 0, ""));
    }
    if (what == "deny") return done(settle(FakeBodyString(body, "user_code"), FakeDeviceCodeState::kDenied));
    if (what == "expire") return done(settle(FakeBodyString(body, "user_code"), FakeDeviceCodeState::kExpired));
    if (what == "auto-approve") {
      autoAccount = FakeBodyString(body, "account_id");
      // Without "after" the very first redeem is approved. A blank account id switches automatic
      // approval off.
      autoAfter = body.value("after", 1);
      return FakeJSONAnswer(200, json{{"ok", true}});
    }
    return pairingRefusal(404, "not_found", "no such control route");
  }

  // Paths match exactly and each appears once in the table, so a wrong method on a known path can
  // be refused straight away. nullopt tells the caller that the request belongs to no route here.
  std::optional<FakeHTTPResponse> serve(const FakeHTTPRequest& req) {
    struct R {
      std::string_view method;
      std::string_view path;
      FakeHTTPResponse (State::*fn)(const FakeHTTPRequest&);
    };
    static constexpr R kRoutes[] = {
        {"POST", "/daemon/pair/start", &State::start},
        {"POST", "/daemon/pair/redeem", &State::redeem},
        {"POST", "/daemon/replace-previous", &State::replacePrevious},
        {"GET", "/daemon/verify", &State::verify},
        {"POST", "/daemon/self-revoke", &State::selfRevoke},
        {"POST", "/agents/ephemeral", &State::arkMint},
        {"POST", "/daemon/agents/ephemeral", &State::daemonMint},
    };
    for (const auto& r : kRoutes) {
      if (req.Path != r.path) continue;
      if (req.Method != r.method) return pairingRefusal(405, "method_not_allowed", "method not allowed");
      return (this->*r.fn)(req);
    }
    // While the control surface is off, its paths give nullopt like any unknown one.
    if (control && base::HasPrefix(req.Path, kFakeControlPrefix)) return controlRoute(req);
    return std::nullopt;
  }
};

FakePairing::FakePairing(std::mutex& mu, std::string baseURL) : mu_(mu), state_(std::make_unique<State>()) {
  state_->baseURL = std::move(baseURL);
}
FakePairing::~FakePairing() = default;

std::optional<FakeHTTPResponse> FakePairing::serveLocked(const FakeHTTPRequest& req) { return state_->serve(req); }

FakeAccount FakePairing::AddAccount(std::string ownerHandle) {
  std::lock_guard lock(mu_);
  return state_->addAccount(std::move(ownerHandle));
}

std::string FakePairing::AddArkKey(std::string_view accountID) {
  std::lock_guard lock(mu_);
  return state_->addArkKey(accountID);
}

void FakePairing::SetProfileMissing(std::string_view accountID, bool missing) {
  std::lock_guard lock(mu_);
  // An unknown account is ignored. The flag is read at each redeem, so it also affects codes
  // already approved.
  if (FakeAccount* a = state_->account(accountID)) a->ProfileMissing = missing;
}

base::Error FakePairing::Approve(std::string_view userCode, std::string_view accountID) {
  std::lock_guard lock(mu_);
  return state_->approve(userCode, accountID, 0, "");
}

base::Error FakePairing::Deny(std::string_view userCode) {
  std::lock_guard lock(mu_);
  return state_->settle(userCode, FakeDeviceCodeState::kDenied);
}

base::Error FakePairing::Expire(std::string_view userCode) {
  std::lock_guard lock(mu_);
  return state_->settle(userCode, FakeDeviceCodeState::kExpired);
}

// With redeems set to 2 and a code of "X", two redeems answer 503 with "X" and the third issues
// the daemon.
base::Error FakePairing::ApproveStillRegistering(std::string_view userCode, std::string_view accountID, int redeems,
                                                 std::string code) {
  std::lock_guard lock(mu_);
  return state_->approve(userCode, accountID, redeems, std::move(code));
}

void FakePairing::AutoApprove(std::string accountID, int afterRedeems) {
  std::lock_guard lock(mu_);
  // The account is not checked here; redeem looks it up each time, so it may be added after this
  // call.
  state_->autoAccount = std::move(accountID);
  state_->autoAfter = afterRedeems;
}

void FakePairing::SetStartInterval(int seconds) {
  std::lock_guard lock(mu_);
  state_->startInterval = seconds;
}

void FakePairing::SetStartExpiresIn(int seconds) {
  std::lock_guard lock(mu_);
  state_->startExpiresIn = seconds;
}

// Read at each redeem, so it also governs codes already started. Redeem times are recorded while
// it is off, so the first redeem after switching it on may already be too soon.
void FakePairing::EnforceInterval(bool on) {
  std::lock_guard lock(mu_);
  state_->enforceInterval = on;
}

FakeDaemon FakePairing::AddDaemon(std::string_view accountID, std::string label) {
  std::lock_guard lock(mu_);
  FakeAccount* a = state_->account(accountID);
  // An unknown account does not fail: the daemon is issued with a blank account id and owner
  // handle.
  FakeAccount none;
  return state_->issueDaemon(a ? *a : none, std::move(label));
}

std::vector<FakeAccount> FakePairing::Accounts() const {
  std::lock_guard lock(mu_);
  return state_->accounts;
}

std::vector<FakeDeviceCode> FakePairing::DeviceCodes() const {
  std::lock_guard lock(mu_);
  std::vector<FakeDeviceCode> out;
  for (auto& c : state_->codes) {
    // Aging changes the stored codes although the method is const, since the state is reached
    // through a pointer. It makes the returned states current without a redeem having to happen
    // first.
    state_->age(c);
    out.push_back(c.pub);
  }
  return out;
}

std::vector<FakeDaemon> FakePairing::Daemons() const {
  std::lock_guard lock(mu_);
  return state_->daemons;
}

std::optional<FakeDaemon> FakePairing::Daemon(std::string_view daemonID) const {
  std::lock_guard lock(mu_);
  if (FakeDaemon* d = state_->daemonByID(daemonID)) return *d;
  return std::nullopt;
}

std::string FakePairing::StateJSON() const {
  std::lock_guard lock(mu_);
  return state_->stateJSON().dump(2);
}

void FakePairing::EnableControlSurface() {
  std::lock_guard lock(mu_);
  state_->control = true;
}

// For tests that need a known token. It is stored as given and has to match the bearer exactly,
// and the daemon has no account id.
void FakePairing::AddDaemonWithToken(std::string token, std::string daemonID, std::string ownerHandle) {
  std::lock_guard lock(mu_);
  state_->daemons.push_back(
      FakeDaemon{.DaemonID = std::move(daemonID), .Token = std::move(token), .OwnerHandle = std::move(ownerHandle)});
}

void FakePairing::SetEphemeralLimit(size_t perDaemon) {
  // Counts identities already minted, so a limit below that number blocks the daemon's next mint
  // but removes nothing.
  std::lock_guard lock(mu_);
  state_->ephemeralLimit = perDaemon;
}

std::vector<FakeEphemeralIdentity> FakePairing::Agents() const {
  std::lock_guard lock(mu_);
  return state_->identities;
}

void FakePairing::RevokeDaemon(std::string_view daemonID) {
  std::lock_guard lock(mu_);
  // The record stays in the list, so verify answers 401 for its token rather than the 404 of an
  // unknown daemon.
  if (FakeDaemon* d = state_->daemonByID(daemonID)) d->State = FakeDaemonState::kRevoked;
}

// The caller must already hold the mutex. The lookup marks the daemon claimed and returns it in
// any state, so the caller has to check the state; the copy stays valid after the mutex is
// released.
std::optional<FakeDaemon> FakePairing::BearerDaemonLocked(const FakeHTTPRequest& req) {
  if (FakeDaemon* d = state_->bearerDaemon(req)) return *d;
  return std::nullopt;
}

}  // namespace pellmorbus::testing
