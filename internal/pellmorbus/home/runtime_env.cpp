/*
 * Builds the NAME=value strings that tell a started runtime which service environment to use and
 * where its locally synced files are. The service part comes from the process environment or from
 * a principal's origin. The sync part starts from config.json in a state directory, then consults
 * the live status, the placement metadata and the agent docs marker to settle freshness, mode and
 * docs root. For an agent, bindings.json is searched first to find that state directory, and a
 * container path is exported in place of the local one. Nothing is cached, so each call reads the
 * files again; an unusable configuration yields an empty list, and doubtful supporting files lower
 * the result to read-only or periodic.
 */
#include "internal/pellmorbus/home/runtime_env.h"

#include <fcntl.h>

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/equal_fold.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/constants.h"

namespace pellmorbus {

namespace fp = base::filepath;
using nlohmann::json;

namespace {

// Scopes are compared exactly, so a value with extra spaces or several scopes in one string
// matches neither and leaves the mode read-only.
constexpr std::string_view kScopeWrite = "library-sync:write";
constexpr std::string_view kScopeWriteMyFiles = "library-sync:write:my-files";
constexpr auto kLiveStatusMaxAge = std::chrono::seconds(120);
constexpr auto kLiveStatusMaxSkew = std::chrono::seconds(30);

std::string assignment(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value);
}

bool processRunsInStaging() {
  return base::EqualFoldASCII(base::TrimSpace(base::Getenv("PELLMOR_IO_ENV")), "staging");
}

// Reads a JSON object from a file (links followed). The file is opened
// without blocking and must be a regular file, so a FIFO left in a sync
// directory cannot stall a runtime's start.
std::optional<json> readJSONObject(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::nullopt;
  // The check is made on the open descriptor, so the file examined is the same one that is read
  // below, even if the path is replaced in between.
  auto st = base::Fstat(fd->get());
  if (!st || !st->IsRegular()) return std::nullopt;
  auto data = base::ReadAll(fd->get());
  if (!data) return std::nullopt;
  auto doc = base::ParseJSON(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// The fields of a sync configuration that the runtime environment reads.
struct syncConfig {
  std::string root;
  std::string base_url;
  std::string key_id;
  std::string scope;
  bool push_enabled = false;
  std::string links_flavor;
  bool background_sync = false;
  bool live_sync_enabled = false;
};

// Returns nothing if the file is unusable or one listed field fails to decode. Callers therefore
// never act on a half-filled configuration, for example one with its scope read but its push flag
// lost.
std::optional<syncConfig> readSyncConfig(const std::string& state_dir) {
  auto doc = readJSONObject(fp::Join(state_dir, "config.json"));
  if (!doc) return std::nullopt;
  syncConfig c;
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"root", &c.root}, {"base_url", &c.base_url}, {"key_id", &c.key_id},
           {"scope", &c.scope}, {"links_flavor", &c.links_flavor}}) {
    if (base::JSONDecodeString(*doc, key, *out)) return std::nullopt;
  }
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, bool*>>{
           {"push_enabled", &c.push_enabled}, {"background_sync", &c.background_sync},
           {"live_sync_enabled", &c.live_sync_enabled}}) {
    if (base::JSONDecodeBool(*doc, key, *out)) return std::nullopt;
  }
  return c;
}

// A blank flavor counts as plain, so metadata that names no flavor does not block write mode.
bool isPlainLinks(std::string_view flavor) {
  std::string_view trimmed = base::TrimSpace(flavor);
  return trimmed.empty() || base::EqualFoldASCII(trimmed, "plain");
}

bool isRegularFileFollowingLinks(const std::string& path) {
  auto st = base::StatPath(path);
  return st && st->IsRegular();
}

// One entry of bindings.json.
struct principalBinding {
  int64_t version = 0;
  std::string principal_id;
  std::string kind;
  std::string origin;
  std::string root;
  std::string credential_id;
  bool enabled = false;
};

// An empty list means a valid version 1 file without bindings, whereas no value means the file
// cannot be used. One bad entry rejects the whole file: with two good bindings and a third whose
// fields do not decode, none is returned.
std::optional<std::vector<principalBinding>> readBindings(const std::string& path) {
  auto doc = readJSONObject(path);
  if (!doc) return std::nullopt;
  int64_t version = 0;
  if (base::JSONDecodeInt64(*doc, "version", version) || version != 1) return std::nullopt;
  std::vector<principalBinding> out;
  const json* list = base::JSONMember(*doc, "bindings");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const json& item : *list) {
    principalBinding b;
    // A null entry goes on to the field decoders; a string, number or array in its place rejects
    // the file here.
    if (!item.is_null() && !item.is_object()) return std::nullopt;
    if (base::JSONDecodeInt64(item, "version", b.version) ||
        base::JSONDecodeString(item, "principal_id", b.principal_id) ||
        base::JSONDecodeString(item, "kind", b.kind) || base::JSONDecodeString(item, "origin", b.origin) ||
        base::JSONDecodeString(item, "root", b.root) ||
        base::JSONDecodeString(item, "credential_id", b.credential_id) ||
        base::JSONDecodeBool(item, "enabled", b.enabled)) {
      return std::nullopt;
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// Passes on the staging overrides of the current process. Outside staging the list is empty, even
// if the base URL variables are set.
std::vector<std::string> RuntimeEnvironmentVars() {
  if (CurrentEnvironment() != EnvStaging) return {};
  std::vector<std::string> out{assignment("PELLMOR_IO_ENV", "staging")};
  // The named string owns the characters that the trimmed view points into; trimming a temporary
  // instead would leave the view dangling on the next line.
  std::string staging_env = base::Getenv("PELLMOR_IO_STAGING_BASE_URL");
  std::string_view staging = base::TrimSpace(staging_env);
  if (!staging.empty()) out.push_back(assignment("PELLMOR_IO_STAGING_BASE_URL", staging));
  std::string base_url_env = base::Getenv("PELLMOR_IO_BASE_URL");
  std::string_view base_url = base::TrimSpace(base_url_env);
  if (!base_url.empty()) out.push_back(assignment("PELLMOR_IO_BASE_URL", base_url));
  return out;
}

// A principal with an origin determines the result alone, and the base URLs of the process are
// ignored. Only a blank origin falls back to the process environment.
std::vector<std::string> RuntimeEnvironmentVarsForPrincipal(const Principal& principal) {
  std::string_view origin = base::TrimSpace(principal.Origin);
  if (origin.empty()) return RuntimeEnvironmentVars();
  std::vector<std::string> out;
  if (IsStagingPrincipal(principal)) out.push_back(assignment("PELLMOR_IO_ENV", "staging"));
  out.push_back(assignment("PELLMOR_IO_BASE_URL", origin));
  return out;
}

namespace detail {

// Compares the whole host name in lower case, so a subdomain of a listed host does not match. An
// origin that cannot be parsed answers false, which means "not listed" and not "allowed"; a caller
// that must refuse such input has to check it separately.
bool localSyncBroadWriteDefaultOffOrigin(std::string_view origin) {
  auto url = base::ParseURL(base::TrimSpace(origin));
  if (!url) return false;
  std::string host = base::ToLowerASCII(url->Hostname());
  for (std::string_view off : kLocalSyncDefaultOffHosts) {
    if (host == off) return true;
  }
  return false;
}

namespace {
std::string localSyncV2Override() {
  return base::ToLowerASCII(base::TrimSpace(base::Getenv("PELLMOR_IO_LOCAL_SYNC_V2")));
}
}  // namespace

// Keeps "not set" apart from "off": an unset or blank variable gives an empty string, " TRUE "
// gives "true", and other text such as "yes" gives "false".
std::string localSyncV2ServiceOverride() {
  std::string v2 = localSyncV2Override();
  if (v2.empty()) return "";
  return v2 == "1" || v2 == "true" ? "true" : "false";
}

// Decides whether the broad write scope may really write. The override wins in both directions:
// "1" allows it even for a listed host, and "0" denies it even in staging. Without an override,
// the origin must not be listed and the process must run in staging.
bool localSyncBroadWriteEnabled(std::string_view origin) {
  std::string v2 = localSyncV2Override();
  if (!v2.empty()) return v2 == "1" || v2 == "true";
  std::string_view trimmed = base::TrimSpace(origin);
  if (!trimmed.empty()) {
    auto url = base::ParseURL(trimmed);
    // A given origin without a usable host is refused here, because the list check below would
    // answer false for it and let it through to the staging test.
    if (!url || url->Hostname().empty()) return false;
    return !localSyncBroadWriteDefaultOffOrigin(trimmed) && processRunsInStaging();
  }
  // With no origin to judge, either configured base URL pointing to a listed host is enough to
  // refuse.
  if (localSyncBroadWriteDefaultOffOrigin(base::Getenv("PELLMOR_IO_BASE_URL")) ||
      localSyncBroadWriteDefaultOffOrigin(base::Getenv("PELLMOR_IO_STAGING_BASE_URL"))) {
    return false;
  }
  return processRunsInStaging();
}

// Tells whether the status file shows a recent connection for this very root and key. The root
// must be passed in cleaned form, since only the value from the file is cleaned before the
// comparison.
bool localSyncLiveStatusOKAt(const std::string& state_dir, std::string_view root, std::string_view key_id,
                             base::TimePoint now) {
  auto doc = readJSONObject(fp::Join(state_dir, "live-status.json"));
  if (!doc) return false;
  std::string state, status_root, status_key, updated_at;
  if (base::JSONDecodeString(*doc, "state", state) || base::JSONDecodeString(*doc, "root", status_root) ||
      base::JSONDecodeString(*doc, "key_id", status_key) ||
      base::JSONDecodeString(*doc, "updated_at", updated_at)) {
    return false;
  }
  if (state != "connected" || fp::Clean(status_root) != root) return false;
  // Keys are compared only when both sides name one; a missing key on either side does not count
  // against the status.
  if (!key_id.empty() && !status_key.empty() && status_key != key_id) return false;
  auto updated = base::ParseRFC3339(updated_at);
  if (!updated) return false;
  // With the clock at 12:00:00, times from 11:58:00 to 12:00:30 are accepted, both ends included.
  // The allowance for the future tolerates small clock differences, while a time further ahead
  // would otherwise look fresh for too long.
  if (*updated > now + kLiveStatusMaxSkew) return false;
  return *updated >= now - kLiveStatusMaxAge;
}

bool localSyncPlacementsUseCanonicalLinksAt(const std::string& state_dir) {
  std::string dir = fp::Join(state_dir, "metadata", "placements");
  auto entries = base::ReadDir(dir);
  // A missing directory means there are no placements that could conflict, so it passes; another
  // read error fails, because the placements are then unknown.
  if (!entries) return base::Is(entries.error(), base::ErrNotExist);
  for (const base::DirEntry& entry : *entries) {
    if (entry.IsDir() || entry.IsSymlink() || !entry.name.ends_with(".json")) continue;
    auto doc = readJSONObject(fp::Join(dir, entry.name));
    // One unreadable placement is enough to fail the check, which keeps the mode read-only.
    if (!doc) return false;
    std::string flavor;
    if (base::JSONDecodeString(*doc, "linksFlavor", flavor)) return false;
    if (!isPlainLinks(flavor)) return false;
  }
  return true;
}

// Both fields must hold the exact expected strings, so a docs folder that merely contains some
// JSON file under the marker's name is not announced.
bool localSyncAgentDocsMarkerOK(const std::string& marker_path) {
  auto doc = readJSONObject(marker_path);
  if (!doc) return false;
  const json* managed_by = base::JSONMember(*doc, "managed_by");
  const json* kind = base::JSONMember(*doc, "kind");
  if (managed_by == nullptr || !managed_by->is_string() || *managed_by != "pellmor sync") return false;
  if (kind == nullptr || !kind->is_string() || *kind != "local-agent-docs") return false;
  return isRegularFileFollowingLinks(marker_path);
}

// The two roots play different parts. A non-empty expected_root must equal the cleaned root in the
// configuration, or nothing is returned. A non-blank export_root only replaces the path shown to
// the runtime; file checks go on using the local root.
std::vector<std::string> localSyncRuntimeEnvAtWithExportRoot(const std::string& state_dir,
                                                             std::string_view expected_root,
                                                             std::string_view export_root) {
  auto config = readSyncConfig(state_dir);
  if (!config || base::TrimSpace(config->root).empty()) return {};
  std::string sync_root = fp::Clean(config->root);
  if (!expected_root.empty() && expected_root != sync_root) return {};
  std::string exported = base::TrimSpace(export_root).empty() ? sync_root : fp::Clean(export_root);

  // The status file is read only if both flags are on, and its absence simply gives periodic
  // freshness.
  bool live = config->background_sync && config->live_sync_enabled &&
              localSyncLiveStatusOKAt(state_dir, sync_root, config->key_id, base::Now());
  bool plain_links = isPlainLinks(config->links_flavor);
  // Only the broad scope has to pass the extra gate. Other scopes get true here, which grants
  // nothing by itself, because the next condition still demands one of the two write scopes.
  bool broad_write = config->scope == kScopeWrite ? localSyncBroadWriteEnabled(config->base_url) : true;
  // Write mode needs all of these conditions at once. The placement scan stands last because it
  // may open many files, and it is skipped as soon as a cheaper condition fails.
  bool read_write = config->push_enabled &&
                    (config->scope == kScopeWrite || config->scope == kScopeWriteMyFiles) && broad_write &&
                    plain_links && localSyncPlacementsUseCanonicalLinksAt(state_dir);

  std::vector<std::string> out{
      assignment("PELLMOR_IO_LOCAL_SYNC", "1"),
      assignment("PELLMOR_IO_LOCAL_SYNC_ROOT", exported),
      assignment("PELLMOR_IO_LOCAL_SYNC_MODE", read_write ? kLocalSyncModeReadWrite : kLocalSyncModeReadOnly),
      assignment("PELLMOR_IO_LOCAL_SYNC_FRESHNESS", live ? kLocalSyncFreshnessLive : kLocalSyncFreshnessPeriodic),
  };
  // The docs are looked up under the local root but announced under the exported one, since the
  // runtime may see the same folder at another path.
  std::string docs = fp::Join(sync_root, kLocalAgentDocsFolder);
  if (localSyncAgentDocsMarkerOK(fp::Join(docs, ".pellmor-agent-docs.json")) &&
      isRegularFileFollowingLinks(fp::Join(docs, "llms.txt"))) {
    out.push_back(assignment("PELLMOR_IO_LOCAL_DOCS_ROOT", fp::Join(exported, kLocalAgentDocsFolder)));
  }
  return out;
}

std::vector<std::string> localSyncRuntimeEnv(const Paths& paths) {
  return localSyncRuntimeEnvAtWithExportRoot(fp::Join(paths.Home, "sync"), "", "");
}

// Finds the first enabled agent binding with this agent, credential and origin, and derives the
// state directory from its root. For a root of /srv/a1/docs, the parent is /srv/a1 and the state
// directory is /srv/a1/state/sync.
std::vector<std::string> localSyncRuntimeEnvForAgent(std::string_view agentID, std::string_view credentialID,
                                                     std::string_view baseURL, const Paths& paths) {
  // Binding fields default to empty strings, so an empty id could otherwise match an entry that
  // lacks one.
  if (agentID.empty() || credentialID.empty()) return {};
  auto bindings = readBindings(fp::Join(paths.Home, "sync", "bindings.json"));
  if (!bindings) return {};
  for (const principalBinding& b : *bindings) {
    // The root must be absolute and already clean, because it is later compared as text with the
    // cleaned root in the configuration. A root such as /srv/a1/../a2 is skipped.
    if (b.version != 1 || b.kind != "agent" || !b.enabled || b.principal_id != agentID ||
        b.credential_id != credentialID || !sameNormalizedOrigin(b.origin, baseURL) ||
        !b.root.starts_with('/') || fp::Clean(b.root) != b.root) {
      continue;
    }
    std::string state_dir = fp::Join(fp::Dir(b.root), "state", "sync");
    // The first match is final: if its configuration is unusable or names another root, the result
    // is empty and later bindings are not tried.
    return localSyncRuntimeEnvAtWithExportRoot(state_dir, b.root, kContainerDocsRoot);
  }
  return {};
}

// Takes the paths from the generated variables, so they agree with what a runtime is given. Either
// path stays empty when its variable is not produced.
localSyncPaths localSyncOrientationPaths(const Paths& paths) {
  localSyncPaths out;
  for (const std::string& item : localSyncRuntimeEnv(paths)) {
    // Splitting at the first equals sign keeps later ones in the path: a value of /a=b comes back
    // whole.
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(item.data(), eq);
    if (name == "PELLMOR_IO_LOCAL_DOCS_ROOT") out.DocsRoot = item.substr(eq + 1);
    if (name == "PELLMOR_IO_LOCAL_SYNC_ROOT") out.SyncRoot = item.substr(eq + 1);
  }
  return out;
}

}  // namespace detail
}  // namespace pellmorbus
