// The files the engine keeps at the top of a sync root beside the
// projections:
//
//   .pellmor-sync-root.json   the root marker: which account, server and home
//                             own the root (claimed once, refreshed by every
//                             pass; keys written by others survive)
//   README.md                 how the mirror behaves, one of a fixed set of
//                             texts; once the user changes one byte it is
//                             theirs and never written again
//   _Pellmor Docs/            a read-only cache of the origin's public agent
//                             documentation, written only while its marker
//                             .pellmor-agent-docs.json says the engine owns it
//
// Every writer runs under the principal's sync lock.
//
//   nlohmann::json marker;
//   rootMarkerClaim claim = claimRootMarker(ctx, root, cfg, paths, marker);
//   ... on a later failure: removeClaimedRootMarker(root, marker) when claim.created
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"

namespace pellmorsync::detail {

inline constexpr std::string_view kRootReadmeName = "README.md";
inline constexpr std::string_view kAgentDocsFolderName = "_Pellmor Docs";
inline constexpr std::string_view kAgentDocsMarkerName = ".pellmor-agent-docs.json";
inline constexpr std::string_view kAgentDocsKind = "local-agent-docs";
// How much of one public agent document is kept.
inline constexpr size_t kPublicAgentDocMaxBytes = 2 * 1024 * 1024;

// ---- READMEs ----

// 0 read-only; for a push-eligible configuration 1 with the My Files write
// scope, 2 with the broad write scope.
int rootWriteMode(const Config& cfg);

std::string rootReadmeContentForMode(int mode);
std::string agentRootReadmeContentForMode(int mode);
// Texts of earlier versions, never written again, only recognised.
std::string retiredRootReadmeContentForMode(int mode);
std::string retiredAgentRootReadmeContentForMode(int mode);
std::string firstLegacyRootReadme();
std::string secondLegacyRootReadme();

// The README of the configuration's principal kind and write mode.
std::string rootReadmeContent(const Config& cfg);
// Byte-for-byte one of the texts above, of any mode.
bool isGeneratedRootReadme(std::string_view text);

// The README of the agent docs folder.
std::string localAgentDocsReadme(std::string_view baseURL, const Config& cfg);

// ---- The root marker ----

// Sets every key of the marker; "created_at" and "root_uuid" only when
// absent.
void populateRootMarker(nlohmann::json& marker, base::TimePoint now, const std::string& root, const Config& cfg,
                        const pellmorbus::Paths& paths);

// Reads and decodes the marker at markerPath below root into marker. A
// missing file gives an error matching base::ErrNotExist; a file that is
// not a JSON object an error matching errRootMarkerUndecodable.
base::Error readRootMarker(const base::Context& ctx, const std::string& root, const std::string& markerPath,
                           nlohmann::json& marker);
extern const base::Error errRootMarkerUndecodable;

// The outcome of a claim. created may be set together with err: the file
// landed although its write reported a failure.
struct rootMarkerClaim {
  bool created = false;
  base::Error err;
};

// Adopts the root's marker, refuses a foreign or corrupt one, or creates a
// new one without ever replacing a file; marker receives the marker in force.
rootMarkerClaim claimRootMarker(const base::Context& ctx, const std::string& root, const Config& cfg,
                                const pellmorbus::Paths& paths, nlohmann::json& marker);

// Removes the marker a claim created while it is still that claim's (same
// "root_uuid"); anything else at the path is left alone.
base::Error removeClaimedRootMarker(const std::string& root, const nlohmann::json& claimed);

// Claims the root, writes the README while it is missing or generated (a
// journalled "write_root_readme" operation) and rewrites the marker.
base::Error writeRootFiles(const base::Context& ctx, syncState& st, const std::string& root, const Config& cfg,
                           const pellmorbus::Paths& paths);

// ---- Local agent docs ----

struct publicAgentDoc {
  std::string body;
  bool fetched = false;
};
// GET of baseURL + path without credentials; only a 200 answer counts, its
// body cut at kPublicAgentDocMaxBytes. Never an error.
publicAgentDoc fetchPublicAgentDoc(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                   std::string_view path);

// Refreshes root/_Pellmor Docs while it is the engine's (or absent).
base::Error writeLocalAgentDocs(const base::Context& ctx, base::HTTPClient& client, const std::string& root,
                                const pellmorbus::Paths& paths, const Config& cfg);

}  // namespace pellmorsync::detail
