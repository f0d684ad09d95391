/*
 * Turns origins, principal ids and directories into canonical forms, derives keys and layouts from
 * them, and loads, checks and saves the registry that depends on those forms. Load and save both
 * pass through ValidateBindingRegistry, which derives an agent's root again and compares it with
 * the stored one, so changing a key or path recipe makes existing agent registries fail to load.
 * Two keys are in use: bindingStableKey leaves the home out and names directories below it, while
 * agentRootStableKey mixes the home's identity in and names directories below the agent roots
 * parent.
 */
#include "internal/pellmorsync/engine/bindings.h"

#include <set>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/lstat_if_present.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorsync/engine/case_fold.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kAgentPrefix = "ag_";

// Every rune mapped by ICU's simple case mapping.
std::string mapRunes(std::string_view s, bool upper) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    // A zero width counts as one byte, so the loop always advances.
    size_t width = r.width == 0 ? 1 : r.width;
    // Bytes that do not decode are copied unchanged, so a file name that is not valid UTF-8
    // survives the mapping.
    if (!r.valid) {
      out.append(s.substr(i, width));
    } else {
      base::AppendUTF8(out, upper ? detail::simpleUpper(r.rune) : detail::simpleLower(r.rune));
    }
    i += width;
  }
  return out;
}

base::Result<std::string> absPath(const std::string& path) {
  if (fp::IsAbs(path)) return fp::Clean(path);
  BASE_ASSIGN_OR_RETURN(std::string wd, base::Getcwd());
  return fp::Join(wd, path);
}

std::string hexKey(std::string_view input) { return base::HexEncode(base::SHA256(input).substr(0, 12)); }

bool isAgentID(std::string_view id) { return id.starts_with(kAgentPrefix); }

}  // namespace

base::Result<std::string> CanonicalAgentBindingOrigin(std::string_view origin) {
  const base::Error notHTTPS = base::Error::New("binding origin must be an https origin");
  auto u = base::ParseURL(base::TrimSpace(origin));
  if (!u || u->host.empty() || u->user || !u->raw_query.empty() || u->force_query || u->has_fragment) {
    return std::unexpected(notHTTPS);
  }
  const std::string scheme = base::ToLowerASCII(u->scheme);
  const std::string host = base::ToLowerASCII(u->Hostname());
  // Hostname() gives an IPv6 host without its brackets, hence the bare "::1".
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (scheme != "https" && !(scheme == "http" && loopback)) {
    return std::unexpected(base::Error::New("binding origin must be https except for loopback development"));
  }
  std::string path = u->EscapedPath();
  // Only one slash is removed: "/" becomes empty and passes, "//" leaves "/" and is refused below.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty()) return std::unexpected(base::Error::New("binding origin must not contain a path"));
  std::string port = u->Port();
  // The port is dropped only when it is the default of its own scheme; http on 443 keeps it.
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  // A colon in the host means IPv6, so the brackets go back on before the port is added: "::1"
  // with port 8080 gives "[::1]:8080".
  std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) hostPart += ":" + port;
  return scheme + "://" + hostPart;
}

// An origin that fails to canonicalise equals nothing, not even the same text.
bool AgentBindingOriginsEqual(std::string_view a, std::string_view b) {
  auto ca = CanonicalAgentBindingOrigin(a);
  auto cb = CanonicalAgentBindingOrigin(b);
  return ca && cb && *ca == *cb;
}

base::Result<std::string> CanonicalFilesystemIdentity(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(std::string abs, absPath(fp::Clean(path)));
  std::string current = abs;
  std::vector<std::string> missing;  // outermost first once reversed
  std::string resolved;
  // Climbs until an ancestor resolves, remembering the names passed. If only /a exists, /a/b/c
  // collects "c" then "b", and the reversed loop below rebuilds /a/b/c on the resolved /a.
  while (true) {
    auto r = base::Realpath(current);
    if (r) {
      resolved = *r;
      break;
    }
    // Only a missing entry lets the climb go on. Other errors are returned, because skipping them
    // would leave a link unresolved in the identity.
    if (!base::Is(r.error(), base::ErrNotExist)) return std::unexpected(r.error());
    std::string parent = fp::Dir(current);
    if (parent == current) return abs;
    missing.push_back(fp::Base(current));
    current = parent;
  }
  // Case aliasing can be tested only on the part that exists; the answer is then applied to the
  // whole path, missing names included.
  const bool alias = detail::pathCaseAliasResolvesToSameFile(resolved);
  std::string out = resolved;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = fp::Join(out, *it);
  out = fp::Clean(out);
  return alias ? mapRunes(out, false) : out;
}

// The origin is used as given, so callers canonicalise it first; otherwise two spellings of one
// origin would get two keys.
std::string bindingStableKey(std::string_view canonical_origin, std::string_view principal_id) {
  return pellmorbus::PrincipalBindingClaim{.PrincipalID = std::string(principal_id),
                                           .Origin = std::string(canonical_origin)}
      .stableKey();
}

base::Result<std::string> AgentBindingStableKey(std::string_view origin, std::string_view principal_id) {
  auto canonical = CanonicalAgentBindingOrigin(origin);
  if (!canonical || !isAgentID(principal_id)) {
    return std::unexpected(base::Error::New("invalid stable agent principal"));
  }
  return bindingStableKey(*canonical, principal_id);
}

bindingLayout bindingLayoutAt(const std::string& dir) {
  return bindingLayout{.Dir = dir,
                       .ConfigPath = fp::Join(dir, "config.json"),
                       .CredentialRefPath = fp::Join(dir, "credential-ref.json"),
                       .DatabasePath = fp::Join(dir, "library.sqlite"),
                       .BodiesDir = fp::Join(dir, "bodies"),
                       .MetadataDir = fp::Join(dir, "metadata"),
                       .PushJournalDir = fp::Join(dir, "push-journal"),
                       .RecoveryDir = fp::Join(dir, "recovery"),
                       .CursorsDir = fp::Join(dir, "cursors"),
                       .LockPath = fp::Join(dir, "lock"),
                       .StagingDir = fp::Join(dir, "staging"),
                       .GenerationPath = fp::Join(dir, "generation.json")};
}

// The human layout sits directly in <home>/sync, so its LockPath is also the host sync lock, and
// the agents' directories lie beneath its Dir.
bindingLayout HumanBindingLayout(const pellmorbus::Paths& host) { return bindingLayoutAt(fp::Join(host.Home, "sync")); }

base::Result<bindingLayout> AgentBindingLayout(std::string_view origin, std::string_view principal_id,
                                               const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(std::string canonical, CanonicalAgentBindingOrigin(origin));
  if (!isAgentID(principal_id)) {
    return std::unexpected(base::Error::New("agent binding requires stable ag_ principal id"));
  }
  return bindingLayoutAt(fp::Join(host.Home, "sync", "principals", bindingStableKey(canonical, principal_id), "sync"));
}

base::Result<std::string> DefaultAgentRoot(std::string_view origin, std::string_view principal_id,
                                           const pellmorbus::Paths& host) {
  BASE_ASSIGN_OR_RETURN(std::string canonical, CanonicalAgentBindingOrigin(origin));
  if (!isAgentID(principal_id)) return std::unexpected(base::Error::New("agent root requires stable ag_ principal id"));
  BASE_ASSIGN_OR_RETURN(std::string parent, AgentRootsParent(host));
  // The key covers the home's identity, so the same principal under a different home gets a
  // different root, and a moved home no longer matches the roots recorded in its registry.
  return fp::Join(parent, detail::agentRootStableKey(canonical, principal_id, host), "current", "docs");
}

base::Result<pellmorbus::Paths> AgentBindingPaths(std::string_view origin, std::string_view principal_id,
                                                  const pellmorbus::Paths& host) {
  // Called for its checks alone: a bad origin or id fails here, before any root is derived.
  BASE_ASSIGN_OR_RETURN(bindingLayout layout, AgentBindingLayout(origin, principal_id, host));
  (void)layout;
  BASE_ASSIGN_OR_RETURN(std::string root, DefaultAgentRoot(origin, principal_id, host));
  // Dir strips "docs" from the root, which puts the state directory beside the documents inside
  // "current".
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pellmorbus::ResolvePaths(fp::Join(fp::Dir(root), "state")));
  BASE_ASSIGN_OR_RETURN(std::string canonical, CanonicalAgentBindingOrigin(origin));
  // The lock directory is in the host home, outside "current", and uses the binding key.
  // SyncPrincipalID below takes the root key instead; the two are not interchangeable.
  paths.SyncControlHome = fp::Join(host.Home, "sync", "principal-locks", bindingStableKey(canonical, principal_id));
  paths.SyncHostHome = host.Home;
  paths.SyncPrincipalID = detail::agentRootStableKey(canonical, principal_id, host);
  return paths;
}

// Stops at the first failure. Bindings are checked in order, with duplicates and overlaps tested
// against the earlier ones.
base::Error ValidateBindingRegistry(int version, const std::vector<PrincipalBinding>& bindings,
                                    const pellmorbus::Paths& host) {
  if (version != 1) return base::Errorf("unsupported binding registry version %d", version);
  auto absHome = absPath(host.Home);
  if (!absHome) return absHome.error();
  const std::string& home = *absHome;
  std::set<std::string> principals, stateRoots;
  std::vector<std::string> roots;  // identities of the earlier bindings' roots
  for (const PrincipalBinding& b : bindings) {
    const bool agent = b.Kind == kPrincipalKindAgent;
    if (b.Version != 1 || (b.Kind != kPrincipalKindHuman && !agent)) {
      return base::Error::New("invalid binding version or kind");
    }
    auto canonical = CanonicalAgentBindingOrigin(b.Origin);
    // A spelling that could be canonicalised is still refused, since the duplicate check below
    // compares origins as plain text.
    if (!canonical || *canonical != b.Origin) return base::Error::New("binding origin is not canonical");
    if (b.PrincipalID.empty() || b.CredentialID.empty() || b.CredentialRef.empty() || b.ConfigGeneration < 1) {
      return base::Error::New("binding is missing stable identity or generation");
    }
    if (!principals.insert(b.Origin + std::string(1, '\0') + b.PrincipalID).second) {
      return base::Error::New("duplicate principal binding");
    }
    bindingLayout layout;
    if (agent) {
      auto l = AgentBindingLayout(b.Origin, b.PrincipalID, host);
      if (!l || b.Profile.empty() || b.DaemonID.empty()) return base::Error::New("invalid agent binding");
      layout = *l;
      auto root = DefaultAgentRoot(b.Origin, b.PrincipalID, host);
      if (!root || *root != b.Root) return base::Error::New("agent binding root does not match its stable principal");
    } else {
      layout = HumanBindingLayout(host);
    }
    auto stateRoot = absPath(layout.Dir);
    if (!stateRoot) return stateRoot.error();
    // The human layout depends on the host alone, so a second human binding repeats the state root
    // and fails here. This is what limits a registry to one human.
    if (!stateRoots.insert(*stateRoot).second) return base::Error::New("duplicate binding state root");
    // The added slash keeps a sibling out: for home /h, /h/sync passes and /h2/sync does not.
    if (*stateRoot != home && !stateRoot->starts_with(home + "/")) {
      return base::Error::New("binding state escapes pellmor home");
    }
    if (agent) {
      if (base::Error err = detail::rejectSymlinkAncestors(*stateRoot)) {
        return base::Errorf("agent binding state alias: %w", err);
      }
    }
    auto root = absPath(b.Root);
    // A relative root gains the working directory in absPath and so differs from its own cleaned
    // form.
    if (!root || *root != fp::Clean(b.Root)) return base::Error::New("binding root is not canonical");
    if (base::Error err = detail::rejectSymlinkAncestors(*root)) return base::Errorf("binding root alias: %w", err);
    // Overlap is judged on identities, not on the stored text, so two case spellings of one
    // directory collide where the file system treats them alike.
    auto identity = CanonicalFilesystemIdentity(*root);
    if (!identity) return base::Errorf("canonicalize binding root: %w", identity.error());
    for (const std::string& earlier : roots) {
      // Containment is tested both ways because either binding may be the outer one. /d/a and
      // /d/a/b overlap; /d/a and /d/ab do not.
      if (*identity == earlier || detail::pathContains(earlier, *identity) || detail::pathContains(*identity, earlier)) {
        return base::Error::New("binding roots overlap");
      }
    }
    roots.push_back(*identity);
  }
  return {};
}

base::Result<BindingRegistry> LoadBindingRegistry(const pellmorbus::Paths& host) {
  const std::string path = fp::Join(host.Home, "sync", "bindings.json");
  // Lstat does not follow a link, so a symlinked bindings.json reaches the regular-file check
  // below and is refused.
  BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> st, base::LstatIfPresent(path));
  if (!st) return BindingRegistry{};
  // Bindings are compared by case-mapped keys: none without the library.
  BASE_RETURN_IF_ERROR(CaseMappingAvailable());
  if (!st->IsRegular()) return std::unexpected(base::Error::New("binding registry must be a regular file"));
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  BASE_ASSIGN_OR_RETURN(BindingRegistry reg, detail::decodeBindingRegistry(data));
  // One bad binding fails the whole load; no partial registry is returned.
  BASE_RETURN_IF_ERROR(ValidateBindingRegistry(reg.Version, reg.Bindings, host));
  return reg;
}

base::Error SaveBindingRegistry(int version, const std::vector<PrincipalBinding>& bindings,
                                const pellmorbus::Paths& host) {
  BASE_RETURN_IF_ERROR(ValidateBindingRegistry(version, bindings, host));
  const std::string dir = fp::Join(host.Home, "sync");
  // The directory has to exist before the write, which expects that; both modes give access to the
  // owner only.
  BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  return pellmorbus::WritePrivateFileAtomicExistingDir(fp::Join(dir, "bindings.json"),
                                                       detail::encodeBindingRegistry(version, bindings), 0600);
}

namespace detail {

// Homes of one user share this directory, so the root key has to tell them apart.
base::Result<std::string> defaultAgentRootsParent(const pellmorbus::Paths&) {
  auto home = base::UserHomeDir();
  if (!home) return std::unexpected(base::Errorf("resolve user home for agent roots: %w", home.error()));
  return fp::Join(*home, "Pellmor Docs Agents");
}

// Falls back to the cleaned text when the identity cannot be resolved, which leaves
// agentRootStableKey without an error path.
std::string canonicalAgentRootHomeIdentity(const std::string& home) {
  auto id = CanonicalFilesystemIdentity(home);
  return id ? *id : fp::Clean(home);
}

// The field order and the zero bytes between fields are part of the key; changing either moves
// every agent root.
std::string agentRootStableKey(std::string_view canonical_origin, std::string_view principal_id,
                               const pellmorbus::Paths& host) {
  std::string input = canonicalAgentRootHomeIdentity(host.Home);
  input.push_back('\0');
  input += canonical_origin;
  input.push_back('\0');
  input += principal_id;
  return hexKey(input);
}

bool pathCaseAliasResolvesToSameFile(const std::string& path) {
  auto st = FileIdentityStat(path);
  if (!st) return false;
  std::string other = mapRunes(path, false);
  // A path already in lower case is tried in upper case. If that changes nothing either, as with
  // "/1", there is no other spelling to test and the answer is false.
  if (other == path) other = mapRunes(path, true);
  if (other == path) return false;
  auto ot = FileIdentityStat(other);
  // The other spelling must exist and be the same file. On a case-sensitive system it is usually
  // missing or a different file, so the path keeps its case.
  return ot && ot->SameFile(*st);
}

bool pathContains(const std::string& parent, const std::string& child) {
  auto rel = fp::Rel(parent, child);
  // "." means the same directory, and ".." or "../" a path outside. From /a, /a/b gives "b" and
  // counts as inside, /ab gives "../ab" and does not. Testing "../" with its slash still admits a
  // child named "..b".
  return rel && *rel != "." && *rel != ".." && !rel->starts_with("../");
}

}  // namespace detail
}  // namespace pellmorsync
