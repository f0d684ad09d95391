/*
 * Turns a path and a list of suffixes into file checks and into commands for the user to type;
 * nothing here renames a file or changes a mode. MoveAsideCommand takes its target from
 * FreeAsideName, and the list from FilesClosedByTheirMode has the form ChmodPrivateMend takes.
 * Each answer describes the files as they were when it was made.
 */
#include "internal/base/aside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/sys.h"
#include "internal/base/text.h"

namespace base {

std::string FreeAsideName(const std::string& path, std::string_view tag,
                          std::initializer_list<std::string_view> suffixes) {
  const std::string stem = path + "." + std::string(tag);
  auto taken = [&](const std::string& name) {
    for (std::string_view suffix : suffixes) {
      if (Lstat(name + std::string(suffix))) return true;
    }
    return false;
  };
  std::string aside = stem;
  // Counting starts at 2: if f.bad and f.bad-2 are taken, the result is f.bad-3.
  for (int n = 2; taken(aside); ++n) aside = stem + "-" + std::to_string(n);
  return aside;
}

std::string MoveAsideCommand(const std::string& path, std::string_view tag,
                             std::initializer_list<std::string_view> suffixes) {
  const std::string aside = FreeAsideName(path, tag, suffixes);
  std::string moves;
  for (std::string_view suffix : suffixes) {
    const std::string from = path + std::string(suffix);
    if (!Lstat(from)) continue;
    if (!moves.empty()) moves += " && ";
    moves += "mv " + ShellQuoteWord(from) + " " + ShellQuoteWord(aside + std::string(suffix));
  }
  return moves;
}

std::vector<std::string> FilesClosedByTheirMode(const std::string& path,
                                                std::initializer_list<std::string_view> suffixes, uid_t euid) {
  std::vector<std::string> closed;
  for (std::string_view suffix : suffixes) {
    const std::string f = path + std::string(suffix);
    if (!Lstat(f)) continue;
    // AT_EACCESS tests the effective user rather than the real one. A failure other than EACCES is
    // not about permission, so that file is passed over.
    if (::faccessat(AT_FDCWD, f.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || errno != EACCES) continue;
    auto st = Lstat(f);
    if (!st || !st->IsRegular() || st->uid != euid) return {};
    closed.push_back(f);
  }
  return closed;
}

std::string ChmodPrivateMend(const std::vector<std::string>& files) {
  std::string words;
  for (const std::string& f : files) words += " " + ShellQuoteWord(f);
  return "make it readable again: `chmod 600" + words + "`";
}

// Pads to four octal digits, so 0 reads 0000.
std::string ClosedByModeText(uint32_t perm) { return fmt::format("permission denied (mode {:04o})", perm); }

}  // namespace base
