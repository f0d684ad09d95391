#include "internal/pellmorbus/home/command_line.h"

#include "internal/base/base_seams.h"
#include "internal/base/equal_fold.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmorbus {
namespace {

// Whether the selector (a saved name, handle or account id) names p, as the
// account selection matches it.
bool commandLineSelectorNames(std::string_view selector, const Principal& p) {
  return base::EqualFoldASCII(selector, p.Name) || base::EqualFoldASCII(selector, p.Account) ||
         (!p.AccountID.empty() && base::EqualFoldASCII(selector, p.AccountID)) ||
         (base::EqualFoldASCII(selector, "production") && base::EqualFoldASCII(p.Name, "default"));
}

}  // namespace

std::string PellmorCommandFor(const Paths& paths, std::string_view words) {
  const std::string plain = "pellmor " + std::string(words);
  const std::string home = base::filepath::Clean(paths.Home);
  auto homeOverride = PellmorIOHomeOverride();
  const bool overridden = homeOverride && homeOverride->has_value();
  if (overridden && base::filepath::Clean(**homeOverride) == home) return plain;

  const Principal& p = paths.Principal;
  const std::string name(base::TrimSpace(p.Name));
  const std::string origin(base::TrimSpace(p.Origin));
  auto saved = SavedPrincipalsReadOnly();
  bool savedHere = false;
  if (saved && !name.empty()) {
    for (const Principal& s : saved->principals) {
      if (base::EqualFoldASCII(s.Name, name) && base::filepath::Clean(s.Home) == home) savedHere = true;
    }
  }
  if (!overridden && !name.empty()) {
    std::string selected(base::TrimSpace(base::Getenv("PELLMOR_IO_ACCOUNT")));
    if (selected.empty() && saved) {
      selected = std::string(base::TrimSpace(saved->active));
      if (selected.empty() && (!saved->registry_exists || !saved->principals.empty())) selected = "default";
    }
    if (!selected.empty() && commandLineSelectorNames(selected, p) && (savedHere || name == "default")) return plain;
  }
  if (savedHere && !origin.empty()) {
    return "pellmor --origin " + base::ShellQuoteWord(origin) + " --account " + base::ShellQuoteWord(name) + " " +
           std::string(words);
  }
  if (home.empty() || home == ".") return plain;
  return plain + " --home " + base::ShellQuoteWord(home);
}

}  // namespace pellmorbus
