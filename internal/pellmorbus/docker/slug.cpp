/*
 * Derives the slugs that name an account's Docker agent runtime, from the base URL alone for a
 * default account and with a suffix from the account's name for others.
 */
#include "internal/pellmorbus/docker/slug.h"

#include "internal/base/ascii_slug.h"
#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/text.h"

namespace pellmorbus {

std::string dockerAgentSlug(std::string_view base) {
  if (base::HasPrefix(base, "http://")) {
    base.remove_prefix(7);
  } else if (base::HasPrefix(base, "https://")) {
    base.remove_prefix(8);
  }
  std::string slug = base::ASCIISlug(base);
  return slug.empty() ? "default" : slug;
}

std::optional<std::string> dockerAgentAccountSlug(std::string_view baseURL, const Principal& account) {
  const std::string origin = dockerAgentSlug(baseURL);
  const std::string home = base::filepath::Clean(account.Home);
  for (const Environment& env : {EnvProduction, EnvStaging}) {
    auto dir = env.DefaultHomeDir();
    // Tested before the name, so an account in a default home gets the origin's slug even when its
    // name is empty.
    if (dir && !account.Home.empty() && base::filepath::Clean(*dir) == home) return origin;
  }
  const std::string name(base::TrimSpace(account.Name));
  if (name.empty()) return std::nullopt;
  if (detail::isReservedPrincipalName(name)) return origin;
  const std::string lower = base::ToLowerASCII(name);
  std::string suffix = base::ASCIISlug(lower);
  // The digest keeps "bob.smith" apart from "bob-smith", whose slugs are equal; a name without
  // ASCII letters or digits becomes the 8 digits alone.
  if (suffix != lower) suffix += (suffix.empty() ? "" : "-") + base::SHA256Hex(lower).substr(0, 8);
  return origin + "--" + suffix;
}

}  // namespace pellmorbus
