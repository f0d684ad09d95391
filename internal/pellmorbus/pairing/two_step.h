// The two-step pairing for agents. `bus pair --cli` begins it: it keeps or
// replaces the home's pending record and starts a device code, and the
// command prints the approval link and the one resume command. `bus pair
// --resume` finishes it once the person has approved it in the browser, or
// confirms a pairing that already completed.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/pending.h"

namespace pellmorbus {

// The first step in the selected home (paths) for the normalized origin:
// the pending record whose link and command are to be printed (the one
// already there when it still fits, else a newly started and saved one), or
// nothing when the start found nothing to pair (it said why on out).
base::Result<std::optional<busPairPending>> beginBusPairCLI(std::FILE* out, const Paths& paths,
                                                            std::string_view label, std::string_view origin,
                                                            bool force);

// The layout of a home for a service origin, as the command selects it.
using busPairOriginPaths = std::function<base::Result<Paths>(std::string_view home, std::string_view origin)>;

struct busPairResume {
  std::string BaseURL;    // the --base-url given, or "" for the pending record's
  std::string StartedAt;  // the start time the printed resume command carries, or ""
  busPairOriginPaths PathsForOrigin;
};

// The second step: finishes the pending pairing of the home (paths: the
// selected home and account). Progress goes to out.
base::Error resumeBusPair(std::FILE* out, Paths paths, const busPairResume& resume);

}  // namespace pellmorbus
