/*
 * Gets a library sync key through a device code and stores a key as this machine's sync login.
 * StartDeviceLogin opens a session with the service, and PollDeviceLogin repeats its request until
 * that session is approved and then returns the key. Login reads its key from the options, so the
 * caller has to put a polled key there. It checks the key first, then takes the sync lock, claims
 * the root and writes configuration and credentials, undoing the claim and both files if a later
 * step fails.
 */
#include "internal/pellmorsync/engine/login.h"

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/base/equal_fold.h"
#include "internal/base/json.h"
#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/local_sync_v2_gate.h"
#include "internal/pellmorsync/engine/logout.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/root_files.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// Starts with its own semicolon because it is put directly behind another message.
constexpr std::string_view kLoginRetrySuffix = "; copy a fresh setup command or run pellmor sync login again";
constexpr std::chrono::seconds kDeviceLoginHTTPTimeout{30};
constexpr std::chrono::seconds kKeyValidationDeadline{60};
constexpr std::chrono::seconds kKeyValidationRetry{2};
constexpr int64_t kDefaultPollSeconds = 3;

std::string trimSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string baseURLOrDefault(std::string_view url) {
  std::string trimmed(base::TrimSpace(url));
  // The end slashes go because request paths starting with "/" are appended to the result.
  // trimSlashes returns a new string, so nothing points into trimmed afterwards.
  return trimSlashes(trimmed.empty() ? pellmorbus::DefaultBaseURL() : trimmed);
}

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  // The order of the arguments is their precedence, and the value chosen is returned trimmed.
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(base::TrimSpace(v));
  }
  return "";
}

std::shared_ptr<base::HTTPClient> clientOr(const SyncOptions& options, std::chrono::milliseconds timeout) {
  // A client from the options keeps its own timeout; the one passed in applies only to a client
  // made here.
  if (options.HTTPClient) return options.HTTPClient;
  return std::make_shared<base::HTTPClient>(timeout);
}

std::string errorBody(const base::HTTPResponse& resp) {
  std::string_view body = resp.Body;
  if (body.size() > detail::kErrorBodyLimit) body = body.substr(0, detail::kErrorBodyLimit);
  return std::string(base::TrimSpace(body));
}

const json* member(const json& obj, std::string_view key) { return base::JSONMember(obj, key); }
int64_t intField(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  // An absent field and one that is not an integer both give 0, which the callers read as "no
  // interval given".
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

// A decode in the service's shape: an object whose fields, when present,
// have the expected types.
base::Result<DeviceLoginSession> decodeSession(std::string_view text) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::unexpected(base::Error::New("decode device login session: not a JSON object"));
  for (const char* key : {"userCode", "deviceCode", "verificationUri", "expiresAt", "scopeLabel", "scope", "baseUrl"}) {
    const json* f = member(v, key);
    // Absent and null fields pass, while a wrong type is refused by name.
    if (f && !f->is_string() && !f->is_null()) {
      return std::unexpected(base::Errorf("decode device login session: %s is not a string", key));
    }
  }
  // This has to be checked before the session is built, because intField would silently turn a
  // wrong type into 0.
  if (const json* f = member(v, "interval"); f && !f->is_number_integer() && !f->is_null()) {
    return std::unexpected(base::Error::New("decode device login session: interval is not an integer"));
  }
  return DeviceLoginSession{.UserCode = base::JSONStringMember(v, "userCode"),
                            .DeviceCode = base::JSONStringMember(v, "deviceCode"),
                            .VerificationURI = base::JSONStringMember(v, "verificationUri"),
                            .ExpiresAt = base::JSONStringMember(v, "expiresAt"),
                            .Interval = intField(v, "interval"),
                            .ScopeLabel = base::JSONStringMember(v, "scopeLabel"),
                            .Scope = base::JSONStringMember(v, "scope"),
                            .BaseURL = base::JSONStringMember(v, "baseUrl")};
}

base::Result<std::string> readFileIfPresent(const std::string& path) {
  // A missing file is an error here too. The caller has to pick out ErrNotExist where absence is
  // allowed.
  auto data = detail::readRegularFileNoFollow(path);
  if (!data) return std::unexpected(data.error());
  return std::move(data->data);
}

}  // namespace

std::string DeviceLoginSessionJSON(const DeviceLoginSession& s) {
  // The ordered type writes the keys in the order they are added, so baseUrl follows scope and is
  // added last. An empty scope is left out altogether.
  nlohmann::ordered_json out = {{"userCode", s.UserCode},     {"deviceCode", s.DeviceCode},
                                {"verificationUri", s.VerificationURI}, {"expiresAt", s.ExpiresAt},
                                {"interval", s.Interval},     {"scopeLabel", s.ScopeLabel}};
  if (!s.Scope.empty()) out["scope"] = s.Scope;
  out["baseUrl"] = s.BaseURL;
  return out.dump(2);
}

// Saved session text goes through the same type checks as an answer from the service.
base::Result<DeviceLoginSession> DecodeDeviceLoginSession(std::string_view text) { return decodeSession(text); }

namespace detail {

std::optional<loginScope> lookupLoginScope(std::string_view scopeIn) {
  std::string_view scope = base::TrimSpace(scopeIn);
  if (scope == kScopeWrite) {
    return loginScope{std::string(kScopeWrite),
                      "My Files, Shared With Me, and Team Wiki (write where you have editor access)", true};
  }
  // No scope given means reading only, so pushing has to be asked for by name. An unknown scope
  // gives nullopt and does not fall back to this one.
  if (scope.empty() || scope == kScopeReadTeamWiki) {
    return loginScope{std::string(kScopeReadTeamWiki), "My Files, Shared With Me, and Team Wiki", false};
  }
  if (scope == kScopeWriteMyFiles) return loginScope{std::string(kScopeWriteMyFiles), "My Files (read and write)", true};
  return std::nullopt;
}

base::Result<scopedKeyParts> parseScopedKey(std::string_view key) {
  const std::vector<std::string_view> parts = base::SplitString(key, '.');
  // Exactly four filled parts are needed: a key ending in ".a1.k1.s" gives agent a1 and key k1,
  // while a dot inside the secret makes five parts and is refused. The message shows only the
  // form, so no part of the secret gets into it.
  if (parts.size() != 4 || parts[0] != kScopedSyncKeyPrefix || parts[1].empty() || parts[2].empty() ||
      parts[3].empty()) {
    return std::unexpected(base::Errorf("library sync API key must have the form %s.<agentId>.<keyId>.<secret>",
                                        kScopedSyncKeyPrefix));
  }
  return scopedKeyParts{std::string(parts[1]), std::string(parts[2])};
}

// Makes sure the key belongs to the account selected on this machine. The account ID comes from
// the selection itself or from the paired login, and it is compared with the agent ID inside the
// key. An empty error means the key may be used.
base::Error validateSelectedAccountKey(std::string_view baseURL, std::string_view keyAgentID,
                                       const pellmorbus::Paths& paths) {
  const pellmorbus::Principal& who = paths.Principal;
  // Without a selected principal there is no account the key could contradict.
  if (base::TrimSpace(who.Name).empty()) return base::Error();
  const std::string account(base::TrimSpace(who.Account));
  std::string label = firstNonBlank({account, who.Name});
  // An account is either an ID, known by its "ag_" start in any letter case, or a handle. Only an
  // ID can be compared with the key directly; a handle needs the pairing to supply one.
  const std::string selected = base::ToLowerASCII(account).starts_with("ag_") ? account : "";
  std::string accountID = selected;
  bool identityRequired = !account.empty();

  // Three outcomes are told apart: a failed load, no pairing, and a pairing. A failed load stops
  // the login only when an account was named, since otherwise nothing has to be proven.
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(baseURL, paths);
  if (!auth) {
    if (!account.empty()) return base::Errorf("verify selected account %s: %w", label, auth.error());
  } else if (*auth) {
    const std::string owner(base::TrimSpace((*auth)->OwnerHandle));
    // An account given as an ID is not compared with the owner's handle, as the two are different
    // kinds of name.
    if (!account.empty() && selected.empty() && !owner.empty() && !base::EqualFoldASCII(account, owner)) {
      return base::Errorf("selected account %s does not match paired account %s", account, owner);
    }
    const std::string paired(base::TrimSpace((*auth)->AccountID));
    if (!paired.empty()) {
      // A selected ID and a paired ID have to agree before either is held against the key.
      if (!selected.empty() && !base::EqualFoldASCII(selected, paired)) {
        return base::Errorf("selected account %s has conflicting account identities %s and %s", label, selected,
                            paired);
      }
      accountID = selected.empty() ? paired : selected;
    }
    label = firstNonBlank({account, owner, who.Name, accountID});
    // A pairing that names an owner also demands proof, even if the selection named no account.
    identityRequired = !account.empty() || !owner.empty();
  }
  // Case is ignored: "AG_1" matches a key for "ag_1", while a key for "ag_2" is a mismatch.
  if (!accountID.empty()) {
    if (!base::EqualFoldASCII(accountID, keyAgentID)) {
      return base::Errorf("library sync key account mismatch: selected account %s (%s), key account %s", label,
                          accountID, keyAgentID);
    }
    return base::Error();
  }
  // An account is known by handle but no ID was found. Selecting "docs-bot" with no pairing ends
  // here, because the key only carries an ID.
  if (identityRequired) {
    return base::Errorf(
        "cannot verify library sync key for selected account %s: paired account metadata has no canonical account ID",
        label);
  }
  return base::Error();
}

// Tests the key by fetching a snapshot with it. Server errors and an unfinished snapshot are tried
// again until the deadline; other failures end the login at once.
base::Error validateLibrarySyncAPIKey(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                      std::string_view key) {
  // The deadline decides only whether another try may start, so a running request can go past it.
  // With 2 seconds between tries, 60 seconds allow about 30 of them, fewer when the answers are
  // slow.
  const base::TimePoint deadline = pellmorsync::Now() + kKeyValidationDeadline;
  const base::Error incomplete = base::Error::New(
      "library sync login rejected the API key because the export snapshot is not complete; retry setup in a moment");
  auto wait = [&]() -> base::Error {
    // The fallback makes sure an interrupted wait returns an error. An empty one would send the
    // loop round again.
    if (!pellmorsync::SleepContext(ctx, kKeyValidationRetry)) return ctx.Err() ? ctx.Err() : base::ErrCanceled;
    return base::Error();
  };
  while (true) {
    auto snap = fetchSnapshotWithPagesAtPath(ctx, client, baseURL, key, kSnapshotRequestPath);
    if (!snap) {
      const base::Error& err = snap.error();
      // Asked first, so that a cancelled login is reported as cancelled and not as a timeout or a
      // bad key.
      if (ctx.Err()) return ctx.Err();
      if (base::Is(err, errLibrarySyncTimeout)) {
        return base::Errorf(
            "library sync login timed out before the server responded — the API key was not validated; check your "
            "connection and run pellmor sync login again to retry: %w",
            err);
      }
      if (base::Is(err, errLibrarySyncKeyRejected)) return base::Errorf("library sync login rejected the API key: %w", err);
      if (base::Is(err, errLibrarySyncSnapshotIncomplete)) return incomplete;
      const librarySyncSnapshotHTTPError* status = base::As<librarySyncSnapshotHTTPError>(err);
      // Only statuses from 500 up are retried. One such as 404 goes straight to the general error
      // below.
      if (status && status->StatusCode >= 500 && pellmorsync::Now() < deadline) {
        BASE_RETURN_IF_ERROR(wait());
        continue;
      }
      return base::Errorf("library sync login could not validate the API key: %w", err);
    }
    // A snapshot that arrives but is marked incomplete is waited for, unlike the incomplete error
    // above, which ends the login at once.
    if (!snap->Last.SnapshotComplete) {
      if (pellmorsync::Now() >= deadline) return incomplete;
      BASE_RETURN_IF_ERROR(wait());
      continue;
    }
    for (const snapshotSection& section : snap->Last.CoveredSections) {
      // Only a section that is covered but not authoritative refuses the key. A section that is
      // not covered does not count against it.
      if (!section.Covered || section.Authoritative) continue;
      std::string_view reason = base::TrimSpace(section.Reason);
      if (reason.empty()) {
        return base::Errorf("library sync login rejected the API key because section %q is not authoritative",
                            section.Label);
      }
      return base::Errorf("library sync login rejected the API key because section %q is not authoritative: %s",
                          section.Label, reason);
    }
    return base::Error();
  }
}

// Tells the service that this device now uses the key. Login calls it after the key is on disk, so
// the messages speak of the persisted key.
base::Error activateLibrarySyncAPIKey(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                      std::string_view key) {
  base::HTTPRequest req{.Method = "POST", .URL = trimSlashes(baseURL) + "/auth/library-sync/current-device/activate"};
  req.Headers.push_back({"Authorization", "Bearer " + std::string(key)});
  req.MaxBodyBytes = kErrorBodyLimit;
  auto resp = client.Do(ctx, req);
  if (!resp) {
    base::Error err = classifyLibrarySyncTransportError("library sync activation request", resp.error());
    if (base::Is(err, errLibrarySyncTimeout)) {
      return base::Errorf(
          "library sync login timed out before the server responded — the device was not activated; check your "
          "connection and run pellmor sync login again to retry: %w",
          err);
    }
    return err;
  }
  // Nothing but 200 counts as activated; another success status such as 204 ends as an error.
  if (resp->Status == 200) return base::Error();
  std::string body = errorBody(*resp);
  // Both statuses concern the key itself, so they get the key-rejected error and the advice to
  // fetch a new command. Other statuses keep the plain message.
  if (resp->Status == 401 || resp->Status == 403) {
    return librarySyncKeyRejectedError(base::Sprintf(
        "library sync login could not activate the persisted API key (HTTP %d): %s. The key may be expired, revoked, "
        "or copied from an old setup command; copy a fresh setup command or run pellmor sync login again",
        resp->Status, body));
  }
  return base::Errorf("library sync login could not activate the persisted API key: HTTP %d %s", resp->Status, body);
}

// Reads both login files into memory so that restoreLoginPersistState can put them back. A file
// that does not exist leaves its slot empty, which differs from an existing file with no content.
base::Result<loginPersistSnapshot> snapshotLoginPersistState(const pellmorbus::Paths& paths) {
  loginPersistSnapshot out;
  for (auto [path, slot] : {std::pair{configPath(paths), &out.Config}, {credentialsPath(paths), &out.Credentials}}) {
    auto data = readFileIfPresent(path);
    if (data) {
      *slot = std::move(*data);
    } else if (!base::Is(data.error(), base::ErrNotExist)) {
      return std::unexpected(data.error());
    }
  }
  return out;
}

// Both files are attempted even when the first one fails, and the errors are returned together.
base::Error restoreLoginPersistState(const pellmorbus::Paths& paths, const loginPersistSnapshot& snapshot) {
  std::vector<base::Error> errs;
  for (auto [path, slot] : {std::pair{configPath(paths), &snapshot.Config}, {credentialsPath(paths), &snapshot.Credentials}}) {
    // A filled slot is written back, readable and writable by the owner only. An empty slot means
    // the file did not exist before, so it is deleted, and finding it already gone is fine.
    if (*slot) {
      errs.push_back(atomicWriteFile(path, **slot, 0600));
    } else if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) {
      errs.push_back(err);
    }
  }
  return base::Join(errs);
}

}  // namespace detail

// Checks scope, key form and account before it contacts the service or takes the lock, so a
// mistyped key or scope ends the login before any of the later steps.
base::Result<Config> Login(const base::Context& ctx, const SyncOptions& options) {
  using namespace detail;
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  BASE_ASSIGN_OR_RETURN(std::string root, resolveRootForPaths(options.Root, paths));
  root = fp::Clean(root);
  const std::string baseURL = baseURLOrDefault(options.BaseURL);
  const std::string key(base::TrimSpace(options.APIKey));
  if (key.empty()) return std::unexpected(base::Error::New("missing library sync API key"));
  std::optional<loginScope> scope = lookupLoginScope(options.Scope);
  if (!scope) return std::unexpected(base::Errorf("unsupported library sync scope %q", base::TrimSpace(options.Scope)));
  // Tested apart from parseScopedKey so that a key of another kind gets a message saying which
  // kind is needed.
  if (!key.starts_with(std::string(kScopedSyncKeyPrefix) + ".")) {
    return std::unexpected(
        base::Errorf("library sync requires a scoped %s key%s", kScopedSyncKeyPrefix, kLoginRetrySuffix));
  }
  auto parts = parseScopedKey(key);
  if (!parts) return std::unexpected(base::Errorf("%w%s", parts.error(), kLoginRetrySuffix));
  BASE_RETURN_IF_ERROR(validateSelectedAccountKey(baseURL, parts->AgentID, paths));

  std::shared_ptr<base::HTTPClient> client =
      clientOr(options, std::chrono::duration_cast<std::chrono::milliseconds>(loginHTTPTimeout()));
  // The check can go on for a minute or more, so it runs before the lock is taken and does not
  // hold up other users of the lock.
  if (options.VerifyWithServer) BASE_RETURN_IF_ERROR(validateLibrarySyncAPIKey(ctx, *client, baseURL, key));

  // A running pass is waited for, however long it takes.
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(base::Background(), paths));
  // No marker has been claimed yet, so errors up to the claim return directly without going
  // through fail.
  BASE_RETURN_IF_ERROR(ensurePrivateDirs(paths));
  BASE_RETURN_IF_ERROR(ensureSafeRoot(root));
  Config existing;
  base::Error existingErr;
  // No configuration simply means a first login. One that cannot be read stops here, since going
  // on would overwrite it and lose its generation.
  if (auto read = readConfig(paths)) {
    existing = *read;
  } else if (base::Is(read.error(), base::ErrNotExist)) {
    existingErr = read.error();
  } else {
    return std::unexpected(read.error());
  }
  const bool haveExisting = !existingErr;
  syncFlavor flavor = resolveLoginFlavor(haveExisting, options, existing);
  const base::TimePoint now = pellmorsync::Now();
  // The generation goes up with each login over an existing configuration, so 4 becomes 5, and a
  // first login starts at 1. A plain flavor is stored as an empty string, and pushing follows from
  // the scope alone.
  Config cfg{.Version = 1,
             .BaseURL = baseURL,
             .Root = root,
             .Scope = scope->Scope,
             .ScopeLabel = scope->Label,
             .HumanID = parts->AgentID,
             .KeyID = parts->KeyID,
             .ConfigGeneration = haveExisting ? existing.ConfigGeneration + 1 : 1,
             .ConfiguredAt = now,
             .BackgroundSync = false,
             .ManualOnly = true,
             .LiveSyncEnabled = false,
             .PushEnabled = scope->PushEnabled,
             .FrontmatterFlavor = flavor.Frontmatter == kFlavorPlain ? "" : flavor.Frontmatter,
             .LinksFlavor = flavor.Links == kFlavorPlain ? "" : flavor.Links};
  Credentials creds{.Version = 1, .APIKey = key, .CreatedAt = now};

  // Filled by the claim and needed again by fail to identify what has to be removed, so it must
  // live as long as the lambda.
  json marker;
  rootMarkerClaim claim = claimRootMarker(ctx, root, cfg, paths, marker);
  // From here on a failure takes a marker this login created away again,
  // before the lock goes.
  auto fail = [&](base::Error err) -> base::Result<Config> {
    // A marker that was there before this login stays, even if the login fails.
    if (claim.created) {
      if (base::Error rm = removeClaimedRootMarker(root, marker)) {
        err = base::Join({err, base::Errorf("remove sync root claim after failed login: %w", rm)});
      }
    }
    return std::unexpected(err);
  };
  // Goes through fail because a claim may have created the marker and still report an error.
  if (claim.err) return fail(claim.err);

  auto needsReset = projectionStateNeedsReset(ctx, root, existingErr, paths, cfg, existing);
  if (!needsReset) return fail(needsReset.error());
  bool reset = *needsReset;
  // Old push journals are stamped from the existing configuration. On a first login there is none
  // to stamp them from, so finding such journals forces a reset.
  if (!reset && haveExisting) {
    if (base::Error err = stampLegacySnapshotPushJournals(paths, existing)) return fail(err);
  } else if (!reset) {
    auto legacy = hasLegacySnapshotPushJournals(paths);
    if (!legacy) return fail(legacy.error());
    reset = *legacy;
  }
  if (reset) {
    // The state to reset belongs to the root of the earlier login, which may not be the one chosen
    // now. Without an earlier root the new one is used.
    std::string oldRoot = haveExisting && !base::TrimSpace(existing.Root).empty() ? existing.Root : root;
    if (auto kept = resetProjectionState(ctx, oldRoot, paths); !kept) return fail(kept.error());
  }

  // Has to come before writeConfig, or a rollback would put the new configuration back as if it
  // were the old one.
  auto snapshot = snapshotLoginPersistState(paths);
  if (!snapshot) return fail(snapshot.error());
  // Puts both files back first and then lets fail remove the marker. If the restore goes wrong as
  // well, the caller gets both errors.
  auto rollBack = [&](const base::Error& err, std::string_view what) -> base::Result<Config> {
    if (base::Error restore = restoreLoginPersistState(paths, *snapshot)) {
      return fail(base::Join({err, base::Errorf("roll back login persistence after %s: %w", what, restore)}));
    }
    return fail(err);
  };
  if (base::Error err = writeConfig(paths, cfg)) return fail(err);
  // A configuration without its credentials is a broken home: both go back.
  if (base::Error err = writeCredentials(paths, creds)) return rollBack(err, "credentials write failure");
  // Activation comes last so that the service does not activate a device whose key could not be
  // stored. If it fails, the files return to their earlier state.
  if (options.VerifyWithServer) {
    if (base::Error err = activateLibrarySyncAPIKey(ctx, *client, baseURL, key)) {
      return rollBack(err, "activation failure");
    }
  }
  BASE_RETURN_IF_ERROR(lock.Close());
  return cfg;
}

base::Result<DeviceLoginSession> StartDeviceLogin(const base::Context& ctx, const SyncOptions& options) {
  using namespace detail;
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(options.Home));
  BASE_ASSIGN_OR_RETURN(std::string root, resolveRootForPaths(options.Root, paths));
  root = fp::Clean(root);
  const std::string baseURL = baseURLOrDefault(options.BaseURL);
  std::shared_ptr<base::HTTPClient> client = clientOr(options, kDeviceLoginHTTPTimeout);
  // Used twice, for the capability sent and for the scope expected back. Both must come from this
  // one reading, as the gate looks at the environment on each call.
  const bool v2 = localSyncV2ClientEnabled(baseURL);
  // The device ID, label and root are escaped because a quote or backslash in a path would break
  // the JSON. With v2 and write consent the text ends in ["role-driven-write"],"scope":"write"};
  // without consent no scope is sent.
  std::string body = base::Sprintf(
      "{\"device_id\":\"%s\",\"device_label\":\"%s\",\"root_label\":\"%s\",\"sync_version\":2,"
      "\"client_capabilities\":%s%s}",
      jsonEscape(librarySyncDeviceID(root)), jsonEscape(defaultDeviceLabel()), jsonEscape(root),
      v2 ? "[\"role-driven-write\"]" : "[]", options.WriteConsent ? ",\"scope\":\"write\"" : "");
  base::HTTPRequest req{.Method = "POST", .URL = baseURL + "/auth/library-sync/device-codes", .Body = body};
  req.Headers.push_back({"Content-Type", "application/json"});
  req.MaxBodyBytes = 65536;
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, client->Do(ctx, req));
  // Only 201 means that a code was made. With write consent the message adds that the server may
  // not offer writing.
  if (resp.Status != 201) {
    if (options.WriteConsent) {
      return std::unexpected(base::Errorf(
          "library sync write consent request was rejected: HTTP %d %s — write sync may be disabled on the server or "
          "not supported yet; nothing was changed locally",
          resp.Status, errorBody(resp)));
    }
    return std::unexpected(base::Errorf("device login start failed: HTTP %d %s", resp.Status, errorBody(resp)));
  }
  BASE_ASSIGN_OR_RETURN(DeviceLoginSession session, decodeSession(resp.Body));
  if (options.WriteConsent) {
    // The request says "write" either way, but a client without v2 expects the narrower My Files
    // scope. Any other scope is refused here, before the user is asked to approve a code that
    // could not push.
    std::string_view expected = v2 ? kScopeWrite : kScopeWriteMyFiles;
    if (session.Scope != expected) {
      std::string issued = base::TrimSpace(session.Scope).empty() ? "a read-only device code" : session.Scope;
      return std::unexpected(base::Errorf(
          "the server did not grant the requested write scope %q (it issued %q) — it may be an older server or "
          "write sync is disabled; nothing was changed locally",
          expected, issued));
    }
  }
  // Replaces whatever base URL the service sent, so polling goes to the same place that issued the
  // code.
  session.BaseURL = baseURL;
  // A path alone is completed with the base URL. That has no slash at its end, so exactly one
  // stands between them.
  if (session.VerificationURI.starts_with('/')) session.VerificationURI = baseURL + session.VerificationURI;
  // A missing, zero or negative interval becomes 3 seconds, so polling cannot run without a pause.
  if (session.Interval < 1) session.Interval = kDefaultPollSeconds;
  return session;
}

// Sends the first request at once and waits only between requests. There is no time limit of its
// own: it ends on approval, an expired code, another error or a cancelled context.
base::Result<std::string> PollDeviceLogin(const base::Context& ctx, const SyncOptions& options,
                                          const DeviceLoginSession& session) {
  using namespace detail;
  const std::string baseURL =
      trimSlashes(firstNonBlank({session.BaseURL, options.BaseURL, pellmorbus::DefaultBaseURL()}));
  std::shared_ptr<base::HTTPClient> client = clientOr(options, kDeviceLoginHTTPTimeout);
  // Repeated here because a session may come from saved text instead of StartDeviceLogin, with no
  // usable interval.
  int64_t waitSeconds = session.Interval > 0 ? session.Interval : kDefaultPollSeconds;
  const std::string body = "{\"deviceCode\":\"" + jsonEscape(session.DeviceCode) + "\"}";
  while (!ctx.Err()) {
    base::HTTPRequest req{.Method = "POST",
                          .URL = baseURL + "/auth/library-sync/device-codes/" + base::PathEscape(session.UserCode) + "/poll",
                          .Body = body};
    req.Headers.push_back({"Content-Type", "application/json"});
    req.MaxBodyBytes = 65536;
    BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, client->Do(ctx, req));
    json poll = json::parse(resp.Body, nullptr, false);
    // An unparsable answer is not an object, so it counts as undecoded. The member reads below
    // depend on this check.
    bool decoded = poll.is_object();
    // An approval without a key is not taken as final; polling goes on as for a pending code.
    if (resp.Status == 200 && decoded && base::JSONStringMember(poll, "status") == "approved" &&
        !base::JSONStringMember(poll, "api_key").empty()) {
      // For a write session the approved scope has to be the one requested, letter for letter.
      // Otherwise the key is withheld, since a configuration for pushing would not fit it.
      if (isWriteScope(session.Scope) && base::JSONStringMember(poll, "scope") != session.Scope) {
        std::string got(base::TrimSpace(base::JSONStringMember(poll, "scope")));
        return std::unexpected(base::Errorf(
            "device login was approved with scope %q instead of the requested write scope %q — refusing to store a "
            "mismatched credential; nothing was changed locally",
            got.empty() ? "(none)" : got, session.Scope));
      }
      return base::JSONStringMember(poll, "api_key");
    }
    if (resp.Status == 200 || resp.Status == 429) {
      // A new interval stays in force for later rounds: after an answer with 10, each wait is 10
      // seconds until another value arrives.
      if (decoded && intField(poll, "interval") > 0) waitSeconds = intField(poll, "interval");
      if (!pellmorsync::SleepContext(ctx, std::chrono::seconds(waitSeconds))) break;
      continue;
    }
    if (resp.Status == 410) return std::unexpected(base::Error::New("device login code expired"));
    return std::unexpected(base::Errorf("device login poll failed: HTTP %d", resp.Status));
  }
  // Reached when the context ended before a request or during a wait. ErrCanceled stands in if the
  // context itself holds no error.
  return std::unexpected(ctx.Err() ? ctx.Err() : base::ErrCanceled);
}

}  // namespace pellmorsync
