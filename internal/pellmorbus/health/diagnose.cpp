#include "internal/pellmorbus/health/diagnose.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <istream>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/user_named_file.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {
namespace {

constexpr std::chrono::seconds kDiagnoseUploadTimeout{30};
constexpr int kDiagnoseMaxRedirects = 10;

// A private directory in the system's temporary directory, removed with
// everything in it when the object goes away.
class diagnoseTempDir {
 public:
  diagnoseTempDir() = default;
  diagnoseTempDir(const diagnoseTempDir&) = delete;
  diagnoseTempDir& operator=(const diagnoseTempDir&) = delete;
  ~diagnoseTempDir() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  base::Error Create(std::string_view prefix) {
    std::string templ = base::filepath::Join(base::TempRoot(), std::string(prefix) + "XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) return base::PathError("mkdtemp", templ, errno);
    path_ = templ;
    return {};
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The local time of t as the C library's zone gives it.
struct tm diagnoseLocalTime(base::TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return tm;
}

std::string diagnoseLocalRFC3339(base::TimePoint t) {
  struct tm tm = diagnoseLocalTime(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

bool diagnoseIsSafeNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string_view diagnoseTrimDotsAndHyphens(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == '-')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == '-')) s.remove_suffix(1);
  return s;
}

base::Error diagnoseSecure(const std::string& path, mode_t mode, std::string_view what) {
  if (base::Error err = base::Chmod(path, mode)) return base::Errorf("%s: %w", what, err);
  return {};
}

// A file URI of the path: "%", "?" and "#" (and bytes outside printable
// ASCII) are escaped so they stay part of the path.
std::string diagnoseFileURI(const std::string& path, std::string_view mode) {
  std::string p = path;
  if (p.size() > 1 && p[1] == ':') p = "/" + p;
  std::string out = "file:";
  for (unsigned char c : p) {
    if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "?mode=";
  out += mode;
  out += "&_pragma=busy_timeout%3D5000";
  return out;
}

// Whether the schema holds a table of that name.
base::Result<bool> diagnoseHasTable(base::sqlite::Database& db, std::string_view name) {
  BASE_ASSIGN_OR_RETURN(base::sqlite::Statement st,
                        db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  return row;
}

// Closes db and joins the close error to err (err wins).
base::Error diagnoseCloseAfter(base::sqlite::Database& db, base::Error err) {
  (void)db.Close();
  return err;
}

// VACUUM INTO target, then closes db; each step's error is named by its text
// (vacuumStep, closeStep).
base::Error diagnoseVacuumIntoAndClose(base::sqlite::Database& db, const std::string& target,
                                       std::string_view vacuumStep, std::string_view closeStep) {
  if (auto r = db.Exec("VACUUM INTO ?", {target}); !r) {
    return diagnoseCloseAfter(db, base::Errorf("%s: %w", vacuumStep, r.error()));
  }
  if (base::Error err = db.Close()) return base::Errorf("%s: %w", closeStep, err);
  return {};
}

struct diagnoseArchiveSink {
  std::string out;
};

la_ssize_t diagnoseArchiveWrite(struct archive*, void* data, const void* buf, size_t n) {
  static_cast<diagnoseArchiveSink*>(data)->out.append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

base::Error diagnoseArchiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Errorf("%s: %s", what, msg ? msg : "archive error");
}

bool diagnoseIsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string_view diagnoseBuildOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view diagnoseBuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

base::Result<base::sqlite::Database> openDiagnoseSQLite(const std::string& path, std::string_view mode) {
  base::sqlite::OpenOptions opts;
  opts.create = false;
  opts.read_only = mode == "ro";
  opts.uri = true;
  opts.busy_timeout = std::chrono::milliseconds(5000);
  return base::sqlite::Database::Open(diagnoseFileURI(path, mode), opts);
}

base::Result<diagnoseHistorySnapshot> sanitizedDiagnoseHistory(const std::string& storePath) {
  auto st = base::StatPath(storePath);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return diagnoseHistorySnapshot{};
    return std::unexpected(base::Errorf("stat bus/history.sqlite: %w", st.error()));
  }
  diagnoseTempDir tmp;
  if (base::Error err = tmp.Create("pellmor-diagnose-history-")) {
    return std::unexpected(base::Errorf("create private history snapshot directory: %w", err));
  }
  if (base::Error err = base::Chmod(tmp.Path(), 0700)) {
    return std::unexpected(base::Errorf("secure history snapshot directory: %w", err));
  }
  const std::string withCaps = base::filepath::Join(tmp.Path(), "history-with-capabilities.sqlite");
  const std::string sanitized = base::filepath::Join(tmp.Path(), "history.sqlite");
  {
    auto live = openDiagnoseSQLite(storePath, "rw");
    if (!live) return std::unexpected(base::Errorf("open bus/history.sqlite for snapshot: %w", live.error()));
    BASE_RETURN_IF_ERROR(diagnoseVacuumIntoAndClose(*live, withCaps, "snapshot bus/history.sqlite",
                                                    "close bus/history.sqlite snapshot source"));
  }
  if (base::Error err = diagnoseSecure(withCaps, 0600, "secure temporary history snapshot")) {
    return std::unexpected(err);
  }
  {
    auto copy = openDiagnoseSQLite(withCaps, "rw");
    if (!copy) return std::unexpected(base::Errorf("open temporary history snapshot: %w", copy.error()));
    auto has = diagnoseHasTable(*copy, "codex_listen_bindings");
    if (!has) {
      return std::unexpected(diagnoseCloseAfter(*copy, base::Errorf("inspect temporary history snapshot: %w", has.error())));
    }
    if (*has) {
      if (auto r = copy->Exec("UPDATE codex_listen_bindings SET current_attempt_id = ''"); !r) {
        return std::unexpected(diagnoseCloseAfter(
            *copy, base::Errorf("exclude local control capabilities from history snapshot: %w", r.error())));
      }
      if (auto r = copy->Exec("DELETE FROM codex_listen_attempts"); !r) {
        return std::unexpected(diagnoseCloseAfter(
            *copy, base::Errorf("exclude Codex delivery selectors from history snapshot: %w", r.error())));
      }
    }
    BASE_RETURN_IF_ERROR(diagnoseVacuumIntoAndClose(*copy, sanitized, "rewrite sanitized history snapshot",
                                                    "close sanitized history source"));
  }
  if (base::Error err = diagnoseSecure(sanitized, 0600, "secure sanitized history snapshot")) {
    return std::unexpected(err);
  }
  auto bytes = base::ReadFile(sanitized);
  if (!bytes) return std::unexpected(base::Errorf("read sanitized history snapshot: %w", bytes.error()));
  return diagnoseHistorySnapshot{.Bytes = std::move(*bytes), .Existed = true};
}

std::string sanitizeDiagnoseAttachmentName(std::string_view name) {
  name = base::TrimSpace(name);
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += diagnoseIsSafeNameByte(c) ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(name, i);
    out += '-';
    i += r.width > 0 ? r.width : 1;
  }
  std::string trimmed(diagnoseTrimDotsAndHyphens(out));
  if (trimmed.size() > 80) trimmed = std::string(diagnoseTrimDotsAndHyphens(std::string_view(trimmed).substr(0, 80)));
  return trimmed;
}

base::Result<diagnoseAttachment> diagnoseAttachmentEntry(const std::string& path, size_t index) {
  std::string abs = base::filepath::Clean(path);
  if (!base::filepath::IsAbs(abs)) {
    auto wd = Getwd();
    if (!wd) return std::unexpected(base::Errorf("resolve include-file: %w", wd.error()));
    abs = base::filepath::Join(*wd, abs);
  }
  auto st = base::StatPath(abs);
  if (!st) return std::unexpected(base::Errorf("read include-file: %w", st.error()));
  if (st->IsDir()) return std::unexpected(base::Errorf("include-file must be a file, not a directory"));
  if (!st->IsRegular()) return std::unexpected(base::Errorf("include-file %s is not a regular file", abs));
  std::string name = sanitizeDiagnoseAttachmentName(base::filepath::Base(abs));
  if (name.empty()) name = "attachment.txt";
  if (index > 0) name = fmt::format("{:02d}-{}", index + 1, name);
  return diagnoseAttachment{.Name = "attachments/" + name, .Source = abs};
}

base::Result<std::vector<bundleEntry>> materializeEntries(std::vector<bundleEntry> entries) {
  std::vector<bundleEntry> out;
  out.reserve(entries.size());
  for (bundleEntry& e : entries) {
    if (!e.Body.empty() || e.Source.empty()) {
      out.push_back(std::move(e));
      continue;
    }
    // Never blocks: a file swapped for a FIFO since it was checked is
    // refused, not waited on.
    auto body = base::ReadUserNamedFile(e.Source);
    if (!body) {
      if (e.Optional && base::Is(body.error(), base::ErrNotExist)) continue;
      return std::unexpected(base::Errorf("read %s: %w", e.Name, body.error()));
    }
    e.Body = std::move(*body);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::string> writeTarGz(const std::vector<bundleEntry>& entries) {
  struct archive* a = archive_write_new();
  if (a == nullptr) return std::unexpected(base::Errorf("create archive writer"));
  struct archiveCloser {
    struct archive* a;
    ~archiveCloser() { archive_write_free(a); }
  } closer{a};
  diagnoseArchiveSink sink;
  if (archive_write_set_format_ustar(a) != ARCHIVE_OK) return std::unexpected(diagnoseArchiveError(a, "tar format"));
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK) return std::unexpected(diagnoseArchiveError(a, "gzip filter"));
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, &sink, nullptr, diagnoseArchiveWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(diagnoseArchiveError(a, "open archive"));
  }
  const time_t mtime = std::chrono::system_clock::to_time_t(
      std::chrono::round<std::chrono::seconds>(base::Now()));
  for (const bundleEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.Name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.Body.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    archive_entry_set_mtime(entry, mtime, 0);
    int rc = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return std::unexpected(diagnoseArchiveError(a, "write tar header " + e.Name));
    size_t off = 0;
    while (off < e.Body.size()) {
      la_ssize_t n = archive_write_data(a, e.Body.data() + off, e.Body.size() - off);
      if (n < 0) return std::unexpected(diagnoseArchiveError(a, "write tar body " + e.Name));
      off += static_cast<size_t>(n);
    }
  }
  if (archive_write_close(a) != ARCHIVE_OK) return std::unexpected(diagnoseArchiveError(a, "close archive"));
  return std::move(sink.out);
}

base::Result<std::string> collectSystemInfo(const base::Context& ctx, bool includeHistory, const Paths& paths) {
  bool storeInitialized = true;
  if (auto st = base::StatPath(paths.History); !st && base::Is(st.error(), base::ErrNotExist)) {
    storeInitialized = false;
  }
  AgentProfilesLoad load = LoadAgentProfilesWithAliases(ctx, DefaultBaseURL(), paths);
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& [handle, profile] : load.Profiles) {  // sorted by handle
    profiles.push_back({{"base_url", profile.BaseURL}, {"handle", handle}});
  }
  nlohmann::json errors = nlohmann::json::array();
  for (const ProfileReloadError& e : load.Errors) errors.push_back({{"code", e.Code}, {"message", e.Message}});
  nlohmann::json info = {
      {"arch", diagnoseBuildArch()},
      {"cli_version", Version()},
      {"collected_at", diagnoseLocalRFC3339(base::Now())},
      {"compiler", fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__)},
      {"home", paths.Home},
      {"include_history", includeHistory},
      {"os", diagnoseBuildOS()},
      {"profile_errors", errors},
      {"profiles", profiles},
      {"protocol_version", 1},
      {"store_initialized", storeInitialized},
  };
#if defined(__clang__)
  info["compiler"] = fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#endif
  return base::JSONIndent(info);
}

base::Result<diagnoseBundle> buildDiagnoseBundle(const base::Context& ctx, bool includeHistory,
                                                 const std::vector<std::string>& attachments,
                                                 const Paths& paths) {
  std::vector<bundleEntry> entries = {
      {.Name = "logs/pellmord.jsonl", .Source = base::filepath::Join(paths.Logs, "pellmord.jsonl"), .Optional = true},
      {.Name = "logs/pellmord.out.log", .Source = base::filepath::Join(paths.Logs, "pellmord.out.log"), .Optional = true},
      {.Name = "logs/pellmord.err.log", .Source = base::filepath::Join(paths.Logs, "pellmord.err.log"), .Optional = true},
  };
  if (includeHistory) {
    BASE_ASSIGN_OR_RETURN(diagnoseHistorySnapshot snap, sanitizedDiagnoseHistory(paths.History));
    if (snap.Existed) entries.push_back({.Name = "bus/history.sqlite", .Body = std::move(snap.Bytes)});
  }
  for (size_t i = 0; i < attachments.size(); ++i) {
    BASE_ASSIGN_OR_RETURN(diagnoseAttachment att, diagnoseAttachmentEntry(attachments[i], i));
    entries.push_back({.Name = std::move(att.Name), .Source = std::move(att.Source)});
  }
  BASE_ASSIGN_OR_RETURN(std::string system, collectSystemInfo(ctx, includeHistory, paths));
  entries.push_back({.Name = "system.json", .Body = std::move(system)});
  BASE_ASSIGN_OR_RETURN(std::vector<bundleEntry> materialized, materializeEntries(std::move(entries)));
  BASE_ASSIGN_OR_RETURN(std::string archive, writeTarGz(materialized));
  return diagnoseBundle{.Archive = std::move(archive), .Entries = std::move(materialized)};
}

base::Result<std::string> writeDiagnoseBundle(std::string_view output, std::string_view archive,
                                              const Paths& paths) {
  std::string path;
  if (!output.empty()) {
    path = std::string(output);
  } else {
    std::string dir = base::filepath::Join(paths.Home, "diagnostics");
    if (base::Error err = base::MkdirAll(dir, 0700)) return std::unexpected(base::Errorf("create diagnostics dir: %w", err));
    if (base::Error err = base::Chmod(dir, 0700)) return std::unexpected(err);
    struct tm tm = diagnoseLocalTime(base::Now());
    path = base::filepath::Join(dir, fmt::format("pellmor-diagnose-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.tar.gz", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  }
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (base::Error err = base::WriteAll(fd.get(), archive)) return std::unexpected(err);
  if (base::Error err = fd.Close()) return std::unexpected(err);
  return path;
}

void printBundleSummary(std::ostream& out, const std::vector<bundleEntry>& entries, std::string_view path,
                        size_t archiveLen) {
  size_t width = 0;
  for (const bundleEntry& e : entries) width = std::max(width, e.Name.size());
  out << "Diagnostics bundle contents:\n";
  for (const bundleEntry& e : entries) {
    out << "  " << e.Name << std::string(width - e.Name.size(), ' ') << "  " << humanBytes(e.Body.size()) << "\n";
  }
  // The path may hold what a terminal would act on (the --output given, a
  // saved account's home): it is shown escaped.
  out << "\nBundle: " << base::VisibleLines(path) << " (" << humanBytes(archiveLen) << " compressed)\n";
}

std::string humanBytes(uint64_t n) {
  constexpr uint64_t unit = 1024;
  if (n < unit) return fmt::format("{} B", n);
  uint64_t div = unit;
  int exp = 0;
  for (uint64_t q = n / unit; q >= unit; q /= unit) {
    div *= unit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

base::Result<bool> promptYesNo(std::istream& in, std::ostream& out, std::string_view question) {
  out << "\n" << question << " [y/N] " << std::flush;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::unexpected(base::Errorf("read answer: input error"));
  std::string answer = base::ToLowerASCII(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

std::string resolveDiagnoseBaseURL(std::string_view flagValue) {
  if (!flagValue.empty()) {
    std::string v(flagValue);
    if (v.ends_with('/')) v.pop_back();
    return v;
  }
  return DefaultBaseURL();
}

base::Result<std::string> uploadDiagnoseBundle(const base::Context& ctx, std::string_view baseURL,
                                               std::string_view archive) {
  if (archive.size() > kDiagnoseUploadMaxBytes) {
    return std::unexpected(base::Errorf("bundle exceeds %d bytes", kDiagnoseUploadMaxBytes));
  }
  std::string url(baseURL);
  if (url.ends_with('/')) url.pop_back();
  url += "/api/diagnostics";
  const std::string version = Version();
  base::HTTPRequest req{.Method = "POST", .URL = url};
  req.Headers = {
      {"Content-Type", "application/gzip"},
      {"User-Agent", "pellmor-cli/" + version},
      {"X-Pellmor-CLI-Version", version},
      {"X-Pellmor-CLI-OS-Arch", std::string(diagnoseBuildOS()) + "/" + std::string(diagnoseBuildArch())},
  };
  req.Body = std::string(archive);
  req.MaxBodyBytes = kDiagnoseUploadReplyMaxBytes;
  // One deadline for the whole exchange, redirects included.
  base::CancelContext timed = base::WithTimeout(ctx, kDiagnoseUploadTimeout);
  struct cancelOnReturn {
    base::CancelFunc& cancel;
    ~cancelOnReturn() { cancel(); }
  } guard{timed.cancel};
  const base::Context& deadline = timed.ctx;
  base::HTTPResponse resp;
  for (int hops = 0;; ++hops) {
    BASE_ASSIGN_OR_RETURN(resp, base::HTTPDo(deadline, req));
    if (!diagnoseIsRedirect(resp.Status)) break;
    auto location = resp.Header("Location");
    if (!location || location->empty()) break;
    if (hops >= kDiagnoseMaxRedirects) return std::unexpected(base::Errorf("stopped after %d redirects", kDiagnoseMaxRedirects));
    BASE_ASSIGN_OR_RETURN(base::URL current, base::ParseURL(req.URL));
    BASE_ASSIGN_OR_RETURN(base::URL next, base::ResolveRedirectLocation(current, *location));
    req.URL = next.String();
    if (resp.Status == 301 || resp.Status == 302 || resp.Status == 303) {
      // As browsers do: the POST becomes a GET without a body.
      req.Method = "GET";
      req.Body.clear();
      std::erase_if(req.Headers, [](const auto& h) { return h.first == "Content-Type"; });
    }
  }
  std::string body(base::TrimSpace(resp.Body));
  if (resp.Status >= 200 && resp.Status <= 299) {
    auto parsed = base::ParseJSON(resp.Body);
    if (parsed && parsed->is_object()) {
      const nlohmann::json* id = base::JSONMember(*parsed, "id");
      if (id && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
    }
    return std::unexpected(base::Errorf("invalid server response: %s", body));
  }
  return std::unexpected(base::Errorf("server returned %d: %s", resp.Status, body));
}

}  // namespace pellmorbus
