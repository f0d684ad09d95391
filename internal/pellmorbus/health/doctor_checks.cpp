/*
 * Examines the agents directory, its profile files and the set-aside files of a home, and judges
 * the daemon's profile list after a reload, each as one doctorCheck. Where a check takes fix,
 * false means it only reports and true lets it repair. Mode repairs open the entry, confirm it is
 * the one examined, and change it through the open descriptor. agentProfileHandlesOnDisk supplies
 * the kind of list that classifyPostReloadProfiles compares with the loaded handles. The remaining
 * functions are text readers for service definitions and tmux versions.
 */
#include "internal/pellmorbus/health/doctor_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/dir.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/set_aside.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

namespace fp = base::filepath;

// Character references and the XML entities of a property list's text.
std::string doctorUnescapeXML(std::string_view s) {
  // The value for nbsp is the two-byte UTF-8 form of U+00A0.
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    // A name longer than 11 characters, or one with no semicolon after it, is not taken as a
    // reference, and its ampersand stays as plain text. The longest code point in hexadecimal,
    // "&#x10FFFF;", is well within the limit.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The number must use up all the digits and lie in the Unicode range, so "&#38;" becomes "&"
      // while "&#38z;" stays as written. An overflowing number fails through ec.
      if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() && cp <= 0x10FFFF) {
        base::AppendUTF8(out, static_cast<char32_t>(cp));
        done = true;
      }
    } else {
      for (const auto& [n, v] : kEntities) {
        if (name == n) {
          out += v;
          done = true;
          break;
        }
      }
    }
    if (done) {
      // Decoded output is not scanned again, so "&amp;lt;" ends as "&lt;" and not as "<".
      i = semi + 1;
    } else {
      // Only the ampersand is copied and the scan goes on right behind it, so a real reference
      // inside the rejected stretch is still decoded: "&x&lt;" gives "&x<".
      out += s[i++];
    }
  }
  return out;
}

std::string doctorFirstGroup(std::string_view bytes, const base::Pattern& pattern) {
  auto m = pattern.FindSubmatch(bytes);
  // Entry 0 is the whole match and entry 1 the first group, so a pattern without a group gives ""
  // just as a failed match does.
  if (!m || m->size() < 2) return "";
  return (*m)[1];
}

// A plain nlohmann::json object sorts its keys, so the finding is an array whose positions carry
// the meaning. doctorFindingsJSON reads them by index and must change together with this order.
nlohmann::json doctorFinding(const std::string& path, std::string mode, std::string action) {
  // Key order: path, mode, action.
  return nlohmann::json::array({path, std::move(mode), std::move(action)});
}

// Findings are kept as [path, mode, action] triples and written as ordered
// objects.
nlohmann::ordered_json doctorFindingsJSON(const std::vector<nlohmann::json>& list) {
  // An empty list becomes null, not [], so a detail can keep the key of a list that has no
  // findings.
  if (list.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& f : list) out.push_back({{"path", f[0]}, {"mode", f[1]}, {"action", f[2]}});
  return out;
}

// The answer of a repair that was tried: an error with the repair's error
// when it failed, else fixed.
doctorCheck doctorRepairOutcome(std::string name, const base::Error& err, std::string failed, std::string done) {
  // An Error tests true when it holds a failure. FixApplied is set only on the success path, and
  // the error text goes to FixError.
  if (err) {
    doctorCheck c = doctorMake(std::move(name), kDoctorError, std::move(failed));
    c.FixError = err.Message();
    return c;
  }
  doctorCheck c = doctorMake(std::move(name), kDoctorFixed, std::move(done));
  c.FixApplied = true;
  return c;
}

// Sets the mode of the file examined as st: opened without following a link
// (with the extra open flags) and refused with "<what> changed while being
// repaired" when it is no longer the same file.
base::Error doctorChmodExamined(const std::string& path, int flags, const base::Stat& st, mode_t mode,
                                const char* what) {
  // Opening comes before comparing, and the mode is set through the same descriptor, so replacing
  // the path after the check cannot turn the chmod onto another file. A failed Fstat is answered
  // like a changed file.
  auto fd = base::Open(path, O_RDONLY | flags | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return fd.error();
  if (auto now = base::Fstat(fd->get()); !now || !now->SameFile(st)) {
    return base::Errorf("%s changed while being repaired", what);
  }
  return base::Fchmod(fd->get(), mode);
}

// The same for the entry name of the open directory dirfd.
base::Error doctorChmodExaminedAt(int dirfd, const std::string& name, const base::Stat& st, mode_t mode,
                                  const char* what) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the name since the
  // entry was examined.
  auto fd = base::OpenAtNoFollow(dirfd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  if (auto now = base::Fstat(fd->get()); !now || !now->SameFile(st)) {
    return base::Errorf("%s changed while being repaired", what);
  }
  return base::Fchmod(fd->get(), mode);
}

}  // namespace

base::Error validateOwnerIsCurrentUser(const base::Stat& st) {
  // The returned error tests true on a mismatch, so a caller's if
  // (validateOwnerIsCurrentUser(...)) is the branch for the wrong owner. The rule holds for root
  // too: root is refused a file owned by someone else.
  if (st.uid != Geteuid()) return base::Error::New("owner mismatch");
  return {};
}

// Undoes two layers in order, backslash escapes first and then doubled percent signs. A backslash
// is dropped and the next character kept as it is, so an escaped quote becomes a bare quote. A
// lone backslash at the very end stays.
std::string unescapeSystemdEnvValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    // "%%" becomes one percent sign and the pair is skipped whole, so "%%%%" gives "%%". A single
    // percent sign is kept.
    if (out[i] == '%' && i + 1 < out.size() && out[i + 1] == '%') {
      result += '%';
      ++i;
    } else {
      result += out[i];
    }
  }
  return result;
}

std::string extractPinFromPlist(std::string_view bytes, const base::Pattern& pattern) {
  // Trimming comes after decoding, so blanks written as references, such as "&#32;" at either end,
  // are removed as well.
  return std::string(base::TrimSpace(doctorUnescapeXML(doctorFirstGroup(bytes, pattern))));
}

std::string extractPinFromSystemd(std::string_view bytes, const base::Pattern& pattern) {
  return std::string(base::TrimSpace(unescapeSystemdEnvValue(doctorFirstGroup(bytes, pattern))));
}

tmuxVersion parseTmuxMajorMinor(std::string_view text) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isDigit(text[i])) continue;
    size_t j = i;
    while (j < text.size() && isDigit(text[j])) ++j;
    // A run of digits counts only when a dot and another digit follow it directly. In "tmux 12
    // 3.4a" the 12 is passed over and 3.4 is found; the trailing letter is ignored.
    if (j + 1 >= text.size() || text[j] != '.' || !isDigit(text[j + 1])) continue;
    size_t k = j + 1;
    while (k < text.size() && isDigit(text[k])) ++k;
    tmuxVersion v;
    auto [p1, e1] = std::from_chars(text.data() + i, text.data() + j, v.major);
    auto [p2, e2] = std::from_chars(text.data() + j + 1, text.data() + k, v.minor);
    // A number too large for int leaves ok false, and the scan ends here without trying a later
    // pair, so callers must test ok before using the numbers.
    v.ok = e1 == std::errc() && e2 == std::errc();
    return v;
  }
  return {};
}

std::string formatOctalMode(uint32_t mode) {
  // The format below puts a 0 in front of the digits, which would turn a zero mode into "00".
  if (mode == 0) return "0";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", mode);
  return buf;
}

doctorCheck checkAgentsDir(bool fix, const Paths& paths) {
  const std::string dir = fp::Join(paths.Home, kAgentProfilesDirName);
  // Lstat describes a link itself and not its target, so a link in place of the directory fails
  // the IsDir test below and is reported, never repaired.
  auto st = base::Lstat(dir);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) {
      if (!fix) {
        return doctorMake("agents_dir", kDoctorWarn,
                          base::Sprintf("agents directory %s does not exist; run with --fix to create it", dir));
      }
      base::Error err = base::MkdirAll(dir, 0700);
      // The mode given to MkdirAll is reduced by the umask; the Chmod sets exactly 0700. It is
      // skipped when creation failed, so the first error is the one reported.
      if (!err) err = base::Chmod(dir, 0700);
      return doctorRepairOutcome("agents_dir", err, "could not create agents directory",
                                 base::Sprintf("created %s (0700)", dir));
    }
    return doctorMake("agents_dir", kDoctorError, "could not inspect agents directory: " + st.error().Message());
  }
  if (!st->IsDir()) return doctorMake("agents_dir", kDoctorError, dir + " exists but is not a directory");
  // Ownership is settled before the mode is looked at, so a directory belonging to another user is
  // never changed, even with fix set.
  if (validateOwnerIsCurrentUser(*st)) {
    return doctorMake("agents_dir", kDoctorError, "agents directory is not owned by the current user; cannot auto-fix");
  }
  const uint32_t perm = st->Perm();
  // 022 holds the write bits of group and others. Mode 0755 passes, since 0755 & 022 is 0, while
  // 0775 leaves 020 and is flagged. Read access alone is accepted here, yet a repair still narrows
  // the mode to 0700.
  if (perm & 022) {
    if (!fix) {
      return doctorMake("agents_dir", kDoctorWarn,
                        base::Sprintf("agents directory %s is group- or world-writable (mode %s); run with --fix to "
                                      "chmod 0700",
                                      dir, formatOctalMode(perm)));
    }
    // The repair acts on the directory examined: opened without following
    // a link and checked to be the same one.
    return doctorRepairOutcome("agents_dir", doctorChmodExamined(dir, O_DIRECTORY, *st, 0700, "agents directory"),
                               "could not chmod agents directory", base::Sprintf("chmod 0700 %s", dir));
  }
  return doctorMake("agents_dir", kDoctorOK, base::Sprintf("%s mode %s", dir, formatOctalMode(perm)));
}

doctorCheck checkAgentProfileFiles(bool fix, const Paths& paths) {
  const std::string dir = fp::Join(paths.Home, kAgentProfilesDirName);
  // The directory is opened without following a link, and every profile is
  // examined and repaired relative to it: a link in place of the directory
  // must never lead a repair to files outside the home.
  auto dirFd = base::OpenDirNoFollow(dir);
  if (!dirFd) {
    // A missing directory is fine for this check, because checkAgentsDir is the one that reports
    // and creates it.
    if (base::Is(dirFd.error(), base::ErrNotExist)) {
      return doctorMake("agent_profile_files", kDoctorOK, "no agent profiles to check");
    }
    if (base::HasErrno(dirFd.error(), ELOOP)) {
      return doctorMake("agent_profile_files", kDoctorError,
                        base::Sprintf("could not read agents directory: %s is a symbolic link, not a directory of this "
                                      "home; its profiles were not checked or changed. Move the link aside, run "
                                      "`%s` to create a private agents directory and move the profiles into it",
                                      dir, PellmorCommandFor(paths, "doctor --fix")));
    }
    return doctorMake("agent_profile_files", kDoctorError, "could not read agents directory: " + dirFd.error().Message());
  }
  auto entries = base::ReadDirAt(dirFd->get());
  if (!entries) {
    return doctorMake("agent_profile_files", kDoctorError, "could not read agents directory: " + entries.error().Message());
  }
  // Each profile with a problem lands in exactly one list. Without fix, fixed stays empty; with
  // fix, bad stays empty, since a loose mode is then either repaired or unfixable.
  std::vector<nlohmann::json> unfixable, bad, fixed;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".json")) continue;
    const std::string path = fp::Join(dir, e.name);
    auto st = base::Fstatat(dirFd->get(), e.name, true);
    if (!st) {
      // The mode is left empty in findings made before the permission bits are known or looked at.
      // One faulty file does not stop the loop, so the rest are still examined.
      unfixable.push_back(doctorFinding(path, "", "stat_failed:" + st.error().Message()));
      continue;
    }
    if (st->IsDir()) continue;
    if (!st->IsRegular()) {
      unfixable.push_back(doctorFinding(path, "", "not_regular_file"));
      continue;
    }
    if (validateOwnerIsCurrentUser(*st)) {
      unfixable.push_back(doctorFinding(path, "", "wrong_owner"));
      continue;
    }
    const uint32_t perm = st->Perm();
    // Unlike the directory rule, any bit for group or others is too much: 0640 & 077 is 040 and
    // gets flagged, while 0600 and 0400 both pass.
    if (!(perm & 077)) continue;
    const std::string mode = formatOctalMode(perm);
    if (!fix) {
      bad.push_back(doctorFinding(path, mode, "needs_chmod_0600"));
      continue;
    }
    // The stat taken above is handed on so that the repair can refuse a file swapped in under the
    // same name since then.
    if (base::Error err = doctorChmodExaminedAt(dirFd->get(), e.name, *st, 0600, "profile file")) {
      unfixable.push_back(doctorFinding(path, mode, "chmod_failed:" + err.Message()));
    } else {
      fixed.push_back(doctorFinding(path, mode, "chmod_0600"));
    }
  }
  // One unfixable file decides the status, even when others were repaired in the same run; the
  // detail then carries all three lists, so those repairs are still named.
  if (!unfixable.empty()) {
    doctorCheck c = doctorMake("agent_profile_files", kDoctorError,
                               base::Sprintf("%d profile file(s) cannot be auto-repaired", unfixable.size()));
    nlohmann::ordered_json d = {{"unfixable", doctorFindingsJSON(unfixable)},
                                {"bad", doctorFindingsJSON(bad)},
                                {"fixed", doctorFindingsJSON(fixed)}};
    c.Detail = base::JSONCompact(d);
    return c;
  }
  if (!fixed.empty()) {
    doctorCheck c = doctorMake("agent_profile_files", kDoctorFixed,
                               base::Sprintf("chmod 0600 on %d profile file(s)", fixed.size()));
    c.FixApplied = true;
    c.Detail = base::JSONCompact(nlohmann::ordered_json{{"fixed", doctorFindingsJSON(fixed)}});
    return c;
  }
  if (!bad.empty()) {
    doctorCheck c = doctorMake(
        "agent_profile_files", kDoctorWarn,
        base::Sprintf("%d profile file(s) have group/world-readable permissions; run with --fix to chmod 0600", bad.size()));
    c.Detail = base::JSONCompact(nlohmann::ordered_json{{"bad", doctorFindingsJSON(bad)}});
    return c;
  }
  return doctorMake("agent_profile_files", kDoctorOK, "all agent profile files have 0600 permissions");
}

// Takes no fix flag, because clearing these files is left to the user. Any match gives "warn",
// which counts as failing in newDoctorResult, so the run stays not OK until they are gone.
doctorCheck checkSetAsideFiles(const Paths& paths) {
  constexpr std::string_view kName = "set_aside_files";
  auto files = ListSetAsideFiles(paths);
  if (!files) return doctorMake(std::string(kName), kDoctorError, "could not look for set-aside files: " + files.error().Message());
  if (files->empty()) return doctorMake(std::string(kName), kDoctorOK, "no files set aside");
  doctorCheck c = doctorMake(
      std::string(kName), kDoctorWarn,
      base::Sprintf("%d file(s) bear the name the daemon gives a file it could not read and set aside "
                    "(\"<name>.unreadable-<digits>\"; a name given by hand looks the same); the work such a file "
                    "belonged to went on without it (a wait began afresh, claims were left to start-up repair); "
                    "look at each for what went wrong, then remove it",
                    files->size()));
  nlohmann::ordered_json d = {{"files", *files}};
  c.Detail = base::JSONCompact(d);
  return c;
}

base::Result<std::vector<std::string>> agentProfileHandlesOnDisk(const Paths& paths) {
  auto entries = base::ReadDir(fp::Join(paths.Home, kAgentProfilesDirName));
  if (!entries) {
    // A home without an agents directory simply has no handles; any other read failure is passed
    // to the caller, so it is not mistaken for an empty list.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return std::unexpected(entries.error());
  }
  const std::string dir = fp::Join(paths.Home, kAgentProfilesDirName);
  std::vector<std::string> out;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".json")) continue;
    // The 5 is the length of ".json", whose presence the test above has ensured: "reviewer.json"
    // gives "reviewer".
    std::string handle = e.name.substr(0, e.name.size() - 5);
    // An alias file names another handle; the daemon never lists it among
    // its loaded profiles, so counting it would report it as missing. A file
    // that cannot be read as either kind stays: the daemon did not load it.
    auto parsed = detail::readAgentProfileOrAliasFile(fp::Join(dir, e.name), handle, "");
    if (parsed && std::holds_alternative<ProfileAlias>(*parsed)) continue;
    out.push_back(std::move(handle));
  }
  // The order carries over to the missing list of classifyPostReloadProfiles, which keeps the
  // order of its onDisk argument.
  std::sort(out.begin(), out.end());
  return out;
}

// Only one direction is compared: a handle on disk that is not loaded counts as missing, while a
// loaded handle with no file is not flagged. With a and b on disk and only a loaded, b is missing
// and the status is "error".
doctorCheck classifyPostReloadProfiles(std::string_view name, const std::vector<std::string>& onDisk,
                                       const std::vector<std::string>& loaded,
                                       const nlohmann::ordered_json& loadErrors, std::string_view reloadCommand) {
  std::vector<std::string> missing;
  for (const auto& h : onDisk) {
    if (std::find(loaded.begin(), loaded.end(), h) == loaded.end()) missing.push_back(h);
  }
  // Anything but an array, null included, counts as zero errors, so it cannot cause a warning by
  // itself.
  const size_t errors = loadErrors.is_array() ? loadErrors.size() : 0;
  if (!missing.empty() || errors > 0) {
    doctorCheck c;
    c.Name = std::string(name);
    // FixApplied is set on every path of this function, failures included, because the reload has
    // already taken place by the time its outcome is judged.
    c.FixApplied = true;
    using ordered = nlohmann::ordered_json;
    // Empty lists are written as null, as in doctorFindingsJSON. Both arms of each choice are
    // ordered values, so the conditional has a single type.
    ordered d = {{"missing", missing.empty() ? ordered(nullptr) : ordered(missing)},
                 {"loaded", loaded.empty() ? ordered(nullptr) : ordered(loaded)},
                 {"loaded_errors", loadErrors.is_null() ? ordered(nullptr) : loadErrors}};
    c.Detail = base::JSONCompact(d);
    // Missing profiles outrank load errors: with both present the status is "error" and the
    // message counts the missing ones, while the load errors appear only in the detail.
    if (!missing.empty()) {
      c.Status = std::string(kDoctorError);
      c.Message = base::Sprintf("%d profile(s) still missing after reload", missing.size());
    } else {
      c.Status = std::string(kDoctorWarn);
      c.Message = base::Sprintf(
          "reload applied but %d profile-load error(s) remain; run `%s` for details", errors, reloadCommand);
    }
    return c;
  }
  // "fixed" is not a failing status, so a clean reload leaves the overall result OK. The count is
  // of all loaded handles, not just those found on disk.
  doctorCheck c = doctorMake(std::string(name), kDoctorFixed,
                             base::Sprintf("reloaded; daemon now has %d agent profile(s)", loaded.size()));
  c.FixApplied = true;
  return c;
}

}  // namespace pellmorbus
