/*
 * Prepares what a runtime needs from its terminal and shell: normalised colour variables, a
 * checked login shell, and text that exports values inside a shell script. The colour functions
 * take and return plain NAME=value lists, and runtimeTerminalColorEnv picks its entries from the
 * fully normalised list. resolveLoginShell tries its candidates in turn, checks each with
 * isExecutableFile and classifies the one that passes. shellExportPrefix is where entries become
 * shell text, so quoting and the refusal of line breaks happen there. No state is kept between
 * calls.
 */
#include "internal/pellmorbus/session/runtime_terminal_env.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/tmux.h"

namespace pellmorbus::detail {

namespace {

// An entry without "=" is its own name: find gives npos and substr then returns the whole entry.
std::string entryName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Splits at the first "=", so "A=b=c" has the value "b=c".
std::string entryValue(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? "" : entry.substr(eq + 1);
}

// Replaces the entry of name (or appends one) with name=value.
void setEntry(std::vector<std::string>& entries, const std::string& name, const std::string& value) {
  for (std::string& e : entries) {
    if (entryName(e) == name) {
      e = name + "=" + value;
      return;
    }
  }
  entries.push_back(name + "=" + value);
}

// The result points into entries, so it is good only until the vector grows or the entry is
// changed.
const std::string* findEntry(const std::vector<std::string>& entries, const std::string& name) {
  for (const std::string& e : entries) {
    if (entryName(e) == name) return &e;
  }
  return nullptr;
}

}  // namespace

// An empty value passes, which is why the COLORTERM check tests for blanks separately.
bool isSafeRuntimeColorValue(std::string_view value) {
  return value.size() <= 4096 && !base::HasLineBreakOrNUL(value) && !containsSecretValue(value);
}

// The blank and "dumb" tests use the trimmed value, but the safety test sees the raw one: "xterm"
// followed by a newline is refused although it trims to a good name.
bool isUsableRuntimeTerm(std::string_view value) {
  std::string_view trimmed = base::TrimSpace(value);
  return !trimmed.empty() && base::ToLowerASCII(trimmed) != "dumb" && isSafeRuntimeColorValue(value);
}

std::vector<std::string> normalizeRuntimeTerminalColorEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& e : entries) {
    std::string name = entryName(e);
    if (name == "NO_COLOR" || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    out.push_back(e);
  }
  const std::string* term = findEntry(out, "TERM");
  if (!term || !isUsableRuntimeTerm(entryValue(*term))) setEntry(out, "TERM", "xterm-256color");
  // Looked up after the TERM step, since appending TERM may move the entries a pointer refers to.
  const std::string* colorterm = findEntry(out, "COLORTERM");
  if (!colorterm || !isSafeRuntimeColorValue(entryValue(*colorterm)) ||
      base::TrimSpace(entryValue(*colorterm)).empty()) {
    setEntry(out, "COLORTERM", "truecolor");
  }
  // An existing entry is overwritten where it stands, so FORCE_COLOR=0 becomes FORCE_COLOR=1
  // without changing the order.
  setEntry(out, "FORCE_COLOR", "1");
  setEntry(out, "CLICOLOR_FORCE", "1");
  return out;
}

std::vector<std::string> runtimeTerminalColorEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> normalized = normalizeRuntimeTerminalColorEnv(entries);
  std::vector<std::string> out;
  for (const char* name : {"TERM", "COLORTERM", "FORCE_COLOR", "CLICOLOR_FORCE"}) {
    if (const std::string* e = findEntry(normalized, name)) out.push_back(std::string(name) + "=" + entryValue(*e));
  }
  return out;
}

// Relative and empty paths fail before the file system is touched. One execute bit of the three is
// enough: 0750 & 0111 is 0110, while 0640 & 0111 is 0.
bool isExecutableFile(const std::string& path) {
  if (!path.starts_with("/")) return false;
  auto st = base::StatPath(path);
  if (!st || st->IsDir()) return false;
  return (st->mode & 0111) != 0;
}

std::string loginShellFromPasswd() {
  std::string user;
  {
    // The strings in pw point into buf, so the name is copied to user before this block ends and
    // frees the buffer.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(Geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_name) {
      return "";
    }
    user = pw.pw_name;
  }
  if (user.empty()) return "";
  base::Command cmd;
  cmd.argv = {"getent", "passwd", user};
  cmd.stderr_mode = base::Stdio::Null();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kTmuxCommandTimeout);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  cancel();
  if (!r.ok()) return "";
  std::string_view line = base::TrimSpace(r.stdout_data);
  line = line.substr(0, line.find('\n'));
  const std::vector<std::string_view> fields = base::SplitString(line, ':');
  // The shell is the seventh field of a passwd line, index 6; a shorter line counts as no shell.
  if (fields.size() <= 6) return "";
  return std::string(base::TrimSpace(fields[6]));
}

// Looks at the last path element only, so a directory called bash does not matter, while a name
// such as "rbash" counts as bash.
ShellFamily classifyShellFamily(std::string_view shellPath) {
  std::string name = base::ToLowerASCII(base::filepath::Base(shellPath));
  if (name.find("zsh") != std::string::npos) return ShellFamily::kZsh;
  if (name.find("bash") != std::string::npos) return ShellFamily::kBash;
  return ShellFamily::kOther;
}

base::Result<LoginShell> resolveLoginShell() {
  std::string shell(base::TrimSpace(base::Getenv("SHELL")));
  // An empty answer from the password lookup needs no test of its own, since isExecutableFile
  // refuses a path without a leading slash.
  if (!isExecutableFile(shell)) shell = loginShellFromPasswd();
  if (!isExecutableFile(shell)) shell = "/bin/bash";
  if (!isExecutableFile(shell)) {
    return std::unexpected(base::Errorf("could not resolve a usable login shell; set $SHELL to an absolute path"));
  }
  return LoginShell{shell, classifyShellFamily(shell)};
}

base::Result<std::string> shellExportPrefix(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    // The name goes into the script unquoted, so it must be a plain shell variable name; other
    // entries are skipped without an error.
    if (!BusPatterns().shellVariableNamePattern.FullMatch(name)) continue;
    std::string value = e.substr(eq + 1);
    if (base::HasLineBreakOrNUL(value)) {
      return std::unexpected(
          base::Errorf("env value for %s contains control characters and cannot be shell-quoted", name));
    }
    out += "export " + name + "=" + base::ShellQuote(value) + "; ";
  }
  return out;
}

}  // namespace pellmorbus::detail
