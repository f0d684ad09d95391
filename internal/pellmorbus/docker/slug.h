// Names of an account's Docker agent runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

// The base URL without "http://" or "https://", every run of characters
// other than ASCII letters and digits made one "-", "-" trimmed at both ends,
// lower-cased; "default" when nothing is left. The default account's agent
// container is "pellmor-agent-" + this slug.
std::string dockerAgentSlug(std::string_view baseURL);

// The slug of the account's own Docker agent runtime for baseURL, whose
// container is "pellmor-agent-" + it and whose volumes end in it:
//   - dockerAgentSlug(baseURL) for the default account of a channel: the
//     account of a channel's default home (saved or not), or one saved as
//     "default", "production" or "staging" (the name every such runtime had
//     before accounts had names of their own);
//   - that slug, "--" and the slug of the saved name for any other saved
//     account ("bob" gives "pellmor-example--bob"; a name its slug does not
//     spell, such as "Bob.Smith", adds "-" and 8 hex digits of its digest);
//   - nothing for a home no saved account names: no name can be proven its
//     own.
// An origin's slug never holds "--", so two accounts of one origin never
// share a container or a volume, and one account's names are never those
// of an origin.
std::optional<std::string> dockerAgentAccountSlug(std::string_view baseURL, const Principal& account);

}  // namespace pellmorbus
