/*
 * Finds the program of an agent runtime on disk and words the message for when it is missing. The
 * trusted folders are searched first, then the absolute entries of PATH, and the first runnable
 * file wins. The lookup keeps the whole list of folders, found or not, so that the missing text
 * can name each place that was searched.
 */
#include "internal/pellmorbus/session/runtime_program.h"

#include <algorithm>
#include <optional>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmorbus {

namespace {

// An executable regular file (links followed); its identity and age.
std::optional<base::Stat> runnableFile(const std::string& path) {
  auto st = base::StatPath(path);
  // Any one execute bit is enough: 0700 passes, 0644 does not. Folders often carry such bits too,
  // hence the test for a regular file.
  if (!st || !st->IsRegular() || (st->Perm() & 0111) == 0) return std::nullopt;
  return *st;
}

}  // namespace

std::string RuntimeProgramLookup::SearchedPath() const {
  std::string out;
  for (const std::string& dir : searched) out += (out.empty() ? "" : ":") + dir;
  return out;
}

RuntimeProgramLookup LookUpRuntimeProgram(std::string_view name, std::string_view pathEnv) {
  RuntimeProgramLookup out{.name = std::string(name)};
  out.searched = detail::trustedExecutableSearchDirs("", {});
  for (std::string_view entry : base::SplitString(pathEnv, ':')) {
    // Relative entries are never searched for a runtime; text that could
    // not be shown on one line is left out of what is reported.
    if (!base::filepath::IsAbs(entry) || base::HasLineBreakOrNUL(entry)) continue;
    std::string dir = base::filepath::Clean(entry);
    // Compared after cleaning, so "/usr/bin/" and "/usr/bin" count once, and a trusted folder
    // named again in PATH keeps its earlier place.
    if (std::find(out.searched.begin(), out.searched.end(), dir) == out.searched.end()) out.searched.push_back(dir);
  }
  for (const std::string& dir : out.searched) {
    std::string candidate = base::filepath::Join(dir, name);
    auto st = runnableFile(candidate);
    if (!st) continue;
    out.found = candidate;
    // Path, device, inode, size and modification time together change when the program is
    // replaced, updated or found elsewhere. The path is the one searched, while the numbers
    // describe the file behind a link.
    out.fingerprint = base::Sprintf("%s %d:%d %d %d", candidate, st->dev, st->ino, st->size,
                                    st->mtime.time_since_epoch().count());
    break;
  }
  return out;
}

RuntimeProgramLookup LookUpRuntimeProgram(std::string_view name) {
  return LookUpRuntimeProgram(name, base::Getenv("PATH"));
}

std::string RuntimeProgramTitle(std::string_view name) {
  if (name == kRuntimeClaude) return "Claude Code";
  if (name == kRuntimeCodex) return "Codex";
  return std::string(name);
}

std::string RuntimeProgramInstallCommand(std::string_view name) {
  if (name == kRuntimeClaude) return std::string(kClaudeCodeInstallCommand);
  if (name == kRuntimeCodex) return std::string(kCodexInstallCommand);
  // Empty means that no install command is known; the advice then falls back to "install" and the
  // name.
  return "";
}

std::string RuntimeProgramInstallAdvice(std::string_view name) {
  const std::string install = RuntimeProgramInstallCommand(name);
  std::string out = install.empty() ? "install " + std::string(name) : "install it with `" + install + "`";
  out += ", or, when it is installed elsewhere, link it into ~/.local/bin or add its folder to PATH in your login "
         "shell's profile";
  return out;
}

std::string RuntimeProgramMissingText(const RuntimeProgramLookup& lookup) {
  return base::Sprintf("%s (%s) is not installed: no %s in %s; %s", lookup.name, RuntimeProgramTitle(lookup.name),
                       lookup.name, lookup.SearchedPath(), RuntimeProgramInstallAdvice(lookup.name));
}

}  // namespace pellmorbus
