// The principal binding registry: <home>/sync/bindings.json lists the sync
// principals of one home (at most one human, any number of registered
// agents), each tied to its origin, document root, credential and
// configuration generation. Here: the registry file and its validation, the
// canonical forms that make two spellings of one origin or directory equal,
// the two stable keys of a binding and the directory layouts made from them.
//
//   auto reg = LoadBindingRegistry(paths);           // version 1, [] when missing
//   reg->Bindings.push_back(binding);
//   BASE_RETURN_IF_ERROR(SaveBindingRegistry(reg->Version, reg->Bindings, paths));
//
// Nothing here takes a lock: every writer holds the host sync lock
// (<home>/sync/lock) around its load, change and save; readers take none
// (a save replaces the file by rename).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync {

// "human" or "agent".
using PrincipalKind = std::string;
inline constexpr std::string_view kPrincipalKindHuman = "human";
inline constexpr std::string_view kPrincipalKindAgent = "agent";

struct PrincipalBinding {
  int Version = 0;                // "version": 1
  std::string PrincipalID;        // "principal_id": "ag_..." for an agent
  PrincipalKind Kind;             // "kind"
  std::string Origin;             // "origin": canonical
  std::string Root;               // "root": absolute and clean
  std::string Profile;            // "profile", omitted when empty (agents)
  std::string CredentialID;       // "credential_id"
  std::string CredentialKind;     // "credential_kind"
  std::string CredentialRef;      // "credential_ref": relative to the home
  std::string DaemonID;           // "daemon_id", omitted when empty (agents)
  int64_t ConfigGeneration = 0;   // "config_generation": at least 1
  bool Enabled = false;           // "enabled"

  bool operator==(const PrincipalBinding&) const = default;
};

struct BindingRegistry {
  int Version = 1;                        // "version"
  std::vector<PrincipalBinding> Bindings;  // "bindings"
};

// The twelve paths of one principal's sync directory (nothing is created).
struct bindingLayout {
  std::string Dir;
  std::string ConfigPath;         // config.json
  std::string CredentialRefPath;  // credential-ref.json
  std::string DatabasePath;       // library.sqlite
  std::string BodiesDir;          // bodies
  std::string MetadataDir;        // metadata
  std::string PushJournalDir;     // push-journal
  std::string RecoveryDir;        // recovery
  std::string CursorsDir;         // cursors
  std::string LockPath;           // lock
  std::string StagingDir;         // staging
  std::string GenerationPath;     // generation.json

  bool operator==(const bindingLayout&) const = default;
};

// "https://host[:port]" in lower case without a default port, path, query
// or fragment; http only for localhost, 127.0.0.1 and [::1].
base::Result<std::string> CanonicalAgentBindingOrigin(std::string_view origin);
bool AgentBindingOriginsEqual(std::string_view a, std::string_view b);

// The path cleaned and absolute, its existing prefix with links resolved,
// the missing rest appended; lower-cased when the file system treats the
// prefix's case as an alias of the same file.
base::Result<std::string> CanonicalFilesystemIdentity(const std::string& path);

// The binding key: 24 hex digits of SHA-256 over origin, 0x00, principal id.
std::string bindingStableKey(std::string_view canonical_origin, std::string_view principal_id);
// The same for an agent from any spelling of the origin; "invalid stable
// agent principal" for an origin that does not canonicalise or an id
// without "ag_".
base::Result<std::string> AgentBindingStableKey(std::string_view origin, std::string_view principal_id);

bindingLayout bindingLayoutAt(const std::string& dir);
bindingLayout HumanBindingLayout(const pellmorbus::Paths& host);
base::Result<bindingLayout> AgentBindingLayout(std::string_view origin, std::string_view principal_id,
                                               const pellmorbus::Paths& host);
// <agent roots parent>/<agent root key>/current/docs.
base::Result<std::string> DefaultAgentRoot(std::string_view origin, std::string_view principal_id,
                                           const pellmorbus::Paths& host);
// The Paths of an agent's state home (…/current/state) with SyncControlHome,
// SyncHostHome and SyncPrincipalID filled.
base::Result<pellmorbus::Paths> AgentBindingPaths(std::string_view origin, std::string_view principal_id,
                                                  const pellmorbus::Paths& host);

base::Result<BindingRegistry> LoadBindingRegistry(const pellmorbus::Paths& host);
// Validates first; nothing is written when that fails.
base::Error SaveBindingRegistry(int version, const std::vector<PrincipalBinding>& bindings,
                                const pellmorbus::Paths& host);
base::Error ValidateBindingRegistry(int version, const std::vector<PrincipalBinding>& bindings,
                                    const pellmorbus::Paths& host);

namespace detail {

// The user home joined with "Pellmor Docs Agents" (host is not consulted).
base::Result<std::string> defaultAgentRootsParent(const pellmorbus::Paths& host);
// CanonicalFilesystemIdentity of the home, or the home cleaned.
std::string canonicalAgentRootHomeIdentity(const std::string& home);
// SHA-256 (first 12 bytes, hex) over the home's identity, 0x00, the origin,
// 0x00, the principal id.
std::string agentRootStableKey(std::string_view canonical_origin, std::string_view principal_id,
                               const pellmorbus::Paths& host);
// True when the path's other letter case names the same file (device and
// inode, through the FileIdentityStat seam).
bool pathCaseAliasResolvesToSameFile(const std::string& path);
// child lies strictly inside parent.
bool pathContains(const std::string& parent, const std::string& child);

std::string encodeBindingRegistry(int version, const std::vector<PrincipalBinding>& bindings);
base::Result<BindingRegistry> decodeBindingRegistry(std::string_view data);

}  // namespace detail
}  // namespace pellmorsync
