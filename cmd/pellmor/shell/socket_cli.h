// The command side of the daemon's socket: finding the home and transport,
// building the request's authorization, calling and printing, and the
// argument helpers the socket commands share.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace pellmor::cmd {

// The layout of the --home value (the current account's when empty), with
// the TCP rule applied.
base::Result<Paths> ResolveCLIPaths(std::string_view home);
base::Result<Paths> ResolveCLIPathsForPrincipal(const Principal& principal);
// The layout of a home (or the override, or the current account's) for the
// given service origin; used by the pairing commands.
base::Result<Paths> ResolveCLIPathsForOrigin(std::string_view home, std::string_view origin);
// Only when PELLMOR_IO_HOME is set and names exactly this home does
// PELLMOR_IO_BUS_TCP_ADDR send the call over TCP; PELLMOR_IO_BUS_TCP_BOUND_AUTH
// of exactly "1" asks for sealed frames.
Paths ApplyCLIBusTCPAddr(const HomeOverride& override, Paths paths);

// A repeatable string flag (--to, --ref, --kind): each occurrence appends its
// value trimmed to *values (which must outlive fs); an empty value is refused
// with "empty value".
void StringListFlag(base::FlagSet& fs, std::vector<std::string>* values, const std::string& name,
                    const std::string& usage);

// Parses fs over args, allowing flags after positional arguments.
base::Error ParseInterspersedFlags(base::FlagSet& fs, const Args& args);

// Milliseconds of a --timeout text and a --timeout-ms value: a negative
// value is refused, a positive one wins, an empty text is 0, else whole
// milliseconds or a duration ("30m", "1.5s").
base::Result<long long> TimeoutMillis(std::string_view text, long long millis);

// The message body from --body, --body-file ("-" for standard input, at most
// 1,000,000 bytes) or the positional words.
base::Result<std::string> ReadMessageBody(std::string_view body, std::string_view bodyFile, const Args& positionals);

// --ref key=value pairs; a later value for a key replaces an earlier one.
base::Result<std::map<std::string, std::string>> ParseRefs(const Args& refs);

}  // namespace pellmor::cmd
