/*
 * Picks an npm launcher together with the node beside it, runs npm under a small fixed
 * environment, and works out which files a global install of the pellmor package left behind. An
 * installation is resolved either from one given reference or, for automatic updates, from a
 * configured value or a list of candidates held to stricter location rules. Its launcher directory
 * can then head the PATH that the environment builders produce for the command runners. After an
 * install, npm is asked for its prefix and root, and each path built from them is checked against
 * the package directory before it is reported. Failures come back as error values, except a PATH
 * mismatch, which is only a warning.
 */
#include "internal/pellmorbus/service/trusted_npm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmorbus {

namespace {

// A failed lookup gives "", which callers take as "no home": the per-user directories are then
// left out of their lists.
std::string npmUserHome() {
  auto home = UserHomeDir();
  if (!home) return "";
  return std::string(base::TrimSpace(*home));
}

// The cleaning works on the text alone and follows no links. With /srv as working directory,
// "tools/../npm" becomes "/srv/npm".
base::Result<std::string> npmAbsolute(std::string_view path) {
  std::string p(path);
  if (!p.starts_with('/')) {
    BASE_ASSIGN_OR_RETURN(std::string wd, Getwd());
    p = base::filepath::Join(wd, p);
  }
  return base::filepath::Clean(p);
}

// The launcher directory: the npm path's folder with its links resolved.
std::string npmLauncherDir(const std::string& npmPath) {
  // Only the folder is resolved, not npm itself. npm is commonly a link into a module tree, while
  // node sits beside the link, so following npm's own link would lead away from node. A failure
  // gives "", which callers must treat as an error.
  auto real = base::Realpath(base::filepath::Dir(npmPath));
  if (!real || real->empty() || !real->starts_with('/')) return "";
  return base::filepath::Clean(*real);
}

// Meant for messages: arguments are joined with spaces and not quoted, so the text doesn't show
// where an argument holding a space ends.
std::string upgradeCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

}  // namespace

// The optional keys are left out when empty, while the others are written even if blank, so a
// reader can count on those. The ordered object keeps the keys in the order they are set here.
nlohmann::ordered_json UpgradeInstalledPathsJSON(const UpgradeInstalledPaths& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["npm_prefix"] = p.NpmPrefix;
  o["npm_root"] = p.NpmRoot;
  o["package_root"] = p.PackageRoot;
  o["package_version"] = p.PackageVersion;
  o["pellmor_bin"] = p.PellmorBin;
  if (!p.PathBin.empty()) o["path_bin"] = p.PathBin;
  if (!p.PathWarning.empty()) o["path_warning"] = p.PathWarning;
  if (!p.NativeBin.empty()) o["native_bin"] = p.NativeBin;
  o["service_bin"] = p.ServiceBin;
  return o;
}

// Each entry stands for the whole tree below it. Without a home directory only the system roots
// remain.
std::vector<std::string> knownNpmInstallationRoots() {
  std::vector<std::string> roots = {"/usr", "/bin", "/opt/homebrew", "/usr/local", "/opt/local"};
  std::string home = npmUserHome();
  if (!home.empty()) {
    for (const char* rel : {".nvm", ".volta", ".asdf", ".local", ".npm-global", ".local/share/mise"}) {
      roots.push_back(base::filepath::Join(home, rel));
    }
  }
  return roots;
}

// A narrower list than knownNpmInstallationRoots, used only to waive the interpreter check. A root
// such as .nvm is missing here, so an npm below it must still pass that check.
std::vector<std::string> versionManagerNpmRoots() {
  std::string home = npmUserHome();
  if (home.empty()) return {};
  return {base::filepath::Join(home, ".volta"), base::filepath::Join(home, ".asdf"),
          base::filepath::Join(home, ".local/share/mise")};
}

// Compares text only, so a caller that cares about links must resolve both paths first. The root
// itself doesn't count as inside. For root /usr, "/usr/bin/npm" gives "bin/npm" and passes, while
// "/usrlocal/npm" gives "../usrlocal/npm" and fails, which a plain prefix test would have
// accepted.
bool pathInsideRoot(std::string_view root, std::string_view path) {
  auto rel = base::filepath::Rel(base::filepath::Clean(root), base::filepath::Clean(path));
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../") && !rel->starts_with("/");
}

bool upgradeNpmFromKnownInstallation(std::string_view path) {
  for (const auto& root : knownNpmInstallationRoots()) {
    if (pathInsideRoot(root, path)) return true;
  }
  return false;
}

// Both paths must lie below the same root. A shim path in one manager's tree whose folder resolves
// somewhere else gets no waiver.
bool trustedNpmManagerShim(std::string_view npmPath, std::string_view launcherDir) {
  for (const auto& root : versionManagerNpmRoots()) {
    if (pathInsideRoot(root, npmPath) && pathInsideRoot(root, launcherDir)) return true;
  }
  return false;
}

// The accepted first lines let env find node through PATH, where upgradeMinimalExecEnv puts its
// first directory in front. A launcher naming another interpreter would bypass the adjacent node
// that the resolvers check.
base::Error validateCanonicalNpmLauncher(const std::string& npmExecutable, bool waived) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO that has no writer.
  auto fd = base::Open(npmExecutable, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Errorf("could not inspect npm launcher: %w", fd.error());
  char buf[256];
  auto n = base::Read(fd->get(), buf, sizeof buf);
  (void)fd->Close();
  if (!n) return base::Errorf("could not inspect npm launcher: %w", n.error());
  if (*n == 0) return base::Errorf("could not inspect npm launcher: %w", base::Error::New("EOF"));
  std::string_view head(buf, *n);
  // Without a newline in the buffer find gives npos and the whole buffer is compared, so an
  // overlong first line simply doesn't match.
  head = head.substr(0, head.find('\n'));
  if (head.ends_with('\r')) head.remove_suffix(1);
  // The waiver lifts only this comparison: a launcher that can't be read, or is empty, has already
  // failed above.
  if (head == "#!/usr/bin/env node" || head == "#!/bin/env node" || waived) return {};
  return base::Error::New("npm launcher must use the canonical `#!/usr/bin/env node` interpreter");
}

// None of these has to exist. Without a home directory the list ends after the system locations.
std::vector<std::string> defaultAutoUpdateNpmFallbackPaths() {
  std::vector<std::string> paths = {"/opt/homebrew/bin/npm", "/usr/local/bin/npm", "/usr/bin/npm"};
  std::string home = npmUserHome();
  if (!home.empty()) {
    paths.push_back(base::filepath::Join(home, ".local/bin/npm"));
    paths.push_back(base::filepath::Join(home, ".npm-global/bin/npm"));
  }
  return paths;
}

// Resolves one npm reference. A name is searched on PATH and must land below a known root, while a
// path given by the caller skips that location test but still goes through all the other checks.
base::Result<UpgradeNpmInstallation> resolveUpgradeNpmInstallation(std::string_view reference) {
  const std::string ref(base::TrimSpace(reference));
  if (ref.empty()) return std::unexpected(base::Error::New("executable path cannot be empty"));
  // The slash decides: "npm" is a name to look up, "./npm" is a path relative to the working
  // directory.
  const bool bare = ref.find('/') == std::string::npos;
  UpgradeNpmInstallation out;
  if (bare) {
    auto found = base::LookPath(ref);
    if (!found) return std::unexpected(base::Errorf("%s not found on PATH: %w", ref, found.error()));
    BASE_ASSIGN_OR_RETURN(out.NpmPath, npmAbsolute(*found));
  } else {
    BASE_ASSIGN_OR_RETURN(out.NpmPath, npmAbsolute(ref));
  }
  BASE_ASSIGN_OR_RETURN(out.NpmExecutable, ResolveTrustedExecutable(out.NpmPath, "npm executable"));
  // The test uses the resolved executable, not the PATH entry, so a link in a known directory that
  // leads outside is refused.
  if (bare && !upgradeNpmFromKnownInstallation(out.NpmExecutable)) {
    return std::unexpected(base::Errorf(
        "npm resolved through PATH to an untrusted installation root: %s; pass an explicit trusted --npm path",
        out.NpmExecutable));
  }
  // Taken from the path as found, since the resolved executable may lie deep in a module tree that
  // has no node beside it.
  out.LauncherDir = npmLauncherDir(out.NpmPath);
  if (out.LauncherDir.empty()) return std::unexpected(base::Error::New("npm launcher directory is unavailable"));
  BASE_RETURN_IF_ERROR(
      validateCanonicalNpmLauncher(out.NpmExecutable, trustedNpmManagerShim(out.NpmPath, out.LauncherDir)));
  auto node = ResolveTrustedExecutable(base::filepath::Join(out.LauncherDir, "node"), "node executable");
  if (!node) {
    return std::unexpected(
        base::Errorf("npm's launcher directory does not provide a trusted adjacent node executable: %w", node.error()));
  }
  out.NodeExecutable = *node;
  return out;
}

// Unlike resolveUpgradeNpmInstallation, this applies the location test to every reference, however
// it was given, and to the launcher folder, the resolved npm and node alike. One of them outside
// the known roots fails the whole installation.
base::Result<AutoUpdateNpmInstallation> resolveAutoUpdateNpmInstallationAtReference(std::string_view path) {
  BASE_ASSIGN_OR_RETURN(std::string abs, npmAbsolute(path));
  AutoUpdateNpmInstallation out;
  BASE_ASSIGN_OR_RETURN(out.NpmExecutable, ResolveTrustedExecutable(abs, "npm executable"));
  out.LauncherDir = npmLauncherDir(abs);
  // "npm" is appended because pathInsideRoot refuses a root itself: with launcher directory /bin,
  // "/bin" would fail against root /bin, but "/bin/npm" passes.
  if (out.LauncherDir.empty() || !upgradeNpmFromKnownInstallation(base::filepath::Join(out.LauncherDir, "npm")) ||
      !upgradeNpmFromKnownInstallation(out.NpmExecutable)) {
    return std::unexpected(base::Errorf("npm resolved through an untrusted installation root: %s", abs));
  }
  BASE_RETURN_IF_ERROR(validateCanonicalNpmLauncher(out.NpmExecutable, trustedNpmManagerShim(abs, out.LauncherDir)));
  auto node = ResolveTrustedExecutable(base::filepath::Join(out.LauncherDir, "node"), "node executable");
  // A node that can't be resolved and one outside the roots give the same message, so the
  // resolver's own error is not passed on.
  if (!node || !upgradeNpmFromKnownInstallation(*node)) {
    return std::unexpected(
        base::Error::New("npm's trusted installation does not provide a trusted adjacent node executable"));
  }
  out.NodeExecutable = *node;
  return out;
}

// A configured value is final: if it fails, its error is returned and no other candidate is tried.
// Without one, the candidates are tried in order and the first complete installation wins.
base::Result<AutoUpdateNpmInstallation> resolveAutoUpdateNpmInstallation() {
  const std::string configured(base::TrimSpace(base::Getenv(kNpmBinEnv)));
  if (!configured.empty()) {
    std::string candidate = configured;
    if (configured.find('/') == std::string::npos) {
      auto found = base::LookPath(configured);
      if (!found) {
        return std::unexpected(base::Errorf("%s=%q not found on PATH: %w", kNpmBinEnv, configured, found.error()));
      }
      candidate = *found;
    }
    return resolveAutoUpdateNpmInstallationAtReference(candidate);
  }
  std::vector<std::string> candidates;
  // The PATH result goes first, so it is preferred over the fixed locations.
  if (auto found = base::LookPath("npm"); found && !base::TrimSpace(*found).empty()) candidates.push_back(*found);
  for (auto& p : AutoUpdateNpmFallbackPaths()) candidates.push_back(std::move(p));
  std::vector<std::string> tried;
  base::Error last;
  for (const auto& raw : candidates) {
    std::string c = base::filepath::Clean(base::TrimSpace(raw));
    // Relative candidates are skipped here; otherwise npmAbsolute would join them to the working
    // directory.
    if (c.empty() || c == "." || !c.starts_with('/')) continue;
    // The PATH result is often one of the fallbacks too, such as /usr/bin/npm, and would otherwise
    // be checked twice.
    if (std::find(tried.begin(), tried.end(), c) != tried.end()) continue;
    tried.push_back(c);
    auto r = resolveAutoUpdateNpmInstallationAtReference(c);
    if (r) return r;
    last = r.error();
  }
  // Reaching this point with an entry in tried means each one failed, so last holds a real error:
  // that of the final candidate, not the first. An empty list means there was no absolute path to
  // test.
  if (!tried.empty()) {
    return std::unexpected(base::Errorf(
        "no complete trusted npm installation is available: %w; reinstall the daemon from an interactive shell "
        "with npm available, or set %s to an absolute npm path",
        last, kNpmBinEnv));
  }
  return std::unexpected(base::Errorf(
      "npm not found on PATH; reinstall the daemon from an interactive shell with npm available, or set %s to an "
      "absolute npm path",
      kNpmBinEnv));
}

// Builds the environment from nothing, so variables of this process don't reach npm by themselves.
// Only the first directory is used: "/opt/homebrew/bin/" puts "/opt/homebrew/bin:" before the
// minimal path, and a blank one leaves that path alone.
std::vector<std::string> upgradeMinimalExecEnv(const std::vector<std::string>& dirs) {
  std::string path(kMinimalExecPath);
  if (!dirs.empty() && !base::TrimSpace(dirs.front()).empty()) {
    path = base::filepath::Clean(base::TrimSpace(dirs.front())) + ":" + path;
  }
  // Pointing npm's user configuration at /dev/null makes it empty, so settings in the account's
  // .npmrc don't change the result.
  return {"HOME=" + npmUserHome(), "PATH=" + path, "LANG=C.UTF-8", "NPM_CONFIG_USERCONFIG=/dev/null",
          "NPM_CONFIG_GLOBALCONFIG=/etc/npmrc"};
}

std::vector<std::string> upgradeNpmInstallEnv(const std::vector<std::string>& dirs) {
  return envWithValue(upgradeMinimalExecEnv(dirs), kSkipSupervisorBridgeEnv, "1");
}

// nullopt says that no environment was built, which is not the same as an empty one; a caller has
// to handle it.
std::optional<std::vector<std::string>> autoUpdateNpmCommandEnv(std::string_view launcherDir) {
  std::string dir(base::TrimSpace(launcherDir));
  if (dir.empty() || dir == ".") return std::nullopt;
  return upgradeMinimalExecEnv({dir});
}

// The result holds the key exactly once, in the place of its first entry or at the end if it was
// absent. Setting A to 9 in {A=1, B=2, A=3} gives {A=9, B=2}. The "=" in the prefix keeps a key
// from matching a longer name that starts the same way.
std::vector<std::string> envWithValue(const std::vector<std::string>& env, std::string_view key,
                                      std::string_view value) {
  const std::string prefix = std::string(key) + "=";
  std::vector<std::string> out;
  bool placed = false;
  for (const auto& e : env) {
    if (e.starts_with(prefix)) {
      if (placed) continue;
      out.push_back(prefix + std::string(value));
      placed = true;
      continue;
    }
    out.push_back(e);
  }
  if (!placed) out.push_back(prefix + std::string(value));
  return out;
}

// Puts the directory in front of the first PATH entry and drops later PATH entries, so one
// remains. A blank directory or "." returns the environment unchanged.
std::vector<std::string> envWithPrependedPath(const std::vector<std::string>& env, std::string_view dir) {
  const std::string d(base::TrimSpace(dir));
  if (d.empty() || d == ".") return env;
  std::vector<std::string> out;
  bool placed = false;
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) {
      if (placed) continue;
      std::string value = e.substr(5);
      // With an empty old value no colon is added, because an empty PATH element means the current
      // directory.
      out.push_back("PATH=" + (value.empty() ? d : d + ":" + value));
      placed = true;
      continue;
    }
    out.push_back(e);
  }
  if (!placed) out.push_back("PATH=" + d);
  return out;
}

base::Error validateUpgradeExecutable(const std::string& path, std::string_view label) {
  auto st = base::StatPath(path);
  if (!st) return base::Errorf("%s must exist: %w", label, st.error());
  if (!st->IsRegular()) return base::Errorf("%s must be a regular file", label);
  // Any one of the three execute bits is enough: mode 0744 passes and 0644 fails. It doesn't show
  // that this particular process may run the file.
  if ((st->Perm() & 0111) == 0) return base::Errorf("%s must be executable", label);
  return {};
}

// Runs the program with both output streams captured separately, so the caller can use stdout
// alone on success and both on failure.
UpgradeProcessOutput defaultUpgradeProcessRunner(const base::Context& ctx,
                                                 const std::optional<std::vector<std::string>>& env,
                                                 const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.stdout_mode = base::Stdio::Capture();
  cmd.stderr_mode = base::Stdio::Capture();
  // npm starts children of its own; a separate group keeps them together and apart from terminal
  // signals sent to this process's group.
  cmd.new_process_group = true;
  // Cancelling uses SIGKILL with no grace period, so the program gets no chance to clean up.
  cmd.cancel_signal = SIGKILL;
  cmd.kill_grace = std::chrono::nanoseconds::zero();
  cmd.wait_delay = std::chrono::seconds(5);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  return UpgradeProcessOutput{std::move(r.stdout_data), std::move(r.stderr_data), std::move(r.err)};
}

// Common base of the command helpers: runs under a time limit and turns a timeout, a cancellation
// or a process failure into an error that names the command line.
base::Result<std::string> runUpgradeCommandWithEnv(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                                   const std::optional<std::vector<std::string>>& env,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args) {
  auto limited = base::WithTimeout(ctx, timeout);
  UpgradeProcessOutput out = UpgradeProcessRun(limited.ctx, env, program, args);
  // Must be read before cancel(), which ends the context itself; read afterwards, a finished
  // command would look canceled.
  base::Error ended = limited.ctx.Err();
  limited.cancel();
  const std::string line = upgradeCommandLine(program, args);
  // The context is judged before the process result, so a killed command is reported as timed out
  // or canceled and not by its signal.
  if (ended) {
    if (base::Is(ended, base::ErrContextDeadlineExceeded)) {
      return std::unexpected(base::Errorf("%s timed out after %s", line, base::FormatDuration(timeout)));
    }
    // The caller's own context error is preferred over the one seen through the limited context.
    return std::unexpected(base::Errorf("%s canceled: %w", line, ctx.Err() ? ctx.Err() : ended));
  }
  if (out.Err) {
    std::string combined(base::TrimSpace(out.Stdout + out.Stderr));
    if (!combined.empty()) return std::unexpected(base::Errorf("%s: %w\n%s", line, out.Err, combined));
    return std::unexpected(base::Errorf("%s: %w", line, out.Err));
  }
  // On success stderr is dropped, so warnings printed there can't mix into a value or JSON text
  // parsed from the output.
  return std::move(out.Stdout);
}

base::Result<std::string> runUpgradeOutputStringWithEnv(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                                        const std::optional<std::vector<std::string>>& env,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args) {
  BASE_ASSIGN_OR_RETURN(std::string out, runUpgradeCommandWithEnv(ctx, timeout, env, program, args));
  return std::string(base::TrimSpace(out));
}

// The output must be one JSON object. Valid JSON of another kind, such as an array, gets the same
// error as plain text.
base::Result<nlohmann::json> runUpgradeJSONCommandWithEnv(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                                          const std::optional<std::vector<std::string>>& env,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args) {
  BASE_ASSIGN_OR_RETURN(std::string out, runUpgradeCommandWithEnv(ctx, timeout, env, program, args));
  std::string trimmed(base::TrimSpace(out));
  auto v = base::ParseJSON(trimmed);
  if (!v || !v->is_object()) {
    return std::unexpected(
        base::Errorf("%s returned non-JSON output: %q", base::filepath::Base(program), trimmed));
  }
  return *v;
}

// Both sides are resolved first because a global command is usually a link into its package. By
// text alone, /usr/local/bin/pellmor would not lie below a package in /usr/local/lib/node_modules.
base::Error validateUpgradeBinBelongsToPackage(const std::string& bin, const std::string& packageRoot) {
  auto realBin = base::Realpath(bin);
  if (!realBin) return base::Errorf("could not resolve fresh global pellmor binary: %w", realBin.error());
  auto realRoot = base::Realpath(packageRoot);
  if (!realRoot) return base::Errorf("could not resolve fresh @pellmor-io/cli package root: %w", realRoot.error());
  if (!pathInsideRoot(*realRoot, *realBin)) {
    return base::Errorf("fresh global pellmor binary at %s does not resolve into installed package root %s", bin,
                        packageRoot);
  }
  return {};
}

base::Result<std::string> readUpgradePackageVersion(const std::string& packageRoot) {
  auto text = base::ReadFile(base::filepath::Join(packageRoot, "package.json"));
  if (!text) {
    return std::unexpected(
        base::Errorf("fresh @pellmor-io/cli package.json not found under npm root: %w", text.error()));
  }
  auto v = base::ParseJSON(*text);
  if (!v) return std::unexpected(base::Errorf("fresh @pellmor-io/cli package.json is not valid JSON: %w", v.error()));
  std::string version;
  if (base::Error err = base::JSONDecodeString(*v, "version", version)) {
    return std::unexpected(base::Errorf("fresh @pellmor-io/cli package.json is not valid JSON: %w", err));
  }
  // A version made only of blanks is rejected like an empty one.
  version = std::string(base::TrimSpace(version));
  if (version.empty()) return std::unexpected(base::Error::New("fresh @pellmor-io/cli package.json is missing version"));
  return version;
}

// Finds the command in the prefix's bin folder and requires both it and the executable resolved
// from it to lie inside the package.
base::Result<std::string> resolveUpgradePellmorBin(const std::string& npmPrefix, const std::string& packageRoot) {
  const std::string candidate = base::filepath::Join(npmPrefix, "bin", "pellmor");
  if (validateUpgradeExecutable(candidate, "executable")) {
    return std::unexpected(base::Errorf(
        "fresh global pellmor binary not found; checked %s; npm may have bin-links disabled or a nonstandard global "
        "bin layout",
        candidate));
  }
  BASE_RETURN_IF_ERROR(validateUpgradeBinBelongsToPackage(candidate, packageRoot));
  BASE_ASSIGN_OR_RETURN(std::string trusted, ResolveTrustedExecutable(candidate, "pellmor binary"));
  BASE_RETURN_IF_ERROR(validateUpgradeBinBelongsToPackage(trusted, packageRoot));
  // Returns the path in the bin folder; the resolved target serves only for the checks above.
  return candidate;
}

// An empty string is a success and means that the package has no native binary. Any other trouble
// is an error, so a broken one isn't mistaken for an absent one.
base::Result<std::string> resolveUpgradeNativeBin(const std::string& nativePath, const std::string& packageRoot) {
  // Lstat doesn't follow links, so a dangling link counts as present and fails at Realpath, where
  // following it would have reported "does not exist".
  auto st = base::Lstat(nativePath);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return std::string();
    return std::unexpected(base::Errorf("could not inspect fresh native pellmor binary: %w", st.error()));
  }
  auto real = base::Realpath(nativePath);
  if (!real) return std::unexpected(base::Errorf("could not resolve fresh native pellmor binary: %w", real.error()));
  auto root = base::Realpath(packageRoot);
  // Covers two cases, and the message picks the matching cause: the root can't be resolved, or the
  // binary lies outside it.
  if (!root || !pathInsideRoot(*root, base::filepath::Clean(*real))) {
    return std::unexpected(base::Errorf("fresh native pellmor binary escaped the installed package: %w",
                                        root ? base::Errorf("%s is outside %s", *real, *root) : root.error()));
  }
  BASE_ASSIGN_OR_RETURN(std::string trusted, ResolveTrustedExecutable(nativePath, "native pellmor binary"));
  if (!pathInsideRoot(*root, trusted)) {
    return std::unexpected(base::Errorf("trusted native pellmor binary escaped the installed package: %w",
                                        base::Errorf("%s is outside %s", trusted, *root)));
  }
  return trusted;
}

// Keeps the first of equal paths and their order. Blank entries clean to "." and are dropped;
// "/a//b" and "/a/b" count as one.
std::vector<std::string> uniqueUpgradeAcceptedBins(const std::vector<std::string>& bins) {
  std::vector<std::string> out;
  for (const auto& b : bins) {
    std::string c = base::filepath::Clean(base::TrimSpace(b));
    if (c == "." || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Compares resolved paths, not file contents or inodes, so a copy or a hard link elsewhere counts
// as a different executable.
base::Result<bool> sameResolvedExecutable(const std::string& a, const std::string& b) {
  auto ra = base::Realpath(a);
  if (!ra) return std::unexpected(base::Errorf("could not resolve PATH pellmor binary %s: %w", a, ra.error()));
  auto rb = base::Realpath(b);
  if (!rb) return std::unexpected(base::Errorf("could not resolve fresh global pellmor binary %s: %w", b, rb.error()));
  return base::filepath::Clean(*ra) == base::filepath::Clean(*rb);
}

// Has no error result: trouble ends up in Warning, and an empty Warning means that PATH leads to
// an accepted binary. PathBin is filled whenever a command was found, even with a warning.
UpgradePathCommand inspectUpgradePathCommand(const std::string& globalBin, const std::vector<std::string>& others) {
  UpgradePathCommand out;
  auto found = base::LookPath("pellmor");
  if (!found) {
    out.Warning = base::Sprintf("fresh global pellmor binary is installed at %s, but pellmor was not found on PATH: %v",
                                globalBin, found.error());
    return out;
  }
  out.PathBin = base::filepath::Clean(*found);
  std::vector<std::string> accepted = {globalBin};
  accepted.insert(accepted.end(), others.begin(), others.end());
  for (const auto& bin : uniqueUpgradeAcceptedBins(accepted)) {
    auto same = sameResolvedExecutable(out.PathBin, bin);
    // A path that can't be resolved ends the search with its own message, so later accepted
    // binaries are not compared.
    if (!same) {
      out.Warning = same.error().Message();
      return out;
    }
    if (*same) return out;
  }
  out.Warning = base::Sprintf("pellmor on PATH resolves to %s, not fresh global binary %s", out.PathBin, globalBin);
  return out;
}

// Fixed when this program is built, not read from the running machine. Together with
// upgradePlatformArch it forms the native file name, such as "pellmor-linux-amd64", so both must
// match the names used in the package.
std::string upgradePlatformOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string upgradePlatformArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// Asks npm where its global files are and derives the rest from the answers. The order matters:
// the package root comes from npm's root, and the version and both binaries are checked against
// it. The result is filled only after the checks pass, so an error never comes with half the
// paths.
base::Result<UpgradeInstalledPaths> resolveNpmInstalledPellmorPaths(const base::Context& ctx,
                                                                   const std::string& npmExecutable,
                                                                   const std::vector<std::string>& dirs) {
  const std::vector<std::string> env = upgradeNpmInstallEnv(dirs);
  UpgradeInstalledPaths p;
  // Each query gets its own 30 seconds, so the two together may take up to a minute.
  auto prefix = runUpgradeOutputStringWithEnv(ctx, std::chrono::seconds(30), env, npmExecutable, {"prefix", "-g"});
  if (!prefix) return std::unexpected(base::Errorf("npm prefix failed: %w", prefix.error()));
  auto root = runUpgradeOutputStringWithEnv(ctx, std::chrono::seconds(30), env, npmExecutable, {"root", "-g"});
  if (!root) return std::unexpected(base::Errorf("npm root failed: %w", root.error()));
  const std::string packageRoot = base::filepath::Clean(base::filepath::Join(*root, kCLIPackageName));
  BASE_ASSIGN_OR_RETURN(std::string version, readUpgradePackageVersion(packageRoot));
  BASE_ASSIGN_OR_RETURN(std::string globalBin, resolveUpgradePellmorBin(*prefix, packageRoot));
  BASE_RETURN_IF_ERROR(validateUpgradeBinBelongsToPackage(globalBin, packageRoot));
  BASE_RETURN_IF_ERROR(validateUpgradeExecutable(globalBin, "pellmor binary"));
  const std::string nativePath = base::filepath::Join(
      packageRoot, "dist", "pellmor-" + upgradePlatformOS() + "-" + upgradePlatformArch());
  BASE_ASSIGN_OR_RETURN(std::string nativeBin, resolveUpgradeNativeBin(nativePath, packageRoot));
  // The service uses the native binary when the package has one and falls back to the global
  // command.
  const std::string serviceBin = nativeBin.empty() ? globalBin : nativeBin;
  std::vector<std::string> others;
  // A PATH entry that leads straight to the native binary is accepted too and gives no warning.
  if (!nativeBin.empty()) others.push_back(nativeBin);
  UpgradePathCommand pathCmd = inspectUpgradePathCommand(globalBin, others);
  p.NpmPrefix = *prefix;
  p.NpmRoot = *root;
  p.PackageRoot = packageRoot;
  p.PackageVersion = version;
  p.PellmorBin = base::filepath::Clean(globalBin);
  if (!pathCmd.PathBin.empty()) p.PathBin = base::filepath::Clean(pathCmd.PathBin);
  p.PathWarning = pathCmd.Warning;
  p.NativeBin = nativeBin;
  p.ServiceBin = base::filepath::Clean(serviceBin);
  return p;
}

// A non-blank override is used as it stands and the environment name is then not looked at. That
// name is compared without regard to case, so "Staging" works as well.
std::string defaultUpgradePackage() {
  std::string pkg(base::TrimSpace(base::Getenv("PELLMOR_IO_CLI_PACKAGE")));
  if (!pkg.empty()) return pkg;
  if (base::ToLowerASCII(base::TrimSpace(base::Getenv("PELLMOR_IO_ENV"))) == "staging") {
    return "@pellmor-io/cli@staging";
  }
  return "@pellmor-io/cli@latest";
}

// Cuts at the last "@", since a scoped name starts with one: "@pellmor-io/cli@latest" gives
// "@pellmor-io/cli". If the only "@" is at position 0 there is no version, and the text is
// returned whole.
std::string npmPackageNameFromSpec(std::string_view spec) {
  std::string_view s = base::TrimSpace(spec);
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(s);
  return std::string(s.substr(0, at));
}

}  // namespace pellmorbus
