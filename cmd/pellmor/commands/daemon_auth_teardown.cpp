// The hidden `__daemon-auth-teardown <seal|delete|unseal|verify> --home H
// [--origin O]`: one checkable step on a home's pairing file for another
// process (uninstall's container teardown), reported as one JSON object.
// `delete` removes a pairing only while it is still the one the caller read
// (given on standard input); `seal` keeps an emptied home from being paired
// again while the teardown runs; `verify` proves and renews the seal and
// `unseal` lifts it (their token on standard input). Standard input is read
// with a bound, never to its end.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/output.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmor::cmd {

namespace {

using json = nlohmann::json;

constexpr size_t kExpectedCredentialLimit = size_t{1} << 20;
constexpr size_t kSealTokenLimit = 4096;

base::Result<pellmorbus::DaemonAuth> decodeExpectedDaemonAuth(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(json doc, base::ParseJSON(data));
  pellmorbus::DaemonAuth auth;
  if (doc.is_null()) return auth;
  if (!doc.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into daemon auth", base::JSONKind(doc)));
  }
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "daemon_id", auth.DaemonID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "daemon_token", auth.Token));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "base_url", auth.BaseURL));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "account_id", auth.AccountID));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "owner_handle", auth.OwnerHandle));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "label", auth.Label));
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(doc, "capabilities", auth.Capabilities));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "paired_at", auth.PairedAt));
  return auth;
}

base::Result<std::string> readSealToken() {
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(STDIN_FILENO, kSealTokenLimit));
  return pellmorbus::ParseDaemonAuthTeardownSeal(data);
}

base::Error deleteIfCurrent(const std::string& origin, const Paths& paths) {
  if (origin.empty()) return base::Error::New("delete requires --origin");
  auto data = base::ReadAll(STDIN_FILENO, kExpectedCredentialLimit);
  if (!data) return base::Errorf("decode expected daemon auth: %w", data.error());
  auto expected = decodeExpectedDaemonAuth(*data);
  if (!expected) return base::Errorf("decode expected daemon auth: %w", expected.error());
  BASE_ASSIGN_OR_RETURN(bool deleted, pellmorbus::DeleteDaemonAuthForOriginIfCurrent(origin, paths, *expected));
  if (!deleted) {
    BASE_ASSIGN_OR_RETURN(deleted,
                          pellmorbus::DeleteDaemonAuthForOriginIfSameCredential(origin, paths, *expected));
  }
  bool changed = false;
  if (!deleted) {
    BASE_ASSIGN_OR_RETURN(auto stored, pellmorbus::LoadDaemonAuthForOrigin(origin, paths));
    // Still stored: another credential stands there now. Gone: it was
    // already removed.
    changed = stored.has_value();
  }
  return PrintJSON(json{{"credential_changed", changed}, {"deleted", !changed}});
}

}  // namespace

base::Error RunDaemonAuthTeardown(const Args& args) {
  if (args.empty()) return base::Error::New("missing daemon auth teardown operation");
  const std::string& verb = args[0];
  base::FlagSet fs("internal daemon auth teardown");
  std::string* home = fs.String("home", "", "state home");
  std::string* originFlag = fs.String("origin", "", "canonical origin");
  BASE_RETURN_IF_ERROR(fs.Parse(Args(args.begin() + 1, args.end())));
  if (fs.NArg() > 0 || base::TrimSpace(*home).empty()) {
    return base::Error::New("invalid daemon auth teardown arguments");
  }
  std::string origin;
  if (!base::TrimSpace(*originFlag).empty()) {
    BASE_ASSIGN_OR_RETURN(origin, pellmorbus::NormalizeOrigin(*originFlag));
  }
  BASE_ASSIGN_OR_RETURN(Paths paths,
                        pellmorbus::ResolvePathsForPrincipal(pellmorbus::Principal{.Origin = origin, .Home = *home}));

  if (verb == "seal") {
    BASE_ASSIGN_OR_RETURN(pellmorbus::DaemonAuthTeardownSeal seal, pellmorbus::SealDaemonAuthTeardownIfEmpty(paths));
    if (!seal.granted) return PrintJSON(json{{"sealed", false}});
    return PrintJSON(json{{"seal", seal.token}, {"sealed", true}});
  }
  if (verb == "delete") return deleteIfCurrent(origin, paths);
  if (verb == "unseal") {
    BASE_ASSIGN_OR_RETURN(std::string token, readSealToken());
    BASE_RETURN_IF_ERROR(pellmorbus::UnsealDaemonAuthTeardown(token, paths));
    return PrintJSON(json{{"unsealed", true}});
  }
  if (verb == "verify") {
    BASE_ASSIGN_OR_RETURN(std::string token, readSealToken());
    BASE_RETURN_IF_ERROR(pellmorbus::RefreshDaemonAuthTeardownSeal(token, paths));
    return PrintJSON(json{{"verified", true}});
  }
  return base::Errorf("unknown daemon auth teardown operation %q", verb);
}

}  // namespace pellmor::cmd
