/*
 * Builds the text shown when tmux or zelk cannot be found. The public hint functions take the
 * operating system's name, read the os-release file when that name is "linux", and pass both as
 * plain strings to functions in detail, whose answer then depends on those strings alone. On Linux
 * the file's identifiers are looked up one after the other in a table of install commands, with
 * general advice when none matches. The two not-installed messages put an install line and the
 * advice to pin a path into one text.
 */
#include "internal/pellmorbus/session/tmux_install.h"

#include <cctype>

#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {

namespace {

struct DistributionCommand {
  // The list only refers to an array made by the braces below, which lives as long as
  // kDistributions. A copied entry would still point to that array.
  std::initializer_list<std::string_view> ids;
  std::string_view command;
};

// The comparison is exact and os-release values arrive lower-cased, so an identifier written here
// with a capital would not match.
const DistributionCommand kDistributions[] = {
    {{"ubuntu", "debian", "pop", "kali", "neon", "raspbian", "linuxmint", "elementary"}, "sudo apt install tmux"},
    {{"fedora", "rhel", "centos", "rocky", "almalinux", "ol", "oracle", "amzn", "amazon"}, "sudo dnf install tmux"},
    {{"opensuse", "opensuse-leap", "opensuse-tumbleweed", "suse", "sles"}, "sudo zypper install tmux"},
    {{"arch", "manjaro", "garuda", "arcolinux", "endeavouros"}, "sudo pacman -S tmux"},
    {{"alpine"}, "sudo apk add tmux"},
    {{"void"}, "sudo xbps-install -S tmux"},
    {{"gentoo"}, "sudo emerge app-misc/tmux"},
    {{"nixos"}, "nix-env -iA nixpkgs.tmux"},
};

// An unreadable file gives the same empty text as an empty one, which leads to the general Linux
// advice instead of an error.
std::string osReleaseText() {
  auto data = base::ReadFile("/etc/os-release");
  return data ? *data : "";
}

// Each end is stripped on its own, with no check that the quotes pair up. The result is a view
// into the caller's text and must not outlive it.
std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// The lines that tell how to pin a program found nowhere standard.
std::string installPinLines(std::string_view program, std::string_view env) {
  std::string m = "Already have ";
  m += program;
  m += " installed somewhere non-standard? Pin it for Pellmor with:\n";
  m += "  export ";
  m += env;
  m += "=/absolute/path/to/";
  m += program;
  m += "\n";
  return m;
}

}  // namespace

namespace detail {

// ID comes first wherever it stands in the file, so a distribution's own name is tried before its
// relatives. The lines ID_LIKE="ubuntu debian" and then ID=linuxmint give linuxmint, ubuntu,
// debian. A repeated key replaces its earlier value.
std::vector<std::string> osReleaseIDs(std::string_view osRelease) {
  std::string id;
  std::vector<std::string> like;
  for (std::string_view raw : base::SplitString(osRelease, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    size_t eq = line.find('=');
    // A comment that does contain "=" passes this test, but its key, such as "# ID", equals
    // neither name below.
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    // Spaces go before quotes, because a space after the closing quote would keep it from being
    // the last character.
    std::string value = base::ToLowerASCII(stripQuotes(base::TrimSpace(line.substr(eq + 1))));
    if (key == "ID") {
      id = value;
    } else if (key == "ID_LIKE") {
      like.clear();
      // The words are stored as strings because value ends with this pass of the loop.
      for (std::string_view word : base::FieldsFunc(value, [](unsigned char c) { return std::isspace(c) != 0; }))
        like.emplace_back(word);
    }
  }
  std::vector<std::string> out;
  if (!id.empty()) out.push_back(id);
  out.insert(out.end(), like.begin(), like.end());
  return out;
}

// The outer loop runs over the identifiers, so their order decides and not the table's. With
// ID=arch and ID_LIKE=debian the answer is the pacman command, although the debian row comes
// first.
std::string linuxTmuxInstallCommand(std::string_view osRelease) {
  for (const std::string& id : osReleaseIDs(osRelease)) {
    for (const auto& d : kDistributions) {
      for (std::string_view known : d.ids) {
        if (id == known) return std::string(d.command);
      }
    }
  }
  return "";
}

std::string tmuxInstallHintFor(std::string_view system, std::string_view osRelease) {
  if (system == "linux") {
    std::string command = linuxTmuxInstallCommand(osRelease);
    if (!command.empty()) return "Install it with your package manager:\n  " + command;
    return "Install it with your distribution's package manager, for example:\n"
           "  Debian/Ubuntu:  sudo apt install tmux\n"
           "  Fedora/RHEL:    sudo dnf install tmux\n"
           "  Arch:           sudo pacman -S tmux\n"
           "  openSUSE:       sudo zypper install tmux\n"
           "  Alpine:         sudo apk add tmux";
  }
  if (system == "darwin") {
    return "Install it with Homebrew:\n  brew install tmux\n(no Homebrew? see " + std::string(kHomebrewSiteURL) + ")";
  }
  if (system == "windows") {
    return "tmux does not run natively on Windows. Use WSL (a Linux shell) and\n"
           "install tmux there, e.g. `sudo apt install tmux` on Ubuntu.";
  }
  return "Install tmux using your operating system's package manager.";
}

// Uses the same lookup as the long hint, so both name the same command for the same os-release
// text.
std::string tmuxInstallHintShortFor(std::string_view system, std::string_view osRelease) {
  if (system == "linux") {
    std::string command = linuxTmuxInstallCommand(osRelease);
    if (!command.empty()) return command;
    return "use your package manager (apt/dnf/pacman/zypper/apk) to install tmux";
  }
  if (system == "darwin") return "brew install tmux";
  if (system == "windows") return "install tmux inside WSL (e.g. sudo apt install tmux)";
  return "install tmux via your operating system's package manager";
}

// "v1.4.0-rc.1+b7" loses the "v" and then "+b7", which leaves a dash after "1.4.0" and gives true.
bool semverHasPrerelease(std::string_view version) {
  version = base::TrimSpace(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  // Build metadata may itself contain a dash, so it is cut first: "1.4.0+a-b" becomes "1.4.0" and
  // is no pre-release.
  if (size_t plus = version.find('+'); plus != std::string_view::npos) version = version.substr(0, plus);
  size_t dash = version.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  // Text such as "dev-3" has a dash but no numeric version before it, and gives false.
  for (char c : version.substr(0, dash)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return true;
}

// A bound staging principal settles the matter. With any other principal, or none, the version
// decides, so a pre-release build selects staging even for an account that is not staging.
bool zelkInstallChannelIsStaging() {
  std::optional<Principal> bound = principalSnapshotValue();
  if (bound && IsStagingPrincipal(*bound)) return true;
  return semverHasPrerelease(Version());
}

// The assignment stands after the pipe so that it reaches sh, which runs the script; placed before
// curl it would reach curl alone.
std::string zelkInstallLine(bool staging) {
  return "curl -fsSL " + std::string(kZelkInstallScriptURL) + (staging ? " | PELLMOR_IO_ENV=staging sh" : " | sh");
}

}  // namespace detail

std::string TmuxInstallHint() {
  std::string system = OSName();
  return detail::tmuxInstallHintFor(system, system == "linux" ? osReleaseText() : "");
}

std::string TmuxInstallHintShort() {
  std::string system = OSName();
  return detail::tmuxInstallHintShortFor(system, system == "linux" ? osReleaseText() : "");
}

std::string TmuxNotInstalledMessage(std::string_view installHint) {
  std::string m = "tmux is required to host agent runtimes, but it could not be found.\n\n";
  m += installHint;
  m += "\n\n";
  // These lines end with a newline, so the sentence continued below starts on a line of its own.
  m += installPinLines("tmux", kTmuxBinEnv);
  m += "then re-run your command. If the Pellmor bus runs as a background service\n";
  m += "(launchd/systemd) it won't see your shell's environment \u2014 reinstall it so the\n";
  m += "daemon picks up the pin:\n";
  m += "  pellmor bus install\n";
  m += "Run `pellmor doctor` to confirm tmux is detected.";
  return m;
}

std::string ZelkNotInstalledMessage() {
  std::string m =
      "zelk is required for this session's runtime host, but it could not be found.\n\n"
      "tmux is the default host; zelk is only used when explicitly selected\n"
      "(a host=zelk session, or PELLMOR_IO_ZELK_BIN). zelk is not auto-installed.\n"
      "Install it by hand:\n  ";
  m += detail::zelkInstallLine(detail::zelkInstallChannelIsStaging());
  m += "\n\n";
  m += installPinLines("zelk", kZelkBinEnv);
  m += "then re-run `pellmor bus install` so the background daemon (which does not\n";
  m += "inherit your shell environment) bakes the pin into its service definition.\n";
  m += "Then start the zelk session again. (`pellmor doctor` verifies the default\n";
  m += "tmux host, not zelk, so it will not confirm this opt-in pin.)";
  return m;
}

}  // namespace pellmorbus
