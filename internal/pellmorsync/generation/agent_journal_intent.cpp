// Mutation intents of a generation journal: what one step may change.
#include <algorithm>
#include <set>

#include "internal/base/path.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/generation/agent_journal.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

// The lists built here must hold no duplicates, since validateAgentGenerationMutationIntent
// refuses them. The first occurrence keeps its place; the search is by exact text.
void intentAddUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// An absolute path is refused as it stands; a relative one is judged in its cleaned form, so
// docs/../../x, which becomes ../x, is caught although it begins inside the bundle.
bool intentUnsafe(const std::string& p) {
  if (p.starts_with("/")) return true;
  const std::string c = fp::Clean(p);
  return c == "." || c == ".." || c.starts_with("../");
}

}  // namespace

// The stage itself counts as an escape too, because an intent must name something beneath it. With
// stage /s, /s/docs/A.md gives docs/A.md, while /s and /elsewhere/A.md give the error.
base::Result<std::string> agentGenerationRelativePath(const std::string& stage, const std::string& path) {
  auto rel = fp::Rel(stage, path);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("/") || rel->starts_with("../")) {
    return std::unexpected(base::Error::New("agent generation mutation path escapes stage bundle"));
  }
  return *rel;
}

// Fails as a whole on the first path outside the stage. The kind is copied unchecked; the
// validator below decides which kinds are valid.
base::Result<agentGenerationMutationIntent> agentGenerationMutationIntentForVisibleIDs(
    const std::string& stage, const std::vector<std::string>& visibleIDs, const std::vector<std::string>& documentPaths,
    std::string_view kind, const pellmorbus::Paths& stagePaths) {
  agentGenerationMutationIntent m{.Kind = std::string(kind),
                                  .VisibleIDs = visibleIDs,
                                  .AllowNewOperations = true,
                                  .AllowNewRecoveries = true};
  bool first = true;
  for (const auto& doc : documentPaths) {
    if (doc.empty()) continue;
    BASE_ASSIGN_OR_RETURN(std::string rel, agentGenerationRelativePath(stage, doc));
    // The first non-empty document is the one an item write resolves to, so the caller's order
    // matters: for docs/New/A.md then docs/A.md it is docs/New/A.md. It is stored apart because
    // the sort at the end loses that order.
    if (kind == "item" && first) m.ResolvedDocument = rel;
    first = false;
    intentAddUnique(m.DocumentPaths, rel);
    // docs/A.md yields the prefix docs/.A.md. with its closing dot, which the validator insists
    // on.
    intentAddUnique(m.DocumentPrefixes, fp::Join(fp::Dir(rel), "." + fp::Base(rel) + "."));
  }
  const std::string sync = fp::Join(stagePaths.Home, "sync");
  std::vector<std::string> state = {fp::Join(sync, "library.sqlite"), fp::Join(sync, "library.sqlite-wal"),
                                    fp::Join(sync, "library.sqlite-shm")};
  for (const auto& vid : visibleIDs) {
    state.push_back(baseBodyPath(vid, stagePaths));
    state.push_back(placementMetadataPath(vid, stagePaths));
    state.push_back(legacyPlacementMetadataPath(vid, stagePaths));
    state.push_back(snapshotPushJournalPath(vid, stagePaths));
  }
  for (const auto& p : state) {
    BASE_ASSIGN_OR_RETURN(std::string rel, agentGenerationRelativePath(stage, p));
    intentAddUnique(m.StatePaths, rel);
  }
  // The JSON form of an intent follows list order, so sorting makes the same set of paths encode
  // alike whatever order they came in.
  for (auto* list : {&m.VisibleIDs, &m.DocumentPaths, &m.DocumentPrefixes, &m.StatePaths}) {
    std::sort(list->begin(), list->end());
  }
  return m;
}

base::Error validateAgentGenerationMutationIntent(const std::string&, std::string_view inProgress,
                                                  bool absenceInProgress, const agentGenerationMutationIntent& m) {
  // Kind and cursor must agree both ways: an item intent needs a non-empty in-progress id, and an
  // absence intent needs the absence pass under way.
  if ((m.Kind == "item") != !inProgress.empty() || (m.Kind == "absence") != absenceInProgress ||
      m.VisibleIDs.empty() || (m.Kind != "item" && m.Kind != "absence")) {
    return base::Error::New("agent generation mutation intent has an invalid kind or cursor");
  }
  if (m.Kind == "item" && (m.VisibleIDs.size() != 1 || m.VisibleIDs[0] != inProgress)) {
    return base::Error::New("agent generation item intent does not match its cursor");
  }
  const base::Error unsafe = base::Error::New("agent generation mutation intent contains an unsafe or duplicate path");
  for (const auto* list : {&m.DocumentPaths, &m.DocumentPrefixes, &m.StatePaths}) {
    std::set<std::string> seen;
    for (const auto& p : *list) {
      if (intentUnsafe(p) || !seen.insert(fp::Clean(p)).second) return unsafe;
      if (list == &m.DocumentPrefixes && (p.empty() || !p.ends_with("."))) {
        return base::Error::New("agent generation mutation intent contains an invalid document prefix");
      }
    }
  }
  if (m.Kind == "item" && (m.ResolvedDocument.empty() || std::find(m.DocumentPaths.begin(), m.DocumentPaths.end(),
                                                                    m.ResolvedDocument) == m.DocumentPaths.end())) {
    return base::Error::New("agent generation item intent is missing its resolved document");
  }
  for (const auto& p : m.DocumentPaths) {
    if (!p.starts_with("docs/")) return base::Error::New("agent generation mutation intent document escapes docs");
  }
  for (const auto& p : m.StatePaths) {
    if (!p.starts_with("state/")) return base::Error::New("agent generation mutation intent state path escapes state");
  }
  return base::Error();
}

}  // namespace pellmorsync::detail
