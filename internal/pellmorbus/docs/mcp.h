// `pellmor mcp run`: finds the MCP server program (the installed npm
// package's module, or the source of a development checkout), decides how it
// runs (node or the checkout's tsx), and builds the allow-listed environment
// it gets. The command side starts it in the foreground.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmorbus {

struct mcpRunOptions {
  std::string Home;
  std::string Profile;  // without a leading "@"
  std::string BaseURL;
  std::string Node;
  std::string Entrypoint;
  bool UnsafeDevHost = false;
};

struct mcpLaunchPlan {
  std::string Program;
  std::vector<std::string> Args;
  std::string Dir;  // empty: the caller's
};

inline constexpr std::string_view kMCPUsage = "usage: pellmor mcp run --profile <handle> [--home ~/.pellmor-io]";

base::Result<mcpRunOptions> parseMCPRunArgs(const std::vector<std::string>& args);

// scheme "://" host[:port] of a URL, trailing "/" removed; the host's case
// and a default port are kept.
base::Result<std::string> normalizeMCPBaseURL(std::string_view text);

base::Result<mcpLaunchPlan> resolveMCPProgram(const mcpRunOptions& options);
// The package root of an installed layout: <root>/dist/<this program> with
// <root>/mcp/pellmor-mcp.mjs; empty when this is not one.
std::string inferMCPPackageRootFromExecutable();
// The development checkout above this program or above the directory its
// source was built from; empty when there is none.
std::string findMCPRepoRoot();
base::Result<mcpLaunchPlan> mcpProgramForEntrypoint(std::string_view entrypoint, std::string_view node,
                                                    std::string_view repoRoot);
base::Result<std::string> resolveMCPDevTSX(std::string_view entrypoint, std::string_view node,
                                           std::string_view repoRoot);
// The path exists (links followed) and is not a directory.
bool regularFileExists(const std::string& path);

// HOME, LANG, LC_ALL, LOGNAME, PATH, SHELL, TEMP, TMP, TMPDIR and USER of the
// environment list, in its order, the first of a repeated name kept.
std::vector<std::string> mcpBaseEnv(const std::vector<std::string>& env);

// The base list with one entry per name (in the place of its first
// appearance, with the value of its last), the removed names dropped and
// the given values set; names not yet present are added at the end in the
// order given.
std::vector<std::string> mcpChildEnv(const std::vector<std::string>& base,
                                     const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::set<std::string, std::less<>>& remove = {});

// The directories findMCPRepoRoot starts from besides the executable's: the
// directory this file was compiled from. Replaceable for tests.
extern base::Seam<std::vector<std::string>()> MCPSourceDirs;

}  // namespace pellmorbus
