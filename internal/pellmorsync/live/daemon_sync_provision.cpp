#include "internal/pellmorsync/live/daemon_sync_provision.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/login.h"
#include "internal/pellmorsync/engine/sync_root.h"

namespace pellmorsync {

const base::Error ErrDaemonSyncDisabled = base::Error::Sentinel("sync is disabled on this paired computer");

base::Seam<base::Error(const base::Context&, const pellmorbus::Paths&, const pellmorbus::DaemonAuth&)>
    ProvisionSyncViaDaemon(ensureSyncConfiguredViaDaemon);

namespace {

constexpr std::chrono::seconds kSyncCredentialTimeout{30};
// How much of the service's answer is read, as for its other replies.
constexpr size_t kSyncCredentialMaxBody = 65536;

// Trimmed, every trailing "/" cut.
std::string provisionOriginForm(std::string_view url) {
  std::string_view s = base::TrimSpace(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool provisionOriginsEqual(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// The one client of the sync-credential request in this process.
base::HTTPClient& syncCredentialClient() {
  static base::HTTPClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kSyncCredentialTimeout));
  return client;
}

// The provisioning's state: the mutex serialises whole provisionings and
// guards the key a failed login left behind.
struct provisionCache {
  std::string Key;
  std::string Origin;
  std::string Token;
};
std::mutex provisionMu;
provisionCache provisionCached;  // guarded by provisionMu

// The host (and port) of the origin, or the whole origin when it has none.
std::string provisionRootHost(const std::string& origin) {
  auto url = base::ParseURL(origin);
  if (!url || url->host.empty()) return origin;
  return url->host;
}

}  // namespace

base::Result<std::string> fetchDaemonSyncCredential(const base::Context& ctx, std::string_view origin,
                                                    std::string_view daemonToken) {
  base::HTTPRequest req{.Method = "POST", .URL = std::string(origin) + "/daemon/sync-credential", .Body = "{}"};
  req.Headers.push_back({"Authorization", "Bearer " + std::string(daemonToken)});
  req.Headers.push_back({"Content-Type", "application/json"});
  req.MaxBodyBytes = kSyncCredentialMaxBody + 1;
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, syncCredentialClient().Do(ctx, req));
  if (resp.Truncated || resp.Body.size() > kSyncCredentialMaxBody) {
    return std::unexpected(base::Errorf("sync credential response exceeds %d bytes", kSyncCredentialMaxBody));
  }
  if (resp.Status == 200) {
    auto body = base::ParseJSON(resp.Body);
    if (!body) return std::unexpected(base::Errorf("sync credential response unreadable: %w", body.error()));
    std::string key;
    if (!body->is_null()) {
      if (!body->is_object()) {
        return std::unexpected(base::Error::New("sync credential response unreadable: not a JSON object"));
      }
      auto it = body->find("api_key");
      if (it != body->end() && !it->is_null()) {
        if (!it->is_string()) {
          return std::unexpected(base::Error::New("sync credential response unreadable: api_key is not a string"));
        }
        key = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
      }
    }
    if (key.empty()) return std::unexpected(base::Error::New("sync credential response carried no key"));
    return key;
  }
  if (resp.Status == 409) {
    std::string code;
    if (auto body = base::ParseJSON(resp.Body); body && body->is_object()) {
      if (auto it = body->find("code"); it != body->end() && it->is_string()) code = it->get<std::string>();
    }
    if (code == "CAPABILITY_DISABLED") return std::unexpected(ErrDaemonSyncDisabled);
    return std::unexpected(base::Errorf("sync credential request returned status 409 (%s)", code));
  }
  return std::unexpected(base::Errorf("sync credential request returned status %d", resp.Status));
}

base::Error ensureSyncConfiguredViaDaemon(const base::Context& ctx, const pellmorbus::Paths& paths,
                                          const pellmorbus::DaemonAuth& auth) {
  std::lock_guard lock(provisionMu);
  const std::string origin = provisionOriginForm(auth.BaseURL);
  if (origin.empty()) return base::Error::New("daemon auth has no base URL");

  // A status that cannot be read counts as a home that is not configured.
  if (auto status = ReadStatus(SyncOptions{.Home = paths.Home}); status && status->Configured) {
    const std::string configured = provisionOriginForm(status->BaseURL);
    if (configured.empty() || provisionOriginsEqual(configured, origin)) return base::Error();
    return base::Errorf(
        "local sync in %s is configured for %s, but this daemon is paired to %s; one Pellmor home can sync only "
        "one origin — re-run `%s` against %s, or pair/sync this origin under a separate PELLMOR_IO_HOME",
        paths.Home, status->BaseURL, origin, pellmorbus::PellmorCommandFor(paths, "sync login"), origin);
  }

  std::string key;
  if (!provisionCached.Key.empty() && provisionCached.Origin == origin && provisionCached.Token == auth.Token) {
    key = provisionCached.Key;
  } else {
    BASE_ASSIGN_OR_RETURN(key, fetchDaemonSyncCredential(ctx, origin, auth.Token));
    provisionCached = provisionCache{key, origin, auth.Token};
  }

  SyncOptions options{.Home = paths.Home, .BaseURL = origin, .APIKey = key};
  auto login = Login(ctx, options);
  if (!login && detail::isSyncRootOfAnotherSignIn(login.error())) {
    auto userHome = base::UserHomeDir();
    if (!userHome) return login.error();
    options.Root = base::filepath::Join(*userHome, "Pellmor Docs (" + provisionRootHost(origin) + ")");
    login = Login(ctx, options);
  }
  if (!login) return login.error();
  provisionCached = provisionCache{};
  return base::Error();
}

bool daemonSyncUsableForOrigin(std::string_view home, std::string_view origin) {
  auto status = ReadStatus(SyncOptions{.Home = std::string(home)});
  if (!status || !status->Configured) return false;
  const std::string configured = provisionOriginForm(status->BaseURL);
  return configured.empty() || provisionOriginsEqual(configured, provisionOriginForm(origin));
}

}  // namespace pellmorsync
