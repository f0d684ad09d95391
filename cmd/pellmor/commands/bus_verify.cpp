// `pellmor bus verify`. The order of its checks: everything local first (the
// stored pairing, a stable snapshot of it, the selected account), then the
// daemon (asked again until it reports the stored daemon id or 120 s pass),
// then the service, then the pairing file once more so that a pairing that
// changed meanwhile is never reported verified. The daemon token goes only to
// the stored origin and is never printed.
#include "cmd/pellmor/commands/bus_verify.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/device_code.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmor::cmd {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kDaemonCheckBudget{120};
constexpr int kDaemonProbes = 481;
constexpr milliseconds kProbeLimit{750};
constexpr milliseconds kProbePause{250};
constexpr std::chrono::seconds kServerCheckLimit{30};

std::string trimmedString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

bool boolOr(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The result object of one answered call, or nullopt when the call failed
// or was refused; *answered is set once the daemon answered ok.
std::optional<json> callForIdentity(std::string_view op, const std::optional<SocketAuth>& auth,
                                    std::chrono::milliseconds limit, const Paths& paths, bool* answered) {
  auto resp = CallSocket(op, auth, json::object(), limit, paths);
  if (!resp || !resp->OK) return std::nullopt;
  *answered = true;
  auto result = pellmorbus::ResultJSON(*resp);
  if (!result || !result->is_object()) return std::nullopt;
  return std::move(*result);
}

// A pairing file that is not private is refused by every reader; the
// refusal then names the file and how to make it private, as pairing and
// doctor do, since no pairing command can replace it.
base::Error unreadablePairing(const base::Error& err, const Paths& paths) {
  if (base::Is(err, pellmorbus::ErrDaemonAuthUntrusted)) {
    return base::Errorf("Pellmor pairing credentials are unreadable: %w; %s", err,
                        pellmorbus::UntrustedDaemonAuthNextStep(paths));
  }
  return base::Errorf("Pellmor pairing credentials are unreadable: %w", err);
}

}  // namespace

DaemonSocketIdentityResult DaemonSocketIdentity(std::chrono::milliseconds limit, const Paths& paths) {
  DaemonSocketIdentityResult none;
  if (limit <= milliseconds::zero()) return none;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(milliseconds(1),
                    std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  bool answered = false;
  auto health = callForIdentity("health", std::nullopt, limit, paths, &answered);
  if (!health) return DaemonSocketIdentityResult{.Answered = answered};
  if (!boolOr(*health, "limited")) {
    return DaemonSocketIdentityResult{
        .DaemonID = trimmedString(*health, "daemon_id"), .Paired = boolOr(*health, "daemon_paired"), .Answered = true};
  }
  auto owner = OwnerAuth("", paths);
  if (!owner) return none;
  if (std::chrono::steady_clock::now() >= deadline) return none;
  answered = false;
  auto priv = callForIdentity("health.private", *owner, left(), paths, &answered);
  if (!priv) return DaemonSocketIdentityResult{.Answered = answered};
  auto reported = pellmorbus::NormalizeOrigin(trimmedString(*priv, "origin"));
  auto mine = pellmorbus::NormalizeOrigin(paths.Principal.Origin);
  if (!reported || !mine || reported->empty() || *reported != *mine) {
    return DaemonSocketIdentityResult{.Answered = true};
  }
  return DaemonSocketIdentityResult{
      .DaemonID = trimmedString(*priv, "daemon_id"), .Paired = boolOr(*priv, "daemon_paired"), .Answered = true};
}

base::Error BusPairVerify(std::FILE* out, const std::string& home, const std::string& baseURL) {
  using namespace pellmorbus;  // NOLINT: the pairing names read as they are
  // 1, 2.
  auto origin = NormalizeOrigin(baseURL);
  if (!origin || origin->empty()) return base::Error::New("bus verify requires a valid base URL origin");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPathsForOrigin(home, *origin));
  // 3. Migrates a legacy single-record file once.
  if (auto loaded = LoadDaemonAuthForOrigin(*origin, paths); !loaded) return unreadablePairing(loaded.error(), paths);
  // 4.
  auto state = loadStableBusPairAuthState(*origin, paths);
  if (!state) return base::Errorf("could not verify a stable Pellmor pairing state: %w", state.error());
  if (state->ReadErr) return unreadablePairing(state->ReadErr, paths);
  // 5, 6.
  if (!state->Found) return base::Errorf("this Pellmor home is not paired with %s", *origin);
  const DaemonAuth& auth = state->Auth;
  if (!daemonAuthMatchesSelectedAccountForVerification(paths.Principal.Account, auth)) {
    return base::Error::New("the selected account does not match the stored daemon credentials");
  }

  // 7. The daemon may have just started or not yet picked up the pairing.
  auto deadline = BusVerifyNow() + kDaemonCheckBudget;
  auto timeLeft = [&] { return std::chrono::duration_cast<milliseconds>(deadline - BusVerifyNow()); };
  bool anyAnswer = false;
  std::string lastSeen;
  for (int probe = 0; probe < kDaemonProbes; ++probe) {
    milliseconds left = timeLeft();
    if (left <= milliseconds::zero()) break;
    DaemonSocketIdentityResult id = BusVerifyDaemonProbe(std::min(left, kProbeLimit), paths);
    if (id.Answered && id.Paired && id.DaemonID == auth.DaemonID) {
      // 8.
      base::CancelContext ctx = base::WithTimeout(base::Background(), kServerCheckLimit);
      base::Error checked = BusVerifyServerCheck(ctx.ctx, auth.DaemonID, auth.Token, auth.BaseURL);
      ctx.cancel();
      BASE_RETURN_IF_ERROR(checked);
      auto again = ObserveDaemonAuth(paths);
      if (!again) {
        return base::Errorf("could not re-check Pellmor pairing credentials after daemon verification: %w",
                            again.error());
      }
      std::string now = again->exists ? again->observation : std::string(kDaemonAuthObservationMissing);
      if (now != state->Observation) {
        return base::Error::New(
            "the Pellmor pairing changed while daemon verification was in progress; retry verification");
      }
      nlohmann::ordered_json line{{"base_url", auth.BaseURL}, {"daemon_id", auth.DaemonID}, {"home", paths.Home},
                                  {"ok", true}};
      std::string text = base::JSONCompact(line) + "\n";
      if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
        return base::Error::New("could not write the verification result");
      }
      return {};
    }
    if (id.Answered) {
      anyAnswer = true;
      lastSeen = id.DaemonID;
    }
    if (probe == kDaemonProbes - 1) break;
    left = timeLeft();
    if (left <= milliseconds::zero()) break;
    BusVerifySleep(std::min(left, kProbePause));
  }
  // 9.
  if (!anyAnswer) return base::Error::New("the persistent Pellmor daemon is not responding");
  if (!lastSeen.empty()) {
    return base::Errorf("the responding Pellmor daemon is %s, not the selected pairing %s", lastSeen, auth.DaemonID);
  }
  return base::Error::New("the persistent Pellmor daemon is responding but is not paired with the selected origin");
}

base::Error RunBusPairVerify(const Args& args) {
  base::FlagSet fs("pellmor bus verify");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* baseURL = fs.String("base-url", pellmorbus::DefaultBaseURL(), "expected Pellmor base URL");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return base::Error::New("bus verify does not accept positional arguments");
  return BusPairVerify(stdout, *home, *baseURL);
}

}  // namespace pellmor::cmd
