/*
 * Turns the arguments of `pellmor mcp run` into checked options, turns options into a launch plan,
 * and filters environment lists for the child process. The plan is found in a fixed order: an
 * explicit entrypoint, then the installed package, then a checkout. All three routes end in
 * mcpProgramForEntrypoint, which chooses tsx or node by the file's suffix. No process is started
 * here; the functions return values or errors.
 */
#include "internal/pellmorbus/docs/mcp.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/docs/flag_parse.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

// __FILE__ can be a relative path, depending on how the compiler was called, so findMCPRepoRoot
// makes these entries absolute before it climbs.
base::Seam<std::vector<std::string>()> MCPSourceDirs([] {
  return std::vector<std::string>{base::filepath::Dir(__FILE__)};
});

namespace {

constexpr std::string_view kMCPBaseEnvNames[] = {"HOME", "LANG",  "LC_ALL", "LOGNAME", "PATH",
                                                  "SHELL", "TEMP", "TMP",    "TMPDIR",  "USER"};

// The explicit length 3 keeps the NUL in the set; a view built from the literal alone would end
// before it.
bool mcpHasLauncherControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The path of target relative to root, or "" with false when it leaves it.
bool mcpInside(const std::string& root, const std::string& target, std::string& rel) {
  auto r = base::filepath::Rel(root, target);
  if (!r) return false;
  // The slash matters: "../x" lies outside root, while a child named "..x" is still inside it.
  if (*r == ".." || r->starts_with("../")) return false;
  rel = *r;
  return true;
}

bool mcpIsCheckoutRoot(const std::string& dir) {
  return regularFileExists(base::filepath::Join(dir, "packages", "pellmor-mcp", "src", "index.ts")) &&
         regularFileExists(base::filepath::Join(dir, "package.json"));
}

// If the working directory cannot be read, the cleaned path comes back still relative.
std::string mcpAbsolute(const std::string& path) {
  if (base::filepath::IsAbs(path)) return base::filepath::Clean(path);
  auto wd = Getwd();
  return wd ? base::filepath::Join(*wd, path) : base::filepath::Clean(path);
}

}  // namespace

base::Result<mcpRunOptions> parseMCPRunArgs(const std::vector<std::string>& args) {
  std::ostringstream discard;
  base::FlagSet fs("pellmor mcp run", &discard);
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "agent profile handle");
  std::string* baseURL = fs.String("base-url", "", "override Pellmor API base URL");
  std::string* node = fs.String("node", "", "node executable");
  std::string* entrypoint = fs.String("entrypoint", "", "MCP entrypoint override");
  bool* unsafe = fs.Bool("unsafe-dev-host", false, "allow localhost MCP API base URL for development");
  BASE_RETURN_IF_ERROR(parseDocsCommandFlags(fs, args, false));
  // This must come before the profile check. Parsing is not interspersed, so in `x --profile
  // acme.alpha` the flag after x stays unparsed, and the error would otherwise be the missing
  // profile.
  if (fs.NArg() > 0) return std::unexpected(base::Error::New("pellmor mcp run does not accept positional arguments"));
  mcpRunOptions o{.Home = *home, .Profile = *profile, .BaseURL = *baseURL, .Node = *node, .Entrypoint = *entrypoint,
                  .UnsafeDevHost = *unsafe};
  // Removes one "@" before the empty check, so "@" alone counts as a missing profile, and "@@a"
  // keeps its second "@" for the pattern to judge.
  if (o.Profile.starts_with('@')) o.Profile.erase(0, 1);
  if (o.Profile.empty()) return std::unexpected(base::Error::New("pellmor mcp run requires --profile"));
  if (!BusPatterns().profileHandlePattern.FullMatch(o.Profile)) return std::unexpected(base::Error::New("invalid profile"));
  if (mcpHasLauncherControl(o.Node) || mcpHasLauncherControl(o.Entrypoint)) {
    return std::unexpected(base::Error::New("invalid mcp launcher path"));
  }
  return o;
}

base::Result<std::string> normalizeMCPBaseURL(std::string_view text) {
  auto u = base::ParseURL(text);
  if (!u || u->scheme.empty() || u->host.empty()) return std::unexpected(base::Errorf("invalid --base-url %q", text));
  if (u->user && (!u->user->username.empty() || !u->user->password.empty())) {
    return std::unexpected(base::Error::New("base URL must not include username or password"));
  }
  std::string out = u->scheme + "://" + u->host;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

bool regularFileExists(const std::string& path) {
  auto st = base::StatPath(path);
  return st && !st->IsDir();
}

// Resolves links first, so a program started through a link in a bin directory is judged by its
// real location. Each failure gives "" and not an error, which lets resolveMCPProgram go on to the
// checkout search.
std::string inferMCPPackageRootFromExecutable() {
  auto self = SelfExecutablePath();
  if (!self) return "";
  auto real = base::Realpath(*self);
  if (!real) return "";
  std::string dir = base::filepath::Dir(*real);
  if (base::filepath::Base(dir) != "dist") return "";
  std::string root = base::filepath::Dir(dir);
  if (!regularFileExists(base::filepath::Join(root, "mcp", "pellmor-mcp.mjs"))) return "";
  return root;
}

// Climbs from the executable's directory up to the filesystem root before trying the next start,
// so a checkout around the executable wins over one around the source directory.
std::string findMCPRepoRoot() {
  std::vector<std::string> starts;
  if (auto self = SelfExecutablePath()) starts.push_back(base::filepath::Dir(*self));
  for (const std::string& d : MCPSourceDirs()) starts.push_back(d);
  for (const std::string& start : starts) {
    std::string dir = base::filepath::Clean(start);
    if (!base::filepath::IsAbs(dir)) dir = mcpAbsolute(dir);
    for (;;) {
      if (mcpIsCheckoutRoot(dir)) return dir;
      std::string parent = base::filepath::Dir(dir);
      // The parent of the top directory is itself, which ends the climb.
      if (parent == dir) break;
      dir = parent;
    }
  }
  return "";
}

// Looks for tsx from the entrypoint's directory up to and including repoRoot; the nearest one
// wins. For root /r and /r/p/src/index.ts it tries node_modules/.bin/tsx below /r/p/src, /r/p and
// /r. A given node is returned unchanged before the root is looked at, so it works without a
// checkout.
base::Result<std::string> resolveMCPDevTSX(std::string_view entrypoint, std::string_view node,
                                           std::string_view repoRoot) {
  if (!node.empty()) return std::string(node);
  if (repoRoot.empty()) return std::unexpected(base::Error::New("development MCP entrypoint requires a trusted repo root"));
  const std::string root = base::filepath::Clean(repoRoot);
  std::string dir = base::filepath::Dir(std::string(entrypoint));
  for (;;) {
    std::string rel;
    // An entrypoint outside root fails here in the first round, so no directory is searched for
    // it.
    if (!mcpInside(root, dir, rel)) break;
    std::string tsx = base::filepath::Join(dir, "node_modules", ".bin", "tsx");
    if (regularFileExists(tsx)) return tsx;
    // Root itself has been searched by now; going on would accept a tsx from above the checkout.
    if (dir == root) break;
    std::string parent = base::filepath::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return std::unexpected(base::Error::New("development MCP entrypoint requires tsx; run npm install in the monorepo"));
}

base::Result<mcpLaunchPlan> mcpProgramForEntrypoint(std::string_view entrypoint, std::string_view node,
                                                    std::string_view repoRoot) {
  std::string abs = mcpAbsolute(std::string(entrypoint));
  if (!regularFileExists(abs)) return std::unexpected(base::Errorf("MCP entrypoint does not exist: %s", abs));
  // Empty stays empty and is not cleaned, because emptiness is how the later steps tell that there
  // is no checkout.
  const std::string root = repoRoot.empty() ? std::string() : base::filepath::Clean(repoRoot);
  if (abs.ends_with(".ts") || abs.ends_with(".tsx")) {
    BASE_ASSIGN_OR_RETURN(std::string tsx, resolveMCPDevTSX(abs, node, root));
    std::string arg = abs, rel;
    // The script path can be relative because the plan's Dir is the same root: with /r,
    // "/r/p/src/index.ts" becomes "p/src/index.ts". Without a root it stays absolute.
    if (!root.empty() && mcpInside(root, abs, rel)) arg = rel;
    return mcpLaunchPlan{.Program = tsx, .Args = {arg}, .Dir = root};
  }
  // A given node is used as it stands; PATH is searched just when none was given.
  std::string program(node);
  if (program.empty()) {
    auto found = base::LookPath("node");
    if (!found) return std::unexpected(base::Error::New("pellmor mcp run requires node on PATH"));
    program = *found;
  }
  return mcpLaunchPlan{.Program = program, .Args = {abs}, .Dir = root};
}

base::Result<mcpLaunchPlan> resolveMCPProgram(const mcpRunOptions& options) {
  if (!options.Entrypoint.empty()) return mcpProgramForEntrypoint(options.Entrypoint, options.Node, "");
  if (std::string pkg = inferMCPPackageRootFromExecutable(); !pkg.empty()) {
    return mcpProgramForEntrypoint(base::filepath::Join(pkg, "mcp", "pellmor-mcp.mjs"), options.Node, "");
  }
  if (std::string repo = findMCPRepoRoot(); !repo.empty()) {
    return mcpProgramForEntrypoint(base::filepath::Join(repo, "packages", "pellmor-mcp", "src", "index.ts"), options.Node, repo);
  }
  return std::unexpected(
      base::Error::New("could not locate Pellmor MCP entrypoint; reinstall @pellmor-io/cli or run from the monorepo"));
}

std::vector<std::string> mcpBaseEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    bool allowed = std::find(std::begin(kMCPBaseEnvNames), std::end(kMCPBaseEnvNames), name) != std::end(kMCPBaseEnvNames);
    // insert reports false for a name already seen, so the first entry wins, unlike mcpChildEnv,
    // where the last value does.
    if (!allowed || !seen.insert(std::string(name)).second) continue;
    out.push_back(entry);
  }
  return out;
}

// Keeps position and value apart: order holds where a name first appeared, values its latest
// value. For base A=1, B=2, A=3 and set B=9 the result is A=3, B=9.
std::vector<std::string> mcpChildEnv(const std::vector<std::string>& base,
                                     const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::set<std::string, std::less<>>& remove) {
  std::vector<std::string> order;
  std::set<std::string, std::less<>> placed;
  std::map<std::string, std::string, std::less<>> values;
  auto put = [&](const std::string& name, std::string value) {
    if (placed.insert(name).second) order.push_back(name);
    values[name] = std::move(value);
  };
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    put(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // The name must leave placed as well; otherwise a later put of it would store a value without
  // adding it to order, and the variable would be lost.
  for (const auto& name : remove) {
    values.erase(name);
    placed.erase(name);
  }
  // Has to run before the set values are put. A name both removed and set would otherwise survive
  // at its old place and be listed a second time at the end.
  std::erase_if(order, [&](const std::string& n) { return !values.count(n); });
  for (const auto& [name, value] : set) put(name, value);
  std::vector<std::string> out;
  for (const std::string& name : order) {
    auto it = values.find(name);
    if (it == values.end()) continue;  // removed
    out.push_back(name + "=" + it->second);
  }
  return out;
}

}  // namespace pellmorbus
