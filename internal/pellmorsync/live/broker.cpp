#include "internal/pellmorsync/live/broker.h"

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/live/broker_binding.h"

namespace pellmorsync {

using json = nlohmann::json;
using pellmorbus::OperationResult;

namespace {

OperationResult refuse(std::string_view code, std::string_view message) {
  return OperationResult::Fail(std::string(code), std::string(message), false);
}
OperationResult forbidden(std::string_view message) { return refuse("FORBIDDEN", message); }

// Releases the held lease when the request is answered, whichever way.
class heldLease {
 public:
  explicit heldLease(AgentBindingLeaseRelease release) : release_(std::move(release)) {}
  ~heldLease() {
    if (release_) (void)release_();
  }
  heldLease(const heldLease&) = delete;
  heldLease& operator=(const heldLease&) = delete;

 private:
  AgentBindingLeaseRelease release_;
};

const json* param(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

const json& paramOrNull(const json& params, std::string_view key) {
  static const json kNull;
  const json* v = param(params, key);
  return v ? *v : kNull;
}

bool claimMatches(const pellmorbus::PrincipalBindingClaim& claim, const AgentSyncSelection& sel) {
  const PrincipalBinding& b = sel.Binding;
  const pellmorbus::AgentProfile& p = sel.Profile;
  return claim.PrincipalID == b.PrincipalID && claim.Origin == b.Origin && claim.CredentialID == b.CredentialID &&
         claim.DaemonID == b.DaemonID && claim.ConfigGeneration == b.ConfigGeneration &&
         p.AgentID == claim.PrincipalID && p.CredentialID == claim.CredentialID && p.DaemonID == claim.DaemonID;
}

std::string readFirstMessage(std::string_view slug) {
  std::string out = "run `pellmor sync broker read ";
  out += slug;
  out += "` in this managed session before snapshotting, then use that response's revision and content_hash";
  return out;
}

// The answer of a read, when it is a base the broker can keep.
struct readBase {
  std::string markdown, lineage, hash;
  int64_t revision = 0;
};
std::optional<readBase> consistentRead(const json& answer, std::string_view slug) {
  const json* s = param(answer, "slug");
  const json* md = param(answer, "markdown");
  const json* rev = param(answer, "revision");
  const json* hash = param(answer, "content_hash");
  const json* lineage = param(answer, "cache_lineage");
  if (!s || !s->is_string() || s->get_ref<const std::string&>() != slug) return std::nullopt;
  if (!md || !md->is_string() || !rev || !hash || !lineage || !lineage->is_string()) return std::nullopt;
  auto revision = principalSyncBaseRevision(*rev);
  auto normalized = normalizedPrincipalSyncContentHash(*hash);
  const std::string& lin = lineage->get_ref<const std::string&>();
  const std::string& markdown = md->get_ref<const std::string&>();
  if (!revision || !normalized || lin.empty() || *normalized != base::SHA256Hex(markdown)) return std::nullopt;
  return readBase{markdown, lin, *normalized, *revision};
}

}  // namespace

principalSyncBroker::principalSyncBroker(pellmorbus::Paths host, std::shared_ptr<base::HTTPClient> client)
    : host_(std::move(host)), client_(std::move(client)) {
  if (!client_) client_ = std::make_shared<base::HTTPClient>(kPrincipalSyncBrokerTimeout);
}

OperationResult principalSyncBroker::operator()(const base::Context& reqCtx, const pellmorbus::SessionRecord& record,
                                                const std::string& op, const json& params) {
  // 1. and 2.
  if (record.Host != pellmorbus::kSessionHostDocker) {
    return forbidden("principal sync broker requires an isolated Docker session");
  }
  if (!record.SyncBinding) return forbidden("session capability is not bound to a sync principal");
  const pellmorbus::PrincipalBindingClaim& claim = *record.SyncBinding;
  // 3. Held until this function returns.
  auto release = AcquireAgentBindingLease(reqCtx, claim.Origin, claim.PrincipalID, host_);
  if (!release) return forbidden("principal binding lease is unavailable");
  heldLease lease(std::move(*release));
  // 4.
  auto transition = AgentBindingTransitionPending(claim.Origin, claim.PrincipalID, host_);
  if (!transition || *transition) return forbidden("principal binding purge is pending");
  // 5.
  auto selection = resolveAgentSyncSelection(host_, record.Profile);
  if (!selection) return forbidden("session profile has no enabled principal binding");
  // 6.
  if (!claimMatches(claim, *selection)) return forbidden("session sync binding is stale or rotated");
  // 7.
  if (op == "sync.manifest") {
    auto fetched = FetchAgentManifest(reqCtx, *client_, selection->Profile.AgentSecret, "", selection->Binding);
    if (!fetched) return OperationResult::Fail(principalSyncBrokerError(fetched.error()));
    if (!fetched->Manifest) return refuse("UPSTREAM_ERROR", "principal sync manifest returned no snapshot");
    // One typed record: its keys keep their declared order.
    return OperationResult{
        base::JSONCompact(principalSyncBrokerManifestResult(selection->Binding.PrincipalID, *fetched->Manifest)),
        std::nullopt};
  }
  if (op == "sync.read" || op == "sync.snapshot" || op == "sync.archive") {
    return serveDocument(reqCtx, record, op, params, *selection);
  }
  return refuse("VALIDATION_ERROR", "unsupported principal sync operation");
}

OperationResult principalSyncBroker::serveDocument(const base::Context& reqCtx, const pellmorbus::SessionRecord& record,
                                                   const std::string& op, const json& params,
                                                   const AgentSyncSelection& selection) {
  // 1.
  const json* slugValue = param(params, "slug");
  if (!slugValue || !slugValue->is_string() || !validBrokerSlug(slugValue->get_ref<const std::string&>())) {
    return refuse("VALIDATION_ERROR", "invalid document slug");
  }
  const std::string& slug = slugValue->get_ref<const std::string&>();
  // 2.
  auto url = base::ParseURL(selection.Binding.Origin);
  if (!url) return OperationResult::Fail(principalSyncBrokerError(url.error()));
  url->path = "/docs/" + slug;
  url->raw_path.clear();
  url->raw_query.clear();
  url->force_query = false;
  url->fragment.clear();
  url->raw_fragment.clear();
  url->has_fragment = false;

  base::HTTPRequest req;
  if (op == "sync.read") {
    // 3.
    url->raw_query = "projection=library-sync";
    req.Method = "GET";
  } else if (op == "sync.archive") {
    // 4.
    url->path += "/archive";
    req.Method = "POST";
  } else {
    // 5.
    auto revision = principalSyncBaseRevision(paramOrNull(params, "base_revision"));
    auto hash = normalizedPrincipalSyncContentHash(paramOrNull(params, "base_markdown_sha256"));
    const json* intended = param(params, "intended_markdown");
    if (!revision || !hash || !intended || !intended->is_string()) {
      return refuse("VALIDATION_ERROR", "invalid principal snapshot base or intended markdown");
    }
    auto base = cache_.lookup(principalSyncBaseKeyFor(slug, *revision, *hash, record, selection.Binding));
    if (!base) return refuse("BASE_SNAPSHOT_REQUIRED", readFirstMessage(slug));
    // Keys in sorted order, as the key below is computed over these bytes.
    json body{{"base_cache_lineage", base->CacheLineage},
              {"base_markdown", base->Markdown},
              {"base_markdown_sha256", *hash},
              {"base_revision", *revision},
              {"intended_markdown", *intended}};
    req.Method = "PATCH";
    req.Body = base::JSONCompact(body);
    std::string keyed = selection.Binding.PrincipalID;
    keyed.push_back('\0');
    keyed += req.Body;
    req.Headers.emplace_back("Content-Type", "application/json");
    req.Headers.emplace_back("Idempotency-Key", base::SHA256Hex(keyed));
  }
  // 6.
  req.URL = url->String();
  req.Headers.emplace_back("Authorization", "Bearer " + selection.Profile.AgentSecret);
  auto answer = principalSyncBrokerJSON(reqCtx, *client_, std::move(req));
  if (!answer) return OperationResult::Fail(std::move(answer.error()));
  // 7.
  if (op == "sync.read") {
    if (!answer->is_object()) return refuse("UPSTREAM_ERROR", "principal sync read returned an invalid projection");
    auto read = consistentRead(*answer, slug);
    if (!read) return refuse("UPSTREAM_ERROR", "principal sync read returned inconsistent base snapshot metadata");
    if (base::Error err =
            cache_.store(std::move(read->markdown), std::move(read->lineage),
                         principalSyncBaseKeyFor(slug, read->revision, read->hash, record, selection.Binding))) {
      return refuse("UPSTREAM_ERROR", err.Message());
    }
  }
  // 8.
  return OperationResult::Ok(*answer);
}

void InstallPrincipalSyncHooks(pellmorbus::DaemonOptions& options, const pellmorbus::Paths& host, bool enabled) {
  if (!enabled) {
    options.PrincipalSyncBinding = [host](const std::string& handle,
                                          const std::optional<pellmorbus::AgentProfile>& loaded) {
      return disabledPrincipalSyncBinding(host, handle, loaded);
    };
    options.PrincipalSessionClaimState = nullptr;
    options.PrincipalSyncBroker = nullptr;
    return;
  }
  options.PrincipalSyncBinding = [host](const std::string& handle,
                                        const std::optional<pellmorbus::AgentProfile>& loaded) {
    return principalSyncBinding(host, handle, loaded);
  };
  options.PrincipalSessionClaimState = [host](const pellmorbus::PrincipalBindingClaim& claim) {
    return principalSessionClaimState(host, claim);
  };
  auto broker = std::make_shared<principalSyncBroker>(host);
  options.PrincipalSyncBroker = [broker](const base::Context& ctx, const pellmorbus::SessionRecord& record,
                                         const std::string& op,
                                         const json& params) { return (*broker)(ctx, record, op, params); };
}

}  // namespace pellmorsync
