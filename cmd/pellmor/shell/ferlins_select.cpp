/*
 * Finds a bot by the text a user typed, or finds the single managed guide bot. Selection by text
 * takes up to two passes: the looser one, on handle suffixes, runs only when the first found
 * nothing and the selector has no dot. Both lookups refuse a second match instead of taking the
 * first, and report no match as a successful result with Found false.
 */
#include "cmd/pellmor/shell/ferlins_select.h"

#include <vector>

#include "internal/base/text.h"

namespace pellmor::cmd {

namespace {

// Splits at the first dot, so "a.b.c" is compared as "b.c", which a selector without a dot cannot
// equal.
bool afterFirstDotIs(std::string_view handle, std::string_view selector) {
  auto dot = handle.find('.');
  return dot != std::string_view::npos &&
         base::ToLowerASCII(handle.substr(dot + 1)) == base::ToLowerASCII(selector);
}

// The pointers aim into the registry; the chosen entry is copied out, so the result does not
// depend on it.
base::Result<FerlinsSelection> pick(const std::vector<const pellmorbus::BotRegistryEntry*>& matches,
                                    std::string_view selector) {
  if (matches.size() > 1) {
    return std::unexpected(base::Errorf("Ferlins bot name %q is ambiguous; use the full handle", selector));
  }
  if (matches.empty()) return FerlinsSelection{};
  return FerlinsSelection{true, *matches.front()};
}

}  // namespace

base::Result<FerlinsSelection> SelectFerlinsEntryBySelector(const pellmorbus::BotsByName& registry,
                                                            std::string_view selector) {
  std::string sel(base::TrimSpace(selector));
  if (sel.empty()) return FerlinsSelection{};
  std::vector<const pellmorbus::BotRegistryEntry*> matches;
  for (const auto& [name, entry] : registry) {
    if (entry.MatchesSlug(sel) || entry.MatchesProfile(sel)) matches.push_back(&entry);
  }
  // A direct match ends the search, so another bot's handle suffix cannot make it ambiguous.
  if (!matches.empty() || sel.find('.') != std::string::npos) return pick(matches, sel);
  for (const auto& [name, entry] : registry) {
    bool hit = afterFirstDotIs(entry.Handle, sel);
    // An entry is added once however many of its names match, so its own aliases cannot make it
    // ambiguous.
    for (const auto& alias : entry.HandleAliases) hit = hit || afterFirstDotIs(alias, sel);
    if (hit) matches.push_back(&entry);
  }
  return pick(matches, sel);
}

bool IsDefaultGuideSlug(std::string_view text) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  return t == "default" || t == "wenzo";
}

bool FerlinsCurrentDefaultIdentity(const pellmorbus::BotRegistryEntry& entry) {
  if (IsDefaultGuideSlug(entry.Name)) return true;
  std::string_view handle = base::TrimSpace(entry.Handle);
  if (IsDefaultGuideSlug(handle)) return true;
  auto dot = handle.find('.');
  return dot != std::string_view::npos && IsDefaultGuideSlug(handle.substr(dot + 1));
}

base::Result<DefaultShortcut> SelectManagedDefaultFerlinsRunShortcut(const pellmorbus::BotsByName& registry) {
  DefaultShortcut out;
  int count = 0;
  for (const auto& [_, entry] : registry) {
    // Entries that are not enabled are skipped before counting and cause no ambiguity.
    if (!entry.ManagedSession.Enabled || !FerlinsCurrentDefaultIdentity(entry)) continue;
    if (++count > 1) return std::unexpected(base::Error::New("Ferlins default bot is ambiguous; use the full handle"));
    out.Found = true;
    out.Entry = entry;
  }
  return out;
}

}  // namespace pellmor::cmd
