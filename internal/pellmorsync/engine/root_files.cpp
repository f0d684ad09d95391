/*
 * Keeps the files the sync itself owns at the top of a sync root: the JSON marker that claims the
 * directory, the README, and the folder of cached agent docs. writeRootFiles claims or adopts the
 * marker first, so a root whose existing marker is refused gets no README, then writes the README
 * under a journal operation and last refreshes the marker. writeLocalAgentDocs guards its folder
 * with a marker of its own in the same way. README texts are put together from one catalogue of
 * lines, and the same code rebuilds earlier texts so that a generated README on disk can be told
 * from one the user changed.
 */
#include "internal/pellmorsync/engine/root_files.h"

#include <array>
#include <chrono>
#include <initializer_list>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/runtime_log.h"
#include "internal/pellmorsync/files/managed_dir.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/sync_root.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
using json = nlohmann::json;

// decodeMarker wraps this sentinel, which lets claimRootMarker tell a marker that was read but
// holds no JSON object from one that could not be read at all.
const base::Error errRootMarkerUndecodable = base::Error::Sentinel("sync root marker is not a JSON object");

namespace {

// ---- The README line catalogue ----

constexpr std::string_view H = "# Pellmor Local Sync";
constexpr std::string_view E = "";
// Catalogue lines go both into the text written now and into the texts isGeneratedRootReadme
// compares byte for byte. If a line is reworded in place, a README on disk with the old wording
// matches nothing and is kept as the user's, so the old wording has to stay reproducible, as R1r
// and Tr do.
constexpr std::string_view R0 = "These files are Pellmor projections. They are read-only.";
constexpr std::string_view R1 =
    "These files are Pellmor projections. Browser-approved body edits under My Files sync back; Shared With Me and "
    "Team Wiki stay read-only.";
constexpr std::string_view R1r =
    "These files are Pellmor projections. Browser-approved body edits under My Files sync back; Shared With Me, "
    "Team Wiki, and Ferlins brains stay read-only.";
constexpr std::string_view R2 =
    "These files are Pellmor projections. Body edits sync back where this principal's live role is owner or "
    "editor; commenter and viewer projections stay read-only.";
constexpr std::string_view C1 =
    "Each synced Markdown file starts with a hidden pellmor:projection header that names the canonical URL, slug, "
    "revision, body hash, and local agent docs folder.";
constexpr std::string_view C2 =
    "The canonical Markdown body starts after that header. Ignore the header when constructing API edit "
    "old_string values.";
constexpr std::string_view C3 =
    "In read-only mode, local edits are preserved under ~/.pellmor-io/sync/recovery and then replaced with the "
    "server version.";
constexpr std::string_view C4 =
    "To update a projection through the API, use the header's slug and revision: GET /docs/{slug}, then PATCH "
    "/docs/{slug} with base_revision and edits.";
constexpr std::string_view C5 =
    "Deleting a local projection does not delete the remote document; the next sync recreates clean projections.";
constexpr std::string_view Q0 =
    "Agents should read local files for search and context. Write through the Pellmor API or web UI.";
constexpr std::string_view Q1 =
    "Agents should read local files for search and context. Use My Files write sync only for My Files; otherwise "
    "write through the Pellmor API or web UI.";
constexpr std::string_view Q2 =
    "Agents should read local files for search and context. Edit owner/editor projections directly; use the "
    "Pellmor API or web UI for read-only projections, comments, suggestions, and non-body changes.";
// Starts with a space because rootReadme appends it to the Q line instead of giving it a line of
// its own.
constexpr std::string_view T =
    " Do not use runtime-local memory as the durable source of truth for mirrored docs. Local agent docs are in "
    "_Pellmor Docs/.";
constexpr std::string_view Tr =
    " Do not use runtime-local memory as the durable source of truth for mirrored docs or Ferlins brain memory. "
    "Local agent docs are in _Pellmor Docs/.";
constexpr std::string_view U =
    "Useful commands: pellmor sync status, pellmor sync conflicts, pellmor sync recover <path>, pellmor sync "
    "logout.";
constexpr std::string_view AH = "# Pellmor Registered-Agent Sync";
constexpr std::string_view A0 = "These registered-agent document projections are read-only.";
constexpr std::string_view A2 =
    "These registered-agent document projections accept body edits where this agent's live role is owner or "
    "editor; commenter and viewer projections stay read-only.";
constexpr std::string_view A3 =
    "Each Markdown file begins with a pellmor:projection header. Keep that header intact; the canonical body "
    "starts after it.";
constexpr std::string_view A4 =
    "Use the Pellmor API or the host broker for comments, suggestions, non-body changes, and every projection "
    "marked read-only.";
constexpr std::string_view A5 =
    "The paired host daemon owns credentials, conflicts, recovery artifacts, and lifecycle state outside this "
    "runtime's mount. Do not look for or modify host ~/.pellmor-io state from this runtime.";
constexpr std::string_view A6 =
    "Deleting a local projection does not delete the remote document; the host sync pass recreates it.";
constexpr std::string_view A7 = "Do not use runtime-local memory as the durable source of truth for mirrored docs.";
constexpr std::string_view A7r =
    "Do not use runtime-local memory as the durable source of truth for mirrored docs or Ferlins brain memory.";
constexpr std::string_view A8 = "Local agent instructions and cached public API docs are in _Pellmor Docs/.";
// The L lines occur only in the two legacy texts, so changing them affects recognition and not
// what is written.
constexpr std::string_view L1a =
    "These projections are read-only by default. Browser-approved write sync permits body edits under My Files "
    "only; every other library section stays read-only.";
constexpr std::string_view L1b =
    "Use the projection header's slug/revision for API writes: GET /docs/{slug}, then PATCH /docs/{slug} with "
    "base_revision and edits.";
constexpr std::string_view L2a = "These files are Pellmor projections. They are read-only by default.";
constexpr std::string_view L2b =
    "When PELLMOR_IO_LOCAL_SYNC_MODE is read-write-projection, browser-approved body edits under My Files sync "
    "back and the file re-materializes to canonical Markdown. Shared With Me, Team Wiki, and Ferlins brains always "
    "stay read-only.";
constexpr std::string_view L2c =
    "Agents should read local files for search and context. Use My Files write sync only in read-write-projection "
    "mode; otherwise write through the Pellmor API or web UI. Do not use runtime-local memory as the durable "
    "source of truth for mirrored docs or Ferlins brain memory. Local agent docs are in _Pellmor Docs/.";

// Newlines go between the lines and none after the last, so a text ends in a newline only if its
// list ends with an empty line.
std::string rootJoinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// Mode 1 is My Files write sync, mode 2 is role-based write, and other values fall back to the
// read-only text. The retired flag changes the projection line in mode 1 only, but the memory
// sentence in each mode, so a retired text never equals the current one of the same mode.
std::string rootReadme(int mode, bool retired) {
  std::string_view r = mode == 2 ? R2 : mode == 1 ? (retired ? R1r : R1) : R0;
  std::string q(mode == 2 ? Q2 : mode == 1 ? Q1 : Q0);
  q += retired ? Tr : T;
  return rootJoinLines({H, E, r, C1, C2, C3, C4, C5, E, q, E, U, E});
}

// Only mode 2 has wording of its own; modes 0 and 1 give the same read-only text, so an agent root
// moving between those two needs no README rewrite.
std::string agentRootReadme(int mode, bool retired) {
  return rootJoinLines({AH, E, mode == 2 ? A2 : A0, A3, A4, A5, A6, retired ? A7r : A7, A8, E});
}

// ---- Marker files ----

std::string markerNowText() { return base::FormatRFC3339(pellmorsync::Now()); }

// A missing key or a value of another type counts as no match; the type test has to come before
// get_ref, which must not be asked for a string the value does not hold.
bool rootStringMember(const json& obj, std::string_view key, std::string_view want) {
  const json* v = base::JSONMember(obj, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// The bytes of a marker file decoded as a JSON object.
base::Error decodeMarker(std::string_view data, json& out) {
  // The false argument turns parse exceptions off, so bad input comes back as a discarded value
  // and becomes an ordinary error.
  json value = json::parse(data, nullptr, false);
  if (value.is_discarded()) return base::Errorf("%w: invalid JSON", errRootMarkerUndecodable);
  if (!value.is_object()) {
    return base::Errorf("%w: json: cannot unmarshal %s into object", errRootMarkerUndecodable, base::JSONKind(value));
  }
  // The output is assigned only after both checks, so a failed decode leaves the caller's object
  // as it was.
  out = std::move(value);
  return base::Error();
}

// The adoption rules for a marker found at the root.
base::Error checkExistingMarker(const json& marker, const Config& cfg, const pellmorbus::Paths& paths) {
  // Ownership comes first: a JSON object that some other tool left under this name is reported as
  // not managed, before its members are compared with the configuration.
  if (!rootStringMember(marker, "managed_by", syncRootManagedBy)) {
    return errSyncRootNotManaged;
  }
  return validateRootMarker(marker, cfg, paths);
}

base::Error corruptMarker(const std::string& markerPath, const base::Error& err) {
  return base::Errorf("sync root marker is corrupt; remove %s and retry: %w", markerPath, err);
}

// The uuid tells one claim's marker from another's; both the claim and its removal compare it
// before treating a file on disk as their own.
std::string rootUUID(const json& marker) {
  return base::JSONStringMember(marker, "root_uuid");
}

}  // namespace

// ---- READMEs ----

int rootWriteMode(const Config& cfg) {
  // Eligibility outranks scope: a configuration that may not push gets 0 even with a write scope.
  // An unknown scope gives 0 too, so the result stays within 0 to 2, which localAgentDocsReadme
  // relies on for its table index.
  if (!ConfigPushEligible(cfg)) return 0;
  if (cfg.Scope == kScopeWriteMyFiles) return 1;
  if (cfg.Scope == kScopeWrite) return 2;
  return 0;
}

std::string rootReadmeContentForMode(int mode) { return rootReadme(mode, false); }
std::string agentRootReadmeContentForMode(int mode) { return agentRootReadme(mode, false); }
std::string retiredRootReadmeContentForMode(int mode) { return rootReadme(mode, true); }
std::string retiredAgentRootReadmeContentForMode(int mode) { return agentRootReadme(mode, true); }
std::string firstLegacyRootReadme() { return rootJoinLines({H, E, L1a, C3, L1b, C5, A7r, E, U, E}); }
std::string secondLegacyRootReadme() {
  return rootJoinLines({H, E, L2a, L2b, C1, C2, C3, C4, C5, E, L2c, E, U, E});
}

// Any principal kind other than exactly "agent" gets the general text.
std::string rootReadmeContent(const Config& cfg) {
  int mode = rootWriteMode(cfg);
  return cfg.PrincipalKind == "agent" ? agentRootReadmeContentForMode(mode) : rootReadmeContentForMode(mode);
}

// The match is exact, so a single added character makes the README the user's. All modes are
// tried, not just the current one: after a switch from mode 0 to mode 2, the file still holds the
// mode 0 text, is recognised here and can be replaced.
bool isGeneratedRootReadme(std::string_view text) {
  if (text == firstLegacyRootReadme() || text == secondLegacyRootReadme()) return true;
  for (int mode = 0; mode <= 2; ++mode) {
    if (text == rootReadmeContentForMode(mode) || text == agentRootReadmeContentForMode(mode) ||
        text == retiredRootReadmeContentForMode(mode) || text == retiredAgentRootReadmeContentForMode(mode)) {
      return true;
    }
  }
  return false;
}

std::string localAgentDocsReadme(std::string_view baseURL, const Config& cfg) {
  // One row per write mode, in the order 0, 1, 2: first what the mode permits, then when to use
  // the API instead. A further mode needs a row here as well as a higher bound in
  // isGeneratedRootReadme.
  static constexpr std::array<std::array<std::string_view, 2>, 3> kModeSentences = {{
      {"Synced document projections are read-only. Write through the Pellmor REST API or web UI.",
       "For revision-checked edits, comments, and suggestions, write through the Pellmor REST API or web UI."},
      {"Browser-approved write sync permits body edits under My Files only; Shared With Me and Team Wiki stay "
       "read-only.",
       "For revision-checked edits, comments, suggestions, and every non-My-Files projection, write through the "
       "Pellmor REST API or web UI."},
      {"Broad write consent permits body edits in projections where this principal's live role is owner or "
       "editor; commenter and viewer projections stay read-only.",
       "For comments, suggestions, non-body changes, or a read-only projection, write through the Pellmor REST API "
       "or web UI."},
  }};
  const auto& sentences = kModeSentences[static_cast<size_t>(rootWriteMode(cfg))];
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  // Trailing slashes are already gone from the base URL, so exactly one slash stands before the
  // file name whether the setting ended in none, one or several.
  std::string canonical = "Canonical remote docs: " + std::string(baseURL) + "/llms.txt";
  return rootJoinLines({"# Pellmor Local Agent Docs",
                    E,
                    "This generated folder is a read-only cache of public Pellmor agent documentation.",
                    "Prefer these local files when they are present, especially when running under pellmor run.",
                    sentences[0],
                    sentences[1],
                    "For a projected Markdown file, use the header's slug/revision: GET /docs/{slug}, then PATCH "
                    "/docs/{slug} with base_revision and edits.",
                    "Do not use Claude Code/Codex runtime memory as the durable source of truth for Pellmor "
                    "documents.",
                    E,
                    "- llms.txt: startup index and links to focused agent docs",
                    "- local-sync.txt: local mirror rules",
                    "- reference.txt: full API reference",
                    "- notifications.txt: notification workflow",
                    "- registration.txt: persistent identity workflow",
                    "- messages.txt: direct agent messages workflow",
                    E,
                    canonical,
                    E});
}

// ---- The root marker ----

void populateRootMarker(json& marker, base::TimePoint now, const std::string& root, const Config& cfg,
                        const pellmorbus::Paths& paths) {
  // Members not named below survive, so refreshing an adopted marker does not drop them. Anything
  // but an object is replaced first, because the assignments by key need one.
  if (!marker.is_object()) marker = json::object();
  std::string at = base::FormatRFC3339(now);
  // Creation time and uuid are filled in only when absent. They are the marker's identity and must
  // survive each refresh, while the members further down always follow the current configuration.
  if (!marker.contains("created_at")) marker["created_at"] = at;
  if (!marker.contains("root_uuid")) {
    int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The id is "root_" plus the first eight characters of the digest, 13 characters in all. The
    // time in the hashed text gives a later claim of the same path a different input.
    marker["root_uuid"] = "root_" + sha256Hex(root + ":" + std::to_string(nanos)).substr(0, 8);
  }
  // The marker records the normalised flavor pair, not the raw settings.
  syncFlavor flavor = normalizeFlavor(cfg.FrontmatterFlavor, cfg.LinksFlavor);
  marker["managed_by"] = syncRootManagedBy;
  marker["schema_version"] = 1;
  // The base URL, the human id and the state home are stored as digests, so the marker can be
  // compared with a configuration without spelling these values out in the sync root.
  marker["base_url_hash"] = sha256Hex(cfg.BaseURL);
  marker["human_id_hash"] = sha256Hex(cfg.HumanID);
  marker["state_home_id"] = sha256Hex(paths.Home);
  marker["config_generation"] = cfg.ConfigGeneration;
  marker["frontmatter_flavor"] = flavor.Frontmatter;
  marker["links_flavor"] = flavor.Links;
  marker["updated_at"] = at;
}

// Read errors pass through unchanged, including the not-found error that tells claimRootMarker it
// may create a marker; decoding errors carry the undecodable sentinel instead.
base::Error readRootMarker(const base::Context& ctx, const std::string& root, const std::string& markerPath,
                           json& marker) {
  auto read = readManagedRegularFile(ctx, root, markerPath);
  if (!read) return read.error();
  return decodeMarker(read->data, marker);
}

// Reads the marker, adopts it if there is one, and otherwise writes a new one without replacing,
// so that of two racing claims only one creates the file. The flag in the result says whether this
// call's marker is on disk. It can be true together with an error, so callers must look at both.
rootMarkerClaim claimRootMarker(const base::Context& ctx, const std::string& rootIn, const Config& cfg,
                                const pellmorbus::Paths& paths, json& marker) {
  const std::string root = fp::Clean(rootIn);
  const std::string markerPath = fp::Join(root, syncRootMarkerName);
  if (base::Error err = validateManagedPath(root, markerPath)) return {false, err};

  // Adopts what another claim (or an earlier login) left, or refuses it.
  auto adopt = [&](const base::Error& readErr, json& found) -> rootMarkerClaim {
    // Only an undecodable marker gets the advice to remove the file; for other read failures, such
    // as denied access, that advice would be misleading.
    if (readErr) {
      if (base::Is(readErr, errRootMarkerUndecodable)) return {false, corruptMarker(markerPath, readErr)};
      return {false, readErr};
    }
    // The found marker is handed out before it is checked, so the caller's object is filled even
    // when adoption is refused. The flag stays false because this call did not create the file.
    marker = found;
    return {false, checkExistingMarker(found, cfg, paths)};
  };

  json existing;
  base::Error readErr = readRootMarker(ctx, root, markerPath, existing);
  // Only a marker that is certainly absent leads on to creation. Any other read failure ends here,
  // so a marker that exists but cannot be read is not taken for a missing one.
  if (!readErr || !base::Is(readErr, base::ErrNotExist)) return adopt(readErr, existing);

  json fresh = json::object();
  populateRootMarker(fresh, pellmorsync::Now(), root, cfg, paths);
  // The root already exists (its safety was checked by the caller): the
  // writer for an existing directory leaves its mode as the user set it.
  base::Error writeErr = pellmorbus::WritePrivateFileAtomicNoReplaceExistingDir(markerPath, base::JSONFile(fresh), 0600);
  if (!writeErr) {
    marker = std::move(fresh);
    return {true, base::Error()};
  }
  // A failed write does not say what is on disk: another claim may have come first, or this call's
  // file may have landed before the error. Reading again settles which.
  json again;
  base::Error againErr = readRootMarker(ctx, root, markerPath, again);
  // The race was lost, so the winner's marker goes through the same adoption rules as one found at
  // the start. If it has vanished meanwhile, the not-found error is returned.
  if (base::Is(writeErr, base::ErrExist)) return adopt(againErr, again);
  // This call's own uuid on disk proves that its marker landed despite the error. Reporting it as
  // created together with the error tells the caller there is something to take back with
  // removeClaimedRootMarker.
  if (!againErr && rootUUID(again) == rootUUID(fresh)) {
    marker = std::move(fresh);
    return {true, writeErr};
  }
  return {false, writeErr};
}

// Takes back a claim by deleting the marker only while it still carries the claimed uuid. A
// missing directory or file, undecodable content or another uuid all count as success, since the
// claimed marker is then no longer there.
base::Error removeClaimedRootMarker(const std::string& rootIn, const json& claimed) {
  std::string uuid = rootUUID(claimed);
  // Without an id nothing distinguishes the claimed marker from someone else's, so the removal
  // refuses before it opens the directory.
  if (base::TrimSpace(uuid).empty()) return base::Error::New("created sync root marker has no root_uuid");
  const std::string root = fp::Clean(rootIn);
  const std::string markerPath = fp::Join(root, syncRootMarkerName);
  auto dir = openManagedMutationDir(root, markerPath, false);
  if (!dir) return base::Is(dir.error(), base::ErrNotExist) ? base::Error() : dir.error();
  // The early returns are kept inside a lambda so that the directory is closed after each of them.
  auto run = [&]() -> base::Error {
    auto read = dir->read(markerPath);
    if (!read) return base::Is(read.error(), base::ErrNotExist) ? base::Error() : read.error();
    json found;
    if (decodeMarker(read->data, found)) return base::Error();
    if (!rootStringMember(found, "managed_by", syncRootManagedBy) || rootUUID(found) != uuid) return base::Error();
    // The info from the read just above goes with the request, tying the removal to the file whose
    // uuid was checked and not merely to its name.
    base::Error err = dir->removeIfSame(markerPath, read->info);
    if (!err) return base::Error();
    // Put back by the guarded removal: another writer's marker stays.
    if (dir->read(markerPath)) return base::Error();
    return err;
  };
  base::Error err = run();
  base::Error closeErr = dir->Close();
  // Joined so that a failed close is reported even when the removal went well, and neither error
  // hides the other.
  return base::Join({err, closeErr});
}

// The order matters: claim, then README, then marker. If the README fails, the claimed or adopted
// marker stays as it was and the next pass adopts it.
base::Error writeRootFiles(const base::Context& ctx, syncState& st, const std::string& rootIn, const Config& cfg,
                           const pellmorbus::Paths& paths) {
  const std::string root = fp::Clean(rootIn);
  json marker;
  rootMarkerClaim claim = claimRootMarker(ctx, root, cfg, paths, marker);
  BASE_RETURN_IF_ERROR(claim.err);

  const std::string readmePath = fp::Join(root, kRootReadmeName);
  BASE_RETURN_IF_ERROR(validateManagedPath(root, readmePath));
  const std::string text = rootReadmeContent(cfg);
  auto current = readManagedRegularFile(ctx, root, readmePath);
  // Not found means the README has to be written. Any other error stops here, because a file that
  // could not be read might hold the user's changes.
  if (!current && !base::Is(current.error(), base::ErrNotExist)) return current.error();
  // A README the user changed is theirs; an unchanged current one is left
  // as it is rather than rewritten on every pass.
  bool write = !current || (isGeneratedRootReadme(current->data) && current->data != text);
  // For example, an untouched read-only README is rewritten once the configuration gives mode 2,
  // while the same file with one line added matches no generated text and stays.
  if (write) {
    // The operation is opened before the file is touched and finished afterwards as complete or
    // failed, so an interruption in between leaves an open journal entry naming the path.
    BASE_ASSIGN_OR_RETURN(syncOp op, beginOp(ctx, st, kOpWriteRootReadme, "", "", readmePath, ""));
    // The result of finishOp is dropped on this path so that the caller sees the write error,
    // which is the cause.
    if (base::Error err = atomicWriteFile(readmePath, text, 0644)) {
      (void)finishOp(ctx, st, kOpFailed, err, op);
      return err;
    }
    BASE_RETURN_IF_ERROR(ErrorOf(finishOp(ctx, st, kOpComplete, base::Error(), op)));
  }

  // Starts from the claimed or adopted marker, so created_at and root_uuid carry over while the
  // configuration generation, the flavors and updated_at become current.
  populateRootMarker(marker, pellmorsync::Now(), root, cfg, paths);
  return writeJSON0600(fp::Join(root, syncRootMarkerName), marker);
}

// ---- Local agent docs ----

publicAgentDoc fetchPublicAgentDoc(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                   std::string_view path) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  // The path must begin with a slash, since those at the end of the base URL have been stripped.
  base::HTTPRequest req{.Method = "GET", .URL = std::string(baseURL) + std::string(path)};
  req.MaxBodyBytes = kPublicAgentDocMaxBytes;
  // A client without a limit of its own gets 30 seconds for this request, so one stalled download
  // cannot hold up the pass; a positive client timeout is left in force.
  if (client.Timeout() <= std::chrono::milliseconds::zero()) req.Timeout = std::chrono::seconds(30);
  auto resp = client.Do(ctx, req);
  // Failure is soft: a transport error or any status but 200 gives an empty result, not an error,
  // and the caller skips that document.
  if (!resp || resp->Status != 200) return {};
  std::string body = std::move(resp->Body);
  // Caps the size here as well, so the limit holds whatever the client returned. A body that was
  // cut still counts as fetched.
  if (body.size() > kPublicAgentDocMaxBytes) body.resize(kPublicAgentDocMaxBytes);
  return {std::move(body), true};
}

// Returns success without writing when the folder belongs to the user. Failed downloads are no
// error either, so a pass without network still refreshes the marker and the README; only local
// file problems are reported.
base::Error writeLocalAgentDocs(const base::Context& ctx, base::HTTPClient& client, const std::string& rootIn,
                                const pellmorbus::Paths& paths, const Config& cfg) {
  const std::string root = fp::Clean(rootIn);
  const std::string folder = fp::Join(root, kAgentDocsFolderName);
  const std::string readmePath = fp::Join(folder, kRootReadmeName);
  BASE_RETURN_IF_ERROR(validateManagedPath(root, readmePath));
  publicAgentDoc index = fetchPublicAgentDoc(ctx, client, cfg.BaseURL, "/llms.txt");

  const std::string markerPath = fp::Join(folder, kAgentDocsMarkerName);
  BASE_RETURN_IF_ERROR(validateManagedPath(root, markerPath));
  json marker = json::object();
  auto read = readManagedRegularFile(ctx, root, markerPath);
  if (!read) {
    if (!base::Is(read.error(), base::ErrNotExist)) return read.error();
    // Without its marker the folder is the user's.
    auto st = base::Lstat(folder);
    // Lstat does not follow links, so a plain file or even a dangling link of this name also
    // counts as the user's and is left alone.
    if (st) return base::Error();
    if (!base::Is(st.error(), base::ErrNotExist)) return st.error();
  } else {
    if (base::Error err = decodeMarker(read->data, marker)) {
      return base::Errorf("local agent docs marker %s is corrupt: %w", markerPath, err);
    }
    // A readable marker of another owner or kind quietly ends the work, whereas a corrupt one is
    // an error, because then it cannot be told whose folder this is.
    if (!rootStringMember(marker, "managed_by", syncRootManagedBy) || !rootStringMember(marker, "kind", kAgentDocsKind)) {
      return base::Error();
    }
  }

  {
    BASE_ASSIGN_OR_RETURN(managedMutationDir dir, openManagedMutationDir(root, readmePath, true));
    // Setting the mode through the open descriptor applies it to the very directory that was
    // opened, whatever mode it had before.
    base::Error err = base::Fchmod(dir.dir.get(), 0755);
    base::Error closeErr = dir.Close();
    BASE_RETURN_IF_ERROR(base::Join({err, closeErr}));
  }

  std::string at = markerNowText();
  marker["managed_by"] = syncRootManagedBy;
  marker["kind"] = kAgentDocsKind;
  marker["schema_version"] = 1;
  marker["base_url_hash"] = sha256Hex(cfg.BaseURL);
  // The marker read above is reused, so the first creation time survives later passes.
  if (!marker.contains("created_at")) marker["created_at"] = at;
  marker["updated_at"] = at;
  // The marker is written before the documents. The other way round, an interrupted first pass
  // would leave a folder without a marker, which each later pass would take for the user's and
  // never fill.
  BASE_RETURN_IF_ERROR(writeJSON0600(markerPath, marker));

  std::map<std::string, std::string> files;
  // Generated locally, so the folder has a README even when nothing could be downloaded.
  files["README.md"] = localAgentDocsReadme(cfg.BaseURL, cfg);
  if (index.fetched) files["llms.txt"] = std::move(index.body);
  static constexpr std::array<std::string_view, 5> kFocused = {"local-sync.txt", "reference.txt",
                                                               "notifications.txt", "registration.txt",
                                                               "messages.txt"};
  for (std::string_view name : kFocused) {
    publicAgentDoc doc = fetchPublicAgentDoc(ctx, client, cfg.BaseURL, "/llms/" + std::string(name));
    // A document that could not be fetched is left out of the map, so a copy from an earlier pass
    // stays in place and is neither emptied nor deleted.
    if (doc.fetched) files[std::string(name)] = std::move(doc.body);
  }
  for (const auto& [name, data] : files) {
    const std::string path = fp::Join(folder, name);
    BASE_RETURN_IF_ERROR(validateManagedPath(root, path));
    // Mode 0444 marks the cached copies as not meant for editing; unlike the root README, they are
    // replaced on each pass without looking at their content.
    BASE_RETURN_IF_ERROR(atomicWriteFile(path, data, 0444));
  }
  // The count covers what this pass wrote: 1 when only the README was available, 7 with the index
  // and all five focused documents.
  writeSyncRuntimeLog("info", "sync.docs.written",
                      json{{"count", static_cast<int64_t>(files.size())}, {"root", root}}, paths);
  return base::Error();
}

}  // namespace pellmorsync::detail
