/*
 * Plans and carries out the Docker share of uninstalling one account home: agent containers,
 * volumes, images on request, marker files and projected agent profiles. A target is settled
 * first; its slug picks container and volume names by exact match, while its container name and
 * base URL are compared with markers and profiles. Planning and removal list Docker separately and
 * split the listing into own artifacts, which may be removed, and foreign ones, which are only
 * reported. Marker paths feed both the profile walk and the marker removal, and the walk reads the
 * markers again, so it has to run before they are deleted. Outcomes are collected as uninstall
 * actions, so one failing item does not stop the rest.
 */
#include "cmd/pellmor/uninstall/docker.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/constants.h"
#include "cmd/pellmor/docker/run_handover.h"
#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/docker/slug.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorbus/uninstall/removal.h"

namespace pellmor::cmd {

namespace {

namespace fp = base::filepath;
namespace pb = pellmorbus;
using pb::uninstallAction;

// The list limit applies to a single query and a listing makes two, so the plan limit of 30
// seconds leaves room for both at 15 each. The two remove limits are per name, not for a whole
// batch.
constexpr std::chrono::seconds kDockerListTimeout{15};
constexpr std::chrono::seconds kDockerPlanTimeout{30};
constexpr std::chrono::seconds kDockerRemoveTimeout{30};
constexpr std::chrono::seconds kDockerImageRemoveTimeout{60};
constexpr std::string_view kDockerNotFound = "docker not found on PATH";
constexpr std::string_view kDockerQueryFailed = "could not query Docker (is the engine running?)";

std::string joinDockerTexts(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, "; ")); }

// Status and message are set here; callers fill in Path, Paths, Error or Detail afterwards where
// they have them.
uninstallAction dockerAction(std::string_view name, std::string_view status, std::string message = "") {
  return pellmorbus::makeUninstallAction(name, status, "", std::move(message));
}

// Drops surrounding blanks and then all trailing slashes, so "host/a//" becomes "host/a". A text
// of slashes alone ends up empty, which callers treat as having no base URL.
std::string trimDockerURL(std::string_view url) {
  std::string_view s = base::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Only the default staging home may borrow a marker from another home. Both sides are cleaned
// first, so a trailing slash or a doubled separator does not spoil the comparison; if the staging
// default cannot be determined the answer is no.
bool dockerFallbackMarkersCanApply(std::string_view home) {
  auto staging = pb::EnvStaging.DefaultHomeDir();
  return staging && fp::Clean(*staging) == fp::Clean(home);
}

// A borrowed marker must state a base URL, and one that is not production's. Without that test,
// uninstalling the staging home could claim the production runtime recorded in the other home.
bool dockerFallbackMarkerApplies(std::string_view home, const dockerRuntimeTarget& marker) {
  return dockerFallbackMarkersCanApply(home) && !marker.BaseURL.empty() &&
         !dockerRuntimeMarkerBaseIsProduction(marker.BaseURL);
}

// found is set only when warnings is empty, so a caller that checks warnings first can rely on
// marker whenever found is true.
struct dockerFallbackMarker {
  std::vector<std::string> warnings;
  bool found = false;
  dockerRuntimeTarget marker;
};

// Searches the default homes other than this one for a marker that this home may use. As home has
// to be the staging default to get past the first check, the production default is what remains to
// be searched.
dockerFallbackMarker dockerRuntimeFallbackMarkerTargetForUninstall(std::string_view home) {
  dockerFallbackMarker out;
  if (!dockerFallbackMarkersCanApply(home)) return out;
  std::vector<dockerRuntimeTarget> candidates;
  for (const std::string& other : dockerRuntimeMarkerHomesForUninstall(home)) {
    // The home's own marker was already looked up by dockerUninstallTargetForHome, and it takes
    // precedence over a borrowed one.
    if (other == fp::Clean(home)) continue;
    auto paths = pb::ResolvePaths(other);
    if (!paths) {
      out.warnings.push_back(other + ": " + paths.error().Message());
      continue;
    }
    auto marker = readDockerRuntimeInstallMarker(*paths);
    if (!marker) {
      out.warnings.push_back(fp::Join(paths->Bus, "docker-agent.json") + ": " + marker.error().Message());
      continue;
    }
    if (marker->present && dockerFallbackMarkerApplies(home, marker->target)) candidates.push_back(marker->target);
  }
  // An unreadable marker outweighs a usable candidate: the unread one might have named a different
  // runtime, so no choice is made on partial knowledge.
  if (!out.warnings.empty()) return out;
  // The choice must be unambiguous; zero or several candidates leave found false and the caller
  // goes on to the account's own name.
  if (candidates.size() == 1) {
    out.found = true;
    out.marker = candidates.front();
  }
  return out;
}

// The image references this origin's teardown may remove.
std::vector<std::string> dockerImagesForUninstall(const dockerAgentArtifacts& artifacts, std::string_view home) {
  // The image read from the account's own container is the most exact reference. The configured or
  // default references are used only when no agent container is present at all. If others are
  // present, those references may be the ones they run on, so nothing is offered for removal.
  if (!artifacts.images.empty()) return artifacts.images;
  if (!artifacts.agentContainersPresent) return fallbackAgentImageRefs(home);
  return {};
}

// Reports what stays behind as a skipped action, so leftovers are visible without turning the
// uninstall into a failure. Nothing is appended when there are no foreign artifacts.
void appendDockerOtherOrigins(pb::uninstallResult& result, const dockerAgentArtifacts& artifacts) {
  if (artifacts.otherContainers.empty() && artifacts.otherVolumes.empty()) return;
  uninstallAction a = dockerAction(
      "docker_other_origins", pb::kUninstallSkipped,
      "left other Pellmor accounts' and origins' Docker agent containers/volumes (daemon pairing + agent "
      "credentials) in place; this uninstall targets only its own account's. Remove them deliberately with: docker "
      "rm -f <container> ; docker volume rm <volume>");
  // Paths is one flat list, containers first and then volumes; Detail repeats the names under
  // separate keys so that a reader can tell the two kinds apart.
  a.Paths = artifacts.otherContainers;
  a.Paths.insert(a.Paths.end(), artifacts.otherVolumes.begin(), artifacts.otherVolumes.end());
  // An empty vector would serialize as []; this writes null in its place, so the keys are present
  // in either case.
  auto listOrNull = [](const std::vector<std::string>& v) {
    return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
  };
  a.Detail = base::JSONCompact(nlohmann::ordered_json{{"containers", listOrNull(artifacts.otherContainers)},
                                                      {"volumes", listOrNull(artifacts.otherVolumes)}});
  pb::appendUninstallAction(result, std::move(a));
}

// Explains an empty container list, and is meaningful only then. The order of the tests matters:
// an empty slug means nothing could be claimed, which has to be said before the later texts speak
// of this account's container. Own volumes without an own container point to an earlier, partly
// finished removal.
std::string dockerContainerMessage(const dockerAgentArtifacts& artifacts, const dockerUninstallTarget& target) {
  if (target.slug.empty()) {
    return "no Docker agent container was proven this account's (" + target.unclaimed +
           "); none removed (see docker_other_origins)";
  }
  if (!artifacts.volumes.empty()) {
    return "this account's agent container was already removed; cleaned up its leftover volumes";
  }
  if (artifacts.agentContainersPresent) {
    return "no agent container for this account (only other accounts' or origins' agents are present)";
  }
  return "no pellmor-agent containers found";
}

std::string dockerVolumeMessage(const dockerAgentArtifacts& artifacts) {
  if (!artifacts.otherVolumes.empty()) {
    return "no volumes for this account; other accounts' or origins' volumes left in place (see "
           "docker_other_origins)";
  }
  return "no pellmor-agent volumes found";
}

// Runs docker with args for each name; the failures as "name: error".
std::vector<std::string> runDockerRemovals(const base::Context& ctx, const std::string& docker,
                                           const std::vector<std::string>& prefix, const std::vector<std::string>& names,
                                           std::chrono::seconds limit, bool noSuchImageIsRemoved) {
  // One docker process is started per name, with its own time limit, so a failure on the first
  // name still lets the second be tried. An empty name list starts no process and yields no
  // failures.
  std::vector<std::string> failures;
  for (const std::string& name : names) {
    std::vector<std::string> args = prefix;
    args.push_back(name);
    pb::uninstallProcessOutput out = pb::runUninstallCommand(ctx, limit, docker, args);
    if (!out.Err) continue;
    // An image that is already gone is the wanted end state. Docker signals it with a failing
    // exit, so the output text has to be examined to tell it from a real failure.
    if (noSuchImageIsRemoved && out.Output.find("No such image") != std::string::npos) continue;
    failures.push_back(name + ": " + out.Err.Message());
  }
  return failures;
}

// ---- projected profiles ----

struct projectedProfileWalk {
  std::vector<std::string> paths;     // profiles and manifests planned or removed
  std::vector<std::string> rewrites;  // manifests rewritten (or to rewrite)
  std::vector<std::string> warnings;
  // Stays false in a planning walk, and a rewritten manifest alone does not set it either; it
  // records deletions.
  bool removedAny = false;
};

// Reports whether the path is gone afterwards, not whether this call deleted it. A file that was
// already missing counts as success, which lets an interrupted uninstall be repeated; other errors
// are added to warnings.
bool removeDockerHostFile(const std::string& path, std::vector<std::string>& warnings) {
  base::Error err = base::Unlink(path);
  if (!err || base::Is(err, base::ErrNotExist)) return true;
  warnings.push_back(path + ": " + err.Message());
  return false;
}

// One walk serves both planning and removal, so the plan applies the same rules as the real run;
// with remove false nothing is written or deleted. For a manifest listing a.json of this target
// and b.json of another, removal deletes a.json and rewrites the manifest to b.json alone. Had
// both matched, the manifest would be deleted too.
projectedProfileWalk walkDockerProjectedProfiles(const std::vector<std::string>& markers,
                                                 const dockerRuntimeTarget& target, bool remove) {
  projectedProfileWalk walk;
  // Two markers may name the same projected directory. Without this set its manifest would be
  // handled, and its paths reported, twice.
  std::set<std::string> handled;
  for (const std::string& markerPath : markers) {
    const std::string home = dockerRuntimeMarkerHomeFromPath(markerPath);
    // A path that does not have the form of a marker path gives no home to work from and is passed
    // over without a warning.
    if (home.empty()) continue;
    auto paths = pb::ResolvePaths(home);
    if (!paths) {
      walk.warnings.push_back(home + ": " + paths.error().Message());
      continue;
    }
    auto marker = readDockerRuntimeInstallMarker(*paths);
    if (!marker) {
      walk.warnings.push_back(markerPath + ": " + marker.error().Message());
      continue;
    }
    // The marker is checked against the target again here, because the file may have changed or
    // vanished since the scan that produced the path.
    if (!marker->present || !dockerRuntimeMarkerMatchesUninstallTarget(marker->target, target)) continue;
    // The directory recorded in the marker wins; "agents" under the home is the default for
    // markers that record none.
    const std::string dir =
        !marker->target.ProjectedAgentsDir.empty() ? marker->target.ProjectedAgentsDir : fp::Join(home, "agents");
    const std::string manifest = fp::Join(dir, kDockerProjectedManifest);
    if (!handled.insert(fp::Clean(manifest)).second) continue;

    auto fd = openDockerRuntimeHostFileUnderRoot(dir, manifest, "projected agent manifest");
    if (!fd) {
      // A missing manifest just means that nothing was projected there, so it is not worth a
      // warning.
      if (!base::Is(fd.error(), base::ErrNotExist)) walk.warnings.push_back(manifest + ": " + fd.error().Message());
      continue;
    }
    auto data = base::ReadAll(fd->get());
    // Closing comes before either result is examined, so the early exits below do not leave the
    // file open. A close error is treated like a failed read.
    base::Error closeErr = fd->Close();
    if (!data) {
      walk.warnings.push_back(manifest + ": " + data.error().Message());
      continue;
    }
    if (closeErr) {
      walk.warnings.push_back(manifest + ": " + closeErr.Message());
      continue;
    }
    // With exceptions turned off, broken JSON yields a discarded value. That is not an object, so
    // it falls into the same warning as a well-formed file of the wrong shape.
    auto j = nlohmann::json::parse(*data, nullptr, false);
    if (!j.is_object() || !j.contains("files") || !j["files"].is_array()) {
      walk.warnings.push_back(manifest + ": projected agent manifest is invalid JSON");
      continue;
    }
    std::vector<std::string> kept;
    // frozen means some entry could not be judged or deleted, so the manifest must stay as it is.
    // dropped means at least one entry no longer belongs in it.
    bool frozen = false, dropped = false;
    for (const auto& entry : j["files"]) {
      // A non-string entry is turned into its JSON text, so the number 7 becomes "7". Such a text
      // cannot end in ".json", so the filename check rejects it and the warning can still show
      // what was found.
      const std::string name = entry.is_string() ? entry.get<std::string>() : entry.dump();
      // The name comes from a file on disk and is about to be joined to dir and perhaps deleted,
      // so it must be a plain file name before any path is built from it.
      if (!safeProjectedAgentFilename(name)) {
        walk.warnings.push_back(manifest + ": refusing unsafe projected filename " + name);
        kept.push_back(name);
        frozen = true;
        continue;
      }
      const std::string profile = fp::Join(dir, name);
      auto match = dockerProjectedProfileMatchesTarget(dir, profile, target);
      if (!match) {
        walk.warnings.push_back(profile + ": " + match.error().Message());
        kept.push_back(name);
        frozen = true;
        continue;
      }
      // The profile is listed but no longer on disk. Its entry can go, but the path is not
      // reported because there is nothing to delete.
      if (!match->present) {
        dropped = true;
        continue;
      }
      // A profile that belongs to another base URL stays on disk and stays listed.
      if (!match->matches) {
        kept.push_back(name);
        continue;
      }
      // In planning the left side is false, so the deletion is not attempted and the profile is
      // recorded as it would be after a success.
      if (remove && !removeDockerHostFile(profile, walk.warnings)) {
        kept.push_back(name);
        frozen = true;
        continue;
      }
      walk.paths.push_back(profile);
      walk.removedAny = walk.removedAny || remove;
      dropped = true;
    }
    // A frozen manifest is kept even though matching profiles beside the doubtful entry are
    // already deleted; a later walk finds those missing and drops their entries. A manifest whose
    // list was empty from the start also stops here, since nothing was dropped.
    if (frozen || !dropped) continue;
    // Entries that remain belong to other targets, so the manifest is rewritten for them rather
    // than deleted.
    if (!kept.empty()) {
      if (remove) {
        if (base::Error err = writeDockerProjectedManifestFile(manifest, kept)) {
          walk.warnings.push_back(manifest + ": " + err.Message());
          continue;
        }
      }
      walk.rewrites.push_back(manifest);
    } else if (!remove || removeDockerHostFile(manifest, walk.warnings)) {
      // No entries are left, so the manifest itself goes and is reported along with the profiles.
      walk.paths.push_back(manifest);
      walk.removedAny = walk.removedAny || remove;
    }
  }
  return walk;
}

}  // namespace

// Maps a home to an environment by comparing it with the default homes, production first. A custom
// home matches neither and gets the current environment.
pb::Environment environmentForUninstallHome(std::string_view home) {
  const std::string cleaned = fp::Clean(home);
  for (const pb::Environment& env : {pb::EnvProduction, pb::EnvStaging}) {
    auto dir = env.DefaultHomeDir();
    if (dir && fp::Clean(*dir) == cleaned) return env;
  }
  return pb::CurrentEnvironment();
}

namespace {

// The origin of home's account as resolved, else that of home's environment.
std::string originForResolvedHome(std::string_view home, const base::Result<HomePrincipal>& resolved) {
  if (resolved && !base::TrimSpace(resolved->Principal.Origin).empty()) return resolved->Principal.Origin;
  return environmentForUninstallHome(home).DefaultBaseURL();
}

// The slug of the runtime a marker names, else the one of origin.
std::string dockerRuntimeTargetSlugForOrigin(std::string_view origin, const dockerRuntimeTarget& marker) {
  // Cutting the prefix off the recorded container name lets dockerAgentRuntimeNamesForSlug rebuild
  // exactly that name: prefix plus "abc" gives the slug "abc" and then the same container again.
  // Deriving the slug from a URL is the next choice, when the marker holds no name of that form.
  if (base::HasPrefix(marker.Container, kDockerAgentPrefix)) return marker.Container.substr(kDockerAgentPrefix.size());
  if (!marker.BaseURL.empty()) return pb::dockerAgentSlug(marker.BaseURL);
  return pb::dockerAgentSlug(origin);
}

}  // namespace

// Merges saved accounts, homes found in the principals directory and the two default homes, in
// that order, leaving out this home and repeats. A failed read of the saved accounts only loses
// that source; the other two are still consulted.
std::vector<std::string> dockerAgentOtherAccountHomes(std::string_view home) {
  const std::string own = fp::Clean(home);
  std::vector<std::string> out;
  auto add = [&](std::string_view h) {
    std::string cleaned = fp::Clean(h);
    if (cleaned == "." || cleaned == own || std::find(out.begin(), out.end(), cleaned) != out.end()) return;
    out.push_back(std::move(cleaned));
  };
  if (auto saved = pb::SavedPrincipalsReadOnly()) {
    for (const pb::Principal& p : saved->principals) add(p.Home);
  }
  for (const std::string& child : pb::accountHomesInPrincipalsDir(home)) add(child);
  for (const pb::Environment& env : {pb::EnvProduction, pb::EnvStaging}) {
    if (auto dir = env.DefaultHomeDir()) add(*dir);
  }
  return out;
}

// Decides which runtime this home may tear down. The home's own marker comes first, then a
// borrowed one, then the name derived from the account, provided no other account home claims it.
// The result is either exact, untrusted, unclaimed with an empty slug, or the derived name.
dockerUninstallTarget dockerUninstallTargetForHome(std::string_view home) {
  dockerUninstallTarget out;
  auto resolved = home::ResolvePrincipalForHome(home, true, false);
  const std::string origin = originForResolvedHome(home, resolved);
  pb::Principal account;
  if (resolved) account = resolved->Principal;
  // Set even when no account was resolved, so the derived target refers to the home that was asked
  // for and not to a stored spelling of it.
  account.Home = std::string(home);
  const std::optional<std::string> own = pb::dockerAgentAccountSlug(origin, account);
  out.target = dockerRuntimeTargetForAccount(origin, account);
  // Used when a marker exists but cannot be read. Slug and target are still filled in, yet the
  // flag tells callers that they rest on a guess; planning stops on it before asking Docker
  // anything.
  auto untrusted = [&](std::vector<std::string> warnings) {
    out.slug = pb::dockerAgentSlug(origin);
    out.warnings = std::move(warnings);
    out.untrusted = !out.warnings.empty();
    return out;
  };
  if (auto paths = pb::ResolvePaths(home)) {
    auto marker = readDockerRuntimeInstallMarker(*paths);
    // An unreadable marker is not the same as an absent one: it may name another container, so
    // falling through to the derived name could remove the wrong runtime.
    if (!marker) return untrusted({fp::Join(paths->Bus, "docker-agent.json") + ": " + marker.error().Message()});
    if (marker->present) {
      // What the marker recorded replaces the target derived from the account, since the recorded
      // container may carry a different name.
      out.target = marker->target;
      out.slug = dockerRuntimeTargetSlugForOrigin(origin, marker->target);
      out.exact = true;
      return out;
    }
  }
  dockerFallbackMarker fallback = dockerRuntimeFallbackMarkerTargetForUninstall(home);
  if (!fallback.warnings.empty()) return untrusted(std::move(fallback.warnings));
  if (fallback.found) {
    out.target = fallback.marker;
    out.slug = dockerRuntimeTargetSlugForOrigin(origin, fallback.marker);
    out.exact = true;
    return out;
  }
  // Without a marker only the account's own name is this home's, and only
  // while no other account home's marker names that container. A target
  // that is none matches no marker either.
  auto none = [&](std::string why) {
    // The slug stays empty here, so the listing counts all agent containers and volumes as foreign
    // and removes none. The reason is kept for dockerContainerMessage to show.
    out.unclaimed = std::move(why);
    out.target = dockerRuntimeTarget{};
    return out;
  };
  if (!own) {
    return none("no saved account names this home and it has no Docker runtime marker, so no agent name is its own");
  }
  // Looks for a competing claim on the derived container name. A home whose paths cannot be
  // resolved is passed over, but a marker that exists and cannot be read blocks the claim, because
  // it might name this very container.
  for (const std::string& other : dockerAgentOtherAccountHomes(home)) {
    auto paths = pb::ResolvePathsForPrincipal(pb::Principal{.Home = other});
    if (!paths) continue;
    const std::string path = fp::Join(paths->Bus, "docker-agent.json");
    auto marker = readDockerRuntimeInstallMarker(*paths);
    if (!marker) {
      // The message is built before none runs, which matters because none resets out.target and
      // the container name would be lost.
      return none(base::Sprintf("%s could not be checked against the Docker runtime marker %s of another account "
                                "home: %s",
                                out.target.Container, path, marker.error().Message()));
    }
    if (marker->present && marker->target.Container == out.target.Container) {
      return none(base::Sprintf("%s is named by the Docker runtime marker %s of another account home",
                                out.target.Container, path));
    }
  }
  out.slug = *own;
  return out;
}

bool dockerRuntimeMarkerBaseIsProduction(std::string_view baseURL) {
  const std::string base = trimDockerURL(baseURL);
  if (base.empty()) return false;
  if (pb::sameBusPairBaseURL(base, pb::kProductionOrigin)) return true;
  auto parsed = base::ParseURL(base);
  auto production = base::ParseURL(pb::kProductionOrigin);
  if (!parsed || !production) return false;
  const std::string host = base::ToLowerASCII(parsed->Hostname());
  const std::string prodHost = base::ToLowerASCII(production->Hostname());
  return !host.empty() && (host == prodHost || host == "www." + prodHost);
}

// Lists the homes whose markers concern this uninstall: the home itself first, then the production
// and staging defaults, without repeats. Homes of other saved accounts are deliberately absent
// here; dockerAgentOtherAccountHomes supplies those for the check on competing claims.
std::vector<std::string> dockerRuntimeMarkerHomesForUninstall(std::string_view home) {
  std::vector<std::string> out;
  auto add = [&](const std::string& h) {
    std::string cleaned = fp::Clean(h);
    if (cleaned == "." || std::find(out.begin(), out.end(), cleaned) != out.end()) return;
    out.push_back(cleaned);
  };
  add(std::string(home));
  for (const pb::Environment& env : {pb::EnvProduction, pb::EnvStaging}) {
    if (auto dir = env.DefaultHomeDir()) add(*dir);
  }
  return out;
}

// Container names decide whenever both sides have one, even if the base URLs agree: two accounts
// on one origin share the URL but may run different containers. The URL is used only when a name
// is missing, and two empty values do not count as a match.
bool dockerRuntimeMarkerMatchesUninstallTarget(const dockerRuntimeTarget& marker, const dockerRuntimeTarget& target) {
  if (!marker.Container.empty() && !target.Container.empty()) return marker.Container == target.Container;
  return !marker.BaseURL.empty() && !target.BaseURL.empty() && pb::sameBusPairBaseURL(marker.BaseURL, target.BaseURL);
}

// Gathers the matching marker paths and goes on past homes that cannot be read, so the result may
// hold both markers and warnings. Callers have to look at both.
dockerRuntimeMarkerScan dockerRuntimeMarkersForUninstall(std::string_view home, const dockerRuntimeTarget& target) {
  dockerRuntimeMarkerScan scan;
  for (const std::string& h : dockerRuntimeMarkerHomesForUninstall(home)) {
    auto paths = pb::ResolvePaths(h);
    if (!paths) {
      scan.warnings.push_back(h + ": " + paths.error().Message());
      continue;
    }
    const std::string path = fp::Join(paths->Bus, "docker-agent.json");
    auto marker = readDockerRuntimeInstallMarker(*paths);
    if (!marker) {
      scan.warnings.push_back(path + ": " + marker.error().Message());
      continue;
    }
    if (marker->present && dockerRuntimeMarkerMatchesUninstallTarget(marker->target, target)) scan.markers.push_back(path);
  }
  return scan;
}

selectedDockerRuntimeMarker selectedDockerRuntimeMarkerForUninstall(const Paths& paths) {
  // Presence is assumed and withdrawn only on a definite "not exist". Lstat does not follow links,
  // so a dangling symbolic link counts as present, and so does a path that cannot be examined.
  selectedDockerRuntimeMarker out{.path = fp::Join(paths.Bus, "docker-agent.json"), .present = true};
  auto st = base::Lstat(out.path);
  if (!st && base::Is(st.error(), base::ErrNotExist)) out.present = false;
  return out;
}

// Reads lines of name, tab, image and keeps the agent containers. The map orders them by name, so
// later lists do not depend on Docker's order.
std::map<std::string, std::string> parseDockerAgentContainerImages(std::string_view output) {
  std::map<std::string, std::string> out;
  for (std::string_view line : base::SplitString(output, '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    size_t tab = line.find('\t');
    // Without a tab, find returns npos and substr takes the whole line as the name; the image is
    // then stored as empty.
    std::string name(base::TrimSpace(line.substr(0, tab)));
    if (!base::HasPrefix(name, kDockerAgentPrefix)) continue;
    out[name] = tab == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(tab + 1)));
  }
  return out;
}

// Works for volumes as well, because their names begin with the same prefix as the containers.
// Sorting keeps reports stable between runs.
std::vector<std::string> filterPellmorAgentNames(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : base::SplitString(output, '\n')) {
    std::string name(base::TrimSpace(line));
    if (base::HasPrefix(name, kDockerAgentPrefix)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Names are built whole and compared whole. A prefix test would not do, since the container name
// for slug "a" is also the beginning of the one for "ab".
dockerAgentRuntimeNames dockerAgentRuntimeNamesForSlug(std::string_view slug) {
  const std::string prefix(kDockerAgentPrefix);
  const std::string own(slug);
  return {.container = prefix + own,
          .volumes = {prefix + "state-" + own, prefix + "home-" + own, prefix + "projected-" + own}};
}

// Both queries must succeed; a listing of containers without volumes would make the leftovers look
// absent. An empty slug is allowed and puts everything found among the foreign artifacts.
base::Result<dockerAgentArtifacts> listDockerAgentArtifacts(const base::Context& ctx, const std::string& docker,
                                                            std::string_view slug) {
  // The -a flag includes stopped containers, which still hold on to their volumes and images.
  pb::uninstallProcessOutput ps =
      pb::runUninstallCommand(ctx, kDockerListTimeout, docker, {"ps", "-a", "--format", "{{.Names}}\t{{.Image}}"});
  if (ps.Err) return std::unexpected(ps.Err);
  pb::uninstallProcessOutput vols =
      pb::runUninstallCommand(ctx, kDockerListTimeout, docker, {"volume", "ls", "--format", "{{.Name}}"});
  if (vols.Err) return std::unexpected(vols.Err);
  const std::map<std::string, std::string> images = parseDockerAgentContainerImages(ps.Output);
  const std::vector<std::string> volumes = filterPellmorAgentNames(vols.Output);

  dockerAgentArtifacts out;
  // Counts agent containers of any account, as dockerImagesForUninstall needs to know whether
  // somebody else might be using the default images.
  out.agentContainersPresent = !images.empty();
  const bool hasOwn = !slug.empty();
  std::string ownContainer;
  std::set<std::string> ownVolumes;
  if (hasOwn) {
    dockerAgentRuntimeNames names = dockerAgentRuntimeNamesForSlug(slug);
    ownContainer = std::move(names.container);
    if (auto it = images.find(ownContainer); it != images.end()) {
      out.containers.push_back(ownContainer);
      // An unknown image is left out rather than stored as an empty string, which would later
      // reach docker as an argument.
      if (!it->second.empty()) out.images.push_back(it->second);
    }
    ownVolumes.insert(names.volumes.begin(), names.volumes.end());
  }
  for (const auto& [c, image] : images) {
    if (!hasOwn || c != ownContainer) out.otherContainers.push_back(c);
  }
  for (const auto& v : volumes) {
    if (ownVolumes.contains(v)) {
      out.volumes.push_back(v);
    } else {
      out.otherVolumes.push_back(v);
    }
  }
  return out;
}

std::vector<std::string> fallbackAgentImageRefs(std::string_view home) {
  // A non-blank setting replaces both defaults; a blank one is ignored.
  if (auto env = base::LookupEnv("PELLMOR_IO_AGENT_IMAGE")) {
    std::string_view v = base::TrimSpace(*env);
    if (!v.empty()) return {std::string(v)};
  }
  const std::string production(kUninstallAgentImageProduction), staging(kUninstallAgentImageStaging);
  auto resolved = home::ResolvePrincipalForHome(home, true, false);
  // Both references are returned in either case and only the order differs, with the home's own
  // environment first. Naming an image that was never pulled does no harm, as its removal
  // tolerates "No such image".
  if (resolved && pb::IsStagingPrincipal(resolved->Principal)) return {staging, production};
  return {production, staging};
}

// Appends the planned Docker actions and changes nothing. False means that Docker was not found,
// the target was untrusted or the query failed; a single action then gives the reason and the
// steps below are not reached.
bool addDockerPlanActions(pb::uninstallResult& result, const pb::uninstallOptions& options) {
  auto docker = pb::uninstallLookPath("docker");
  if (!docker) {
    pb::appendUninstallAction(result, dockerAction("remove_docker_containers", pb::kUninstallSkipped,
                                                   std::string(kDockerNotFound)));
    return false;
  }
  dockerUninstallTarget target = dockerUninstallTargetForHome(result.Home);
  if (target.untrusted) {
    uninstallAction a = dockerAction("remove_docker_containers", pb::kUninstallWarning,
                                     "Docker runtime marker could not be trusted; Docker artifacts would be left in place");
    a.Error = joinDockerTexts(target.warnings);
    pb::appendUninstallAction(result, std::move(a));
    return false;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDockerPlanTimeout);
  auto listed = listDockerAgentArtifacts(ctx, *docker, target.slug);
  // The context serves the listing alone, so it is released before success and failure part ways.
  cancel();
  if (!listed) {
    uninstallAction a = dockerAction("remove_docker_containers", pb::kUninstallSkipped, std::string(kDockerQueryFailed));
    a.Error = listed.error().Message();
    pb::appendUninstallAction(result, std::move(a));
    return false;
  }
  const dockerAgentArtifacts& artifacts = *listed;
  // Unpairing is planned once, and only when a state volume of this account exists; without one
  // there is no volume to name in the action.
  for (const auto& v : artifacts.volumes) {
    if (base::HasPrefix(v, kDockerStateVolumePrefix)) {
      uninstallAction a = dockerAction("unpair_docker_daemon", pb::kUninstallPlanned);
      a.Path = v;
      pb::appendUninstallAction(result, std::move(a));
      break;
    }
  }
  if (!artifacts.containers.empty()) {
    uninstallAction a = dockerAction("remove_docker_containers", pb::kUninstallPlanned);
    a.Paths = artifacts.containers;
    pb::appendUninstallAction(result, std::move(a));
  } else {
    pb::appendUninstallAction(
        result,
        dockerAction("remove_docker_containers", pb::kUninstallSkipped, dockerContainerMessage(artifacts, target)));
  }
  if (!artifacts.volumes.empty()) {
    uninstallAction a = dockerAction("remove_docker_volumes", pb::kUninstallPlanned);
    a.Paths = artifacts.volumes;
    pb::appendUninstallAction(result, std::move(a));
  } else {
    pb::appendUninstallAction(
        result, dockerAction("remove_docker_volumes", pb::kUninstallSkipped, dockerVolumeMessage(artifacts)));
  }
  // Images are planned only on request. No action is added when dockerImagesForUninstall withholds
  // them because other agents are present.
  if (options.RemoveImage) {
    std::vector<std::string> images = dockerImagesForUninstall(artifacts, result.Home);
    if (!images.empty()) {
      uninstallAction a = dockerAction("remove_docker_image", pb::kUninstallPlanned);
      a.Paths = std::move(images);
      pb::appendUninstallAction(result, std::move(a));
    }
  }
  appendDockerOtherOrigins(result, artifacts);
  return true;
}

// Lists Docker afresh instead of trusting the plan, as containers may have come or gone since. The
// return value covers containers and volumes; false is also returned when docker is missing or
// cannot be queried.
bool removeDockerArtifactsForUninstall(const base::Context& ctx, pb::uninstallResult& result,
                                       const pb::uninstallOptions& options, const dockerUninstallTarget& target) {
  auto docker = pb::uninstallLookPath("docker");
  if (!docker) {
    pb::appendUninstallAction(result, dockerAction("remove_docker_containers", pb::kUninstallSkipped,
                                                   std::string(kDockerNotFound)));
    return false;
  }
  auto listed = listDockerAgentArtifacts(ctx, *docker, target.slug);
  if (!listed) {
    uninstallAction a = dockerAction("remove_docker_containers", pb::kUninstallWarning, std::string(kDockerQueryFailed));
    a.Error = listed.error().Message();
    pb::appendUninstallAction(result, std::move(a));
    return false;
  }
  const dockerAgentArtifacts& artifacts = *listed;
  bool ok = true;
  // The commands have already run by the time this is entered, because their failures are passed
  // as an argument; it only turns them into an action. Paths holds all attempted items, including
  // failed ones, which Error names.
  auto removal = [&](std::string_view name, const std::vector<std::string>& items, std::vector<std::string> failures,
                     std::string skippedMessage) {
    if (items.empty()) {
      pb::appendUninstallAction(result, dockerAction(name, pb::kUninstallSkipped, std::move(skippedMessage)));
      return true;
    }
    uninstallAction a = dockerAction(name, pb::kUninstallRemoved);
    a.Paths = items;
    if (!failures.empty()) {
      a.Status = pb::kUninstallWarning;
      a.Error = joinDockerTexts(failures);
    }
    pb::appendUninstallAction(result, std::move(a));
    return failures.empty();
  };
  // Containers go first: Docker refuses to remove a volume that a container still uses. The call
  // stands left of && so that it runs whatever ok holds; with the operands swapped, a failed
  // container removal would skip the volumes.
  ok = removal("remove_docker_containers", artifacts.containers,
               runDockerRemovals(ctx, *docker, {"rm", "-f"}, artifacts.containers, kDockerRemoveTimeout, false),
               dockerContainerMessage(artifacts, target)) &&
       ok;
  ok = removal("remove_docker_volumes", artifacts.volumes,
               runDockerRemovals(ctx, *docker, {"volume", "rm"}, artifacts.volumes, kDockerRemoveTimeout, false),
               dockerVolumeMessage(artifacts)) &&
       ok;
  if (options.RemoveImage) {
    std::vector<std::string> images = dockerImagesForUninstall(artifacts, result.Home);
    if (!images.empty()) {
      // The result is dropped on purpose of the return value: an image that could not be removed
      // shows as a warning but does not make the teardown count as failed.
      removal("remove_docker_image", images,
              runDockerRemovals(ctx, *docker, {"rmi"}, images, kDockerImageRemoveTimeout, true), "");
    }
  }
  appendDockerOtherOrigins(result, artifacts);
  return ok;
}

// Warnings raise the status even when markers were found, and the found paths stay listed. The
// message changes only when there is nothing to list.
uninstallAction planDockerRuntimeMarkersFromScan(const std::vector<std::string>& markers,
                                                 const std::vector<std::string>& warnings) {
  uninstallAction a = markers.empty()
                          ? dockerAction("remove_docker_runtime_markers", pb::kUninstallSkipped,
                                         "no matching Docker runtime markers found")
                          : dockerAction("remove_docker_runtime_markers", pb::kUninstallPlanned);
  a.Paths = markers;
  if (!warnings.empty()) {
    a.Status = pb::kUninstallWarning;
    a.Error = joinDockerTexts(warnings);
    if (markers.empty()) a.Message = "could not inspect Docker runtime markers";
  }
  return a;
}

// warnings is taken by value so that failed deletions can be added to those of the scan. Run this
// after the projected profiles are handled, since that walk needs the marker files to find the
// directories.
uninstallAction removeDockerRuntimeMarkersForUninstall(const std::vector<std::string>& markers,
                                                       std::vector<std::string> warnings) {
  std::vector<std::string> removed;
  for (const auto& m : markers) {
    // A marker that vanished in the meantime is listed as removed too, because the helper treats a
    // missing file as success.
    if (removeDockerHostFile(m, warnings)) removed.push_back(m);
  }
  uninstallAction a = dockerAction("remove_docker_runtime_markers", pb::kUninstallRemoved);
  a.Paths = removed;
  if (!warnings.empty()) {
    a.Status = pb::kUninstallWarning;
    a.Error = joinDockerTexts(warnings);
    if (removed.empty()) a.Message = "could not inspect or remove Docker runtime markers";
  } else if (removed.empty()) {
    a.Status = pb::kUninstallSkipped;
    a.Message = "no matching Docker runtime markers found";
  }
  return a;
}

uninstallAction planDockerProjectedProfilesForUninstall(const std::vector<std::string>& markers,
                                                        const dockerRuntimeTarget& target) {
  projectedProfileWalk walk = walkDockerProjectedProfiles(markers, target, false);
  // A manifest rewrite on its own is enough to count as planned work, for example when a listed
  // profile is already missing and another target's entry remains.
  const bool planned = !walk.paths.empty() || !walk.rewrites.empty();
  uninstallAction a = planned ? dockerAction("remove_docker_projected_profiles", pb::kUninstallPlanned)
                              : dockerAction("remove_docker_projected_profiles", pb::kUninstallSkipped,
                                             "no projected Docker agent profiles found");
  a.Paths = walk.paths;
  if (!walk.rewrites.empty()) a.Detail = base::JSONCompact(nlohmann::ordered_json{{"rewrite_manifests", walk.rewrites}});
  if (!walk.warnings.empty()) {
    a.Status = pb::kUninstallWarning;
    a.Error = joinDockerTexts(walk.warnings);
    // With work planned, the warnings in Error say enough and the message is left empty; otherwise
    // the text about finding nothing is replaced, as the inspection was incomplete.
    a.Message = planned ? "" : "could not inspect projected Docker agent profiles";
  }
  return a;
}

uninstallAction removeDockerProjectedProfilesForUninstall(const std::vector<std::string>& markers,
                                                          const dockerRuntimeTarget& target) {
  projectedProfileWalk walk = walkDockerProjectedProfiles(markers, target, true);
  uninstallAction a = dockerAction("remove_docker_projected_profiles", pb::kUninstallRemoved);
  a.Paths = walk.paths;
  if (!walk.warnings.empty()) {
    a.Status = pb::kUninstallWarning;
    a.Error = joinDockerTexts(walk.warnings);
    if (!walk.removedAny) a.Message = "could not remove projected Docker agent profiles";
  } else if (!walk.removedAny) {
    // Reached without warnings or deletions. If a.json was already gone and b.json belongs to
    // another target, the manifest was rewritten to b.json alone: removedAny is false, but
    // rewrites has one entry, so the status stays removed.
    a.Status = walk.rewrites.empty() ? pb::kUninstallSkipped : pb::kUninstallRemoved;
    if (walk.rewrites.empty()) a.Message = "no projected Docker agent profiles found";
  }
  return a;
}

// Gives three kinds of answer that the walk treats differently: a missing file is a plain result
// with present false, a readable one says whether it matches, and an unreadable or malformed one
// is an error that freezes the manifest.
base::Result<dockerProjectedProfileMatch> dockerProjectedProfileMatchesTarget(const std::string& projectedDir,
                                                                               const std::string& profilePath,
                                                                               const dockerRuntimeTarget& target) {
  auto fd = openDockerRuntimeHostFileUnderRoot(projectedDir, profilePath, "projected agent profile");
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return dockerProjectedProfileMatch{};
    return std::unexpected(fd.error());
  }
  auto data = base::ReadAll(fd->get());
  base::Error closeErr = fd->Close();
  if (!data) return std::unexpected(data.error());
  if (closeErr) return std::unexpected(closeErr);
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(base::Error::New("projected agent profile is invalid JSON"));
  }
  // Stays empty if base_url is missing or not a string. The profile is then present but unmatched,
  // and so it is kept.
  std::string base;
  if (j.contains("base_url") && j["base_url"].is_string()) base = trimDockerURL(j["base_url"].get<std::string>());
  const std::string targetBase = trimDockerURL(target.BaseURL);
  // Both URLs must be non-empty, so a target without a base URL matches no profile and none is
  // deleted on its account.
  return dockerProjectedProfileMatch{
      .present = true, .matches = !base.empty() && !targetBase.empty() && pb::sameBusPairBaseURL(base, targetBase)};
}

// names is a copy, so sorting does not disturb the caller's list. The names b.json and a.json are
// written as a "files" array with a.json first, indented by two spaces and ended by a newline.
base::Error writeDockerProjectedManifestFile(const std::string& path, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text = nlohmann::ordered_json{{"files", names}}.dump(2) + "\n";
  return pb::WritePrivateFileAtomicExistingDir(path, text, 0600);
}

// Turns "/h/bus/docker-agent.json" back into "/h". Both the file name and the directory above it
// must fit; anything else gives an empty string, which the walk skips.
std::string dockerRuntimeMarkerHomeFromPath(std::string_view markerPath) {
  const std::string cleaned = fp::Clean(markerPath);
  if (fp::Base(cleaned) != "docker-agent.json") return "";
  const std::string bus = fp::Dir(cleaned);
  if (fp::Base(bus) != "bus") return "";
  return fp::Dir(bus);
}

// Accepts "a.json" but refuses "../a.json", names with a backslash, and ".json" alone, whose
// length is just 5. The manifest's own name is refused as well, so a manifest that lists itself
// cannot have itself deleted as a profile.
bool safeProjectedAgentFilename(std::string_view name) {
  return !name.empty() && fp::Base(name) == name && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && base::HasSuffix(name, ".json") && name.size() > 5 &&
         name != kDockerProjectedManifest;
}

}  // namespace pellmor::cmd
