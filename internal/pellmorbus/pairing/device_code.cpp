/*
 * Pairs a computer with the service in two steps: startBusPairSession takes a snapshot of the
 * stored credentials and requests a device code, then busPairPollRedeem trades that code for a
 * daemon token. The start answer passes through decodeBusPairStartResponse and
 * validateBusPairPending before a caller gets it, so a link on a foreign origin ends the pairing
 * early. Redeem answers are decoded leniently into a struct, and the poll loop decides by HTTP
 * status whether to wait, give up or return. Errors marked by busPairTerminal tell callers that
 * the code is finished; unmarked errors leave that open. Time comes from base::Now and
 * PairingSleep, which can be replaced.
 */
#include "internal/pellmorbus/pairing/device_code.h"

#include "internal/pellmorbus/pairing/completion.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/pairing/pairing_http.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {

using json = nlohmann::json;
using std::chrono::seconds;

const base::Error errBusPairStateChanged =
    base::Error::Sentinel("daemon pairing changed while its state was being checked");

namespace {

// The lines carry the service's link, code and answers: shown visibly.
void deviceCodeSay(std::FILE* out, std::string_view text) {
  // A null stream drops the text, so callers can pass null to run silently. The flush makes a
  // progress line appear before the next sleep rather than when the buffer fills.
  if (out) {
    const std::string shown = base::VisibleLines(text);
    std::fwrite(shown.data(), 1, shown.size(), out);
    std::fflush(out);
  }
}

// Length and alphabet are both exact and no case folding is done: a code of 7 characters fails,
// and so does one holding a character outside the alphabet.
bool userCodeValid(std::string_view s) {
  return s.size() == 8 && s.find_first_not_of(kUserCodeAlphabet) == std::string_view::npos;
}

bool bindingValueBad(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it. Line breaks and NUL are refused, as is anything over 512 bytes.
  return s.size() > 512 || s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::pair<std::string, std::string>> pairingHeaders() {
  return {{"Content-Type", "application/json"}, {std::string(kPairingCLIVersionHeader), Version()}};
}

// Reads a text member; false for a member of another type.
bool readText(const json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  // A missing or null member counts as success and leaves out as it was. Callers that need the
  // field must test for empty afterwards, as decodeBusPairStartResponse does.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const json& body, const char* key, int64_t& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  // Accepts signed and unsigned integers but not floats, so 5 is read while 5.0 or "5" makes the
  // whole answer unreadable.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

busPairRedeemResponse decodeBusPairRedeemResponse(std::string_view text) {
  busPairRedeemResponse r;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // it leaves through the same empty return as a valid array or string.
  json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return r;
  // Fields are gathered in d while r stays empty. A type error found late, say in capabilities,
  // then discards the token read earlier instead of returning a half-filled answer.
  busPairRedeemResponse d;
  bool ok = readText(body, "daemon_token", d.DaemonToken) && readText(body, "daemon_id", d.DaemonID) &&
            readText(body, "owner_handle", d.OwnerHandle) && readText(body, "label", d.Label) &&
            readText(body, "error", d.Error) && readText(body, "code", d.Code) && readInt(body, "interval", d.Interval);
  if (auto it = body.find("retryable"); ok && it != body.end() && !it->is_null()) {
    ok = it->is_boolean();
    if (ok) d.Retryable = it->get<bool>();
  }
  if (auto it = body.find("capabilities"); ok && it != body.end() && !it->is_null()) {
    ok = it->is_array();
    // For a member that is not an array the loop runs over an empty one, and ok stays false.
    for (const auto& c : ok ? *it : json::array()) {
      if (!c.is_string()) {
        ok = false;
        break;
      }
      d.Capabilities.push_back(c.get<std::string>());
    }
  }
  return ok ? d : r;
}

namespace {

// Names the failure when the service reports that approval happened but registration did not
// finish. Both the retryable flag and one of the two codes are required; the result is therefore
// one of two fixed words and can go into messages as it is.
std::optional<std::string> postApprovalProblem(const busPairRedeemResponse& r) {
  std::string code(base::TrimSpace(r.Code));
  if (r.Retryable && (code == "PAIR_COMMIT_FAILED" || code == "PAIR_REGISTER_FAILED")) return code;
  return std::nullopt;
}

}  // namespace

// ---- terminal errors ----

base::Error busPairTerminal(base::Error cause) {
  // The marker and the cause side by side: the text is the cause's, and
  // matching reaches both.
  std::string text = cause.Message();
  return base::Error::Wrapping(text, {base::Error::WithPayload(text, busPairTerminalError{}), std::move(cause)});
}

bool isBusPairTerminalError(const base::Error& err) { return base::As<busPairTerminalError>(err) != nullptr; }

// The person did approve in this case, so the text blames the unfinished registration and quotes
// the last code. It is terminal like an ordinary expiry.
base::Error busPairApprovedExpiredError(std::string_view lastProblemCode) {
  return busPairTerminal(base::Errorf(
      "pairing was approved, but Pellmor could not finish registering this computer before the code expired (last "
      "server response: %s); run `pellmor bus pair` again",
      lastProblemCode));
}

// Once a larger unit is present the smaller ones are written even when zero. For 570 seconds h is
// 0, m is 570 / 60 = 9 and sec is 30, giving 9m30s; 3600 gives 1h0m0s.
std::string busPairDuration(seconds d) {
  int64_t s = d.count();
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

// ---- the snapshot ----

base::Result<busPairAuthState> loadStableBusPairAuthState(std::string_view origin, const Paths& paths) {
  // The first of two observations that bracket the read. If another process rewrites the file in
  // between, the two differ and the snapshot is refused, so Auth and Observation describe the same
  // state of the file.
  BASE_ASSIGN_OR_RETURN(DaemonAuthObservation first, ObserveDaemonAuth(paths));
  busPairAuthState state;
  auto all = ReadDaemonAuthsWithoutMigration(paths);
  // A failed read is stored, not returned, because startBusPairSession lets a forced pairing go on
  // over unreadable credentials. Found stays false in that case.
  if (!all) state.ReadErr = all.error();
  auto norm = NormalizeOrigin(origin);
  if (!norm || norm->empty()) return std::unexpected(base::Error::New("pairing state requires a valid base URL origin"));
  if (all) {
    if (auto it = all->find(*norm); it != all->end()) {
      state.Auth = it->second;
      state.Found = true;
    }
  }
  BASE_ASSIGN_OR_RETURN(DaemonAuthObservation second, ObserveDaemonAuth(paths));
  // Existence is compared as well as the observation, so a file created or removed during the read
  // also counts as a change.
  if (first.observation != second.observation || first.exists != second.exists) {
    return std::unexpected(errBusPairStateChanged);
  }
  // A home without the file gets a fixed marker, which lets later steps compare Observation
  // without a separate existence flag.
  state.Observation = second.exists ? second.observation : std::string(kDaemonAuthObservationMissing);
  return state;
}

// ---- the start ----

void printBusPairAlreadyPaired(std::FILE* out, const DaemonAuth& auth) {
  deviceCodeSay(out, base::Sprintf("already paired as %q (daemon %s)\n", auth.Label, pairingShown(auth.DaemonID)));
  deviceCodeSay(out,
      "No action is needed. Replacing this pairing is destructive; agents must get separate user confirmation before "
      "running with --force.\n");
}

base::Result<busPairStarted> startBusPairSession(std::FILE* out, const Paths& paths, std::string_view label,
                                                 std::string_view baseURL, bool force) {
  auto origin = NormalizeOrigin(baseURL);
  if (!origin || origin->empty()) return std::unexpected(base::Error::New("bus pair requires a valid base URL origin"));
  auto state = loadStableBusPairAuthState(*origin, paths);
  if (!state) {
    // A changed snapshot stops a forced pairing too. The confirmation was given for the earlier
    // state, so the message asks for a new one instead of replacing whatever is stored now.
    if (force && base::Is(state.error(), errBusPairStateChanged)) {
      return std::unexpected(
          base::Errorf("%w; obtain fresh user confirmation before starting another --force pairing", state.error()));
    }
    return std::unexpected(state.error());
  }
  auto epoch = readAgentEnrollmentLifecycleEpoch(paths);
  if (!epoch) return std::unexpected(base::Errorf("read pairing lifecycle epoch: %w", epoch.error()));
  // Must come before the Found test: after a failed read Found is false, and without this check
  // the home would look unpaired and its credentials could be replaced without force.
  if (state->ReadErr && !force) {
    return std::unexpected(base::Errorf(
        "existing daemon credentials are unreadable (%s); replacing them is destructive and requires separate user "
        "confirmation before running with --force",
        state->ReadErr.Message()));
  }
  if (state->Found && !force) {
    printBusPairAlreadyPaired(out, state->Auth);
    // Being paired already is a success with started false and an empty session, so callers must
    // test started before they use the session.
    return busPairStarted{};
  }
  std::string sent(label);
  // A blank label is replaced by the trimmed host name, or by an empty label if the host name
  // can't be read. A label with visible text is sent as given, outer spaces included.
  if (base::TrimSpace(label).empty()) {
    auto host = Hostname();
    sent = host ? std::string(base::TrimSpace(*host)) : "";
  }
  // The first network request; the refusals above all return before it, so they leave no unused
  // device code on the service.
  BASE_ASSIGN_OR_RETURN(busPairStartResponse start, busPairStart(base::Background(), *origin, sent));
  return busPairStarted{.started = true,
                        .session = busPairSession{.paths = paths, .auth = std::move(*state), .origin = *origin,
                                                  .label = sent, .start = std::move(start), .epoch = *epoch}};
}

base::Result<busPairStartResponse> busPairStart(const base::Context& ctx, std::string_view baseURL,
                                                std::string_view label) {
  base::HTTPRequest req{.Method = "POST", .URL = std::string(baseURL) + std::string(kPairStartPath)};
  req.Headers = pairingHeaders();
  req.Body = nlohmann::ordered_json{{"cli_version", Version()}, {"label", label}, {"platform", OSName()}}.dump();
  auto resp = pairingHTTPDo(ctx, std::move(req));
  if (!resp) {
    // A request that could not be built says nothing about the network, so it is returned without
    // the "could not reach" wording.
    if (base::Is(resp.error(), base::ErrHTTPInvalidRequest)) return std::unexpected(resp.error());
    return std::unexpected(base::Errorf("could not reach %s to start pairing: %w", baseURL, resp.error()));
  }
  if (resp->Status == 429) {
    return std::unexpected(base::Error::New("too many pairing attempts; wait a minute and run `pellmor bus pair` again"));
  }
  if (resp->Status != 200 && resp->Status != 201) {
    return std::unexpected(base::Errorf("pairing start failed: HTTP %d", resp->Status));
  }
  // A cut-off body is refused before parsing, with the same text as one that does not parse.
  if (resp->Truncated) return std::unexpected(base::Error::New("pairing start returned an unreadable response"));
  return decodeBusPairStartResponse(baseURL, resp->Body);
}

base::Result<busPairStartResponse> decodeBusPairStartResponse(std::string_view baseURL, std::string_view answer) {
  json body = json::parse(answer, nullptr, false);
  busPairStartResponse start;
  bool ok = body.is_object() && readText(body, "device_code", start.DeviceCode) &&
            readText(body, "user_code", start.UserCode) && readText(body, "verification_uri", start.VerificationURI) &&
            readText(body, "verification_uri_complete", start.VerificationURIComplete) &&
            readInt(body, "interval", start.Interval) && readInt(body, "expires_in", start.ExpiresIn);
  if (!ok) return std::unexpected(base::Error::New("pairing start returned an unreadable response"));
  // Absent members passed readText as empty strings, so this is where they are caught. The plain
  // verification_uri, interval and expires_in may be missing.
  if (start.DeviceCode.empty() || start.UserCode.empty() || start.VerificationURIComplete.empty()) {
    return std::unexpected(base::Error::New("pairing start returned an incomplete response"));
  }
  if (validateBusPairStart(baseURL, start)) {
    return std::unexpected(base::Error::New("pairing start returned an unsafe response"));
  }
  // Without these defaults an answer of 0 would make busPairPollRedeem poll with no pause and put
  // its deadline at the current moment.
  if (start.Interval <= 0) start.Interval = 3;
  if (start.ExpiresIn <= 0) start.ExpiresIn = 600;
  return start;
}

// Leaves the selected account and name empty, which the shared check accepts, since a fresh start
// has no account bound to it yet.
base::Error validateBusPairStart(std::string_view baseURL, const busPairStartResponse& start) {
  return validateBusPairPending(busPairPendingCore{.BaseURL = std::string(baseURL),
                                                   .DeviceCode = start.DeviceCode,
                                                   .UserCode = start.UserCode,
                                                   .VerificationURIComplete = start.VerificationURIComplete});
}

bool DeviceCodeShaped(std::string_view s) {
  auto hexDash = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; };
  // The 73 characters after the prefix are 36 + 1 + 36. Checking the size first guarantees that
  // index 36, the underscore's place, exists in the loop below.
  if (s.size() != kDeviceCodePrefix.size() + 73 || !base::HasPrefix(s, kDeviceCodePrefix)) return false;
  s.remove_prefix(kDeviceCodePrefix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Position 36 must be the underscore and the others lowercase hex or a dash. Where the dashes
    // stand is not checked, so 36 times "a" passes as a half.
    if (i == 36 ? s[i] != '_' : !hexDash(s[i])) return false;
  }
  return true;
}

// Returns an empty error when all is well. Values are trimmed for the checks alone; p keeps its
// spaces, so a caller that uses the fields sees them untrimmed.
base::Error validateBusPairPending(const busPairPendingCore& p) {
  auto origin = NormalizeOrigin(p.BaseURL);
  if (!origin || origin->empty()) return base::Error::New("pending CLI pairing has an invalid origin");
  if (!DeviceCodeShaped(base::TrimSpace(p.DeviceCode))) {
    return base::Error::New("pending CLI pairing has an invalid device code");
  }
  std::string_view account = base::TrimSpace(p.SelectedAccount), name = base::TrimSpace(p.SelectedName);
  // An account without a name is accepted, and so are both empty, but a name without an account is
  // refused because it would be bound to nothing.
  if ((account.empty() && !name.empty()) || bindingValueBad(account) || bindingValueBad(name)) {
    return base::Error::New("pending CLI pairing has an invalid selected account binding");
  }
  std::string_view userCode = base::TrimSpace(p.UserCode);
  if (!userCodeValid(userCode)) return base::Error::New("pending CLI pairing has an invalid user code");
  auto link = base::ParseURL(base::TrimSpace(p.VerificationURIComplete));
  if (!link || link->user || link->Hostname().empty() || link->has_fragment ||
      (link->scheme != "http" && link->scheme != "https")) {
    return base::Error::New("pending CLI pairing has an invalid approval URL");
  }
  auto query = base::ParseQuery(link->raw_query);
  std::string code;
  if (query) {
    for (const auto& [k, v] : *query) {
      // The first code parameter decides; a repeated one later in the query is ignored. Other
      // parameters are allowed, so /pair?x=1&code=ABCD2345 yields ABCD2345.
      if (k == "code") {
        code = v;
        break;
      }
    }
  }
  // Ties the link to this pairing: its code must equal the user code, case included, and its
  // scheme and host must match the origin the request went to. The path is left free.
  if (!query || code != userCode || !sameBusPairBaseURL(link->scheme + "://" + link->host, *origin) ||
      !NormalizeOrigin(link->scheme + "://" + link->host)) {
    return base::Error::New("pending CLI pairing approval URL does not match its origin and code");
  }
  return {};
}

// ---- polling ----

base::Result<busPairRedeemed> busPairRedeemOnce(const base::Context& ctx, std::string_view baseURL,
                                                std::string_view deviceCode) {
  base::HTTPRequest req{.Method = "POST", .URL = std::string(baseURL) + std::string(kPairRedeemPath)};
  req.Headers = pairingHeaders();
  req.Body = json{{"device_code", deviceCode}}.dump();
  auto resp = pairingHTTPDo(ctx, std::move(req));
  if (!resp) {
    return std::unexpected(
        base::Errorf("could not reach %s while waiting for pairing approval: %w", baseURL, resp.error()));
  }
  // A truncated body is treated as empty but keeps its status, so a cut-off 200 ends as an
  // incomplete response and a cut-off token is not used.
  return busPairRedeemed{.status = resp->Status,
                         .response = resp->Truncated ? busPairRedeemResponse{} : decodeBusPairRedeemResponse(resp->Body)};
}

base::Result<busPairRedeemResponse> busPairPollRedeem(const base::Context& ctx, std::string_view baseURL,
                                                      std::string_view deviceCode, std::string_view userCode,
                                                      std::string_view /*verificationURI*/,
                                                      std::string_view verificationURIComplete, int64_t interval,
                                                      int64_t lifetime, std::FILE* out) {
  using clock = std::chrono::system_clock;
  const clock::time_point deadline = base::Now() + seconds(lifetime);
  seconds wait(interval);
  seconds slept(0);
  int failures = 0;
  std::string lastProblem, lastWritten;
  const std::string expiredText = "the pairing code expired before it was approved; run `pellmor bus pair` again";
  // Picks the expiry wording. Once a 503 has shown that approval took place, lastProblem stays set
  // for the rest of the loop, and the person is not told that they failed to approve.
  auto expiry = [&](const std::string& text) -> base::Error {
    if (!lastProblem.empty()) return busPairApprovedExpiredError(lastProblem);
    return busPairTerminal(base::Error::New(text));
  };
  for (;;) {
    // Checked before each sleep, not after it. With a lifetime of 7 and a wait of 3, requests go
    // out at 3, 6 and 9 seconds, and the check at 9 ends the loop.
    if (base::Now() > deadline) {
      return std::unexpected(expiry("pairing was not approved before the code expired; run `pellmor bus pair` again"));
    }
    // The wait comes before the first request too, so a context canceled beforehand sends nothing.
    // ErrCanceled stands in if the sleep was cut short while the context holds no error.
    if (!PairingSleep(ctx, wait)) return std::unexpected(ctx.Err() ? ctx.Err() : base::ErrCanceled);
    slept += wait;
    // Adds up the waits, not the time spent in requests: at 3 seconds each, the tenth wait reaches
    // 30 and writes a line. The count restarts from zero, so any excess over 30 is dropped.
    if (slept >= seconds(30)) {
      slept = seconds(0);
      auto left = std::chrono::round<seconds>(deadline - base::Now());
      if (out && left.count() > 0) {
        if (lastProblem.empty()) {
          deviceCodeSay(out, base::Sprintf("  …still waiting for you to approve this computer in your browser (%s left). Open "
                                 "%s. If the page asks for a code, enter %s.\n",
                                 busPairDuration(left), verificationURIComplete, userCode));
        } else {
          deviceCodeSay(out, base::Sprintf("  …pairing was approved; still waiting for Pellmor to finish registering this "
                                 "computer (%s left; last server response: %s).\n",
                                 busPairDuration(left), lastProblem));
        }
      }
    }
    auto r = busPairRedeemOnce(ctx, baseURL, deviceCode);
    if (!r) {
      // A request broken off by cancellation is reported as such and not counted as a transport
      // failure.
      if (ctx.Done()) return std::unexpected(ctx.Err());
      // Nine failures in a row are tolerated and the tenth ends polling. Any HTTP answer resets
      // the count. The error is not terminal, because no answer has said that the code is spent.
      if (++failures < 10) continue;
      return std::unexpected(base::Errorf(
          "%w; if the web app already shows this computer under Settings -> Paired computers, revoke it there and run "
          "`pellmor bus pair` again",
          r.error()));
    }
    failures = 0;
    const busPairRedeemResponse& a = r->response;
    int status = r->status;
    if (status == 200) {
      if (!a.DaemonToken.empty() && !a.DaemonID.empty()) return a;
      return std::unexpected(busPairTerminal(
          base::Error::New("pairing redeem returned an incomplete response; run `pellmor bus pair` again")));
    }
    if (status == 400 && a.Error == "authorization_pending") {
      // The service may lengthen or shorten the wait. An interval of 0 or a missing one keeps the
      // current wait, including one raised by an earlier 429.
      if (a.Interval >= 1) wait = seconds(a.Interval);
      continue;
    }
    if (status == 429) {
      // Each 429 adds two seconds to the larger of the two values: from a wait of 3 with interval
      // 3 the next waits are 5, 7 and 9.
      wait = std::max(wait, seconds(a.Interval)) + seconds(2);
      continue;
    }
    if (status == 400 && a.Code == "INVALID_DEVICE_CODE") {
      return std::unexpected(busPairTerminal(
          base::Error::New("the pending pairing request is invalid; run `pellmor bus pair --cli` again")));
    }
    if (status == 410) return std::unexpected(expiry(expiredText));
    // Must stand before the general 409 below, which would report the code as already redeemed.
    if (status == 409 && a.Code == "PAIR_OWNER_PROFILE_MISSING") {
      // The service's own words reach the terminal escaped.
      std::string text = pairingShown(base::TrimSpace(a.Error));
      if (text.empty()) {
        text = "we could not verify your Pellmor account for pairing; sign out and back in, then run `pellmor bus "
               "pair` again; if this keeps happening, contact us";
      }
      // Adds the retry command unless the text names it already: "no profile" becomes "no profile;
      // then run `pellmor bus pair` again", while the fallback above stays as it is.
      if (text.find("pellmor bus pair") == std::string::npos) text += "; then run `pellmor bus pair` again";
      return std::unexpected(busPairTerminal(base::Error::New(text)));
    }
    if (status == 409) {
      return std::unexpected(busPairTerminal(base::Error::New(
          "the pairing code was already redeemed; if no other terminal completed this pairing, revoke this computer "
          "in the web app under Settings -> Paired computers and run `pellmor bus pair` again")));
    }
    if (status == 404) {
      return std::unexpected(busPairTerminal(
          base::Error::New("the server no longer recognizes this pairing code; run `pellmor bus pair` again")));
    }
    if (status == 503) {
      if (auto code = postApprovalProblem(a)) {
        lastProblem = *code;
        // Writes the line when the code differs from the last one written, so a long run of equal
        // 503 answers gives one line.
        if (out && *code != lastWritten) {
          lastWritten = *code;
          deviceCodeSay(out, base::Sprintf("  Pairing was approved; Pellmor is retrying server-side registration (last server "
                                 "response: %s).\n",
                                 *code));
        }
      }
      // A 503 of any kind is retried at the same wait until the deadline, even without a
      // recognized code.
      continue;
    }
    // Reached by statuses without a branch and by a 400 with neither known marker. The error is
    // not marked terminal, since such an answer does not settle the code's fate.
    return std::unexpected(base::Errorf("pairing failed: HTTP %d", status));
  }
}

}  // namespace pellmorbus
